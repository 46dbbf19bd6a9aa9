// The replacement's copy; kovpasswd_store_replace.h tells its life cycle.
#include "kovpasswd_store_replace.h"

#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "nestmem.h"
#include "owners.h"

// Logs under the replacement's operation name, the text prefixed with it.
#define KOV_REPLACE_LOG(format, ...) \
  KOV_DEBUG_AS(log_name_, 0, "%s: " format, log_name_ __VA_OPT__(, ) __VA_ARGS__)
// A failed step with the errno text: logged as KOV_REPLACE_LOG, its cause
// recorded (kovpasswd_store_failure.h).
#define KOV_REPLACE_FAIL(format, ...)                                  \
  KOV_FAIL(log_name_, kov_cause_of_errno(errno), errno, "%s: " format, \
           log_name_ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// The copy beside a file is "<file>.kovcopy-" and twelve lowercase
// hexadecimal digits, new ones for every try of the exclusive create.
constexpr char kCopyTag[] = ".kovcopy-";
constexpr size_t kCopyTagLen = sizeof(kCopyTag) - 1;
constexpr size_t kCopyDigits = 12;
// A name taken is a leftover of a killed change or someone else's file; the
// next try draws new digits. Running out of tries takes a directory full of
// such names.
constexpr int kCopyNameTries = 64;
// Room for a resolved path, and for it with the copy's suffix after it.
constexpr size_t kPathRoom = PATH_MAX + kCopyTagLen + kCopyDigits + 1;
// The copy was made a moment ago and no one waits for it: the bound only
// keeps an intruder that locked it from holding the change up for long.
constexpr unsigned int kCopyLockWaitSecs = 1;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Fresh digits for the copy's name at `at`. The name needs only to be new
// in the directory (the create is exclusive and retried); the random source
// keeps processes with the same pid, in containers above all, apart.
void put_copy_digits(char *at) {
  uint64_t r = 0;
  if (getrandom(&r, sizeof(r), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(r))) {
    static uint64_t calls = 0;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    r = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
        (static_cast<uint64_t>(ts.tv_sec) << 20) ^ (++calls * 0x9E3779B97F4A7C15ULL);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kCopyDigits; i++) {
    at[i] = kHex[r & 15];
    r >>= 4;
  }
}

// The errors of attr_copy_fd, as it reports them: the first one that is not
// "the file system does not support this kind".
struct AttrErrors {
  struct error_context ctx;  // first: the library hands this pointer back
  int first = 0;
};

void note_attr_error(struct error_context *ctx, const char *, ...) {
  int err = errno;
  auto *errors = reinterpret_cast<AttrErrors *>(ctx);
  if (err != ENOTSUP && err != EOPNOTSUPP && errors->first == 0) {
    errors->first = err != 0 ? err : EIO;
  }
}

// Every attribute but those the system's attribute table says no copy may
// carry; ACLs are among those copied.
int copy_this_attribute(const char *name, struct error_context *ctx) {
  return attr_copy_action(name, ctx) != ATTR_ACTION_SKIP;
}

}  // namespace

FileReplacement::~FileReplacement() {
  rollback();
  close();
  nestmem_free(paths_);
}

bool FileReplacement::reserve() {
  if (paths_ == nullptr) {
    paths_ = static_cast<char *>(nestmem_zero(nestmem_tos(), 2 * kPathRoom, "char"));
  }
  return paths_ != nullptr;
}

