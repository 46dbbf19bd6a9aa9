// The marks of a rename in progress: kovpasswd_store_rename_lock.h.
#include "kovpasswd_store_rename_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_replace.h"
#include "owners.h"
#include "util_str.h"

namespace {

// Far past any offset a file could have and far from the bytes any program
// locks; the slots below it leave room to the largest offset.
constexpr off_t kRenameSlotBase = off_t(1) << 61;
constexpr uint64_t kSlotMask = (uint64_t(1) << 58) - 1;
constexpr off_t kSlotSize = 4;
constexpr off_t kFromLen = 1;  // the old name's lock
constexpr off_t kToLen = 2;    // the new name's lock

// The slot of `name`: the hash of the name folded as the file compares
// names (name_fold_hash: without regard to ASCII case).
off_t slot_of(const char *name) {
  return kRenameSlotBase + static_cast<off_t>(name_fold_hash(name) & kSlotMask) * kSlotSize;
}

// The directory of the file `pfile` names (a symbolic link's target's, as
// the replacement's: two processes that reach one file by different paths
// meet at one directory), opened read-only (a read lock needs no more).
int open_target_directory(const char *pfile) {
  char target[PATH_MAX];
  return resolve_target(pfile, target) ? open_directory_of(target) : -1;
}

// The directory that holds this thread's marks, while it holds some. The
// renaming process asks that descriptor rather than open and close another:
// the close of any descriptor of the directory would drop its marks (a
// deletion of its own interim line, in the roll back, asks about renames).
thread_local int g_marks_fd = -1;

struct flock span(short type, off_t start, off_t len) {
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  return lock;
}

// What another process holds of the slot of `name`, asked on `dir_fd`.
struct kov_renaming renaming_on(int dir_fd, const char *name) {
  struct flock lock = span(F_WRLCK, slot_of(name), 1);
  if (fcntl(dir_fd, F_GETLK, &lock) != 0) {
    return {KOV_RENAMING_UNKNOWN, 0, errno};
  }
  if (lock.l_type == F_UNLCK) {
    return {KOV_RENAMING_NONE, 0, 0};
  }
  return {lock.l_len == kToLen ? KOV_RENAMING_TO : KOV_RENAMING_FROM, lock.l_pid, 0};
}

void log_rename_in_progress(const char *op, const char *name, const struct kov_renaming &r) {
  KOV_DEBUG_AS(op, 0, "%s: a rename %s %s is in progress (process %ld). No changes made.\n", op,
               r.role == KOV_RENAMING_TO ? "to" : "of", name, static_cast<long>(r.pid));
}

}  // namespace

bool RenameMarks::hold(const char *pfile, const char *oldname, const char *newname,
                       const char *op) {
  release();
  dir_fd_ = open_target_directory(pfile);
  if (dir_fd_ == -1) {
    ErrnoKeeper keep;
    KOV_FAIL(op, kov_cause_of_errno(errno), errno,
             "%s: cannot open the directory of %s to mark the rename. Error was %s\n", op, pfile,
             strerror(errno));
    return false;
  }
  for (const char *name : {oldname, newname}) {
    struct kov_renaming r = renaming_on(dir_fd_, name);
    if (r.role == KOV_RENAMING_UNKNOWN) {
      KOV_FAIL(op, kov_cause_of_errno(r.error), r.error,
               "%s: cannot ask the directory of %s for renames. Error was %s\n", op, pfile,
               strerror(r.error));
      release();
      return false;
    }
    if (r.role != KOV_RENAMING_NONE) {
      kov_record_failure_of(op, PDB_CAUSE_RENAME_IN_PROGRESS, name);
      log_rename_in_progress(op, name, r);
      release();
      return false;
    }
  }
  struct flock from = span(F_RDLCK, slot_of(oldname), kFromLen);
  struct flock to = span(F_RDLCK, slot_of(newname), kToLen);
  if (fcntl(dir_fd_, F_SETLK, &from) != 0 || fcntl(dir_fd_, F_SETLK, &to) != 0) {
    ErrnoKeeper keep;
    KOV_FAIL(op, kov_cause_of_errno(errno), errno,
             "%s: cannot mark the rename in the directory of %s. Error was %s\n", op, pfile,
             strerror(errno));
    release();
    return false;
  }
  g_marks_fd = dir_fd_;
  return true;
}

void RenameMarks::release() {
  if (g_marks_fd == dir_fd_) {
    g_marks_fd = -1;
  }
  if (dir_fd_ != -1) {
    ErrnoKeeper keep;
    close(dir_fd_);  // drops the marks with every other lock of this process on it
    dir_fd_ = -1;
  }
}

namespace {

// What `ask` gives on the directory of `pfile`: on the marks' own descriptor
// while this thread holds marks, else on one opened for the question.
template <typename Ask>
struct kov_renaming ask_directory(const char *pfile, Ask &&ask) {
  if (g_marks_fd != -1) {
    return ask(g_marks_fd);
  }
  int fd = open_target_directory(pfile);
  if (fd == -1) {
    return {KOV_RENAMING_UNKNOWN, 0, errno};
  }
  struct kov_renaming r = ask(fd);
  close(fd);
  return r;
}

}  // namespace

struct kov_renaming kov_renaming_of(const char *pfile, const char *name) {
  return ask_directory(pfile, [name](int fd) { return renaming_on(fd, name); });
}

struct kov_renaming kov_any_renaming(const char *pfile) {
  return ask_directory(
      pfile, [](int fd) -> struct kov_renaming {
        struct flock lock = span(F_WRLCK, kRenameSlotBase, 0);  // every slot
        if (fcntl(fd, F_GETLK, &lock) != 0) {
          return {KOV_RENAMING_UNKNOWN, 0, errno};
        }
        if (lock.l_type == F_UNLCK) {
          return {KOV_RENAMING_NONE, 0, 0};
        }
        return {lock.l_len == kToLen ? KOV_RENAMING_TO : KOV_RENAMING_FROM, lock.l_pid, 0};
      });
}

bool kov_refused_while_renaming(const char *pfile, const char *name, const char *op) {
  ErrnoKeeper keep;
  struct kov_renaming r = kov_renaming_of(pfile, name);
  if (r.role == KOV_RENAMING_UNKNOWN) {
    KOV_DEBUG_AS(op, 3, "%s: cannot ask the directory of %s for renames (%s); going ahead.\n", op,
                 pfile, strerror(r.error));
    return false;
  }
  if (r.role == KOV_RENAMING_NONE) {
    return false;
  }
  kov_record_failure_of(op, PDB_CAUSE_RENAME_IN_PROGRESS, name);
  log_rename_in_progress(op, name, r);
  return true;
}
