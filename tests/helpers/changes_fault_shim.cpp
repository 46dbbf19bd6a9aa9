// Fault injection for the deletion tests, loaded with LD_PRELOAD into a new
// process of a test program.
//
// Failures that the tests cannot provoke honestly from outside: a rename
// that the system refuses, an fsync that reports an I/O error, a read error
// in the middle of a regular file, and another process swapping a file for
// something else at the moment it is synced. Only calls on paths below
// CHANGES_FAULT_DIR are touched, so nothing else in the process notices the
// shim.
//
// Environment:
//   CHANGES_FAULT_DIR     directory whose files the faults apply to (required)
//   CHANGES_FAULT_RENAME  errno number: rename() of a file in that directory fails with it
//   CHANGES_FAULT_FSYNC   "file": fsync() of a regular file in that directory fails with EIO;
//                         "dir": fsync() of that directory itself fails with EIO; "dir:N":
//                         with the errno number N instead (EINVAL: a file system that does
//                         not sync directories)
//   CHANGES_FAULT_FGETS   K: the K-th line read (fgets() or its checking variant __fgets_chk(),
//                         getline() or getdelim(), from 1) on
//                         a stream of a regular file in that directory fails with EIO, and so
//                         does every later one on that stream; a pread() of such a file counts
//                         as the line reads it stands for (pread_lines.h): it ends short
//                         before the K-th line, and every later pread of that descriptor fails
//   CHANGES_FAULT_READ    K: the K-th read() (from 1) of regular files in that directory
//                         fails with EIO, and so does every later one of them
//   CHANGES_FAULT_GETPWNAM errno number: getpwnam_r() finds nothing and returns it (0 too),
//                         whatever the name; needs no CHANGES_FAULT_DIR
//   CHANGES_FAULT_SWAP    "symlink" or "file": the first fsync() of a regular file in that
//                         directory first puts something else at the file's path, as someone
//                         who can write the directory could: a symlink to CHANGES_FAULT_DIR/
//                         elsewhere, or a new regular file holding "planted\n"
//   CHANGES_FAULT_SETXATTR errno number: fsetxattr() of a file in that directory fails with it
//   CHANGES_FAULT_DLOPEN  TEXT: dlopen() of a file whose name contains TEXT fails (gives
//                         null), as for a library that is not installed; needs no
//                         CHANGES_FAULT_DIR
//   CHANGES_FAULT_RANDOM  N: the first N calls of getrandom() give zero bytes (the same
//                         draw each time, as if every name drawn were taken already)
//
// Why the line reads as well as read: glibc's streams read through internal
// entry points that do not pass through the dynamic symbol table, so a
// wrapped read() never sees a stream's reads (only those of descriptors). A
// failing line read leaves the stream as a real read error does: nothing
// returned, errno EIO, the error indicator set (_IO_ERR_SEEN, the flag that
// ferror() tests).
#ifdef _FORTIFY_SOURCE
#undef _FORTIFY_SOURCE
#endif
#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pread_lines.h"

#ifdef _IO_ERR_SEEN
#define CHANGES_ERR_SEEN _IO_ERR_SEEN
#else
#define CHANGES_ERR_SEEN 0x0020
#endif

extern "C" {
// A test looks this up to make sure that the shim is in place.
__attribute__((visibility("default"))) int changes_fault_shim_loaded = 1;
}