bool FileReplacement::hold_beside(const char *path, int locked_fd) {
  copy_path_ = path;
  if (paths_ == nullptr) {
    errno = ENOMEM;
    return false;
  }
  char *target = paths_;
  char *copy = paths_ + kPathRoom;
  struct stat locked;
  if (fstat(locked_fd, &locked) != 0) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("unable to fstat file %s. Error was %s\n", path, strerror(errno));
    return false;
  }
  if (!resolve_target(path, target)) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("unable to resolve file %s. Error was %s\n", path, strerror(errno));
    return false;
  }
  // The lock is held, so only a program that ignores it can have moved the
  // path or a link on it since the open; then nothing is replaced.
  struct stat named;
  if (stat(target, &named) != 0) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("unable to stat file %s. Error was %s\n", target, strerror(errno));
    return false;
  }
  if (!same_file(named, locked)) {
    KOV_REPLACE_LOG("file %s no longer names the file locked (%s)\n", path, target);
    kov_record_failure(log_name_, PDB_CAUSE_OTHER, EAGAIN);
    errno = EAGAIN;
    return false;
  }
  size_t len = strlen(target);  // below PATH_MAX
  memcpy(copy, target, len);
  memcpy(copy + len, kCopyTag, kCopyTagLen);
  copy[len + kCopyTagLen + kCopyDigits] = '\0';
  digits_ = copy + len + kCopyTagLen;
  target_ = target;
  copy_path_ = copy;
  return hold_for(locked, locked_fd);
}

bool FileReplacement::hold_for(const struct stat &target_st, int target_fd) {
  if (!create_copy()) {
    return false;
  }
  if (!take_owner(target_st) || !take_attributes(target_fd)) {
    rollback();
    close();
    return false;
  }
  return true;
}

// The target's extended attributes, ACLs and security labels among them, go
// to the copy, or the rename would drop them. A kind that the copy's file
// system does not support is left behind; any other failure fails the hold.
bool FileReplacement::take_attributes(int target_fd) {
  AttrErrors errors;
  errors.ctx.error = note_attr_error;
  errors.ctx.quote = nullptr;
  errors.ctx.quote_free = nullptr;
  errno = 0;
  if (attr_copy_fd(target_, target_fd, copy_path_, fileno(fp_), copy_this_attribute, &errors.ctx) ==
          0 ||
      errors.first == 0) {
    return true;
  }
  errno = errors.first;
  KOV_REPLACE_FAIL("unable to copy the extended attributes of file %s to file %s. Error was %s\n",
                   target_, copy_path_, strerror(errors.first));
  return false;
}

// Creates the copy and opens it in one step, so its path is never opened a
// second time (a link put there in between would be followed), then sets its
// mode and locks it.
bool FileReplacement::create_copy() {
  int fd = -1;
  for (int tries = 1;; tries++) {
    if (digits_ != nullptr) {
      put_copy_digits(digits_);
    }
    fd = ::open(copy_path_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                kFileMode);
    if (fd >= 0 || digits_ == nullptr || errno != EEXIST || tries == kCopyNameTries) {
      break;
    }
  }
  if (fd < 0) {
    ErrnoKeeper keep;
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      // The file itself may well be writable: say that it is its directory
      // that the change needs, and why.
      const char *slash = strrchr(copy_path_, '/');
      const int dir_len = slash == nullptr      ? 1
                          : slash == copy_path_ ? 1
                                                : static_cast<int>(slash - copy_path_);
      const char *dir = slash == nullptr ? "." : copy_path_;
      KOV_REPLACE_FAIL(
          "cannot write the directory %.*s to make the copy %s that this change needs (%s): "
          "whoever changes %s must be able to write %.*s, because a change that cannot be "
          "made in place writes a copy of the file beside it\n",
          dir_len, dir, copy_path_, strerror(errno), target_, dir_len, dir);
      return false;
    }
    KOV_REPLACE_FAIL("unable to create file %s. Error was %s\n", copy_path_, strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("unable to fstat file %s. Error was %s\n", copy_path_, strerror(errno));
    ::close(fd);
    unlink(copy_path_);  // made by this call a moment ago
    return false;
  }
  copy_dev_ = st.st_dev;
  copy_ino_ = st.st_ino;
  ours_ = true;
  // The umask may have taken bits from the mode the password file must have.
  if ((st.st_mode & 07777) != kFileMode && fchmod(fd, kFileMode) != 0) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("failed to set %04o permissions on file %s. Error was %s\n",
                     static_cast<unsigned>(kFileMode), copy_path_, strerror(errno));
    ::close(fd);
    rollback();
    return false;
  }
  fp_ = fdopen(fd, "r+b");
  if (fp_ == nullptr) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("unable to open a stream on file %s. Error was %s\n", copy_path_,
                     strerror(errno));
    ::close(fd);
    rollback();
    return false;
  }
  if (!pw_file_lock(fd, F_WRLCK, kCopyLockWaitSecs, &lock_depth_)) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("unable to lock file %s. Error was %s\n", copy_path_, strerror(errno));
    rollback();
    close();
    return false;
  }
  return true;
}

