/* kovfloor: the least work each kovadmin command must do, in plain C, for
   bench/peers.sh. No locks, no checks of the fields, no error texts beyond a
   line: what is left when the program's promises are taken away. Two kinds:

   floors (same files, same output as the command):
     kovfloor scan FILE NAME             print the line of NAME (show)
     kovfloor append FILE NAME LINE      scan, append LINE, fdatasync (add)
     kovfloor pwrite FILE NAME TEXT      scan, pwrite TEXT after "NAME:UID:",
                                         fdatasync (passwd, set)
     kovfloor scan-unix FILE PASSWD NAME
                                         scan, then find "NAME:" in the Unix
                                         users file PASSWD with the same
                                         scan; print the line and the uid
                                         field of that entry (show)
     kovfloor append-unix FILE PASSWD NAME LINE
                                         find the Unix user's entry, then as
                                         append (add)
     kovfloor pwrite-unix FILE PASSWD NAME TEXT
                                         scan, find the Unix user's entry,
                                         then as pwrite (passwd, set)
       show prints the RID and SID of the Unix user's uid, and show, add,
       passwd and set refuse a name without a Unix user: the -unix floors
       add that lookup and nothing more.
     kovfloor copy FILE NAME             scan to NAME's line, then copy the
                                         stretches before and after it with
                                         64 KiB reads, fsync, rename over
                                         FILE, fsync the directory (delete)
     kovfloor list KOV PASSWD            hash join, print list --json's bytes
     kovfloor check KOV PASSWD           hash join, one summary line
       the join reads each file once: the Unix users whole (their names
       and full names are kept, hashed a word at a time), the accounts in
       chunks, one row each as it passes.

   physical limits (the bytes and the syncs only, no parsing, no output):
     kovfloor io-read BYTES FILE...      read the first BYTES of each file
                                         (0: all of it) with 64 KiB reads
     kovfloor io-pwrite BYTES FILE       read BYTES, write 93 of them back in
                                         place, fdatasync
     kovfloor io-append FILE LINE        read FILE, append LINE, fdatasync
     kovfloor io-copy FILE               read FILE in 64 KiB reads, write each
                                         to a copy, fsync, rename it beside
                                         FILE, fsync the directory

   nosync-CMD runs CMD without its fsync and fdatasync calls: the floor of
   a tool that does not sync (htpasswd), so that what the syncs cost is
   measured beside it.

   Exit status 0, 1 when the name is missing (or, for append, present) or
   has no Unix user, 2 on an error. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "floor_scan.h"

/* Set by the nosync- prefix: the syncs are left out. */
static int no_sync;

static int sync_file(int fd) { return no_sync ? 0 : fsync(fd); }
static int sync_data(int fd) { return no_sync ? 0 : fdatasync(fd); }

