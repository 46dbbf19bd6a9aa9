// Cuts a write to one file at the first 4096-aligned offset inside it, as a
// page-cache folio boundary may when a kill interrupts a buffered write, and
// returns the short count; with BLOCK_CUT_KILL set the process is killed
// (SIGKILL) right after the cut, before it can undo anything. Loaded with
// LD_PRELOAD.
//
// Environment:
//   BLOCK_CUT_PATH  the file whose writes are cut (required; its resolved
//                   path is compared with what the descriptor names)
//   BLOCK_CUT_KILL  set: kill the process after a cut
//
// Only write() is wrapped: the in-place changes write with it, and a copy's
// stream writes through the C library's internal calls, which this never
// sees (a copy is not written in place).
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr off_t kBlock = 4096;

using WriteFn = ssize_t (*)(int, const void *, size_t);

bool names_the_file(int fd) {
  const char *path = getenv("BLOCK_CUT_PATH");
  if (path == nullptr) {
    return false;
  }
  char want[PATH_MAX];
  if (realpath(path, want) == nullptr) {
    return false;
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char got[PATH_MAX];
  ssize_t n = readlink(link, got, sizeof got - 1);
  if (n <= 0) {
    return false;
  }
  got[n] = '\0';
  return strcmp(got, want) == 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
  static WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  if (n > 1 && names_the_file(fd)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const off_t next = (at / kBlock + 1) * kBlock;
    if (at >= 0 && at + static_cast<off_t>(n) > next) {
      ssize_t got = real(fd, buf, static_cast<size_t>(next - at));
      if (getenv("BLOCK_CUT_KILL") != nullptr) {
        raise(SIGKILL);
      }
      return got;
    }
  }
  return real(fd, buf, n);
}
