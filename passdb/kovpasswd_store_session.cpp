// The locked session on a password file; the protocol is described in
// kovpasswd_store_session.h.
#include "kovpasswd_store_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_replace.h"
#include "nestmem.h"
#include "owners.h"
#include "system.h"

// How a kind of session names itself in the log.
struct SessionTexts {
  const char *log_name;          // the operation named in the log
  const char *no_path_log_name;  // the operation that names a missing setting
  const char *no_path_prefix;    // its prefix to the text
  bool errno_in_log;             // open and lock failures are logged with the errno text
  bool logs_close;               // closing logs like endkovfilepwent
};

// What differs between the kinds of session; everything else is shared.
struct SessionKind {
  const SessionTexts *texts;
  const char *mode;       // the stream's mode
  int lock_type;          // F_RDLCK or F_WRLCK
  bool check_path;        // make the replaced-file check
  bool create_missing;    // a missing file is created ("a+")
  bool own_buffer;        // read through the session's buffer, position known from the start
  bool mode_must_change;  // a failed chmod to kFileMode fails the open
  bool sets_mode;         // the mode is set to kFileMode at all
};

// Logs under the kind's operation name, the text prefixed with it.
#define KOV_SESSION_LOG(kind, level, format, ...)            \
  KOV_DEBUG_AS((kind).texts->log_name, level, "%s: " format, \
               (kind).texts->log_name __VA_OPT__(, ) __VA_ARGS__)
// A failure of the open, logged as KOV_SESSION_LOG at level 0 and recorded
// with its cause (kovpasswd_store_failure.h).
#define KOV_SESSION_FAIL(kind, cause, err, format, ...)       \
  KOV_FAIL((kind).texts->log_name, cause, err, "%s: " format, \
           (kind).texts->log_name __VA_OPT__(, ) __VA_ARGS__)
// As KOV_SESSION_FAIL, with the cause of errno.
#define KOV_SESSION_FAIL_ERRNO(kind, format, ...) \
  KOV_SESSION_FAIL(kind, kov_cause_of_errno(errno), errno, format __VA_OPT__(, ) __VA_ARGS__)

namespace {

using LockClock = std::chrono::steady_clock;

// The bound of an open: its lock waits and its starts on a replaced file
// together end 5 seconds after it began.
constexpr std::chrono::seconds kLockWait(5);
// The pauses of a lock wait between two tries: from kPollFirst, doubling up
// to kPollLongest (PollPause). A lock given up is then taken again within
// 20 ms at most, and a wait of the whole bound makes a few hundred requests.
constexpr std::chrono::microseconds kPollFirst(500);
constexpr std::chrono::microseconds kPollLongest(20000);
// Byte 0 is the lock every program takes; byte 1 is the turnstile in front of
// it (see the header).
constexpr off_t kLockByte = 0;
constexpr off_t kTurnstileByte = 1;

constexpr SessionTexts kStartTexts = {"startkovfilepwent_internal", "startkovfilepwent",
                                      "startkovfilepwent: ", true, true};
constexpr SessionTexts kInPlaceTexts = {"mod_kovfilepwd_entry", "mod_kovfilepwd_entry", "", false,
                                        false};

// A read changes nothing: it neither creates a missing file nor sets the
// mode, so a wrong path given to a lookup leaves no stray file and a file of
// another program keeps its mode. A change gives the file kFileMode; only
// the add creates a missing file (init creates it with create_kovfile), so
// a delete, a rename or an install given a wrong path leaves no stray file
// either. The in-place update reads the file through the session's buffer
// and goes on when the mode cannot be set.
// clang-format off
constexpr SessionKind kKinds[] = {
  //                         texts           mode   lock     check  create own_buf chmod_must chmod
  /* PWF_READ */            {&kStartTexts,   "rb",  F_RDLCK, false, false, false,  false,     false},
  /* PWF_UPDATE */          {&kStartTexts,   "r+b", F_WRLCK, true,  false, false,  true,      true},
  /* PWF_CREATE */          {&kStartTexts,   "r+b", F_WRLCK, true,  true,  false,  true,      true},
  /* PWF_UPDATE_IN_PLACE */ {&kInPlaceTexts, "r+b", F_WRLCK, true,  false, true,   false,     true},
  /* PWF_ADD */             {&kStartTexts,   "r+b", F_WRLCK, true,  true,  false,  true,      true},
};
// clang-format on
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == PWF_ADD + 1);