// The copy gets the target's owner and group; a process that may not give
// them (not root, or not in the group) fails unless they are its own already.
bool FileReplacement::take_owner(const struct stat &target_st) {
  int fd = fileno(fp_);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("unable to fstat file %s. Error was %s\n", copy_path_, strerror(errno));
    return false;
  }
  if (st.st_uid == target_st.st_uid && st.st_gid == target_st.st_gid) {
    return true;
  }
  if (fchown(fd, target_st.st_uid, target_st.st_gid) == 0) {
    return true;
  }
  ErrnoKeeper keep;
  KOV_REPLACE_FAIL("unable to give file %s the owner %u and group %u of file %s. Error was %s\n",
                   copy_path_, static_cast<unsigned>(target_st.st_uid),
                   static_cast<unsigned>(target_st.st_gid), target_, strerror(errno));
  return false;
}

bool FileReplacement::still_ours() const {
  struct stat st;
  return lstat(copy_path_, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == copy_dev_ &&
         st.st_ino == copy_ino_;
}

bool FileReplacement::commit() {
  if (fp_ == nullptr || !ours_) {
    errno = EINVAL;
    return false;
  }
  if (fflush(fp_) != 0) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("Failed to flush file %s. Error was %s\n", copy_path_, strerror(errno));
    rollback();
    return false;
  }
  if (fsync(fileno(fp_)) != 0) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("Failed to sync file %s. Error was %s\n", copy_path_, strerror(errno));
    rollback();
    return false;
  }
  // Opened before the rename, so that a directory that cannot be opened
  // for its sync stops the change while nothing is changed yet.
  UniqueFd dir(open_directory_of(target_));
  if (dir.get() < 0) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("unable to open the directory of file %s to sync it. Error was %s\n", target_,
                     strerror(errno));
    rollback();
    return false;
  }
  // The last moment before the rename: whatever is at the copy's path now
  // is what the rename puts in the password file's place.
  if (!still_ours()) {
    KOV_REPLACE_LOG("file %s is no longer the copy written, not renaming it over %s\n", copy_path_,
                    target_);
    kov_record_failure(log_name_, PDB_CAUSE_OTHER, EEXIST);
    ours_ = false;
    errno = EEXIST;
    return false;
  }
  if (rename(copy_path_, target_) != 0) {
    ErrnoKeeper keep;
    KOV_REPLACE_FAIL("Failed to rename file %s over %s. Error was %s\n", copy_path_, target_,
                     strerror(errno));
    rollback();
    return false;
  }
  ours_ = false;
  replaced_ = true;
  // The records are on the disk and the new file has the name, which only
  // the directory's sync makes last: without it the change is not one that
  // may be reported done (sync_directory records why).
  return sync_directory(dir.get(), target_, log_name_);
}

void FileReplacement::rollback() {
  if (!ours_) {
    return;
  }
  ErrnoKeeper keep;
  ours_ = false;
  if (still_ours()) {
    unlink(copy_path_);
  } else {
    KOV_REPLACE_LOG("file %s is no longer the copy written, leaving it alone\n", copy_path_);
  }
}

