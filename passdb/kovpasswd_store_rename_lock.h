// A rename in progress, where every other change can see it.
//
// A rename is three steps with no lock of the file held across them (the
// interim line, the rename-user script, the last step), and the last step
// writes the new name's line from the old one. A change of either name that
// got in while the script ran would be overwritten (a new password of the
// new name) or undone (a deletion of the old name). So the rename marks both
// names for as long as it runs, and a change of a marked name is refused
// without changing anything (PDB_CAUSE_RENAME_IN_PROGRESS, the name as its
// account).
//
// The mark is an fcntl read lock, held by the renaming process on the
// directory of the password file (of its symbolic link's target, so that
// every path to the file meets the marks; opened read-only), on a byte far
// past any offset a file of it could have: each name has a slot of four
// bytes at kRenameSlotBase plus a hash of its name, compared as the file
// compares names (without regard to case). The old name's lock covers one byte of its
// slot, the new name's two, so that F_GETLK tells another process which of
// the two names of a rename it asked about. Why these choices:
//   - the directory, not the file: a change by replacement gives the file a
//     new inode, and a lock on the old one would be seen by no one after it;
//     and fcntl locks belong to the process, so any close of a descriptor of
//     the password file in the renaming process (each of its own steps
//     closes one) would drop a lock held on the file;
//   - a lock, not a marker file: a killed rename takes its lock with it, so
//     a rename that was killed never blocks anyone (check then tells its
//     leftovers as an interrupted rename, since no one holds the mark);
//   - a far offset: no program locks such bytes of a directory, and the host
//     server sees nothing but a lock it does not take part in.
// The rename takes the marks under the file's exclusive lock, and a change
// tests them under the same lock, so a change either came before the marks
// (and the rename sees its effect) or meets them. The marks go when the
// rename ends: at the end of its last step or its roll back (whose
// replacement syncs the directory, and the close of that descriptor drops
// the marks of the process; the file is final by then).
//
// What the marks do not cover, said honestly: a change made in the renaming
// process itself (F_GETLK reports only the locks of other processes), and a
// writer that does not test them (another program, or a process that cannot
// open the directory: such a change goes ahead, as it did before). The last
// step therefore still checks that the old line is there.
#pragma once

#include <sys/types.h>

// What a rename in another process holds of a name.
enum kov_rename_role {
  KOV_RENAMING_NONE,     // no rename of the name is in progress
  KOV_RENAMING_FROM,     // the name is the old name of a rename in progress
  KOV_RENAMING_TO,       // the name is the new name of a rename in progress
  KOV_RENAMING_UNKNOWN,  // the directory could not be asked (errno in `error`)
};
struct kov_renaming {
  enum kov_rename_role role;
  pid_t pid;  // the renaming process, for FROM and TO
  int error;  // for UNKNOWN
};

// The marks of one rename: taken by hold(), given back by release() or the
// destructor.
class RenameMarks {
 public:
  RenameMarks() = default;
  ~RenameMarks() { release(); }
  RenameMarks(const RenameMarks &) = delete;
  RenameMarks &operator=(const RenameMarks &) = delete;

  // Marks `oldname` and `newname` of a rename of the password file at
  // `pfile`; the caller holds the file's exclusive lock. False, with the
  // failure logged under `op` and recorded, when the directory cannot be
  // opened or locked, or when another process's rename holds either name
  // (PDB_CAUSE_RENAME_IN_PROGRESS, that name as the account).
  bool hold(const char *pfile, const char *oldname, const char *newname, const char *op);
  void release();

 private:
  int dir_fd_ = -1;
};

// What a rename in another process holds of `name` (of the file at `pfile`).
struct kov_renaming kov_renaming_of(const char *pfile, const char *name);
// Whether a rename in another process holds any name of the file at
// `pfile` (the role of one of them, NONE when none): for a change of the
// whole file, the install of an edit.
struct kov_renaming kov_any_renaming(const char *pfile);

// The test at the start of a change of `name`, under the file's exclusive
// lock: true, with the refusal logged under `op` and recorded
// (PDB_CAUSE_RENAME_IN_PROGRESS, `name` as the account), when a rename in
// another process holds the name. A directory that cannot be asked lets the
// change go ahead (see above).
bool kov_refused_while_renaming(const char *pfile, const char *name, const char *op);