// A lock of `type` on `len` bytes from `start`.
struct flock lock_span(int type, off_t start, off_t len) {
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_type = static_cast<short>(type);
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  lock.l_pid = 0;
  return lock;
}

// One fcntl request of `type` on `len` bytes from `start`.
int lock_request(int fd, int cmd, int type, off_t start, off_t len) {
  struct flock lock = lock_span(type, start, len);
  return fcntl(fd, cmd, &lock);
}

// The pauses between two tries of a lock: the first is short, each one after
// it twice as long up to kPollLongest, and each is drawn at random from its
// upper half so that processes that were refused together do not all come
// back together. The generator is this wait's own (a host's rand() sequence
// is not ours to move), seeded from the clock and the process.
// The seed is drawn at the first pause, so a lock granted at once (the
// common case) costs no getpid.
class PollPause {
 public:
  // Sleeps for the next pause, but never past `deadline`. A signal that cuts
  // the sleep short only makes the next try come early.
  void sleep_until_next(LockClock::time_point deadline) {
    if (seed_ == 0) {
      seed_ = static_cast<uint64_t>(LockClock::now().time_since_epoch().count()) ^
              (static_cast<uint64_t>(getpid()) << 32) ^ 0x9E3779B97F4A7C15ull;
    }
    auto pause = pause_ / 2 + std::chrono::microseconds(next_random() % (pause_.count() / 2 + 1));
    pause_ = std::min(pause_ * 2, kPollLongest);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - LockClock::now());
    pause = std::max(std::chrono::microseconds(0), std::min(pause, left));
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(pause.count() / 1000000);
    ts.tv_nsec = static_cast<long>(pause.count() % 1000000) * 1000;
    nanosleep(&ts, nullptr);
  }

 private:
  uint64_t next_random() {  // xorshift64
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    return seed_;
  }
  uint64_t seed_ = 0;  // 0: not drawn yet (xorshift never reaches 0 from another seed)
  std::chrono::microseconds pause_ = kPollFirst;
};

// Whether a refused non-blocking request means "held by another process"
// (try again) rather than a failure of its own. POSIX allows either errno.
bool held_by_another(int err) { return err == EAGAIN || err == EACCES; }

// Takes `type` on the one byte at `byte` without ever blocking in the kernel:
// a non-blocking request, tried again after a pause while another process
// holds a conflicting lock, until it is granted or `deadline` has passed
// (`*timed_out` then, and errno EAGAIN). Any other refusal ends at once with
// errno as the request set it. The wait touches nothing of the process but
// this thread's sleep: no timer, no signal action, no signal mask, so a host
// whose SIGALRM is its own, or blocked in this thread, gets the same bound.
bool poll_lock(int fd, int type, off_t byte, LockClock::time_point deadline, bool *timed_out) {
  PollPause pause;
  for (;;) {
    if (lock_request(fd, F_SETLK, type, byte, 1) == 0) {
      return true;
    }
    if (!held_by_another(errno)) {
      return false;
    }
    if (LockClock::now() >= deadline) {
      *timed_out = true;
      errno = EAGAIN;
      return false;
    }
    pause.sleep_until_next(deadline);
  }
}

// Takes byte 0 as `type` (F_RDLCK or F_WRLCK) through the turnstile, trying
// until `deadline` at most: a change passes the turnstile exclusively and
// keeps it, so readers that come after it are refused at the turnstile
// instead of keeping byte 0 shared for ever; a reader passes it shared and
// gives it back as soon as it holds byte 0. A change that holds the
// turnstile is refused byte 0 only by the readers already inside, which
// leave within one read of the file each. Returns false with errno as the
// failed request left it.
//
// When no other process holds a lock in the way of either byte, one request
// takes both at once: a record lock on a range is granted whole or not at
// all, so it is granted exactly when the turnstile and then byte 0 would
// each be granted at their first try, and it leaves the same locks. Refused,
// the two are taken in turn.
bool take_through_turnstile(int fd, int type, LockClock::time_point deadline, bool *timed_out) {
  if (lock_request(fd, F_SETLK, type, kLockByte, kTurnstileByte + 1) == 0) {
    if (type == F_RDLCK) {
      lock_request(fd, F_SETLK, F_UNLCK, kTurnstileByte, 1);
    }
    return true;
  }
  if (!held_by_another(errno)) {
    return false;
  }
  if (!poll_lock(fd, type, kTurnstileByte, deadline, timed_out)) {
    return false;
  }
  bool ret = poll_lock(fd, type, kLockByte, deadline, timed_out);
  if (!ret || type == F_RDLCK) {
    ErrnoKeeper keep;
    lock_request(fd, F_SETLK, F_UNLCK, kTurnstileByte, 1);
  }
  return ret;
}

