// The locked session on a password file and the deletion's replacement copy;
// the protocol is described in kovpasswd_store_session.h.
#include "kovpasswd_store_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store_log.h"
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
  bool mode_must_change;  // a failed chmod to 0600 fails the open
};

// Logs under the kind's operation name, the text prefixed with it.
#define KOV_SESSION_LOG(kind, level, format, ...)            \
  KOV_DEBUG_AS((kind).texts->log_name, level, "%s: " format, \
               (kind).texts->log_name __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr unsigned int kLockWaitSecs = 5;
constexpr int kCreateAttempts = 5;
constexpr useconds_t kCreateRetryUsecs = 200;
constexpr int kOpenAttempts = 5;
constexpr size_t kStreamBufferSize = 1024;

constexpr SessionTexts kStartTexts = {"startkovfilepwent_internal", "startkovfilepwent",
                                      "startkovfilepwent: ", true, true};
constexpr SessionTexts kInPlaceTexts = {"mod_kovfilepwd_entry", "mod_kovfilepwd_entry", "", false,
                                        false};

// The in-place update never creates the file, reads it through the session's
// buffer and goes on when the mode cannot be set.
// clang-format off
constexpr SessionKind kKinds[] = {
  //                           texts           mode   lock     check  create own_buf chmod_must
  /* PWF_READ */              {&kStartTexts,   "rb",  F_RDLCK, false, true,  false,  true},
  /* PWF_UPDATE */            {&kStartTexts,   "r+b", F_WRLCK, true,  true,  false,  true},
  /* PWF_CREATE */            {&kStartTexts,   "r+b", F_WRLCK, true,  true,  false,  true},
  /* PWF_UPDATE_IN_PLACE */   {&kInPlaceTexts, "r+b", F_WRLCK, true,  false, true,   false},
};
// clang-format on
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == PWF_UPDATE_IN_PLACE + 1);

volatile sig_atomic_t gotalarm;

// SIGALRM handler of the lock wait: only notes that the alarm went off. It is
// installed without automatic restart, so the waiting F_SETLKW returns -1.
void gotalarm_sig(int signum) {
  (void)signum;
  gotalarm = 1;
}

// One lock or unlock request on byte 0, waiting at most `waitsecs` seconds.
bool do_file_lock(int fd, unsigned int waitsecs, int type) {
  gotalarm = 0;
  kov_sighandler_t previous = CatchSignal(SIGALRM, gotalarm_sig);

  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_type = static_cast<short>(type);
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  lock.l_pid = 0;

  alarm(waitsecs);
  int ret = fcntl(fd, F_SETLKW, &lock);
  ErrnoKeeper keep;  // the request's errno, whatever the cleanup does
  alarm(0);
  CatchSignal(SIGALRM, previous);

  if (ret == -1 && gotalarm) {
    KOV_DEBUG(0, "do_file_lock: failed to %s file.\n", type == F_UNLCK ? "unlock" : "lock");
    return false;
  }
  return ret == 0;
}

// Creates `path` exclusively and empty; an existing file makes every attempt
// fail. On failure errno is that of the last attempt.
bool create_exclusively(const char *path) {
  for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0600);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    ErrnoKeeper keep;
    usleep(kCreateRetryUsecs);
  }
  return false;
}

enum class Opened { kStream, kOpenFailed, kStatFailed, kNotRegular };

// fopen(path, mode) for the modes used here ("rb", "r+b", "a+"), except that
// anything but a regular file is refused before it is used: opening a FIFO
// would wait for a writer with no bound (and reading it could wait for ever),
// and the chmod that follows every open must never change the mode of a
// directory or a device that a wrong path names. A directory sets errno to
// EISDIR, any other kind of file to EINVAL; errno is set as fopen sets it
// otherwise.
Opened open_regular_stream(const char *path, const char *mode, FILE **out) {
  int flags;
  if (strcmp(mode, "rb") == 0) {
    flags = O_RDONLY;
  } else if (strcmp(mode, "r+b") == 0) {
    flags = O_RDWR;
  } else {
    flags = O_RDWR | O_CREAT | O_APPEND;  // "a+"
  }
  int fd = open(path, flags | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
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
  // Back to blocking reads and writes, as fopen gives them.
  int fl = fcntl(fd, F_GETFL);
  if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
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
  return Opened::kStream;
}

enum class FileCheck { kSame, kReplaced, kStatFailed, kFstatFailed };

// Is the file at `path` still the one open on `fd`? Inode numbers only. This
// is the one place that asks.
FileCheck check_same_file(const char *path, int fd) {
  struct stat_ex path_st;
  struct stat_ex fd_st;
  if (sys_stat(path, &path_st, false) != 0) {
    return FileCheck::kStatFailed;
  }
  if (sys_fstat(fd, &fd_st, false) != 0) {
    return FileCheck::kFstatFailed;
  }
  return path_st.st_ex_ino == fd_st.st_ex_ino ? FileCheck::kSame : FileCheck::kReplaced;
}

}  // namespace

