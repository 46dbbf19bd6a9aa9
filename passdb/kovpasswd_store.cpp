// Opening, locking and closing the password file.
//
// Lock protocol: an fcntl record lock on byte 0 (start 0, length 1), shared
// for reading and exclusive for every change, requested with F_SETLKW and
// bounded by a 5-second alarm. A holder's nesting counter decides whether a
// lock request is made at all: only the step 0 -> 1 locks and only 1 -> 0
// unlocks, so one backend instance never asks twice for a lock it holds.
//
// fcntl locks belong to the process, not to the descriptor: closing any
// descriptor of the file drops every lock the process has on it, whatever the
// counter says.
//
// Replaced-file race: a deletion writes a new file and renames it over the
// path while it holds the exclusive lock on the old one. A writer that waited
// meanwhile is granted its lock on the old, nameless file; comparing the inode
// of the path with that of the locked descriptor notices this, and the writer
// starts again on the file the path now names. Readers skip the check: a
// reader that waited reads the complete old contents, which is consistent.
//
// The wait bound uses process-wide state (the alarm, the SIGALRM handler and
// one flag), so lock requests must not run on several threads at once.

#include "kovpasswd_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "debug.h"
#include "system.h"

namespace {

constexpr unsigned int LOCK_WAIT_SECS = 5;
constexpr int CREATE_ATTEMPTS = 5;
constexpr useconds_t CREATE_RETRY_USECS = 200;
constexpr int OPEN_ATTEMPTS = 5;
constexpr size_t STREAM_BUFFER_SIZE = 1024;

volatile sig_atomic_t gotalarm;

// SIGALRM handler of the lock wait: only notes that the alarm went off. It is
// installed without automatic restart, so the waiting F_SETLKW returns -1.
void gotalarm_sig(int signum) {
  (void)signum;
  gotalarm = 1;
}

// Keeps errno as it was at construction, so that logging and cleanup on a
// failure path leave the cause for the caller to see.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

 private:
  int saved_;
};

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

// Closes a stream at scope end unless released; keeps errno.
class StreamGuard {
 public:
  explicit StreamGuard(FILE *fp) : fp_(fp) {}
  ~StreamGuard() {
    if (fp_ != nullptr) {
      ErrnoKeeper keep;
      fclose(fp_);
    }
  }
  StreamGuard(const StreamGuard &) = delete;
  StreamGuard &operator=(const StreamGuard &) = delete;
  FILE *get() const { return fp_; }
  void reset(FILE *fp) {
    if (fp_ != nullptr) {
      fclose(fp_);
    }
    fp_ = fp;
  }
  FILE *release() {
    FILE *fp = fp_;
    fp_ = nullptr;
    return fp;
  }

 private:
  FILE *fp_;
};

// Gives back one level of the lock at scope end unless released; keeps errno.
// Declared after the stream's guard, so the release comes before the close.
class LockLevelGuard {
 public:
  LockLevelGuard(int fd, int *lock_depth) : fd_(fd), lock_depth_(lock_depth) {}
  ~LockLevelGuard() {
    if (lock_depth_ != nullptr) {
      ErrnoKeeper keep;
      pw_file_unlock(fd_, lock_depth_);
    }
  }
  LockLevelGuard(const LockLevelGuard &) = delete;
  LockLevelGuard &operator=(const LockLevelGuard &) = delete;
  void release() { lock_depth_ = nullptr; }

 private:
  int fd_;
  int *lock_depth_;
};

int lock_type_for(enum pwf_access_type type) { return type == PWF_READ ? F_RDLCK : F_WRLCK; }

const char *open_mode_for(enum pwf_access_type type) { return type == PWF_READ ? "rb" : "r+b"; }

// Creates `pfile` exclusively and empty; an existing file makes every
// attempt fail. On failure errno is that of the last attempt.
bool create_exclusively(const char *pfile) {
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; attempt++) {
    int fd = open(pfile, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0600);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    ErrnoKeeper keep;
    usleep(CREATE_RETRY_USECS);
  }
  return false;
}

// fopen(pfile, mode) for the modes used here ("rb", "r+b", "a+"), except
// that anything but a regular file is refused before it is used: opening a
// FIFO would wait for a writer with no bound (and reading it could wait for
// ever), and the fchmod that follows every open must never change the mode
// of a directory or a device that a wrong path names. A directory fails with
// EISDIR, any other kind of file with EINVAL; errno is set as fopen sets it
// otherwise.
FILE *open_regular_stream(const char *pfile, const char *mode) {
  int flags;
  if (strcmp(mode, "rb") == 0) {
    flags = O_RDONLY;
  } else if (strcmp(mode, "r+b") == 0) {
    flags = O_RDWR;
  } else {
    flags = O_RDWR | O_CREAT | O_APPEND;  // "a+"
  }
  int fd = open(pfile, flags | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ErrnoKeeper keep;
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  // Back to blocking reads and writes, as fopen gives them.
  int fl = fcntl(fd, F_GETFL);
  if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
    ErrnoKeeper keep;
    close(fd);
    return nullptr;
  }
  FILE *fp = fdopen(fd, mode);
  if (fp == nullptr) {
    ErrnoKeeper keep;
    close(fd);
  }
  return fp;
}

