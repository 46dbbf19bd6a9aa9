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
     kovfloor copy FILE NAME             copy without the line of NAME, fsync,
                                         rename over FILE, fsync the directory
                                         (delete)
     kovfloor list KOV PASSWD            hash join, print list --json's bytes
     kovfloor check KOV PASSWD           hash join, one summary line

   physical limits (the bytes and the syncs only, no parsing, no output):
     kovfloor io-read BYTES FILE...      read the first BYTES of each file
                                         (0: all of it) with 64 KiB reads
     kovfloor io-pwrite BYTES FILE       read BYTES, write 93 of them back in
                                         place, fdatasync
     kovfloor io-append FILE LINE        read FILE, append LINE, fdatasync
     kovfloor io-copy FILE               read FILE, write a copy, fsync, rename
                                         it beside FILE, fsync the directory

   Exit status 0, 1 when the name is missing (or, for append, present) or
   has no Unix user, 2 on an error. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "floor_scan.h"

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

/* The whole file in memory, read with 64 KiB reads. */
static char *slurp(const char *path, size_t *len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return NULL;
  size_t cap = (size_t)st.st_size, have = 0;
  char *buf = malloc(cap + 1);
  while (buf != NULL && have < cap) {
    ssize_t got = read(fd, buf + have, cap - have < FLOOR_CHUNK ? cap - have : FLOOR_CHUNK);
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
  if (pwrite(fd, text, n, st.st_size) != (ssize_t)n || fdatasync(fd) != 0)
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
  if (pwrite(fd, text, n, at) != (ssize_t)n || fdatasync(fd) != 0) return fail("write", path);
  return 0;
}

static int sync_dir_of(const char *path) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char *slash = strrchr(dir, '/');
  if (slash) *slash = '\0';
  int dfd = open(slash ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) return -1;
  close(dfd);
  return 0;
}

/* Writes head and tail to PATH.floor, fsyncs it, renames it to dest and
   fsyncs the directory. */
static int replace(const char *path, const char *dest, const char *head, size_t hlen,
                   const char *tail, size_t tlen) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.floor", path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open", tmp);
  for (size_t i = 0; i < hlen; i += FLOOR_CHUNK)
    if (write_all(fd, head + i, hlen - i < FLOOR_CHUNK ? hlen - i : FLOOR_CHUNK) != 0)
      return fail("write", tmp);
  for (size_t i = 0; i < tlen; i += FLOOR_CHUNK)
    if (write_all(fd, tail + i, tlen - i < FLOOR_CHUNK ? tlen - i : FLOOR_CHUNK) != 0)
      return fail("write", tmp);
  if (fsync(fd) != 0 || close(fd) != 0) return fail("fsync", tmp);
  if (rename(tmp, dest) != 0) return fail("rename", tmp);
  if (sync_dir_of(dest) != 0) return fail("fsync the directory of", dest);
  return 0;
}

static int cmd_copy(const char *path, const char *name) {
  size_t len;
  char *buf = slurp(path, &len);
  if (buf == NULL) return fail("read", path);
  size_t nlen = strlen(name);
  const char *p = buf, *stop = buf + len;
  while (p < stop) {
    const char *nl = memchr(p, '\n', (size_t)(stop - p));
    if (nl == NULL) break;
    if ((size_t)(nl - p) > nlen && p[nlen] == ':' && memcmp(p, name, nlen) == 0)
      return replace(path, path, buf, (size_t)(p - buf), nl + 1, (size_t)(stop - nl - 1));
    p = nl + 1;
  }
  return 1;
}

/* ---- the join of list and check ---- */

struct user {
  const char *name;
  size_t nlen;
  const char *gecos;
  size_t glen;
};

struct users {
  struct user *slots;
  size_t mask;
};

static uint64_t hash_of(const char *p, size_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)p[i]) * 1099511628211ULL;
  return h;
}

/* Fields of "name:x:uid:gid:gecos:dir:shell", the first entry of a name wins. */
static void users_load(struct users *u, char *text, size_t len) {
  size_t lines = 0;
  for (size_t i = 0; i < len; i++) lines += text[i] == '\n';
  size_t cap = 16;
  while (cap < 2 * lines) cap *= 2;
  u->slots = calloc(cap, sizeof *u->slots);
  u->mask = cap - 1;
  const char *p = text, *stop = text + len;
  while (p < stop) {
    const char *nl = memchr(p, '\n', (size_t)(stop - p));
    if (nl == NULL) break;
    const char *f[5] = {p};
    int k = 1;
    for (const char *q = p; q < nl && k < 5; q++)
      if (*q == ':') f[k++] = q + 1;
    if (k == 5) {
      const char *gend = memchr(f[4], ':', (size_t)(nl - f[4]));
      size_t nlen = (size_t)(f[1] - 1 - p);
      size_t i = hash_of(p, nlen) & u->mask;
      while (u->slots[i].name &&
             !(u->slots[i].nlen == nlen && memcmp(u->slots[i].name, p, nlen) == 0))
        i = (i + 1) & u->mask;
      if (!u->slots[i].name) {
        /* the full name: the GECOS field up to its first ',', else the name */
        size_t glen = (size_t)((gend ? gend : nl) - f[4]);
        const char *comma = memchr(f[4], ',', glen);
        glen = comma ? (size_t)(comma - f[4]) : glen;
        u->slots[i] = glen ? (struct user){p, nlen, f[4], glen} : (struct user){p, nlen, p, nlen};
      }
    }
    p = nl + 1;
  }
}

