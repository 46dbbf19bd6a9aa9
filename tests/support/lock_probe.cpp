/*
 * Requests and inspects fcntl() record locks, from this process and from children. Such locks
 * belong to a process and are not inherited over fork(), so a conflict with this process's own
 * locks shows only from another one. The probes therefore fork, open the file anew and hand the
 * answer back as an exit code. LockHolder serves longer holds: a helper program reports over one
 * pipe and learns from the end of another that it should stop.
 */
#include "lock_probe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovtest {

namespace {

// A request of `type` on one byte.
struct flock one_byte(short type, off_t byte) {
  struct flock lk;
  memset(&lk, 0, sizeof(lk));
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = byte;
  // A length of 0 would mean everything up to the end of the file and beyond.
  lk.l_len = 1;
  return lk;
}

}  // namespace

bool lock_byte(int fd, off_t byte, short type, bool wait) {
  struct flock lk = one_byte(type, byte);
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &lk) == 0;
}

bool lock_byte0(int fd, short type, bool wait) { return lock_byte(fd, 0, type, wait); }

bool lock_byte0_through_turnstile(int fd, short type) {
  if (!lock_byte(fd, 1, type)) {
    return false;
  }
  bool ok = lock_byte0(fd, type);
  // After a granted F_WRLCK byte 1 stays locked too, and the caller has to give it back; F_UNLCK
  // frees both bytes.
  if (!ok || type == F_RDLCK) {
    lock_byte(fd, 1, F_UNLCK);
  }
  return ok;
}

int other_process_lock_status(const std::string &path, short type) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
    if (fd < 0) {
      _exit(errno == ENOENT ? 3 : 2);
    }
    // The lock, if granted, ends with the child, so the probe leaves nothing behind.
    _exit(lock_byte0(fd, type, false) ? 0 : 1);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "lock probe: " << strerror(errno);
  }
  return status;
}

bool other_process_can_lock(const std::string &path) {
  int status = other_process_lock_status(path);
  // -1 means that no child was waited for, so it must not be decoded as a wait status.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int lock_seen_by_other_process(const std::string &path, off_t byte) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      _exit(100);
    }
    // Asking as a writer reveals shared and exclusive locks alike; F_GETLK takes no lock, so a
    // read-only descriptor will do.
    struct flock lk = one_byte(F_WRLCK, byte);
    if (fcntl(fd, F_GETLK, &lk) != 0) {
      _exit(101);
    }
    _exit(lk.l_type == F_UNLCK ? 0 : lk.l_type == F_RDLCK ? 1 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  switch (code) {
    case 0:
      return F_UNLCK;
    case 1:
      return F_RDLCK;
    case 2:
      return F_WRLCK;
    default:
      ADD_FAILURE() << "lock probe failed with " << code;
      return -1;
  }
}

LockHolder::LockHolder(const std::string &path, const char *mode, int hold_ms, int replacements) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  std::string hold = std::to_string(hold_ms);
  std::string repl = std::to_string(replacements);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(KOV_LOCK_HOLDER_PATH, "lock_holder", path.c_str(), mode, hold.c_str(), repl.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  // With its copies of the helper's ends closed, this process sees end of file if the helper dies.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

LockHolder::~LockHolder() {
  // Must precede the wait, or a helper holding until release() would never exit.
  release();
  wait_exit();
  if (from_child_ >= 0) {
    close(from_child_);
  }
}

bool LockHolder::wait_ready() {
  char buf[6];
  size_t got = 0;
  // A pipe may deliver the six bytes in pieces; end of file before the last means the helper never
  // got ready.
  while (got < sizeof(buf)) {
    ssize_t n = read(from_child_, buf + got, sizeof(buf) - got);
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return memcmp(buf, "ready\n", 6) == 0;
}

void LockHolder::release() {
  if (to_child_ >= 0) {
    close(to_child_);
    to_child_ = -1;
  }
}

int LockHolder::wait_exit() {
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Makes later calls return the stored status instead of waiting again.
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exit_status_;
}

}  // namespace kovtest
