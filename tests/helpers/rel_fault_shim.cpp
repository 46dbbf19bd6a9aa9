// Fault injection for the reliability tests, loaded with LD_PRELOAD.
//
// It wraps the calls through which the backend changes or reads the password
// file and makes the Nth call of one group fail, with an errno or a short
// count. Only calls on the files whose path begins with a given prefix count
// (the password file and its temporary file "<path>.<pid>"), so the test
// program's own output and the loader are never touched.
//
// Environment:
//   REL_FAULT_PATH   path prefix of the files that count (required)
//   REL_FAULT_CALL   group to break: write read (read, pread) lseek ftruncate fsync rename
//                    fclose fwrite fflush fgets (empty: count only); read and fgets take
//                    in the checking variants that _FORTIFY_SOURCE calls (__read_chk...);
//                    fgets counts a pread as the line reads it stands for (pread_lines.h):
//                    the pread whose lines hold the Nth ends short before it, and every
//                    later pread of that descriptor fails with EIO
//   REL_FAULT_NTH    which call of that group fails, from 1 (default 1)
//   REL_FAULT_ERRNO  ENOSPC, EIO or "short" (half the count is done); also EFBIG, EDQUOT,
//                    EACCES, EPERM, EROFS, ENOMEM, ENOLCK, EINVAL (anything else is EIO)
//   REL_FAULT_CALL2  a second group whose first call fails with EIO (to
//                    break a clean-up step after the first failure)
//
// Five more groups are counted and can be broken, but rel_fault_report()
// leaves them out: open (open, openat), fcntl (every command: the locks, and
// the flags an open sets), fstat, stat (stat, lstat) and fread. A program
// that sweeps them asks rel_fault_counts(), which gives every group.
//
// Counting and failing start when the program calls rel_fault_arm() (found
// with dlsym) and stop at rel_fault_disarm(); rel_fault_report() gives the
// count of every group seen while armed and whether the fault fired.
// rel_fault_configure(call, nth, errno_name) sets REL_FAULT_CALL, _NTH and
// _ERRNO anew in the running process (no second group), for a program that
// breaks one call after another without starting again.
// rel_fault_trace() gives, in the order made, the calls that write or sync
// a counted file while armed: "write:WHO:OFFSET:LENGTH" (write and pwrite),
// "fdatasync:WHO", "fsync:WHO", "ftruncate:WHO:LENGTH", "rename", joined by
// ','; WHO is "file" for the file at REL_FAULT_PATH itself and "copy" for
// any other counted file (its replacement copy). A call that the shim fails
// is traced with ":failed" at its end.
//
// Why the stdio calls are wrapped too: glibc's streams write and read through
// internal entry points that do not pass through the dynamic symbol table, so
// a wrapped write() never sees the bytes of an fwrite(). A failing fwrite,
// fflush, fclose or fgets is therefore made here directly: the stream's error
// indicator is set and its pending output dropped, as a real I/O error does.
#ifdef _FORTIFY_SOURCE
#undef _FORTIFY_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pread_lines.h"