static int fail(const char *what, const char *path) {
  fprintf(stderr, "kovfloor: %s %s: %s\n", what, path, strerror(errno));
  return 2;
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* The whole file in one allocation of its size, read in as few reads as
   the kernel allows. */
static char *slurp(const char *path, size_t *len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return NULL;
  size_t cap = (size_t)st.st_size, have = 0;
  char *buf = malloc(cap + 1);
  while (buf != NULL && have < cap) {
    ssize_t got = read(fd, buf + have, cap - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return NULL;
    if (got == 0) break;
    have += (size_t)got;
  }
  close(fd);
  *len = have;
  return buf;
}

/* Opens PATH with FLAGS and finds the line of NAME with the scan S (the
   descriptor in *fd): 1 with the line, 0 when no line has the name, 2 after
   a message when PATH cannot be opened or read. */
static int find_line(const char *path, int flags, struct floor_scan *s, const char *name, int *fd,
                     const char **line, size_t *len, off_t *off) {
  *fd = open(path, flags | O_CLOEXEC);
  if (*fd < 0) return fail("open", path);
  floor_scan_init(s, *fd);
  int r = floor_scan_find(s, name, strlen(name), line, len, off);
  return r < 0 ? fail("read", path) : r;
}

/* The uid field of NAME's entry ("name:x:uid:...") in the Unix users file
   PASSWD, found with the same scan. Returns 1 with the field in *uid and
   *uid_len (NULL and 0 when PASSWD is NULL: the floors without the Unix
   user), 0 when NAME has no entry, 2 on an error. */
static int unix_uid(const char *passwd, const char *name, const char **uid, size_t *uid_len) {
  *uid = NULL;
  *uid_len = 0;
  if (passwd == NULL) return 1;
  static struct floor_scan s;
  int fd;
  const char *line;
  size_t len;
  off_t off;
  int r = find_line(passwd, O_RDONLY, &s, name, &fd, &line, &len, &off);
  if (r != 1) return r;
  const char *stop = line + len, *x = memchr(line + strlen(name) + 1, ':', len - strlen(name) - 1);
  if (x == NULL) return 0;
  const char *end = memchr(x + 1, ':', (size_t)(stop - x - 1));
  *uid = x + 1;
  *uid_len = (size_t)((end ? end : stop) - *uid);
  return 1;
}

static int cmd_scan(const char *path, const char *passwd, const char *name) {
  static struct floor_scan s;
  int fd;
  const char *line;
  size_t len;
  off_t off;
  int r = find_line(path, O_RDONLY, &s, name, &fd, &line, &len, &off);
  if (r != 1) return r == 0 ? 1 : r;
  const char *uid;
  size_t uid_len;
  r = unix_uid(passwd, name, &uid, &uid_len);
  if (r != 1) return r == 0 ? 1 : r;
  fwrite(line, 1, len + 1, stdout);
  if (uid != NULL) {
    fwrite(uid, 1, uid_len, stdout);
    fputc('\n', stdout);
  }
  return 0;
}

static int cmd_append(const char *path, const char *passwd, const char *name, const char *text) {
  const char *uid;
  size_t uid_len;
  int u = unix_uid(passwd, name, &uid, &uid_len);
  if (u != 1) return u == 0 ? 1 : u;
  static struct floor_scan s;
  int fd;
  const char *line;
  size_t len;
  off_t off;
  int r = find_line(path, O_RDWR, &s, name, &fd, &line, &len, &off);
  if (r != 0) return r == 1 ? 1 : r;
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("stat", path);
  size_t n = strlen(text);
  if (pwrite(fd, text, n, st.st_size) != (ssize_t)n || sync_data(fd) != 0)
    return fail("write", path);
  return 0;
}

static int cmd_pwrite(const char *path, const char *passwd, const char *name, const char *text) {
  static struct floor_scan s;
  int fd;
  const char *line;
  size_t len;
  off_t off;
  int r = find_line(path, O_RDWR, &s, name, &fd, &line, &len, &off);
  if (r != 1) return r == 0 ? 1 : r;
  const char *uid;
  size_t uid_len;
  r = unix_uid(passwd, name, &uid, &uid_len);
  if (r != 1) return r == 0 ? 1 : r;
  const char *uid_end = memchr(line + strlen(name) + 1, ':', len - strlen(name) - 1);
  if (uid_end == NULL) return 1;
  off_t at = off + (uid_end + 1 - line);
  size_t n = strlen(text);
  if (pwrite(fd, text, n, at) != (ssize_t)n || sync_data(fd) != 0) return fail("write", path);
  return 0;
}

static int sync_dir_of(const char *path) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char *slash = strrchr(dir, '/');
  if (slash) *slash = '\0';
  int dfd = open(slash ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || sync_file(dfd) != 0) return -1;
  close(dfd);
  return 0;
}

static char chunk[FLOOR_CHUNK];

/* Copies the bytes [from, to) of IN to OUT with 64 KiB reads. */
static int copy_stretch(int in, off_t from, off_t to, int out) {
  while (from < to) {
    size_t want = to - from < FLOOR_CHUNK ? (size_t)(to - from) : FLOOR_CHUNK;
    ssize_t got = pread(in, chunk, want, from);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || write_all(out, chunk, (size_t)got) != 0) return -1;
    from += got;
  }
  return 0;
}

/* Writes the stretches [at[0], at[1]) and [at[2], at[3]) of IN to
   PATH.floor, fsyncs it, renames it to DEST and fsyncs the directory. */
static int replace(const char *path, const char *dest, int in, const off_t at[4]) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.floor", path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open", tmp);
  if (copy_stretch(in, at[0], at[1], fd) != 0 || copy_stretch(in, at[2], at[3], fd) != 0)
    return fail("copy to", tmp);
  if (sync_file(fd) != 0 || close(fd) != 0) return fail("fsync", tmp);
  if (rename(tmp, dest) != 0) return fail("rename", tmp);
  if (sync_dir_of(dest) != 0) return fail("fsync the directory of", dest);
  return 0;
}

