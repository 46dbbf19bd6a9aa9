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
//   commit()    flushes and fsyncs the copy, checks that its path still
//               names the very file written (a regular file, same device and
//               inode: someone who can write the directory may have put
//               something else there meanwhile), renames it over the target
//               and fsyncs the directory; a failed commit rolls itself back;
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

// Makes a rename in the directory of `path` durable. A failure is logged
// under `log_name`; a rename cannot be undone, so it does not fail.
void sync_directory_of(const char *path, const char *log_name);
