// The locked session on a password file, the one place that opens, locks,
// checks and retries.
//
// A StoreSession is a stream on the file at a path together with one level of
// the holder's lock on it, in the life cycle of a lock file:
//
//   StoreSession file(&state->pw_file_lock_depth);
//   if (!file.open(path, PWF_UPDATE)) { ... file.error() ... }
//   ... read and write through file.stream() / file.fd() ...
//   file.close();              // or leave the scope: the destructor closes
//
// States and what holds in each:
//   closed   no stream, no lock level taken; error() is that of the last
//            failed open (0 after a success).
//   held     a stream on a regular file, one level of the lock on byte 0
//            taken (shared for PWF_READ, exclusive otherwise, with the
//            turnstile on byte 1 held exclusively too), and, for every
//            kind but PWF_READ, the locked file was the file at the path when
//            the lock was granted.
// open() goes from closed to held or stays closed (each failure logs its
// cause, gives back what it took and leaves errno as the failed step set it);
// close() goes from held to closed, releasing the lock level before the stream
// is closed, and is harmless twice. release() hands the stream and its lock
// level to the caller (startkovfilepwent), who gives both back with
// endkovfilepwent.
//
// The lock protocol: an fcntl record lock on byte 0, shared for reading and
// exclusive for changes, behind a turnstile on byte 1. Shared fcntl locks
// give a waiting writer no turn: readers that overlap keep byte 0 shared for
// as long as they keep coming. So a change first takes the turnstile
// exclusively and holds it with byte 0 until it is done, and a reader takes
// the turnstile shared just before byte 0 and gives it back as soon as it has
// byte 0: a waiting change holds the turnstile, later readers queue there,
// the readers inside finish, and the change gets byte 0. Byte 0 alone is
// still what excludes, so a program that takes only byte 0 stays correct
// with the backend (it only does not get or give that turn). The holder's
// counter decides whether a request is made at all (only 0 -> 1 locks, only
// 1 -> 0 unlocks, both bytes at once). fcntl locks belong to the process:
// closing any descriptor of the file drops all of the process's locks on it,
// whatever the counter says.
//
// The bound: an open ends within 5 seconds of its start, whatever it waits
// for (the turnstile, byte 0, a new start on a replaced file). Every request
// is a non-blocking F_SETLK; one refused because another process holds the
// byte is tried again after a pause (0.5 ms at first, doubling up to 20 ms,
// each drawn at random from its upper half), until it is granted or the
// bound has passed. Nothing process-wide is touched: no interval timer, no
// signal action, no signal mask, so the host's own alarm and SIGALRM handler
// live on, and a thread that blocks SIGALRM waits no longer than another.
// To another program the wait looks like a string of refused F_SETLK
// requests; one that blocks in F_SETLKW on byte 0 is served as before. A
// waiting change holds the turnstile between its tries at byte 0, so the
// promise above holds: readers cannot starve it.
//
// The replaced-file race: a change by replacement renames a new file over
// the path while it holds the exclusive lock on the old one. A writer that waited meanwhile
// is granted its lock on the old, nameless file and would change a file that
// no longer has a name. After the lock is granted the inode of the path is
// compared with that of the locked descriptor; on a mismatch the session
// starts again on the file the path now names, as often as the bound allows.
// When the bound ends, in the check or in a wait for a file that replaced the
// first, the open fails with EAGAIN ("too many race conditions"). Readers
// skip the check: a reader that waited reads the complete old contents, which
// is consistent.
//
// The new file a change renames over the password file is a
// FileReplacement, whose life cycle kovpasswd_store_replace.h tells.
//
// The session keeps no process-wide state of its own; the backend state it
// reads into (kovpasswd_privates) is one per instance, so one instance is
// used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>

#include "kovpasswd_store.h"

class StoreSession {
 public:
  // `lock_depth` is the holder's lock counter; it must outlive the session.
  explicit StoreSession(int *lock_depth) : lock_depth_(lock_depth) {}
  ~StoreSession() { close(); }
  StoreSession(const StoreSession &) = delete;
  StoreSession &operator=(const StoreSession &) = delete;

  // Opens, locks and checks `path` for `kind`; see the states above. A
  // PWF_ADD session creates a missing file, a PWF_CREATE session creates
  // it exclusively first (created() then tells it); a read (PWF_READ, PWF_READ) fails on a
  // missing file with ENOENT and leaves the mode as it is; a
  // PWF_UPDATE_IN_PLACE session never creates one and reads through a
  // buffer of its own.
  bool open(const char *path, enum pwf_access_type kind);
  // Back to closed: the lock level first, then the stream. Keeps errno.
  void close();
  // The held stream for the caller to close with endkovfilepwent. A
  // PWF_UPDATE_IN_PLACE stream reads through the session's own buffer and is
  // never handed out: asking for it is a bug, which aborts a debug build
  // (assert); a release build closes the session and gives null (EINVAL).
  FILE *release();
  // Takes over a stream that startkovfilepwent handed out, with its level.
  void adopt(FILE *fp);

  FILE *stream() const { return fp_; }
  int fd() const { return fd_; }
  int error() const { return error_; }
  // Whether the last failed open ran out of time waiting for a lock.
  bool timed_out() const { return timed_out_; }
  // Whether the last open created the file (a missing file opened for an
  // add, or PWF_CREATE). Its data is synced, but its name lasts a power cut
  // only once the directory is synced, which the caller does when the file
  // holds what it was created for (sync_directory_of).
  bool created() const { return created_; }
  // The status of the last failed open, its cause recorded for the running
  // call under `operation` unless one is recorded already (the open records
  // its own; kovpasswd_store_failure.h).
  NTSTATUS failed(const char *operation) const;

 private:
  // kAgain: the file at the path was replaced; kOutOfTime: the bound ran out
  // while waiting for the lock of the file that replaced it.
  enum class Step { kDone, kFailed, kAgain, kOutOfTime };
  using Deadline = std::chrono::steady_clock::time_point;
  Step open_once(const char *path, const struct SessionKind &kind, Deadline deadline,
                 bool started_again);
  bool open_stream(const char *path, const struct SessionKind &kind);
  Step lock(const char *path, const struct SessionKind &kind, Deadline deadline,
            bool started_again);
  // On kDone, `*mode` is the locked file's mode, taken under the lock.
  Step check_still_at_path(const char *path, const struct SessionKind &kind, mode_t *mode);
  bool fail();
  void drop();  // close() without the log line, for the failures inside open()

  int *lock_depth_;
  FILE *fp_ = nullptr;
  int fd_ = -1;
  ino_t ino_ = 0;  // the inode of the file open on fd_
  bool locked_ = false;
  bool logs_close_ = false;
  bool own_buffer_ = false;  // the stream reads through buffer_
  int error_ = 0;
  bool timed_out_ = false;
  bool created_ = false;
  char buffer_[1024];
};
