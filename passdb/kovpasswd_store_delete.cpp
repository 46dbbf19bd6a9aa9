// Deleting a record: del_kovfilepwd_entry.
//
// The password file is copied into a new file beside it, without the records
// of the name, and the copy then replaces the password file by a rename:
// another process sees the old file or the complete new one, never a mixture.
// The copy is the file's copy with a change (kovpasswd_store_copy.h): every
// line byte for byte but those the reader returns as records of the name
// (without regard to case), which are left out, the whole line. A deletion
// changes nothing but the lines it leaves out, and the padding that the copy
// puts before a line that would now lie across a block offset.
//
// The copy's life cycle (room for its path before the file is opened, the
// hold beside the file the path names, the commit, the rollback of every
// failure before the rename) is the replacement's: kovpasswd_store_replace.h.
// A read error of the password file abandons the copy, since renaming an
// incomplete copy over the file would lose every line after the error.
#include <cerrno>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_copy.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_rename_lock.h"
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
  // A rename of the name in progress would bring the account back.
  if (kov_refused_while_renaming(pfile, name, kOp)) {
    return false;
  }
  FileChange change;
  change.choose = drop_records_of;
  change.name = name;  // the records of other names are not even decoded
  change.arg = const_cast<char *>(name);
  return copy_with_change(kovpasswd_state, file, &copy, change);
}