// One lock request (through the turnstile, bounded by `deadline`) or unlock
// request (byte 0 and the turnstile at once, which never waits).
bool do_file_lock(int fd, LockClock::time_point deadline, int type, bool *timed_out) {
  if (type == F_UNLCK) {
    return lock_request(fd, F_SETLK, F_UNLCK, kLockByte, kTurnstileByte + 1) == 0;
  }
  if (take_through_turnstile(fd, type, deadline, timed_out)) {
    return true;
  }
  if (*timed_out) {
    ErrnoKeeper keep;
    KOV_FAIL("do_file_lock", PDB_CAUSE_BUSY, errno, "do_file_lock: failed to lock file.\n");
  }
  return false;
}

// One level of the holder's lock; only 0 -> 1 makes a request.
// `*timed_out` tells a failure for want of time from any other.
bool take_lock_level(int fd, int type, LockClock::time_point deadline, int *plock_depth,
                     bool *timed_out) {
  *timed_out = false;
  if (fd < 0) {
    return false;
  }
  if (*plock_depth == 0 && !do_file_lock(fd, deadline, type, timed_out)) {
    ErrnoKeeper keep;
    KOV_DEBUG_AS("pw_file_lock", 10, "pw_file_lock: locking file failed, error = %s.\n",
                 strerror(errno));
    return false;
  }
  (*plock_depth)++;
  return true;
}

// Creates `path` exclusively and empty, with kFileMode whatever the umask.
// An existing file, or anything else at the path (a symbolic link included,
// even one to nothing), makes it fail with EEXIST and is left alone: nobody
// else's file is taken over, and trying again could only fail again. False
// with errno set; a file it made and could not finish is removed. The file's
// data is synced here; its name is made durable by the caller, which syncs
// the directory once the file holds what it was created for (create_kovfile
// at once, the add after its first line).
bool create_exclusively(const char *path) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 &&
            ((st.st_mode & 07777) == kFileMode || fchmod(fd, kFileMode) == 0) && fsync(fd) == 0;
  ErrnoKeeper keep;
  if (close(fd) != 0 && ok) {
    ok = false;
    keep.keep();
  }
  if (!ok) {
    unlink(path);
  }
  return ok;
}

enum class Opened { kStream, kOpenFailed, kStatFailed, kNotRegular, kNoData };

// fopen(path, mode) for the modes used here ("rb", "r+b", "a+"), except that
// anything but a regular file is refused before it is used: opening a FIFO
// would wait for a writer with no bound (and reading it could wait for ever),
// and the chmod that follows every open must never change the mode of a
// directory or a device that a wrong path names. A directory sets errno to
// EISDIR, any other kind of file to EINVAL; errno is set as fopen sets it
// otherwise. A regular file of a kernel interface (/proc, /sys: the host's
// kov_fs_without_data) is no file either: a line written there would change
// a setting of the kernel. It is refused with EINVAL, and `*no_data_kind`
// names the file system.
bool refused_without_data(const char *kind, const char **no_data_kind) {
  if (kind == nullptr) {
    return false;
  }
  if (no_data_kind != nullptr) {
    *no_data_kind = kind;
  }
  errno = EINVAL;
  return true;
}