namespace {

const char *fault_dir() {
  const char *dir = getenv("CHANGES_FAULT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

// True when `path` lies in the fault directory (or, with `itself`, is it).
bool in_fault_dir(const char *path, bool itself) {
  const char *dir = fault_dir();
  if (dir == nullptr || path == nullptr) {
    return false;
  }
  size_t n = strlen(dir);
  if (strncmp(path, dir, n) != 0) {
    return false;
  }
  return itself ? path[n] == '\0' : path[n] == '/';
}

bool fd_path(int fd, char *out, size_t size) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) {
    return false;
  }
  out[n] = '\0';
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char *from, const char *to) {
  using rename_fn = int (*)(const char *, const char *);
  static rename_fn real = reinterpret_cast<rename_fn>(dlsym(RTLD_NEXT, "rename"));
  const char *fault = getenv("CHANGES_FAULT_RENAME");
  if (fault != nullptr && in_fault_dir(to, false)) {
    errno = atoi(fault);
    return -1;
  }
  return real(from, to);
}

namespace {

bool swapped = false;

// Puts the CHANGES_FAULT_SWAP kind of thing at `path` in place of the file.
void swap_file_at(const char *path) {
  const char *kind = getenv("CHANGES_FAULT_SWAP");
  if (kind == nullptr || swapped) {
    return;
  }
  swapped = true;
  unlink(path);
  if (strcmp(kind, "symlink") == 0) {
    char target[PATH_MAX];
    snprintf(target, sizeof(target), "%s/elsewhere", fault_dir());
    if (symlink(target, path) != 0) {
      abort();
    }
  } else {
    FILE *fp = fopen(path, "wx");
    if (fp == nullptr || fputs("planted\n", fp) < 0 || fclose(fp) != 0) {
      abort();
    }
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using fsync_fn = int (*)(int);
  static fsync_fn real = reinterpret_cast<fsync_fn>(dlsym(RTLD_NEXT, "fsync"));
  const char *fault = getenv("CHANGES_FAULT_FSYNC");
  char path[PATH_MAX];
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fd_path(fd, path, sizeof(path)) &&
      in_fault_dir(path, false)) {
    swap_file_at(path);
  }
  if (fault != nullptr && fstat(fd, &st) == 0 && fd_path(fd, path, sizeof(path))) {
    bool file = strcmp(fault, "file") == 0 && S_ISREG(st.st_mode) && in_fault_dir(path, false);
    bool dir = (strcmp(fault, "dir") == 0 || strncmp(fault, "dir:", 4) == 0) &&
               S_ISDIR(st.st_mode) && in_fault_dir(path, true);
    if (file || dir) {
      errno = strncmp(fault, "dir:", 4) == 0 ? atoi(fault + 4) : EIO;
      return -1;
    }
  }
  return real(fd);
}

namespace {

int fgets_calls = 0;
FILE *failed_stream = nullptr;

bool fail_this_fgets(FILE *fp) {
  const char *fault = getenv("CHANGES_FAULT_FGETS");
  if (fault == nullptr) {
    return false;
  }
  if (fp == failed_stream) {
    return true;
  }
  char path[PATH_MAX];
  struct stat st;
  int fd = fileno(fp);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !fd_path(fd, path, sizeof(path)) ||
      !in_fault_dir(path, false)) {
    return false;
  }
  if (++fgets_calls < atoi(fault)) {
    return false;
  }
  failed_stream = fp;
  return true;
}

int failed_fd = -1;  // the descriptor whose preads fail

// Whether the preads of `fd` count as line reads: a regular file in the
// fault directory.
bool lines_counted(int fd) {
  char path[PATH_MAX];
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fd_path(fd, path, sizeof(path)) &&
         in_fault_dir(path, false);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pread(int fd, void *buf, size_t count,
                                                                off_t off) {
  using pread_fn = ssize_t (*)(int, void *, size_t, off_t);
  static pread_fn real = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread"));
  if (fd == failed_fd) {
    errno = EIO;
    return -1;
  }
  if (getenv("CHANGES_FAULT_FGETS") == nullptr) {
    return real(fd, buf, count, off);
  }
  int saved = errno;
  bool counted = lines_counted(fd);
  errno = saved;
  if (!counted) {
    return real(fd, buf, count, off);
  }
  const int fail_at = atoi(getenv("CHANGES_FAULT_FGETS"));
  return pread_by_lines(real, fd, buf, count, off, [fd, fail_at] {
    if (++fgets_calls < fail_at) {
      return false;
    }
    failed_fd = fd;
    return true;
  });
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int fd, void *buf, size_t count,
                                                                  off_t off) {
  return pread(fd, buf, count, off);
}

// What a fortified build's pread() of a buffer of known size calls.
extern "C" __attribute__((visibility("default"))) ssize_t __pread_chk(int fd, void *buf,
                                                                      size_t count, off_t off,
                                                                      size_t buflen) {
  if (count > buflen) {
    abort();
  }
  return pread(fd, buf, count, off);
}

extern "C" __attribute__((visibility("default"))) ssize_t __pread64_chk(int fd, void *buf,
                                                                        size_t count, off_t off,
                                                                        size_t buflen) {
  return __pread_chk(fd, buf, count, off, buflen);
}

extern "C" __attribute__((visibility("default"))) char *fgets(char *s, int n, FILE *fp) {
  using fgets_fn = char *(*)(char *, int, FILE *);
  static fgets_fn real = reinterpret_cast<fgets_fn>(dlsym(RTLD_NEXT, "fgets"));
  if (fail_this_fgets(fp)) {
    fp->_flags |= CHANGES_ERR_SEEN;
    errno = EIO;
    return nullptr;
  }
  return real(s, n, fp);
}

// What fgets becomes under _FORTIFY_SOURCE where the compiler knows the
// buffer's size; the C library's check first (a call past the buffer ends the
// program), then the same fault.
extern "C" __attribute__((visibility("default"))) char *__fgets_chk(char *s, size_t buflen, int n,
                                                                    FILE *fp) {
  if (n < 0 || static_cast<size_t>(n) > buflen) {
    abort();
  }
  return fgets(s, n, fp);
}

extern "C" __attribute__((visibility("default"))) ssize_t getdelim(char **line, size_t *n,
                                                                   int delim, FILE *fp) {
  using getdelim_fn = ssize_t (*)(char **, size_t *, int, FILE *);
  static getdelim_fn real = reinterpret_cast<getdelim_fn>(dlsym(RTLD_NEXT, "getdelim"));
  if (fail_this_fgets(fp)) {
    fp->_flags |= CHANGES_ERR_SEEN;
    errno = EIO;
    return -1;
  }
  return real(line, n, delim, fp);
}

// What an optimised build's inline getline() calls.
extern "C" __attribute__((visibility("default"))) ssize_t __getdelim(char **line, size_t *n,
                                                                     int delim, FILE *fp) {
  return getdelim(line, n, delim, fp);
}

extern "C" __attribute__((visibility("default"))) ssize_t getline(char **line, size_t *n,
                                                                  FILE *fp) {
  return getdelim(line, n, '\n', fp);
}

extern "C" __attribute__((visibility("default"))) int fclose(FILE *fp) {
  using fclose_fn = int (*)(FILE *);
  static fclose_fn real = reinterpret_cast<fclose_fn>(dlsym(RTLD_NEXT, "fclose"));
  if (fp == failed_stream) {
    failed_stream = nullptr;  // a later stream may get the same address
  }
  if (fp != nullptr && fileno(fp) == failed_fd) {
    failed_fd = -1;  // and a later file the same descriptor
  }
  return real(fp);
}

namespace {

int read_calls = 0;

bool fail_this_read(int fd) {
  const char *fault = getenv("CHANGES_FAULT_READ");
  if (fault == nullptr) {
    return false;
  }
  char path[PATH_MAX];
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !fd_path(fd, path, sizeof(path)) ||
      !in_fault_dir(path, false)) {
    return false;
  }
  return ++read_calls >= atoi(fault);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void *buf, size_t count) {
  using read_fn = ssize_t (*)(int, void *, size_t);
  static read_fn real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  int saved = errno;
  bool fail = fail_this_read(fd);
  errno = saved;
  if (fail) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count);
}

// What a fortified build's read() of a buffer of known size calls.
extern "C" __attribute__((visibility("default"))) ssize_t __read_chk(int fd, void *buf,
                                                                     size_t count, size_t buflen) {
  if (count > buflen) {
    abort();
  }
  return read(fd, buf, count);
}

extern "C" __attribute__((visibility("default"))) int getpwnam_r(const char *name,
                                                                 struct passwd *pwd, char *buf,
                                                                 size_t size,
                                                                 struct passwd **result) {
  using getpwnam_r_fn = int (*)(const char *, struct passwd *, char *, size_t, struct passwd **);
  static getpwnam_r_fn real = reinterpret_cast<getpwnam_r_fn>(dlsym(RTLD_NEXT, "getpwnam_r"));
  const char *fault = getenv("CHANGES_FAULT_GETPWNAM");
  if (fault != nullptr) {
    *result = nullptr;
    return atoi(fault);
  }
  return real(name, pwd, buf, size, result);
}

extern "C" __attribute__((visibility("default"))) ssize_t getrandom(void *buf, size_t n,
                                                                    unsigned int flags) {
  using getrandom_fn = ssize_t (*)(void *, size_t, unsigned int);
  static getrandom_fn real = reinterpret_cast<getrandom_fn>(dlsym(RTLD_NEXT, "getrandom"));
  static long calls = 0;
  const char *fault = getenv("CHANGES_FAULT_RANDOM");
  if (fault != nullptr && ++calls <= atol(fault)) {
    memset(buf, 0, n);
    return static_cast<ssize_t>(n);
  }
  return real(buf, n, flags);
}

extern "C" __attribute__((visibility("default"))) int fsetxattr(int fd, const char *name,
                                                                const void *value, size_t size,
                                                                int flags) {
  using fsetxattr_fn = int (*)(int, const char *, const void *, size_t, int);
  static fsetxattr_fn real = reinterpret_cast<fsetxattr_fn>(dlsym(RTLD_NEXT, "fsetxattr"));
  const char *fault = getenv("CHANGES_FAULT_SETXATTR");
  char path[PATH_MAX];
  if (fault != nullptr && fd_path(fd, path, sizeof(path)) && in_fault_dir(path, false)) {
    errno = atoi(fault);
    return -1;
  }
  return real(fd, name, value, size, flags);
}

extern "C" __attribute__((visibility("default"))) void *dlopen(const char *file, int mode) {
  using dlopen_fn = void *(*)(const char *, int);
  static dlopen_fn real = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
  const char *fault = getenv("CHANGES_FAULT_DLOPEN");
  if (fault != nullptr && *fault != '\0' && file != nullptr && strstr(file, fault) != nullptr) {
    return nullptr;
  }
  return real(file, mode);
}
