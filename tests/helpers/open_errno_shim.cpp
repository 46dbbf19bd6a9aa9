// Fault injection for the tests of causes, loaded with LD_PRELOAD: the opens
// of one path fail with a chosen errno, any errno, so that a table of cases
// can walk the whole errno table of the host.
//
// Environment, read at every open (a test may change it between calls):
//   OPEN_ERRNO_PATH  the path whose opens fail (as the caller spells it)
//   OPEN_ERRNO       the errno number they fail with; unset or 0: none fails
//   OPEN_ERRNO_SKIP  how many opens of the path succeed first (default 0),
//                    counted from the start of the process: kovadmin opens
//                    the file once itself, to see that it may, before the
//                    backend does
#ifdef _FORTIFY_SOURCE
#undef _FORTIFY_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

int g_seen = 0;  // opens of the path so far

// The errno that this open of `path` fails with, or 0.
int fault_for(const char *path) {
  const char *want = getenv("OPEN_ERRNO_PATH");
  const char *err = getenv("OPEN_ERRNO");
  if (want == nullptr || err == nullptr || path == nullptr || strcmp(path, want) != 0) {
    return 0;
  }
  const char *skip = getenv("OPEN_ERRNO_SKIP");
  if (g_seen++ < (skip != nullptr ? atoi(skip) : 0)) {
    return 0;
  }
  return atoi(err);
}

template <typename Fn>
Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open_errno_shim_loaded() { return 1; }

#define KOV_WRAP_OPEN(name)                                          \
  int name(const char *path, int flags, ...) {                       \
    va_list ap;                                                      \
    va_start(ap, flags);                                             \
    mode_t mode = mode_of(flags, ap);                                \
    va_end(ap);                                                      \
    if (int err = fault_for(path); err != 0) {                       \
      errno = err;                                                   \
      return -1;                                                     \
    }                                                                \
    static auto real = next<int (*)(const char *, int, ...)>(#name); \
    return real(path, flags, mode);                                  \
  }
KOV_WRAP_OPEN(open)
KOV_WRAP_OPEN(open64)

#define KOV_WRAP_OPENAT(name)                                             \
  int name(int dirfd, const char *path, int flags, ...) {                 \
    va_list ap;                                                           \
    va_start(ap, flags);                                                  \
    mode_t mode = mode_of(flags, ap);                                     \
    va_end(ap);                                                           \
    if (int err = fault_for(path); err != 0) {                            \
      errno = err;                                                        \
      return -1;                                                          \
    }                                                                     \
    static auto real = next<int (*)(int, const char *, int, ...)>(#name); \
    return real(dirfd, path, flags, mode);                                \
  }
KOV_WRAP_OPENAT(openat)
KOV_WRAP_OPENAT(openat64)

// The checking variant that _FORTIFY_SOURCE calls for an open without a mode.
int __open_2(const char *path, int flags) {
  if (int err = fault_for(path); err != 0) {
    errno = err;
    return -1;
  }
  static auto real = next<int (*)(const char *, int)>("__open_2");
  return real(path, flags);
}

}  // extern "C"
