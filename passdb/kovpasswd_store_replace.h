// The replacement copy of a file: the new contents of the password file,
// put in its place by one rename, so another process (and the file after a
// kill or a power cut) sees the old file or the complete new one, never a
// mixture. The changes that are not one write within one block
// (kovpasswd_store_copy.h) go this way; what they write into the copy is
// theirs, this class gives the copy its life cycle.
//
// A FileReplacement is "<target>.kovcopy-XXXXXXXXXXXX" beside the file it
// replaces (twelve lowercase hexadecimal digits, new for every try of an
// exclusive create, so a copy left by a killed change blocks no later one;
// is_replacement_copy_of below recognises such a name). This is the one
// account of its life cycle, hold -> write -> commit or roll back:
//
//   FileReplacement copy(kOp);   // before the password file's session, so
//   copy.reserve();              // closed after it; room first, nothing open
//   ... the session on the password file, opened for a change ...
//   copy.hold_beside(path, file.fd());
//   ... write the new contents to copy.stream() ...
//   copy.commit();               // or leave the scope: rolled back
//
//   reserve()   makes room for the paths, so that running out of memory
//               leaves the password file unopened;
//   hold_beside() with the password file's lock held: resolves the path to
//               the file it names (a symlink at the path, or in a directory
//               of it, is followed: replacement_place below says where that
//               is), checks that this is the file locked, and creates the
//               copy beside that file, so the rename replaces the file and a
//               symlink at the path stays a symlink. The copy is created
//               exclusively and opened in one step (a name already taken, a
//               symlink included, is left alone and new digits are drawn),
//               gets kFileMode, is locked under a counter of its own, and
//               gets the owner and group of the target (a copy that cannot
//               get them fails the hold: a file that a service reads as its
//               own user must stay that user's) and its extended
//               attributes, ACLs and security labels included (a kind the
//               copy's file system does not support is left behind; any
//               other failure fails the hold);
//   commit()    flushes and fsyncs the copy, opens the directory for its
//               sync, checks that the copy's path still names the very file
//               written (a regular file, same device and inode: someone who
//               can write the directory may have put something else there
//               meanwhile), renames it over the target and fsyncs the
//               directory; a commit that fails before the rename rolls
//               itself back. A failed sync of the directory comes after the
//               rename, which cannot be undone: the new file is in place and
//               read by everyone, but the rename may be lost in a power cut,
//               so the commit fails with PDB_CAUSE_NOT_DURABLE recorded (see
//               sync_directory below; replaced() then tells it);
//   rollback()  removes the copy while its path still names it; anything
//               else found there is not ours and is left alone; harmless
//               twice.
// Until the rename every failure removes the copy and leaves the password
// file as it was; each logs its cause at level 0 under the operation's name
// and records it (kovpasswd_store_failure.h). The destructor rolls back what
// was not committed and then closes the copy, which stays locked until
// after the rename, so no one uses the new password file before it is
// complete. The password file's session closes first (it was opened after
// the replacement was declared).
//
// For as long as the replacement lives, SIGXFSZ is blocked
// (kovpasswd_store_fsize.h): a copy that would grow past the file-size limit
// fails with EFBIG and is rolled back, and the process goes on.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "kovpasswd_store_fsize.h"
#include "ntstatus.h"
#include "pdb_framework.h"

class FileReplacement {
 public:
  // `log_name` names the operation in the log headers.
  explicit FileReplacement(const char *log_name) : log_name_(log_name) {}
  ~FileReplacement();
  FileReplacement(const FileReplacement &) = delete;
  FileReplacement &operator=(const FileReplacement &) = delete;