Opened open_regular_stream(const char *path, const char *mode, FILE **out,
                           const char **no_data_kind = nullptr, ino_t *ino = nullptr) {
  int flags;
  if (strcmp(mode, "rb") == 0) {
    flags = O_RDONLY;
  } else if (strcmp(mode, "r+b") == 0) {
    flags = O_RDWR;
  } else {
    flags = O_RDWR | O_CREAT | O_APPEND;  // "a+"
  }
  // An open that may create is looked at before it too: no file is made on
  // a kernel interface. Otherwise the path is asked about only when the open
  // fails (a kernel file that refuses the access is still told as such), and
  // an open file once, by its descriptor, below.
  const bool creates = (flags & O_CREAT) != 0;
  if (creates && refused_without_data(kov_path_fs_without_data(path), no_data_kind)) {
    return Opened::kNoData;
  }
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    if (!creates && refused_without_data(kov_path_fs_without_data(path), no_data_kind)) {
      return Opened::kNoData;
    }
    return Opened::kOpenFailed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ErrnoKeeper keep;
    close(fd);
    return Opened::kStatFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return Opened::kNotRegular;
  }
  if (refused_without_data(kov_fs_without_data(fd), no_data_kind)) {
    close(fd);
    errno = EINVAL;
    return Opened::kNoData;
  }
  // Back to blocking reads and writes, as fopen gives them. The status
  // flags are the ones just given to open, so they are set without being
  // asked for (F_SETFL ignores the access mode and O_CREAT).
  if (fcntl(fd, F_SETFL, flags) == -1) {
    ErrnoKeeper keep;
    close(fd);
    return Opened::kOpenFailed;
  }
  *out = fdopen(fd, mode);
  if (*out == nullptr) {
    ErrnoKeeper keep;
    close(fd);
    return Opened::kOpenFailed;
  }
  if (ino != nullptr) {
    *ino = st.st_ino;  // an open descriptor's inode never changes
  }
  return Opened::kStream;
}

// Gives the file kFileMode unless it has it already: a chmod that is not
// needed is not made, so it cannot fail (on a read-only mount, say). `known`
// is the mode as a status taken under the lock gave it, or null to ask.
bool set_file_mode(int fd, const mode_t *known) {
  struct stat st;
  if (known == nullptr) {
    if (fstat(fd, &st) != 0) {
      return fchmod(fd, kFileMode) == 0;
    }
    known = &st.st_mode;
  }
  if ((*known & 07777) == kFileMode) {
    return true;
  }
  return fchmod(fd, kFileMode) == 0;
}

enum class FileCheck { kSame, kReplaced, kStatFailed, kFstatFailed };

// Is the file at `path` still the one open on `fd`, whose inode is `fd_ino`?
// Inode numbers only. This is the one place that asks. The fd's status is
// taken fresh all the same, after the lock, for its mode (`*fd_mode`), which
// another process may have changed since the open.
FileCheck check_same_file(const char *path, int fd, ino_t fd_ino, mode_t *fd_mode) {
  struct stat_ex path_st;
  struct stat_ex fd_st;
  if (sys_stat(path, &path_st, false) != 0) {
    return FileCheck::kStatFailed;
  }
  if (sys_fstat(fd, &fd_st, false) != 0) {
    return FileCheck::kFstatFailed;
  }
  *fd_mode = fd_st.st_ex_mode;
  return path_st.st_ex_ino == fd_ino ? FileCheck::kSame : FileCheck::kReplaced;
}

}  // namespace

NTSTATUS create_kovfile(const char *path) {
  constexpr const char *kOp = "create_kovfile";
  if (*path == '\0') {
    KOV_FAIL(kOp, PDB_CAUSE_NOT_FOUND, ENOENT, "%s: No KOV password file set\n", kOp);
    return kov_failure_status();
  }
  if (!create_exclusively(path)) {
    ErrnoKeeper keep;
    KOV_FAIL(kOp, kov_cause_of_errno(errno), errno, "%s: unable to create file %s. Error was %s\n",
             kOp, path, strerror(errno));
    return kov_failure_status();
  }
  // The new name lasts a power cut only once its directory is synced; until
  // then the file is there for everyone but may be gone after a crash.
  if (!sync_directory_of(path, kOp)) {
    return kov_failure_status();
  }
  KOV_DEBUG_AS(kOp, 3, "%s: created file %s\n", kOp, path);
  return STATUS_SUCCESS;
}

bool pw_file_lock(int fd, int type, unsigned int secs, int *plock_depth) {
  bool timed_out = false;
  return take_lock_level(fd, type, LockClock::now() + std::chrono::seconds(secs), plock_depth,
                         &timed_out);
}

