// Another process and the lock on byte 0 of a password file: the one place
// the tests, the test helpers and the second processes write the request.
//
//   lock_byte0(fd, F_WRLCK)                   this process asks (and waits)
//   other_process_lock_status(path)           a child asks once, without waiting
//   lock_seen_by_other_process(path)          a child looks (F_GETLK)
//   LockHolder holder(path, "w", -1);         the lock_holder helper holds it
//   holder.wait_ready(); ... holder.release();
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

namespace kovtest {

// One request on byte `byte` of `fd` (F_RDLCK, F_WRLCK or F_UNLCK), with
// F_SETLKW when `wait`, else with F_SETLK. True when granted.
bool lock_byte(int fd, off_t byte, short type, bool wait = true);
// The same on byte 0, the lock every program takes.
bool lock_byte0(int fd, short type, bool wait = true);
// A reader's request as the backend makes it: through the turnstile on
// byte 1 (taken shared, then byte 0 shared, then the turnstile given back).
bool lock_byte0_through_turnstile(int fd, short type);

// A child process opens `path` and asks once, without waiting, for `type` on
// byte 0. Its wait status: exit 0 when granted, 1 when refused, 2 when the
// open failed, 3 when there is no file at the path.
int other_process_lock_status(const std::string &path, short type = F_WRLCK);
// True when the child of other_process_lock_status was granted the lock.
bool other_process_can_lock(const std::string &path);

// What another process sees on byte `byte` (0: the lock, 1: the turnstile)
// of `path`: F_UNLCK when it could take an exclusive lock, else the type of
// the lock that stands in its way; -1 (and a test failure) when it could not
// look.
int lock_seen_by_other_process(const std::string &path, off_t byte = 0);

// The lock_holder helper as a child process: its standard input and output
// are pipes, so the test learns when the lock is held and can end the hold.
// `mode` "r" or "w"; `hold_ms` < 0 holds until release(); see
// tests/helpers/lock_holder.cpp for `replacements`.
class LockHolder {
 public:
  LockHolder(const std::string &path, const char *mode, int hold_ms, int replacements = 0);
  ~LockHolder();
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;

  bool wait_ready();  // true once the helper reports the lock held
  void release();     // ends the hold now (the helper sees its input end)
  int wait_exit();    // the helper's exit status (0 is success)

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int exit_status_ = -1;
};

}  // namespace kovtest