  // Makes room for the paths that hold_beside() works out, before anything
  // is opened: false when memory is short.
  bool reserve();
  // The copy of the file that `path` names, open and locked on `locked_fd`
  // by the caller; needs reserve() first. On failure path() is the copy's
  // path when it was worked out, else `path`.
  bool hold_beside(const char *path, int locked_fd);
  FILE *stream() const { return fp_; }
  const char *path() const { return copy_path_; }
  // The target's path once hold_beside() has resolved it, else null.
  const char *target() const { return target_; }
  const char *log_name() const { return log_name_; }
  bool commit();
  // Whether commit() renamed the copy over the target: the new contents are
  // in place, even when the commit failed after it (PDB_CAUSE_NOT_DURABLE).
  bool replaced() const { return replaced_; }
  void rollback();

 private:
  bool hold_for(const struct stat &target_st, int target_fd);
  bool create_copy();
  bool take_owner(const struct stat &target_st);
  bool take_attributes(int target_fd);
  bool still_ours() const;
  void close();

  FileSizeSignalBlock no_sigxfsz_;  // first: outlives the copy's stream
  const char *log_name_;
  char *paths_ = nullptr;  // reserve(): room for the target and the copy's path
  const char *copy_path_ = nullptr;
  char *digits_ = nullptr;  // hold_beside(): the digits in the copy's name, drawn per try
  const char *target_ = nullptr;
  FILE *fp_ = nullptr;
  int lock_depth_ = 0;
  dev_t copy_dev_ = 0;  // the copy written, as it was created
  ino_t copy_ino_ = 0;
  bool ours_ = false;  // the copy at copy_path_ is ours to remove
  bool replaced_ = false;
};

// True when the directory entry `entry` is the name of a replacement copy of
// the file whose last path component is `file`: `file` ".kovcopy-" and
// twelve lowercase hexadecimal digits. Such a name beside the file is a
// leftover of a change that was killed before its rename; the file itself
// is whole, and the leftover can be removed.
bool is_replacement_copy_of(std::string_view entry, std::string_view file);
// True for the name that earlier versions gave the copy: `file` "." and the
// decimal pid of the process (1 to 10 digits). Such a name may also be a
// backup that someone made by hand, so it is a leftover only perhaps.
bool is_pid_named_copy_of(std::string_view entry, std::string_view file);

// Where a replacement of the file at `path` would be made, said before a
// change: the directory of the file the path names once every symbolic link
// is followed (hold_beside's place), in `*place`, with the errno of
// access(W_OK | X_OK) on it for this process (0: it may create and rename
// files there). STATUS_SUCCESS when the path could be resolved, whether or
// not the place is writable; otherwise the failure's status, its cause
// recorded (a missing file is PDB_CAUSE_NOT_FOUND).
NTSTATUS replacement_place(const char *path, struct pdb_copy_place *place);

// What is assumed of the file system for a change to survive a power cut.
// A new file (the password file created, or a copy renamed over it) is
// durable once its data is synced (fsync) and then the directory that holds
// its name is synced: until the directory's sync returns, a power cut may
// leave the old name, or no file, whatever the data. So the directory is
// synced after every create and every rename, and a change whose directory
// sync fails is reported as one: made, visible, maybe not durable. The one
// answer let through is EINVAL, which a file system gives that does not
// support syncing a directory at all (some network and FUSE file systems):
// it keeps its names by rules of its own, and asking again cannot help.
//
// The file that `path` names once every symbolic link is followed, in
// `target` (PATH_MAX bytes): the copy goes beside it, the rename replaces
// it, and a rename's marks live in its directory. This is the one place that
// says so; false with errno set.
bool resolve_target(const char *path, char *target);
// The directory that holds `path` (its last component's directory, "." for
// a bare name), opened read-only: a descriptor, or -1 with errno set.
int open_directory_of(const char *path);
// Syncs the directory open on `dir_fd`, which holds `path`, after a create or
// a rename there. True when synced (or when the file system refuses to sync
// a directory at all, EINVAL); false with the failure logged under
// `log_name`, its cause recorded as PDB_CAUSE_NOT_DURABLE and errno set.
bool sync_directory(int dir_fd, const char *path, const char *log_name);
// open_directory_of and sync_directory in one; a directory that cannot be
// opened is a sync that failed.
bool sync_directory_of(const char *path, const char *log_name);