namespace {

enum Group {
  G_WRITE,
  G_READ,
  G_LSEEK,
  G_FTRUNCATE,
  G_FSYNC,
  G_RENAME,
  G_FCLOSE,
  G_FWRITE,
  G_FFLUSH,
  G_FGETS,
  // Not in rel_fault_report(): see the header.
  G_OPEN,
  G_FCNTL,
  G_FSTAT,
  G_STAT,
  G_FREAD,
  G_COUNT
};
constexpr int kReportedGroups = G_FGETS + 1;
constexpr const char *kGroupNames[G_COUNT] = {"write",  "read",   "lseek",  "ftruncate", "fsync",
                                              "rename", "fclose", "fwrite", "fflush",    "fgets",
                                              "open",   "fcntl",  "fstat",  "stat",      "fread"};

struct ErrnoName {
  const char *name;
  int err;
};
constexpr ErrnoName kErrnos[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EFBIG", EFBIG},
                                 {"EDQUOT", EDQUOT}, {"EACCES", EACCES}, {"EPERM", EPERM},
                                 {"EROFS", EROFS},   {"ENOMEM", ENOMEM}, {"ENOLCK", ENOLCK},
                                 {"EINVAL", EINVAL}};

struct Config {
  bool loaded = false;
  char path[4096] = "";
  size_t path_len = 0;
  int group = -1;
  int group2 = -1;
  long nth = 1;
  int err = EIO;
  bool short_count = false;
};

Config g_cfg;
volatile bool g_armed = false;
char g_trace[16384];
size_t g_trace_len = 0;
long g_counts[G_COUNT];
int g_fired = 0;
thread_local int g_depth = 0;  // no nested checks while inside the shim
int g_failed_lines_fd = -1;    // the descriptor whose preads fail after a line fault

template <typename F>
F next_fn(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int group_named(const char *c) {
  for (int i = 0; c != nullptr && i < G_COUNT; i++) {
    if (strcmp(c, kGroupNames[i]) == 0) {
      return i;
    }
  }
  return -1;
}

void set_errno_config(const char *e) {
  g_cfg.short_count = false;
  g_cfg.err = EIO;
  if (e == nullptr) {
    return;
  }
  if (strcmp(e, "short") == 0) {
    g_cfg.short_count = true;
  }
  for (const ErrnoName &n : kErrnos) {
    if (strcmp(e, n.name) == 0) {
      g_cfg.err = n.err;
    }
  }
}

void load_config() {
  if (g_cfg.loaded) {
    return;
  }
  g_cfg.loaded = true;
  const char *p = getenv("REL_FAULT_PATH");
  if (p != nullptr) {
    snprintf(g_cfg.path, sizeof g_cfg.path, "%s", p);
    g_cfg.path_len = strlen(g_cfg.path);
  }
  g_cfg.group = group_named(getenv("REL_FAULT_CALL"));
  const char *c2 = getenv("REL_FAULT_CALL2");
  for (int i = 0; c2 != nullptr && i < G_COUNT; i++) {
    if (strcmp(c2, kGroupNames[i]) == 0) {
      g_cfg.group2 = i;
    }
  }
  const char *n = getenv("REL_FAULT_NTH");
  if (n != nullptr && *n != '\0') {
    g_cfg.nth = strtol(n, nullptr, 10);
  }
  set_errno_config(getenv("REL_FAULT_ERRNO"));
}

bool path_matches(const char *path) {
  return path != nullptr && g_cfg.path_len > 0 && strncmp(path, g_cfg.path, g_cfg.path_len) == 0;
}

bool fd_matches(int fd) {
  if (fd < 0 || g_cfg.path_len == 0) {
    return false;
  }
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int saved = errno;
  ssize_t n = readlink(link, target, sizeof target - 1);
  errno = saved;
  if (n <= 0) {
    return false;
  }
  target[n] = '\0';
  return path_matches(target);
}

// Counts a call of `group` on a matching file and tells whether it must fail.
bool should_fail(int group, bool matches) {
  if (!g_armed || g_depth > 0 || !matches) {
    return false;
  }
  long n = ++g_counts[group];
  if (group == g_cfg.group && n == g_cfg.nth) {
    g_fired++;
    return true;
  }
  if (group == g_cfg.group2 && n == 1 && g_fired > 0) {
    g_fired++;
    return true;
  }
  return false;
}

bool check_fd(int group, int fd) {
  if (!g_armed || g_depth > 0) {
    return false;
  }
  load_config();
  g_depth++;
  bool m = fd_matches(fd);
  g_depth--;
  return should_fail(group, m);
}

bool check_stream(int group, FILE *fp) { return fp != nullptr && check_fd(group, fileno(fp)); }

// Who a counted descriptor is: the file itself or another counted file.
const char *who(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int saved = errno;
  ssize_t n = readlink(link, target, sizeof target - 1);
  errno = saved;
  if (n <= 0) {
    return "other";
  }
  target[n] = '\0';
  return strcmp(target, g_cfg.path) == 0 ? "file" : "copy";
}

// Adds one entry to the trace for a call on `fd` (a counted file while armed).
void trace(int fd, const char *what, long long a, long long b, int fields, bool failed) {
  if (!g_armed || g_depth > 0) {
    return;
  }
  g_depth++;
  bool counted = fd_matches(fd);
  if (counted && g_trace_len < sizeof g_trace - 128) {
    int n;
    const char *sep = g_trace_len > 0 ? "," : "";
    const char *tail = failed ? ":failed" : "";
    if (fields == 2) {
      n = snprintf(g_trace + g_trace_len, sizeof g_trace - g_trace_len, "%s%s:%s:%lld:%lld%s", sep,
                   what, who(fd), a, b, tail);
    } else if (fields == 1) {
      n = snprintf(g_trace + g_trace_len, sizeof g_trace - g_trace_len, "%s%s:%s:%lld%s", sep, what,
                   who(fd), a, tail);
    } else {
      n = snprintf(g_trace + g_trace_len, sizeof g_trace - g_trace_len, "%s%s:%s%s", sep, what,
                   who(fd), tail);
    }
    g_trace_len += n > 0 ? static_cast<size_t>(n) : 0;
  }
  g_depth--;
}

// The offset of a write on `fd` that is about to be made.
long long offset_of(int fd) {
  static auto real = next_fn<off_t (*)(int, off_t, int)>("lseek");
  int saved = errno;
  off_t at = real(fd, 0, SEEK_CUR);
  errno = saved;
  return at;
}

void set_stream_error(FILE *fp) {
  // glibc's stream error indicator (_IO_ERR_SEEN).
  fp->_flags |= 0x0020;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void rel_fault_arm(void) {
  load_config();
  memset(g_counts, 0, sizeof g_counts);
  g_fired = 0;
  g_trace_len = 0;
  g_trace[0] = '\0';
  g_armed = true;
}

__attribute__((visibility("default"))) void rel_fault_trace(char *buf, size_t size) {
  snprintf(buf, size, "%s", g_trace);
}

__attribute__((visibility("default"))) void rel_fault_disarm(void) { g_armed = false; }

__attribute__((visibility("default"))) void rel_fault_configure(const char *call, long nth,
                                                                const char *err) {
  load_config();
  g_cfg.group = group_named(call);
  g_cfg.group2 = -1;
  g_cfg.nth = nth;
  set_errno_config(err);
}

namespace {

void report_groups(char *buf, size_t size, int groups) {
  size_t off = 0;
  for (int i = 0; i < groups && off < size; i++) {
    off += static_cast<size_t>(
        snprintf(buf + off, size - off, "%s=%ld ", kGroupNames[i], g_counts[i]));
  }
  if (off < size) {
    snprintf(buf + off, size - off, "fired=%d", g_fired);
  }
}

}  // namespace

// "write=N read=N ... fired=N" into buf.
__attribute__((visibility("default"))) void rel_fault_report(char *buf, size_t size) {
  report_groups(buf, size, kReportedGroups);
}

// As rel_fault_report, with every group.
__attribute__((visibility("default"))) void rel_fault_counts(char *buf, size_t size) {
  report_groups(buf, size, G_COUNT);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t count) {
  static auto real = next_fn<ssize_t (*)(int, const void *, size_t)>("write");
  long long at = g_armed && g_depth == 0 ? offset_of(fd) : -1;
  if (check_fd(G_WRITE, fd)) {
    trace(fd, "write", at, static_cast<long long>(count), 2, true);
    if (g_cfg.short_count && count > 1) {
      return real(fd, buf, count / 2);
    }
    if (g_cfg.short_count) {
      return 0;
    }
    errno = g_cfg.err;
    return -1;
  }
  trace(fd, "write", at, static_cast<long long>(count), 2, false);
  return real(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void *buf, size_t count,
                                                      off_t off) {
  static auto real = next_fn<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  if (check_fd(G_WRITE, fd)) {
    trace(fd, "write", off, static_cast<long long>(count), 2, true);
    if (g_cfg.short_count && count > 1) {
      return real(fd, buf, count / 2, off);
    }
    if (g_cfg.short_count) {
      return 0;
    }
    errno = g_cfg.err;
    return -1;
  }
  trace(fd, "write", off, static_cast<long long>(count), 2, false);
  return real(fd, buf, count, off);
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void *buf, size_t count,
                                                        off_t off) {
  return pwrite(fd, buf, count, off);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void *buf, size_t count) {
  static auto real = next_fn<ssize_t (*)(int, void *, size_t)>("read");
  if (check_fd(G_READ, fd)) {
    if (g_cfg.short_count && count > 1) {
      return real(fd, buf, count / 2);
    }
    if (g_cfg.short_count) {
      return 0;
    }
    errno = g_cfg.err;
    return -1;
  }
  return real(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void *buf, size_t count, off_t off) {
  static auto real = next_fn<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  if (check_fd(G_READ, fd)) {
    if (g_cfg.short_count && count > 1) {
      return real(fd, buf, count / 2, off);
    }
    if (g_cfg.short_count) {
      return 0;
    }
    errno = g_cfg.err;
    return -1;
  }
  if (fd == g_failed_lines_fd) {
    errno = EIO;
    return -1;
  }
  if (!g_armed || g_depth > 0 || g_cfg.group != G_FGETS) {
    return real(fd, buf, count, off);
  }
  g_depth++;
  bool counted = fd_matches(fd);
  g_depth--;
  if (!counted) {
    return real(fd, buf, count, off);
  }
  return pread_by_lines(real, fd, buf, count, off, [fd] {
    if (!should_fail(G_FGETS, true)) {
      return false;
    }
    g_failed_lines_fd = fd;
    return true;
  });
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void *buf, size_t count, off_t off) {
  return pread(fd, buf, count, off);
}

// The checking variants that _FORTIFY_SOURCE turns calls into wherever the
// compiler knows the buffer's size: the same fault, after the same check the
// C library makes (a call past the buffer ends the program).
static void check_buffer(size_t count, size_t buflen) {
  if (count > buflen) {
    abort();
  }
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void *buf, size_t count,
                                                          size_t buflen) {
  check_buffer(count, buflen);
  return read(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t __pread_chk(int fd, void *buf, size_t count,
                                                           off_t off, size_t buflen) {
  check_buffer(count, buflen);
  return pread(fd, buf, count, off);
}

__attribute__((visibility("default"))) ssize_t __pread64_chk(int fd, void *buf, size_t count,
                                                             off_t off, size_t buflen) {
  check_buffer(count, buflen);
  return pread(fd, buf, count, off);
}

__attribute__((visibility("default"))) off_t lseek(int fd, off_t offset, int whence) {
  static auto real = next_fn<off_t (*)(int, off_t, int)>("lseek");
  if (check_fd(G_LSEEK, fd)) {
    errno = g_cfg.short_count ? EIO : g_cfg.err;
    return -1;
  }
  return real(fd, offset, whence);
}

__attribute__((visibility("default"))) off_t lseek64(int fd, off_t offset, int whence) {
  return lseek(fd, offset, whence);
}

__attribute__((visibility("default"))) int ftruncate(int fd, off_t length) {
  static auto real = next_fn<int (*)(int, off_t)>("ftruncate");
  if (check_fd(G_FTRUNCATE, fd)) {
    trace(fd, "ftruncate", length, 0, 1, true);
    errno = g_cfg.short_count ? EIO : g_cfg.err;
    return -1;
  }
  trace(fd, "ftruncate", length, 0, 1, false);
  return real(fd, length);
}

__attribute__((visibility("default"))) int ftruncate64(int fd, off_t length) {
  return ftruncate(fd, length);
}

__attribute__((visibility("default"))) int fsync(int fd) {
  static auto real = next_fn<int (*)(int)>("fsync");
  if (check_fd(G_FSYNC, fd)) {
    trace(fd, "fsync", 0, 0, 0, true);
    errno = g_cfg.short_count ? EIO : g_cfg.err;
    return -1;
  }
  trace(fd, "fsync", 0, 0, 0, false);
  return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  static auto real = next_fn<int (*)(int)>("fdatasync");
  if (check_fd(G_FSYNC, fd)) {
    trace(fd, "fdatasync", 0, 0, 0, true);
    errno = g_cfg.short_count ? EIO : g_cfg.err;
    return -1;
  }
  trace(fd, "fdatasync", 0, 0, 0, false);
  return real(fd);
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to) {
  static auto real = next_fn<int (*)(const char *, const char *)>("rename");
  if (g_armed && g_depth == 0) {
    load_config();
    if (should_fail(G_RENAME, path_matches(from) || path_matches(to))) {
      errno = g_cfg.short_count ? EIO : g_cfg.err;
      return -1;
    }
    if ((path_matches(from) || path_matches(to)) && g_trace_len < sizeof g_trace - 16) {
      g_trace_len +=
          static_cast<size_t>(snprintf(g_trace + g_trace_len, sizeof g_trace - g_trace_len,
                                       "%srename", g_trace_len > 0 ? "," : ""));
    }
  }
  return real(from, to);
}

__attribute__((visibility("default"))) int fclose(FILE *fp) {
  static auto real = next_fn<int (*)(FILE *)>("fclose");
  if (fp != nullptr && fileno(fp) == g_failed_lines_fd) {
    g_failed_lines_fd = -1;  // a later file may get the same descriptor
  }
  if (check_stream(G_FCLOSE, fp)) {
    // Output still buffered is lost, as when the final flush fails; the
    // descriptor is closed all the same.
    __fpurge(fp);
    real(fp);
    errno = g_cfg.short_count ? EIO : g_cfg.err;
    return EOF;
  }
  return real(fp);
}

__attribute__((visibility("default"))) size_t fwrite(const void *ptr, size_t size, size_t n,
                                                     FILE *fp) {
  static auto real = next_fn<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
  if (check_stream(G_FWRITE, fp)) {
    size_t done = 0;
    if (g_cfg.short_count && n > 1) {
      done = real(ptr, size, n / 2, fp);
    }
    set_stream_error(fp);
    errno = g_cfg.short_count ? ENOSPC : g_cfg.err;
    return done;
  }
  return real(ptr, size, n, fp);
}

__attribute__((visibility("default"))) int fputs(const char *s, FILE *fp) {
  static auto real = next_fn<int (*)(const char *, FILE *)>("fputs");
  if (check_stream(G_FWRITE, fp)) {
    set_stream_error(fp);
    errno = g_cfg.short_count ? ENOSPC : g_cfg.err;
    return EOF;
  }
  return real(s, fp);
}

__attribute__((visibility("default"))) int fflush(FILE *fp) {
  static auto real = next_fn<int (*)(FILE *)>("fflush");
  if (check_stream(G_FFLUSH, fp)) {
    __fpurge(fp);
    set_stream_error(fp);
    errno = g_cfg.short_count ? ENOSPC : g_cfg.err;
    return EOF;
  }
  return real(fp);
}

__attribute__((visibility("default"))) char *fgets(char *s, int size, FILE *fp) {
  static auto real = next_fn<char *(*)(char *, int, FILE *)>("fgets");
  if (check_stream(G_FGETS, fp)) {
    set_stream_error(fp);
    errno = g_cfg.short_count ? EIO : g_cfg.err;
    return nullptr;
  }
  return real(s, size, fp);
}

__attribute__((visibility("default"))) char *__fgets_chk(char *s, size_t buflen, int size,
                                                         FILE *fp) {
  check_buffer(static_cast<size_t>(size), buflen);
  return fgets(s, size, fp);
}

__attribute__((visibility("default"))) char *__fgets_unlocked_chk(char *s, size_t buflen, int size,
                                                                  FILE *fp) {
  check_buffer(static_cast<size_t>(size), buflen);
  return fgets(s, size, fp);
}

__attribute__((visibility("default"))) int fgetc(FILE *fp) {
  static auto real = next_fn<int (*)(FILE *)>("fgetc");
  if (check_stream(G_FGETS, fp)) {
    set_stream_error(fp);
    errno = g_cfg.short_count ? EIO : g_cfg.err;
    return EOF;
  }
  return real(fp);
}

__attribute__((visibility("default"))) int getc(FILE *fp) {
  static auto real = next_fn<int (*)(FILE *)>("getc");
  if (check_stream(G_FGETS, fp)) {
    set_stream_error(fp);
    errno = g_cfg.short_count ? EIO : g_cfg.err;
    return EOF;
  }
  return real(fp);
}

namespace {

// A path call on a counted file: counts it, and whether it must fail.
bool check_path(int group, const char *path) {
  if (!g_armed || g_depth > 0) {
    return false;
  }
  load_config();
  return should_fail(group, path_matches(path));
}

int fail_call() {
  errno = g_cfg.short_count ? EIO : g_cfg.err;
  return -1;
}

}  // namespace

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
  static auto real = next_fn<int (*)(const char *, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (check_path(G_OPEN, path)) {
    return fail_call();
  }
  return real(path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return open(path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char *path, int flags, ...) {
  static auto real = next_fn<int (*)(int, const char *, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (check_path(G_OPEN, path)) {
    return fail_call();
  }
  return real(dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int fcntl(int fd, int cmd, ...) {
  static auto real = next_fn<int (*)(int, int, ...)>("fcntl");
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);  // as the C library reads it: unused by commands without one
  va_end(ap);
  if (check_fd(G_FCNTL, fd)) {
    return fail_call();
  }
  return real(fd, cmd, arg);
}

__attribute__((visibility("default"))) int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return fcntl(fd, cmd, arg);
}

__attribute__((visibility("default"))) int fstat(int fd, struct stat *st) {
  static auto real = next_fn<int (*)(int, struct stat *)>("fstat");
  if (check_fd(G_FSTAT, fd)) {
    return fail_call();
  }
  return real(fd, st);
}

__attribute__((visibility("default"))) int fstat64(int fd, struct stat64 *st) {
  static auto real = next_fn<int (*)(int, struct stat64 *)>("fstat64");
  if (check_fd(G_FSTAT, fd)) {
    return fail_call();
  }
  return real(fd, st);
}

__attribute__((visibility("default"))) int stat(const char *path, struct stat *st) {
  static auto real = next_fn<int (*)(const char *, struct stat *)>("stat");
  if (check_path(G_STAT, path)) {
    return fail_call();
  }
  return real(path, st);
}

__attribute__((visibility("default"))) int stat64(const char *path, struct stat64 *st) {
  static auto real = next_fn<int (*)(const char *, struct stat64 *)>("stat64");
  if (check_path(G_STAT, path)) {
    return fail_call();
  }
  return real(path, st);
}

__attribute__((visibility("default"))) int lstat(const char *path, struct stat *st) {
  static auto real = next_fn<int (*)(const char *, struct stat *)>("lstat");
  if (check_path(G_STAT, path)) {
    return fail_call();
  }
  return real(path, st);
}

__attribute__((visibility("default"))) int lstat64(const char *path, struct stat64 *st) {
  static auto real = next_fn<int (*)(const char *, struct stat64 *)>("lstat64");
  if (check_path(G_STAT, path)) {
    return fail_call();
  }
  return real(path, st);
}

__attribute__((visibility("default"))) size_t fread(void *ptr, size_t size, size_t n, FILE *fp) {
  static auto real = next_fn<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
  if (check_stream(G_FREAD, fp)) {
    set_stream_error(fp);
    errno = g_cfg.short_count ? EIO : g_cfg.err;
    return 0;
  }
  return real(ptr, size, n, fp);
}

}  // extern "C"
