// Deleting a record: del_kovfilepwd_entry.
//
// The password file is copied into a new file beside it, without the records
// of the name, and the copy then replaces the password file by a rename:
// another process sees the old file or the complete new one, never a mixture.
// The copy is the file's copy with a change (kovpasswd_store_copy.h): every
// line byte for byte but those the reader returns as records of the name
// (without regard to case), which are left out, the whole line. A deletion
// changes nothing but the lines it leaves out.
//
// Calling sequence and invariants:
//   1. room for the copy's path is made, so that running out of memory
//      leaves the file unopened;
//   2. the password file is opened for update (exclusive lock, same file as
//      the path);
//   3. with the lock held, the path is resolved and the copy is created
//      exclusively beside the file it names, with that file's owner, group
//      and extended attributes (a symlink at the path stays; a name taken
//      at the copy's path is left alone and another is drawn);
//   4. copy; a read error of the password file abandons the copy, since
//      renaming an incomplete copy over the password file would lose every
//      line after the error;
//   5. flush and fsync the copy, check that its path still names it, rename
//      it over the password file, fsync the directory.
// Until the rename every failure removes the copy and leaves the password
// file as it was. The password file is closed first, then the copy, which
// stays locked until after the rename so no one uses the new password file
// before it is complete.
#include <cerrno>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_copy.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_replace.h"
#include "kovpasswd_store_session.h"
#include "util_str.h"

namespace {

constexpr const char *kOp = "del_kovfilepwd_entry";  // in the log headers

// Every record of the name is left out.
LineFate drop_records_of(void *arg, const CopyLine &line, std::string_view *) {
  const char *name = static_cast<const char *>(arg);
  if (!strequal(name, line.record->kov_name)) {
    return LineFate::kKeep;
  }
  KOV_DEBUG_AS(kOp, 10, "del_kovfilepwd_entry: found entry with name %s - deleting it.\n", name);
  return LineFate::kDrop;
}

}  // namespace

bool del_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const char *name) {
  const char *pfile = kovpasswd_state->kovpasswd_file;
  // Declared first, so the password file is closed before the copy.
  FileReplacement copy(kOp);
  if (!copy.reserve()) {
    kov_record_failure(kOp, PDB_CAUSE_NO_MEMORY, ENOMEM);  // quietly: nothing was opened
    return false;
  }
  StoreSession file(&kovpasswd_state->pw_file_lock_depth);
  if (!file.open(pfile, PWF_UPDATE)) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: unable to open file %s.\n", pfile);
    file.failed(kOp);  // the open has recorded why, unless nothing failed there
    return false;
  }
  FileChange change;
  change.choose = drop_records_of;
  change.name = name;  // the records of other names are not even decoded
  change.arg = const_cast<char *>(name);
  return copy_with_change(kovpasswd_state, file, &copy, change);
}
