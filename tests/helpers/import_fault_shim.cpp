// What a change of the password file reads and renames, and faults in its
// replacement copy, for the tests of the import; loaded with LD_PRELOAD
// into the built kovadmin.
//
// The file is the one at IMPORT_FILE when the program starts (its device and
// inode): reads of it are counted however its name changes, and a copy is a
// file whose name begins with IMPORT_FILE ".kovcopy-".
//
// Environment:
//   IMPORT_FILE         the password file (required)
//   IMPORT_COUNTS       a file that gets, at the program's end, one line
//                       "preads=N bytes=B renames=R": the preads of the file
//                       (and the bytes they gave) and the renames onto its path
//   IMPORT_COPY_WRITE   errno number: every fwrite to a copy fails with it
//   IMPORT_COPY_FSYNC   errno number: fsync of a copy fails with it
//   IMPORT_PREAD_FAIL   N: the N-th pread of the file (from 1) and every
//                       later one fail with EIO
//
// Streams write through glibc's internal entry points, which no wrapped
// write() sees; fwrite is the call the copy makes, so fwrite is the one
// broken.
#ifdef _FORTIFY_SOURCE
#undef _FORTIFY_SOURCE
#endif
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

dev_t g_dev;
ino_t g_ino;
bool g_known = false;
char g_target[4096];  // the file's path with every symbolic link followed
unsigned long g_preads = 0, g_bytes = 0, g_renames = 0;

const char *env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

int env_int(const char *name) {
  const char *v = env(name);
  return v != nullptr ? atoi(v) : 0;
}

bool is_the_file(int fd) {
  struct stat st;
  return g_known && fstat(fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino;
}

bool is_a_copy(int fd) {
  const char *file = g_target;
  if (!g_known || fd < 0) {
    return false;
  }
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) {
    return false;
  }
  path[n] = '\0';
  const std::string prefix = std::string(file) + ".kovcopy-";
  return strncmp(path, prefix.c_str(), prefix.size()) == 0;
}

__attribute__((constructor)) void start() {
  struct stat st;
  const char *file = env("IMPORT_FILE");
  if (file != nullptr && stat(file, &st) == 0) {
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_known = realpath(file, g_target) != nullptr;
  }
}

__attribute__((destructor)) void finish() {
  const char *out = env("IMPORT_COUNTS");
  if (out == nullptr) {
    return;
  }
  FILE *f = fopen(out, "w");
  if (f != nullptr) {
    fprintf(f, "preads=%lu bytes=%lu renames=%lu\n", g_preads, g_bytes, g_renames);
    fclose(f);
  }
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

ssize_t counted_pread(ssize_t (*fn)(int, void *, size_t, off_t), int fd, void *buf, size_t n,
                      off_t off) {
  if (!is_the_file(fd)) {
    return fn(fd, buf, n, off);
  }
  g_preads++;
  const int fail_at = env_int("IMPORT_PREAD_FAIL");
  if (fail_at > 0 && g_preads >= static_cast<unsigned long>(fail_at)) {
    errno = EIO;
    return -1;
  }
  ssize_t got = fn(fd, buf, n, off);
  if (got > 0) g_bytes += static_cast<unsigned long>(got);
  return got;
}

}  // namespace

extern "C" {

ssize_t pread(int fd, void *buf, size_t n, off_t off) {
  static auto fn = real<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  return counted_pread(fn, fd, buf, n, off);
}

ssize_t pread64(int fd, void *buf, size_t n, off_t off) {
  static auto fn = real<ssize_t (*)(int, void *, size_t, off_t)>("pread64");
  return counted_pread(fn, fd, buf, n, off);
}

size_t fwrite(const void *p, size_t size, size_t n, FILE *stream) {
  static auto fn = real<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
  if (int err = env_int("IMPORT_COPY_WRITE"); err != 0 && is_a_copy(fileno(stream))) {
    errno = err;
    return 0;
  }
  return fn(p, size, n, stream);
}

int fsync(int fd) {
  static auto fn = real<int (*)(int)>("fsync");
  if (int err = env_int("IMPORT_COPY_FSYNC"); err != 0 && is_a_copy(fd)) {
    errno = err;
    return -1;
  }
  return fn(fd);
}

int rename(const char *from, const char *to) {
  static auto fn = real<int (*)(const char *, const char *)>("rename");
  char target[4096];
  if (g_known && realpath(to, target) != nullptr && strcmp(target, g_target) == 0) {
    g_renames++;
  }
  return fn(from, to);
}

}  // extern "C"