void FileReplacement::close() {
  if (fp_ == nullptr) {
    return;
  }
  ErrnoKeeper keep;
  pw_file_unlock(fileno(fp_), &lock_depth_);
  fclose(fp_);
  fp_ = nullptr;
}

bool is_replacement_copy_of(std::string_view entry, std::string_view file) {
  if (entry.size() != file.size() + kCopyTagLen + kCopyDigits ||
      entry.substr(0, file.size()) != file ||
      entry.substr(file.size(), kCopyTagLen) != std::string_view(kCopyTag, kCopyTagLen)) {
    return false;
  }
  for (char c : entry.substr(file.size() + kCopyTagLen)) {
    if (!is_lower_hex(c)) {
      return false;
    }
  }
  return true;
}

bool is_pid_named_copy_of(std::string_view entry, std::string_view file) {
  constexpr size_t kPidDigitsMax = 10;
  if (entry.size() < file.size() + 2 || entry.size() > file.size() + 1 + kPidDigitsMax ||
      entry.substr(0, file.size()) != file || entry[file.size()] != '.') {
    return false;
  }
  for (char c : entry.substr(file.size() + 1)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

NTSTATUS replacement_place(const char *path, struct pdb_copy_place *place) {
  constexpr const char *kOp = "replacement_place";
  place->directory[0] = '\0';
  place->unix_error = 0;
  if (*path == '\0') {
    KOV_FAIL(kOp, PDB_CAUSE_NOT_FOUND, ENOENT, "%s: No KOV password file set\n", kOp);
    return kov_failure_status();
  }
  char target[PATH_MAX];
  if (!resolve_target(path, target)) {
    ErrnoKeeper keep;
    KOV_FAIL(kOp, kov_cause_of_errno(errno), errno, "%s: unable to resolve file %s. Error was %s\n",
             kOp, path, strerror(errno));
    return kov_failure_status();
  }
  // realpath gives an absolute path: there is a slash, the root's at least.
  const char *slash = strrchr(target, '/');
  size_t len = slash == target ? 1 : static_cast<size_t>(slash - target);
  if (len >= sizeof(place->directory)) {
    KOV_FAIL(kOp, PDB_CAUSE_OTHER, ENAMETOOLONG, "%s: unable to resolve file %s. Error was %s\n",
             kOp, path, strerror(ENAMETOOLONG));
    return kov_failure_status();
  }
  memcpy(place->directory, target, len);
  place->directory[len] = '\0';
  // As the kernel will judge the create and the rename: by the effective ids.
  if (faccessat(AT_FDCWD, place->directory, W_OK | X_OK, AT_EACCESS) != 0) {
    place->unix_error = errno;
  }
  return STATUS_SUCCESS;
}

bool resolve_target(const char *path, char *target) { return realpath(path, target) != nullptr; }

int open_directory_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  char dir[PATH_MAX];
  size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (len >= sizeof(dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(dir, path, len);
  dir[len] = '\0';
  return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool sync_directory(int dir_fd, const char *path, const char *log_name) {
  if (fsync(dir_fd) == 0) {
    return true;
  }
  if (errno == EINVAL) {
    KOV_DEBUG_AS(log_name, 3,
                 "%s: the file system of file %s does not sync directories; not synced\n", log_name,
                 path);
    return true;
  }
  ErrnoKeeper keep;
  KOV_FAIL(log_name, PDB_CAUSE_NOT_DURABLE, errno,
           "%s: Failed to sync the directory of file %s. Error was %s\n", log_name, path,
           strerror(errno));
  return false;
}

bool sync_directory_of(const char *path, const char *log_name) {
  UniqueFd dir(open_directory_of(path));
  if (dir.get() < 0) {
    ErrnoKeeper keep;
    KOV_FAIL(log_name, PDB_CAUSE_NOT_DURABLE, errno,
             "%s: Failed to sync the directory of file %s. Error was %s\n", log_name, path,
             strerror(errno));
    return false;
  }
  return sync_directory(dir.get(), path, log_name);
}