enum class FileCheck { SAME, REPLACED, STAT_FAILED, FSTAT_FAILED };

// Is the file at `pfile` still the one open on `fd`? Inode numbers only.
FileCheck check_same_file(const char *pfile, int fd) {
  struct stat_ex sbuf1;
  struct stat_ex sbuf2;
  if (sys_stat(pfile, &sbuf1, false) != 0) {
    return FileCheck::STAT_FAILED;
  }
  if (sys_fstat(fd, &sbuf2, false) != 0) {
    return FileCheck::FSTAT_FAILED;
  }
  return sbuf1.st_ex_ino == sbuf2.st_ex_ino ? FileCheck::SAME : FileCheck::REPLACED;
}

// Everything after the path check. Each failure logs its cause, gives back the
// lock level it took, closes the stream it opened (the guards do both, in that
// order) and leaves errno as the failed step set it.
FILE *startkovfilepwent_internal(const char *pfile, enum pwf_access_type type, int *lock_depth) {
  const int lock_type = lock_type_for(type);
  const char *open_mode = open_mode_for(type);

  if (type == PWF_CREATE && !create_exclusively(pfile)) {
    ErrnoKeeper keep;
    KOV_DEBUG(0, "startkovfilepwent_internal: too many race conditions creating file %s\n", pfile);
    return nullptr;
  }

  for (int race_loop = OPEN_ATTEMPTS; race_loop > 0; race_loop--) {
    KOV_DEBUG(10, "startkovfilepwent_internal: opening file %s\n", pfile);
    StreamGuard stream(open_regular_stream(pfile, open_mode));
    if (stream.get() == nullptr) {
      if (errno != ENOENT) {
        ErrnoKeeper keep;
        KOV_DEBUG(0, "startkovfilepwent_internal: unable to open file %s. Error was: %s\n", pfile,
                  strerror(errno));
        return nullptr;
      }
      // Missing: opening for appending creates it, whatever the access type.
      stream.reset(open_regular_stream(pfile, "a+"));
      if (stream.get() == nullptr) {
        ErrnoKeeper keep;
        KOV_DEBUG(0,
                  "startkovfilepwent_internal: file %s did not exist. Couldn't create new one. "
                  "Error was: %s",
                  pfile, strerror(errno));
        return nullptr;
      }
      KOV_DEBUG(0,
                "startkovfilepwent_internal: file %s did not exist. File successfully created.\n",
                pfile);
    }
    const int fd = fileno(stream.get());

    if (!pw_file_lock(fd, lock_type, LOCK_WAIT_SECS, lock_depth)) {
      ErrnoKeeper keep;
      KOV_DEBUG(0, "startkovfilepwent_internal: unable to lock file %s. Error was %s\n", pfile,
                strerror(errno));
      return nullptr;  // nothing taken, so only the stream is closed
    }
    LockLevelGuard lock(fd, lock_depth);

    if (type != PWF_READ) {
      FileCheck check = check_same_file(pfile, fd);
      if (check == FileCheck::STAT_FAILED) {
        ErrnoKeeper keep;
        KOV_DEBUG(0, "startkovfilepwent_internal: unable to stat file %s. Error was %s\n", pfile,
                  strerror(errno));
        return nullptr;
      }
      if (check == FileCheck::FSTAT_FAILED) {
        ErrnoKeeper keep;
        KOV_DEBUG(0, "startkovfilepwent_internal: unable to fstat file %s. Error was %s\n", pfile,
                  strerror(errno));
        return nullptr;
      }
      if (check == FileCheck::REPLACED) {
        continue;  // released and closed by the guards; next, the file now at the path
      }
    }

    setvbuf(stream.get(), nullptr, _IOFBF, STREAM_BUFFER_SIZE);

    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
      ErrnoKeeper keep;
      KOV_DEBUG(0,
                "startkovfilepwent_internal: failed to set 0600 permissions on password file %s. "
                "Error was %s\n.",
                pfile, strerror(errno));
      return nullptr;
    }

    lock.release();
    return stream.release();
  }

  KOV_DEBUG(0, "startkovfilepwent_internal: too many race conditions opening file %s\n", pfile);
  // No system call failed here, so errno would still hold whatever an
  // earlier step left, an ENOENT among them, which makes the append take
  // the file for missing and retry with an exclusive create. EAGAIN says
  // what happened: the file kept being replaced, try again later.
  errno = EAGAIN;
  return nullptr;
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
    ret = do_file_lock(fd, LOCK_WAIT_SECS, F_UNLCK);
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

FILE *startkovfilepwent(const char *pfile, enum pwf_access_type type, int *lock_depth) {
  if (*pfile == '\0') {
    KOV_DEBUG(0, "startkovfilepwent: No KOV password file set\n");
    return nullptr;
  }
  return startkovfilepwent_internal(pfile, type, lock_depth);
}

void endkovfilepwent(FILE *fp, int *lock_depth) {
  if (fp == nullptr) {
    return;
  }
  pw_file_unlock(fileno(fp), lock_depth);
  fclose(fp);
  KOV_DEBUG(7, "endkovfilepwent_internal: closed password file.\n");
}