bool pw_file_locked_by_another(int fd) {
  struct flock lock = lock_span(F_RDLCK, kLockByte, 1);
  // A lock that cannot be asked about is taken for held: the caller then
  // leaves the file alone.
  return fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

bool pw_file_unlock(int fd, int *plock_depth) {
  bool ret = true;
  if (*plock_depth == 1) {
    bool timed_out = false;
    ret = do_file_lock(fd, LockClock::now(), F_UNLCK, &timed_out);
    ErrnoKeeper keep;
    (*plock_depth)--;
    if (!ret) {
      KOV_DEBUG(10, "pw_file_unlock: unlocking file failed, error = %s.\n", strerror(errno));
    }
  } else if (*plock_depth > 1) {
    (*plock_depth)--;
  }
  return ret;
}

// ---- StoreSession ----

bool StoreSession::open(const char *path, enum pwf_access_type type) {
  close();
  error_ = 0;
  timed_out_ = false;
  created_ = false;
  const SessionKind &kind = kKinds[type];
  if (*path == '\0') {
    KOV_FAIL(kind.texts->no_path_log_name, PDB_CAUSE_NOT_FOUND, ENOENT,
             "%sNo KOV password file set\n", kind.texts->no_path_prefix);
    // No system call has failed, so errno would be whatever was left from
    // before, and callers decide on it: no file set is a file not found.
    errno = ENOENT;
    return fail();
  }
  if (type == PWF_CREATE) {
    if (!create_exclusively(path)) {
      ErrnoKeeper keep;
      KOV_SESSION_FAIL_ERRNO(kind, "too many race conditions creating file %s\n", path);
      return fail();
    }
    created_ = true;
  }
  const LockClock::time_point deadline = LockClock::now() + kLockWait;
  bool started_again = false;
  for (;;) {
    Step step = open_once(path, kind, deadline, started_again);
    if (step == Step::kDone) {
      logs_close_ = kind.texts->logs_close;
      return true;
    }
    if (step == Step::kFailed) {
      return fail();
    }
    // The file at the path was replaced: open that one, while time is left.
    if (step == Step::kOutOfTime || LockClock::now() >= deadline) {
      break;
    }
    started_again = true;
  }
  timed_out_ = true;
  KOV_SESSION_FAIL(kind, PDB_CAUSE_BUSY, EAGAIN, "too many race conditions opening file %s\n",
                   path);
  // No system call failed here, so errno would still hold whatever an
  // earlier step left, an ENOENT among them, which makes the append take the
  // file for missing and retry with an exclusive create. EAGAIN says what
  // happened: the file kept being replaced, try again later.
  errno = EAGAIN;
  return fail();
}

// One attempt: open the path, lock it, check it, set the stream up. Every
// failure leaves the session closed with errno as the failed step set it.
StoreSession::Step StoreSession::open_once(const char *path, const SessionKind &kind,
                                           Deadline deadline, bool started_again) {
  KOV_SESSION_LOG(kind, 10, "opening file %s\n", path);
  if (!open_stream(path, kind)) {
    return Step::kFailed;
  }
  Step locked = lock(path, kind, deadline, started_again);
  if (locked != Step::kDone) {
    drop();  // nothing taken, so only the stream is closed
    return locked;
  }
  mode_t mode = 0;
  if (kind.check_path) {
    Step checked = check_still_at_path(path, kind, &mode);
    if (checked != Step::kDone) {
      drop();
      return checked;
    }
  }
  if (kind.sets_mode && !set_file_mode(fd_, kind.check_path ? &mode : nullptr) &&
      kind.mode_must_change) {
    ErrnoKeeper keep;
    KOV_SESSION_FAIL_ERRNO(kind,
                           "failed to set %04o permissions on password file %s. Error was %s\n.",
                           static_cast<unsigned>(kFileMode), path, strerror(errno));
    drop();
    return Step::kFailed;
  }
  return Step::kDone;
}

bool StoreSession::open_stream(const char *path, const SessionKind &kind) {
  const char *no_data_kind = "";
  Opened opened = open_regular_stream(path, kind.mode, &fp_, &no_data_kind, &ino_);
  if (opened == Opened::kNoData) {
    ErrnoKeeper keep;
    KOV_SESSION_FAIL(kind, PDB_CAUSE_NOT_REGULAR, errno,
                     "%s is on a %s file system, which stores no data\n", path, no_data_kind);
    return false;
  }
  if (opened != Opened::kStream && !kind.texts->errno_in_log) {
    ErrnoKeeper keep;
    if (opened == Opened::kNotRegular) {
      KOV_SESSION_FAIL(kind, PDB_CAUSE_NOT_REGULAR, errno, "%s is not a regular file\n", path);
    } else if (opened == Opened::kStatFailed) {
      KOV_SESSION_FAIL_ERRNO(kind, "unable to fstat file %s. Error was %s\n", path,
                             strerror(errno));
    } else {
      KOV_SESSION_FAIL_ERRNO(kind, "unable to open file %s\n", path);
    }
    return false;
  }
  if (opened != Opened::kStream) {
    ErrnoKeeper keep;
    if (errno != ENOENT || !kind.create_missing) {
      KOV_SESSION_FAIL_ERRNO(kind, "unable to open file %s. Error was: %s\n", path,
                             strerror(errno));
      return false;
    }
    // Missing: opening for appending creates it, whatever the access type.
    if (open_regular_stream(path, "a+", &fp_, nullptr, &ino_) != Opened::kStream) {
      keep.keep();
      KOV_SESSION_FAIL_ERRNO(kind, "file %s did not exist. Couldn't create new one. Error was: %s",
                             path, strerror(errno));
      return false;
    }
    KOV_SESSION_LOG(kind, 0, "file %s did not exist. File successfully created.\n", path);
    created_ = true;
  }
  fd_ = fileno(fp_);
  own_buffer_ = kind.own_buffer;
  if (kind.own_buffer) {
    setvbuf(fp_, buffer_, _IOFBF, sizeof(buffer_));
    // A stream whose file position the C library has not yet seen answers
    // every ftell with an lseek system call; one seek here makes the
    // position known, so the ftell of each scanned line is free.
    fseeko(fp_, 0, SEEK_SET);
  }
  return true;
}

StoreSession::Step StoreSession::lock(const char *path, const SessionKind &kind, Deadline deadline,
                                      bool started_again) {
  if (take_lock_level(fd_, kind.lock_type, deadline, lock_depth_, &timed_out_)) {
    locked_ = true;
    return Step::kDone;
  }
  if (started_again && timed_out_) {
    return Step::kOutOfTime;  // the bound ran out in a wait for a replaced file
  }
  ErrnoKeeper keep;
  if (kind.texts->errno_in_log) {
    KOV_SESSION_FAIL_ERRNO(kind, "unable to lock file %s. Error was %s\n", path, strerror(errno));
  } else {
    KOV_SESSION_FAIL_ERRNO(kind, "unable to lock file %s\n", path);
  }
  return Step::kFailed;
}

StoreSession::Step StoreSession::check_still_at_path(const char *path, const SessionKind &kind,
                                                     mode_t *mode) {
  FileCheck check = check_same_file(path, fd_, ino_, mode);
  ErrnoKeeper keep;
  switch (check) {
    case FileCheck::kSame:
      return Step::kDone;
    case FileCheck::kReplaced:
      return Step::kAgain;
    case FileCheck::kStatFailed:
      KOV_SESSION_FAIL_ERRNO(kind, "unable to stat file %s. Error was %s\n", path, strerror(errno));
      return Step::kFailed;
    case FileCheck::kFstatFailed:
    default:
      KOV_SESSION_FAIL_ERRNO(kind, "unable to fstat file %s. Error was %s\n", path,
                             strerror(errno));
      return Step::kFailed;
  }
}

NTSTATUS StoreSession::failed(const char *operation) const {
  enum pdb_cause cause = timed_out_ ? PDB_CAUSE_BUSY : kov_cause_of_errno(error_);
  return kov_record_failure(operation, cause, error_);
}

bool StoreSession::fail() {
  error_ = errno;
  return false;
}

void StoreSession::drop() {
  if (fp_ == nullptr) {
    return;
  }
  ErrnoKeeper keep;
  if (locked_) {
    pw_file_unlock(fd_, lock_depth_);
    locked_ = false;
  }
  fclose(fp_);
  fp_ = nullptr;
  fd_ = -1;
}

void StoreSession::close() {
  if (fp_ == nullptr) {
    return;
  }
  drop();
  if (logs_close_) {
    KOV_DEBUG_AS("endkovfilepwent", 7, "endkovfilepwent_internal: closed password file.\n");
  }
  logs_close_ = false;
}

FILE *StoreSession::release() {
  if (fp_ != nullptr && own_buffer_) {
    // The stream reads through this session's buffer, which ends with it: a
    // caller that asks for it is wrong, which a debug build says at once.
    assert(!"release() of a PWF_UPDATE_IN_PLACE session: its stream reads through the "
            "session's own buffer");
    close();
    errno = EINVAL;
    return nullptr;
  }
  FILE *fp = fp_;
  fp_ = nullptr;
  fd_ = -1;
  locked_ = false;
  logs_close_ = false;
  return fp;
}

void StoreSession::adopt(FILE *fp) {
  close();
  own_buffer_ = false;
  fp_ = fp;
  fd_ = fp != nullptr ? fileno(fp) : -1;
  locked_ = fp != nullptr;
  logs_close_ = fp != nullptr;
}