static const struct user *users_find(const struct users *u, const char *name, size_t nlen) {
  size_t i = hash_of(name, nlen) & u->mask;
  while (u->slots[i].name) {
    if (u->slots[i].nlen == nlen && memcmp(u->slots[i].name, name, nlen) == 0) return &u->slots[i];
    i = (i + 1) & u->mask;
  }
  return NULL;
}

struct out {
  char buf[FLOOR_CHUNK];
  size_t len;
};

static void out_put(struct out *o, const char *p, size_t n) {
  if (o->len + n > sizeof o->buf) {
    write_all(1, o->buf, o->len);
    o->len = 0;
  }
  memcpy(o->buf + o->len, p, n);
  o->len += n;
}

static unsigned flag_bits(const char *f, size_t n) {
  static const char letters[] = "DHNTUMIWSXLECGAK";
  unsigned bits = 0;
  for (size_t i = 0; i < n; i++) {
    const char *at = f[i] ? strchr(letters, f[i]) : NULL;
    if (at) bits |= 1u << (at - letters);
  }
  return bits;
}

/* Calls row() for each "name:uid:lm:nt:[flags]:LCT-...:" line joined with
   its Unix user; returns the number of lines, or -1 for an account without
   one. */
typedef void (*row_fn)(void *ctx, const char *const f[6], const size_t flen[6],
                       const struct user *u);

static long join(const char *kov_path, const char *passwd_path, row_fn row, void *ctx) {
  size_t klen, plen;
  char *kov = slurp(kov_path, &klen), *pw = slurp(passwd_path, &plen);
  if (kov == NULL || pw == NULL) return -2;
  struct users users;
  users_load(&users, pw, plen);
  long lines = 0;
  const char *p = kov, *stop = kov + klen;
  while (p < stop) {
    const char *nl = memchr(p, '\n', (size_t)(stop - p));
    if (nl == NULL) break;
    const char *f[6] = {p};
    size_t flen[6];
    int k = 1;
    for (const char *q = p; q < nl && k < 6; q++)
      if (*q == ':') f[k++] = q + 1;
    if (k < 6) return -1;
    for (int i = 0; i < 5; i++) flen[i] = (size_t)(f[i + 1] - 1 - f[i]);
    flen[5] = (size_t)(nl - f[5]);
    const struct user *u = users_find(&users, p, flen[0]);
    if (u == NULL) return -1;
    row(ctx, f, flen, u);
    lines++;
    p = nl + 1;
  }
  return lines;
}

struct list_ctx {
  struct out out;
  long rows;
};

static void list_row(void *ctx, const char *const f[6], const size_t flen[6],
                     const struct user *u) {
  struct list_ctx *c = ctx;
  char head[128];
  unsigned long uid = strtoul(f[1], NULL, 10);
  int n = snprintf(head, sizeof head,
                   "%s  {\"idx\": %ld, \"rid\": %lu, \"acct_flags\": %u, \"flags\": \"",
                   c->rows ? ",\n" : "", c->rows, uid * 2 + 1000, flag_bits(f[4], flen[4]));
  out_put(&c->out, head, (size_t)n);
  out_put(&c->out, f[4], flen[4]);
  out_put(&c->out, "\", \"name\": \"", 12);
  out_put(&c->out, f[0], flen[0]);
  out_put(&c->out, "\", \"fullname\": \"", 16);
  out_put(&c->out, u->gecos, u->glen);
  out_put(&c->out, "\", \"description\": \"\"}", 21);
  c->rows++;
}

static int cmd_list(const char *kov, const char *passwd) {
  static struct list_ctx c;
  out_put(&c.out, "[\n", 2);
  long lines = join(kov, passwd, list_row, &c);
  if (lines < 0) return lines == -1 ? 1 : fail("read", kov);
  out_put(&c.out, c.rows ? "\n]\n" : "]\n", c.rows ? 3 : 2);
  return write_all(1, c.out.buf, c.out.len) == 0 ? 0 : 2;
}

static void check_row(void *ctx, const char *const f[6], const size_t flen[6],
                      const struct user *u) {
  (void)f, (void)flen, (void)u;
  ++*(long *)ctx;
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

static char chunk[FLOOR_CHUNK];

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
  if (n < 0 || pwrite(fd, same, (size_t)n, at) != n || fdatasync(fd) != 0)
    return fail("write", path);
  return 0;
}

static int io_append(const char *path, const char *text) {
  int fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 || read_prefix(fd, 0, chunk) != 0) return fail("read", path);
  if (write_all(fd, text, strlen(text)) != 0 || fdatasync(fd) != 0) return fail("write", path);
  return 0;
}

static int io_copy(const char *path) {
  size_t len;
  char *buf = slurp(path, &len);
  if (buf == NULL) return fail("read", path);
  char dest[4096];
  snprintf(dest, sizeof dest, "%s.limit", path);
  return replace(path, dest, buf, len, "", 0);
}

int main(int argc, char **argv) {
  const char *cmd = argc > 1 ? argv[1] : "";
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
