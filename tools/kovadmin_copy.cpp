// A read with --force of a password file whose mode is not 0600.
//
// The backend sets the mode of every file it opens to 0600, reading
// included: that is how it keeps the file private, and the server relies on
// it. A command that only reads must change nothing, so kovadmin gives the
// backend a private copy instead: taken under the file's shared lock as every
// reader takes it (the turnstile on byte 1 shared, byte 0 shared, the
// turnstile given back), into an anonymous memory file that no other process
// can open and that goes away with kovadmin. The backend then reads the copy
// through /proc/self/fd; its own messages name that path.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "kovadmin.h"

namespace kovadmin {

namespace {

// Readers wait at most this long for the lock, as the backend's do.
constexpr int kLockWaitMs = 5000;
constexpr int kLockPollMs = 10;

// One byte of the lock protocol, shared or released, polling until `*waited`
// reaches kLockWaitMs (a poll, not F_SETLKW: no alarm to arm or restore).
bool lock_byte(int fd, short type, off_t byte, int *waited) {
  struct flock lk = {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = byte;
  lk.l_len = 1;
  for (;; *waited += kLockPollMs) {
    if (fcntl(fd, F_SETLK, &lk) == 0) {
      return true;
    }
    if ((errno != EAGAIN && errno != EACCES) || *waited >= kLockWaitMs) {
      return false;
    }
    struct timespec ts = {0, kLockPollMs * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

bool lock_for_reading(int fd) {
  int waited = 0;
  if (!lock_byte(fd, F_RDLCK, 1, &waited)) {
    return false;
  }
  bool held = lock_byte(fd, F_RDLCK, 0, &waited);
  int err = errno;
  int ignored = 0;
  lock_byte(fd, F_UNLCK, 1, &ignored);
  errno = err;
  return held;
}

bool copy_all(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      rep_memset_s(buf, sizeof buf, 0, sizeof buf);  // it held hashes
      return n == 0;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        rep_memset_s(buf, sizeof buf, 0, sizeof buf);
        return false;
      }
      done += w;
    }
  }
}

}  // namespace

ReadCopy::~ReadCopy() {
  if (fd >= 0) {
    close(fd);
  }
}

bool make_read_copy(const char *command, const std::string &path, ReadCopy *copy, int *status) {
  int file = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) {
    *status = kExitIo;
    complain(std::string(command) + ": cannot read " + path + ": " + strerror(errno));
    return false;
  }
  bool locked = lock_for_reading(file);
  int err = errno;
  int fd = locked ? memfd_create("kovpasswd-copy", MFD_CLOEXEC) : -1;
  bool ok = fd >= 0 && copy_all(file, fd) && lseek(fd, 0, SEEK_SET) == 0;
  err = ok ? 0 : (locked ? errno : err);
  close(file);  // gives up the lock
  if (!ok) {
    if (fd >= 0) {
      close(fd);
    }
    *status = locked ? kExitIo : kExitBusy;
    complain(std::string(command) + ": " +
             (locked ? "cannot copy " + path + " to read it: " + strerror(err)
                     : path + " is busy: another process held its lock for 5 s"));
    return false;
  }
  copy->fd = fd;
  copy->path = "/proc/self/fd/" + std::to_string(fd);
  return true;
}

}  // namespace kovadmin