bool pw_file_lock(int fd, int type, unsigned int secs, int *plock_depth) {
  if (fd < 0) {
    return false;
  }
  if (*plock_depth == 0 && !do_file_lock(fd, secs, type)) {
    ErrnoKeeper keep;
    KOV_DEBUG(10, "pw_file_lock: locking file failed, error = %s.\n", strerror(errno));
    return false;
  }
  (*plock_depth)++;
  return true;
}

bool pw_file_unlock(int fd, int *plock_depth) {
  bool ret = true;
  if (*plock_depth == 1) {
    ret = do_file_lock(fd, kLockWaitSecs, F_UNLCK);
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
  const SessionKind &kind = kKinds[type];
  if (*path == '\0') {
    KOV_DEBUG_AS(kind.texts->no_path_log_name, 0, "%sNo KOV password file set\n",
                 kind.texts->no_path_prefix);
    return fail();
  }
  if (type == PWF_CREATE && !create_exclusively(path)) {
    ErrnoKeeper keep;
    KOV_SESSION_LOG(kind, 0, "too many race conditions creating file %s\n", path);
    return fail();
  }
  for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
    switch (open_once(path, kind)) {
      case Step::kDone:
        logs_close_ = kind.texts->logs_close;
        return true;
      case Step::kFailed:
        return fail();
      case Step::kAgain:
        break;  // the file at the path was replaced: open that one
    }
  }
  KOV_SESSION_LOG(kind, 0, "too many race conditions opening file %s\n", path);
  // No system call failed here, so errno would still hold whatever an
  // earlier step left, an ENOENT among them, which makes the append take the
  // file for missing and retry with an exclusive create. EAGAIN says what
  // happened: the file kept being replaced, try again later.
  errno = EAGAIN;
  return fail();
}

// One attempt: open the path, lock it, check it, set the stream up. Every
// failure leaves the session closed with errno as the failed step set it.
StoreSession::Step StoreSession::open_once(const char *path, const SessionKind &kind) {
  KOV_SESSION_LOG(kind, 10, "opening file %s\n", path);
  if (!open_stream(path, kind)) {
    return Step::kFailed;
  }
  if (!lock(path, kind)) {
    drop();  // nothing taken, so only the stream is closed
    return Step::kFailed;
  }
  if (kind.check_path) {
    Step checked = check_still_at_path(path, kind);
    if (checked != Step::kDone) {
      drop();
      return checked;
    }
  }
  if (!kind.own_buffer) {
    setvbuf(fp_, nullptr, _IOFBF, kStreamBufferSize);
  }
  if (fchmod(fd_, S_IRUSR | S_IWUSR) != 0 && kind.mode_must_change) {
    ErrnoKeeper keep;
    KOV_SESSION_LOG(kind, 0, "failed to set 0600 permissions on password file %s. Error was %s\n.",
                    path, strerror(errno));
    drop();
    return Step::kFailed;
  }
  return Step::kDone;
}