/* The scan stops at the line; the copy reads the head again (from the page
   cache) and the tail for the first time, so no allocation holds the file. */
static int cmd_copy(const char *path, const char *name) {
  static struct floor_scan s;
  int fd;
  const char *line;
  size_t len;
  off_t off;
  int r = find_line(path, O_RDONLY, &s, name, &fd, &line, &len, &off);
  if (r != 1) return r == 0 ? 1 : r;
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("stat", path);
  const off_t at[4] = {0, off, off + (off_t)len + 1, st.st_size};
  return replace(path, path, fd, at);
}

/* ---- the join of list and check ---- */

struct user {
  const char *name;
  const char *gecos;
  uint32_t nlen;
  uint32_t glen;
};

/* An open-addressed table of 8-byte slots (the upper half of the name's
   hash and 1 + the user's index, 0 when empty) over the users in file
   order: a probe touches a small table, and only a hit reads the user. */
struct users {
  uint64_t *slots;
  struct user *all;
  size_t mask, count;
};

/* A word at a time: names are short, so two or three multiplications. */
static uint64_t hash_of(const char *p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  if (n > 0) {
    uint64_t w = 0;
    memcpy(&w, p, n);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  return h;
}

static size_t count_lines(const char *p, const char *stop) {
  size_t lines = 0;
  for (; (p = memchr(p, '\n', (size_t)(stop - p))) != NULL; p++) lines++;
  return lines;
}

/* The slot of NAME: its user's, or the empty one where it would go. */
static size_t users_slot(const struct users *u, const char *name, size_t nlen, uint64_t h) {
  uint64_t tag = h & 0xFFFFFFFF00000000ULL;
  size_t i = h & u->mask;
  for (; u->slots[i] != 0; i = (i + 1) & u->mask) {
    if ((u->slots[i] & 0xFFFFFFFF00000000ULL) != tag) continue;
    const struct user *x = &u->all[(u->slots[i] & 0xFFFFFFFFu) - 1];
    if (x->nlen == nlen && memcmp(x->name, name, nlen) == 0) break;
  }
  return i;
}

/* Fields of "name:x:uid:gid:gecos:dir:shell", the first entry of a name wins. */
static int users_load(struct users *u, const char *text, size_t len) {
  const char *p = text, *stop = text + len;
  size_t lines = count_lines(p, stop), cap = 16;
  while (cap < 2 * lines) cap *= 2;
  u->slots = calloc(cap, sizeof *u->slots);
  u->all = malloc((lines + 1) * sizeof *u->all);
  if (u->slots == NULL || u->all == NULL) return -1;
  u->mask = cap - 1;
  u->count = 0;
  for (const char *nl; p < stop && (nl = memchr(p, '\n', (size_t)(stop - p))) != NULL; p = nl + 1) {
    const char *f = p;
    for (int k = 0; k < 4 && f != NULL; k++) {
      f = memchr(f, ':', (size_t)(nl - f));
      f = f ? f + 1 : NULL;
    }
    if (f == NULL) continue;
    const char *colon = memchr(p, ':', (size_t)(nl - p));
    size_t nlen = (size_t)(colon - p);
    uint64_t h = hash_of(p, nlen);
    size_t i = users_slot(u, p, nlen, h);
    if (u->slots[i] != 0) continue;
    /* the full name: the GECOS field up to its first ',' or ':', else the name */
    const char *gend = memchr(f, ':', (size_t)(nl - f));
    size_t glen = (size_t)((gend ? gend : nl) - f);
    const char *comma = memchr(f, ',', glen);
    glen = comma ? (size_t)(comma - f) : glen;
    u->all[u->count++] = glen ? (struct user){p, f, (uint32_t)nlen, (uint32_t)glen}
                              : (struct user){p, p, (uint32_t)nlen, (uint32_t)nlen};
    u->slots[i] = (h & 0xFFFFFFFF00000000ULL) | u->count;
  }
  return 0;
}

static const struct user *users_find(const struct users *u, const char *name, size_t nlen) {
  size_t i = users_slot(u, name, nlen, hash_of(name, nlen));
  return u->slots[i] ? &u->all[(u->slots[i] & 0xFFFFFFFFu) - 1] : NULL;
}

struct out {
  char buf[FLOOR_CHUNK];
  size_t len;
};

/* P's N bytes go into the buffer; a row is never longer than the buffer
   less what out_room keeps free. */
static inline void out_put(struct out *o, const char *p, size_t n) {
  memcpy(o->buf + o->len, p, n);
  o->len += n;
}

static inline int out_room(struct out *o, size_t n) {
  if (o->len + n <= sizeof o->buf) return 0;
  int r = write_all(1, o->buf, o->len);
  o->len = 0;
  return r;
}

static inline void out_uint(struct out *o, unsigned long v) {
  char digits[24];
  char *end = digits + sizeof digits, *p = end;
  do *--p = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  out_put(o, p, (size_t)(end - p));
}

/* Bit k for the k-th letter of "DHNTUMIWSXLECGAK". */
static unsigned char flag_bit[256];

static void flag_bits_init(void) {
  static const char letters[] = "DHNTUMIWSXLECGAK";
  for (int k = 0; letters[k]; k++) flag_bit[(unsigned char)letters[k]] = (unsigned char)(k + 1);
}

static unsigned flag_bits(const char *f, size_t n) {
  unsigned bits = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned k = flag_bit[(unsigned char)f[i]];
    if (k) bits |= 1u << (k - 1);
  }
  return bits;
}

