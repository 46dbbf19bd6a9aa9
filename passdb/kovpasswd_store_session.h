// The locked session on a password file, and the replacement copy a
// deletion writes: the one place that opens, locks, checks and retries.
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
//            taken (shared for PWF_READ, exclusive otherwise), and, for every
//            kind but PWF_READ, the locked file was the file at the path when
//            the lock was granted.
// open() goes from closed to held or stays closed (each failure logs its
// cause, gives back what it took and leaves errno as the failed step set it);
// close() goes from held to closed, releasing the lock level before the stream
// is closed, and is harmless twice. release() hands the stream and its lock
// level to the caller (startkovfilepwent), who gives both back with
// endkovfilepwent.
//
// The lock protocol: an fcntl record lock on byte 0, requested with F_SETLKW
// and bounded by a 5-second alarm; the holder's counter decides whether a
// request is made at all (only 0 -> 1 locks, only 1 -> 0 unlocks). fcntl locks
// belong to the process: closing any descriptor of the file drops all of the
// process's locks on it, whatever the counter says.
//
// The replaced-file race: a deletion renames a new file over the path while
// it holds the exclusive lock on the old one. A writer that waited meanwhile
// is granted its lock on the old, nameless file and would change a file that
// no longer has a name. After the lock is granted the inode of the path is
// compared with that of the locked descriptor; on a mismatch the session
// starts again on the file the path now names, a bounded number of times.
// Readers skip the check: a reader that waited reads the complete old
// contents, which is consistent.
//
// A FileReplacement is the new file of a deletion, "<path>.<pid>" beside the
// password file, with the life cycle hold -> write -> commit or roll back:
//   hold()      creates the copy exclusively (anything already at its path, a
//               symlink included, makes this fail and is left alone) and
//               locks it under a counter of its own;
//   commit()    flushes and fsyncs the copy, renames it over the target and
//               fsyncs the directory; a failed commit rolls itself back;
//   rollback()  removes the copy while it is still ours; harmless twice.
// The destructor rolls back what was not committed and then closes the copy,
// which stays locked until after the rename, so no one uses the new password
// file before it is complete.
//
// The wait bound uses process-wide state (the alarm, the SIGALRM handler and
// one flag), so sessions must not be opened on several threads at once.
#pragma once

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
  // PWF_READ or PWF_UPDATE session creates a missing file, a PWF_CREATE
  // session creates it exclusively first; a PWF_UPDATE_IN_PLACE session
  // never creates one and reads through a buffer of its own.
  bool open(const char *path, enum pwf_access_type kind);
  // Back to closed: the lock level first, then the stream. Keeps errno.
  void close();
  // The held stream for the caller to close with endkovfilepwent. A
  // PWF_UPDATE_IN_PLACE stream reads through the session's own buffer and is
  // not handed out: the session closes it and gives null (EINVAL).
  FILE *release();
  // Takes over a stream that startkovfilepwent handed out, with its level.
  void adopt(FILE *fp);

  FILE *stream() const { return fp_; }
  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  enum class Step { kDone, kFailed, kAgain };
  Step open_once(const char *path, const struct SessionKind &kind);
  bool open_stream(const char *path, const struct SessionKind &kind);
  bool lock(const char *path, const struct SessionKind &kind);
  Step check_still_at_path(const char *path, const struct SessionKind &kind);
  bool fail();
  void drop();  // close() without the log line, for the failures inside open()

  int *lock_depth_;
  FILE *fp_ = nullptr;
  int fd_ = -1;
  bool locked_ = false;
  bool logs_close_ = false;
  bool own_buffer_ = false;  // the stream reads through buffer_
  int error_ = 0;
  char buffer_[1024];
};

class FileReplacement {
 public:
  // `log_name` names the operation in the log headers.
  explicit FileReplacement(const char *log_name) : log_name_(log_name), file_(&lock_depth_) {}
  ~FileReplacement();
  FileReplacement(const FileReplacement &) = delete;
  FileReplacement &operator=(const FileReplacement &) = delete;

  // Creates and locks `copy_path`, the future contents of `target`.
  bool hold(const char *copy_path, const char *target);
  FILE *stream() const { return file_.stream(); }
  const char *path() const { return copy_path_; }
  bool commit();
  void rollback();

 private:
  const char *log_name_;
  const char *copy_path_ = nullptr;
  const char *target_ = nullptr;
  bool ours_ = false;  // the copy at copy_path_ is ours to remove
  int lock_depth_ = 0;
  StoreSession file_;
};

// Makes a rename in the directory of `path` durable. A failure is logged
// under `log_name`; a rename cannot be undone, so it does not fail.
void sync_directory_of(const char *path, const char *log_name);