bool StoreSession::open_stream(const char *path, const SessionKind &kind) {
  Opened opened = open_regular_stream(path, kind.mode, &fp_);
  if (opened != Opened::kStream && !kind.texts->errno_in_log) {
    ErrnoKeeper keep;
    if (opened == Opened::kNotRegular) {
      KOV_SESSION_LOG(kind, 0, "%s is not a regular file\n", path);
    } else if (opened == Opened::kStatFailed) {
      KOV_SESSION_LOG(kind, 0, "unable to fstat file %s. Error was %s\n", path, strerror(errno));
    } else {
      KOV_SESSION_LOG(kind, 0, "unable to open file %s\n", path);
    }
    return false;
  }
  if (opened != Opened::kStream) {
    ErrnoKeeper keep;
    if (errno != ENOENT || !kind.create_missing) {
      KOV_SESSION_LOG(kind, 0, "unable to open file %s. Error was: %s\n", path, strerror(errno));
      return false;
    }
    // Missing: opening for appending creates it, whatever the access type.
    if (open_regular_stream(path, "a+", &fp_) != Opened::kStream) {
      keep.keep();
      KOV_SESSION_LOG(kind, 0, "file %s did not exist. Couldn't create new one. Error was: %s",
                      path, strerror(errno));
      return false;
    }
    KOV_SESSION_LOG(kind, 0, "file %s did not exist. File successfully created.\n", path);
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

bool StoreSession::lock(const char *path, const SessionKind &kind) {
  if (pw_file_lock(fd_, kind.lock_type, kLockWaitSecs, lock_depth_)) {
    locked_ = true;
    return true;
  }
  ErrnoKeeper keep;
  if (kind.texts->errno_in_log) {
    KOV_SESSION_LOG(kind, 0, "unable to lock file %s. Error was %s\n", path, strerror(errno));
  } else {
    KOV_SESSION_LOG(kind, 0, "unable to lock file %s\n", path);
  }
  return false;
}

StoreSession::Step StoreSession::check_still_at_path(const char *path, const SessionKind &kind) {
  FileCheck check = check_same_file(path, fd_);
  ErrnoKeeper keep;
  switch (check) {
    case FileCheck::kSame:
      return Step::kDone;
    case FileCheck::kReplaced:
      return Step::kAgain;
    case FileCheck::kStatFailed:
      KOV_SESSION_LOG(kind, 0, "unable to stat file %s. Error was %s\n", path, strerror(errno));
      return Step::kFailed;
    case FileCheck::kFstatFailed:
    default:
      KOV_SESSION_LOG(kind, 0, "unable to fstat file %s. Error was %s\n", path, strerror(errno));
      return Step::kFailed;
  }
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
    // The stream reads through this session's buffer, which ends with it.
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

// ---- FileReplacement ----

FileReplacement::~FileReplacement() { rollback(); }

bool FileReplacement::hold(const char *copy_path, const char *target) {
  copy_path_ = copy_path;
  target_ = target;
  if (!file_.open(copy_path, PWF_CREATE)) {
    return false;
  }
  ours_ = true;
  return true;
}

bool FileReplacement::commit() {
  FILE *fp = file_.stream();
  if (fflush(fp) != 0) {
    KOV_DEBUG_AS(log_name_, 0, "%s: Failed to flush file %s. Error was %s\n", log_name_, copy_path_,
                 strerror(errno));
    rollback();
    return false;
  }
  if (fsync(fileno(fp)) != 0) {
    KOV_DEBUG_AS(log_name_, 0, "%s: Failed to sync file %s. Error was %s\n", log_name_, copy_path_,
                 strerror(errno));
    rollback();
    return false;
  }
  if (rename(copy_path_, target_) != 0) {
    rollback();
    return false;
  }
  ours_ = false;
  // The records are on the disk and the new file has the name; a failure to
  // sync the directory is logged, but the replacement has happened.
  sync_directory_of(target_, log_name_);
  return true;
}

void FileReplacement::rollback() {
  if (ours_) {
    ErrnoKeeper keep;
    unlink(copy_path_);
    ours_ = false;
  }
}

void sync_directory_of(const char *path, const char *log_name) {
  const char *slash = strrchr(path, '/');
  const char *dir;
  if (slash == nullptr) {
    dir = ".";
  } else if (slash == path) {
    dir = "/";
  } else {
    dir = nestmem_strndup(nestmem_tos(), path, static_cast<size_t>(slash - path));
    if (dir == nullptr) {
      KOV_DEBUG_AS(log_name, 0, "%s: Failed to sync the directory of file %s. Error was %s\n",
                   log_name, path, strerror(ENOMEM));
      return;
    }
  }
  int dfd = ::open(dir, O_RDONLY | O_DIRECTORY);
  if (dfd == -1 || fsync(dfd) == -1) {
    KOV_DEBUG_AS(log_name, 0, "%s: Failed to sync the directory of file %s. Error was %s\n",
                 log_name, path, strerror(errno));
  }
  if (dfd != -1) {
    ::close(dfd);
  }
}