/* Calls row() for each "name:uid:lm:nt:[flags]:LCT-...:" line joined with
   its Unix user, the accounts read in chunks and each line seen once;
   returns the number of lines, -1 for an account without a Unix user or
   with too few fields, -2 when a file cannot be read. */
typedef int (*row_fn)(void *ctx, const char *const f[5], const size_t flen[5],
                      const struct user *u);

static long join(const char *kov_path, const char *passwd_path, row_fn row, void *ctx) {
  size_t plen;
  char *pw = slurp(passwd_path, &plen);
  int fd = open(kov_path, O_RDONLY | O_CLOEXEC);
  if (pw == NULL || fd < 0) return -2;
  struct users users;
  if (users_load(&users, pw, plen) != 0) return -2;
  static char buf[4 * FLOOR_CHUNK];
  size_t have = 0;
  long lines = 0;
  for (;;) {
    ssize_t got = read(fd, buf + have, sizeof buf - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -2;
    const char *p = buf, *stop = buf + have + got;
    for (const char *nl; (nl = memchr(p, '\n', (size_t)(stop - p))) != NULL; p = nl + 1) {
      const char *f[5];
      size_t flen[5];
      const char *q = p;
      for (int k = 0; k < 5; k++) {
        const char *c = memchr(q, ':', (size_t)(nl - q));
        if (c == NULL) return -1;
        f[k] = q;
        flen[k] = (size_t)(c - q);
        q = c + 1;
      }
      const struct user *u = users_find(&users, f[0], flen[0]);
      if (u == NULL || row(ctx, f, flen, u) != 0) return -1;
      lines++;
    }
    if (got == 0) return lines; /* a last line without a newline is not an account */
    have = (size_t)(stop - p);
    if (have == sizeof buf) return -2; /* a line longer than the buffer */
    memmove(buf, p, have);
  }
}

struct list_ctx {
  struct out out;
  unsigned long rows;
};

static unsigned long uid_of(const char *p, size_t n) {
  unsigned long v = 0;
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '9'; i++) v = v * 10 + (unsigned)(p[i] - '0');
  return v;
}

static int list_row(void *ctx, const char *const f[5], const size_t flen[5], const struct user *u) {
  struct list_ctx *c = ctx;
  if (out_room(&c->out, 160 + flen[4] + flen[0] + u->glen) != 0) return -1;
  if (c->rows) out_put(&c->out, ",\n", 2);
  out_put(&c->out, "  {\"idx\": ", 10);
  out_uint(&c->out, c->rows);
  out_put(&c->out, ", \"rid\": ", 9);
  out_uint(&c->out, uid_of(f[1], flen[1]) * 2 + 1000);
  out_put(&c->out, ", \"acct_flags\": ", 16);
  out_uint(&c->out, flag_bits(f[4], flen[4]));
  out_put(&c->out, ", \"flags\": \"", 12);
  out_put(&c->out, f[4], flen[4]);
  out_put(&c->out, "\", \"name\": \"", 12);
  out_put(&c->out, f[0], flen[0]);
  out_put(&c->out, "\", \"fullname\": \"", 16);
  out_put(&c->out, u->gecos, u->glen);
  out_put(&c->out, "\", \"description\": \"\"}", 21);
  c->rows++;
  return 0;
}

static int cmd_list(const char *kov, const char *passwd) {
  static struct list_ctx c;
  flag_bits_init();
  out_put(&c.out, "[\n", 2);
  long lines = join(kov, passwd, list_row, &c);
  if (lines < 0) return lines == -1 ? 1 : fail("read", kov);
  if (out_room(&c.out, 3) != 0) return 2;
  out_put(&c.out, c.rows ? "\n]\n" : "]\n", c.rows ? 3 : 2);
  return write_all(1, c.out.buf, c.out.len) == 0 ? 0 : 2;
}

static int check_row(void *ctx, const char *const f[5], const size_t flen[5],
                     const struct user *u) {
  (void)f, (void)flen, (void)u;
  ++*(long *)ctx;
  return 0;
}

static int cmd_check(const char *kov, const char *passwd) {
  long accounts = 0;
  long lines = join(kov, passwd, check_row, &accounts);
  if (lines < 0) return lines == -1 ? 1 : fail("read", kov);
  printf("%s: %ld lines, %ld accounts, no problems\n", kov, lines, accounts);
  return 0;
}

/* ---- physical limits ---- */

static int read_prefix(int fd, off_t bytes, char *buf) {
  off_t have = 0;
  while (bytes == 0 || have < bytes) {
    ssize_t got = read(fd, buf, FLOOR_CHUNK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    have += got;
  }
  return 0;
}

static int io_read(off_t bytes, int argc, char **files) {
  for (int i = 0; i < argc; i++) {
    int fd = open(files[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read_prefix(fd, bytes, chunk) != 0) return fail("read", files[i]);
    close(fd);
  }
  return 0;
}

static int io_pwrite(off_t bytes, const char *path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 || read_prefix(fd, bytes, chunk) != 0) return fail("read", path);
  off_t at = bytes > 93 ? bytes - 93 : 0;
  char same[93];
  ssize_t n = pread(fd, same, sizeof same, at);
  if (n < 0 || pwrite(fd, same, (size_t)n, at) != n || sync_data(fd) != 0)
    return fail("write", path);
  return 0;
}

static int io_append(const char *path, const char *text) {
  int fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 || read_prefix(fd, 0, chunk) != 0) return fail("read", path);
  if (write_all(fd, text, strlen(text)) != 0 || sync_data(fd) != 0) return fail("write", path);
  return 0;
}

static int io_copy(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return fail("read", path);
  char dest[4096];
  snprintf(dest, sizeof dest, "%s.limit", path);
  const off_t at[4] = {0, st.st_size, st.st_size, st.st_size};
  return replace(path, dest, fd, at);
}

int main(int argc, char **argv) {
  const char *cmd = argc > 1 ? argv[1] : "";
  if (strncmp(cmd, "nosync-", 7) == 0) {
    no_sync = 1;
    cmd += 7;
  }
  if (!strcmp(cmd, "scan") && argc == 4) return cmd_scan(argv[2], NULL, argv[3]);
  if (!strcmp(cmd, "append") && argc == 5) return cmd_append(argv[2], NULL, argv[3], argv[4]);
  if (!strcmp(cmd, "pwrite") && argc == 5) return cmd_pwrite(argv[2], NULL, argv[3], argv[4]);
  if (!strcmp(cmd, "scan-unix") && argc == 5) return cmd_scan(argv[2], argv[3], argv[4]);
  if (!strcmp(cmd, "append-unix") && argc == 6)
    return cmd_append(argv[2], argv[3], argv[4], argv[5]);
  if (!strcmp(cmd, "pwrite-unix") && argc == 6)
    return cmd_pwrite(argv[2], argv[3], argv[4], argv[5]);
  if (!strcmp(cmd, "copy") && argc == 4) return cmd_copy(argv[2], argv[3]);
  if (!strcmp(cmd, "list") && argc == 4) return cmd_list(argv[2], argv[3]);
  if (!strcmp(cmd, "check") && argc == 4) return cmd_check(argv[2], argv[3]);
  if (!strcmp(cmd, "io-read") && argc >= 4)
    return io_read(strtoll(argv[2], NULL, 10), argc - 3, argv + 3);
  if (!strcmp(cmd, "io-pwrite") && argc == 4) return io_pwrite(strtoll(argv[2], NULL, 10), argv[3]);
  if (!strcmp(cmd, "io-append") && argc == 4) return io_append(argv[2], argv[3]);
  if (!strcmp(cmd, "io-copy") && argc == 3) return io_copy(argv[2]);
  fprintf(stderr, "usage: see the comment at the top of bench/kovfloor.c\n");
  return 2;
}
