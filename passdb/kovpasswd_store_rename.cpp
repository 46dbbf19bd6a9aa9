// The last step of a rename: finish_kovfilepwd_rename.
//
// When the rename-user script has given the Unix user its new name, the file
// holds two lines of the account: the old name's, which other processes may
// have changed while the script ran (a new password, other flags), and the
// interim line of the new name, appended before the script with the old
// line's fields as they were then. Removing the old line alone would lose
// every such change. So one copy of the file (kovpasswd_store_copy.h), under
// one exclusive lock, drops the old name's lines and rewrites the new name's
// line with the hashes, flags and time that the old line holds now; its name
// and uid stay. A change that reaches the old name after the rename finds no
// line of it; one that got in before is carried over.
//
// Calling sequence, all under the lock of one session:
//   1. the old name's record is read and its fields are copied out (the
//      reader's buffers belong to the next line);
//   2. the copy: old name's lines dropped, the new name's first line
//      replaced, every other line byte for byte;
//   3. the copy is committed, or abandoned when the new name has no line any
//      more (someone removed it while the script ran: dropping the old line
//      then would leave the account without any line).
// The carried flags are written as the update writes flags: they fit the
// flags field, or the step fails with the file unchanged. The line writer
// would leave a flags field out for flags that do not fit, and a line
// without one reads back as an enabled account: fewer restrictions than the
// account had.
//
// A file without a line of the old name had the account deleted while the
// script ran, by a writer that did not see the rename's marks (the marks
// refuse a deletion by this backend). Keeping the new line would bring the
// deleted account back under its new name, so the copy drops the new
// name's lines too, and the step reports that (STATUS_OBJECT_NAME_NOT_FOUND):
// no line of either name is left.
#include <cerrno>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_copy.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_replace.h"
#include "kovpasswd_store_session.h"
#include "owners.h"
#include "util_str.h"

namespace {

constexpr const char *kOp = "finish_kovfilepwd_rename";  // in the log headers

// The old line's fields, copied out of the reader's buffers.
struct CarriedFields {
  unsigned char lm[16];
  unsigned char nt[16];
  bool has_lm = false;
  bool has_nt = false;
  uint16_t acct_ctrl = 0;
  time_t pass_last_set_time = 0;
};

struct RenameFinish {
  const char *oldname;
  const char *newname;
  CarriedFields carried;
  MallocBuffer text;  // the new name's line as it is written
  bool met_new = false;
  bool failed = false;
  bool gone = false;  // the copy went through the file and met no line of the new name
};

void carry(const struct kov_passwd &old, CarriedFields *c) {
  c->has_lm = old.kov_passwd != nullptr;
  if (c->has_lm) memcpy(c->lm, old.kov_passwd, sizeof(c->lm));
  c->has_nt = old.kov_nt_passwd != nullptr;
  if (c->has_nt) memcpy(c->nt, old.kov_nt_passwd, sizeof(c->nt));
  c->acct_ctrl = old.acct_ctrl;
  c->pass_last_set_time = old.pass_last_set_time;
}

// The new name's line: its own name and uid, the old line's other fields.
LineFate rewrite_new_line(RenameFinish *f, const struct kov_passwd &line, std::string_view *text) {
  f->met_new = true;
  if (!kov_flags_fit(f->carried.acct_ctrl)) {
    // The flags are the old line's own: the file holds what no field takes.
    KOV_FAIL(kOp, PDB_CAUSE_CORRUPT, 0,
             "%s: account flags 0x%04x of user %s do not fit the flags field. No changes "
             "made, failing.\n",
             kOp, static_cast<unsigned>(f->carried.acct_ctrl), f->oldname);
    f->failed = true;
    return LineFate::kKeep;
  }
  struct kov_passwd merged = line;
  merged.kov_passwd = f->carried.has_lm ? f->carried.lm : nullptr;
  merged.kov_nt_passwd = f->carried.has_nt ? f->carried.nt : nullptr;
  merged.acct_ctrl = f->carried.acct_ctrl;
  merged.pass_last_set_time = f->carried.pass_last_set_time;
  merged.kov_keep = 0;
  f->text.reset(format_new_kovpasswd_entry(&merged));
  if (f->text == nullptr) {
    KOV_FAIL(kOp, PDB_CAUSE_NO_MEMORY, ENOMEM, "%s: out of memory for the line of user %s\n", kOp,
             f->newname);
    f->failed = true;
    return LineFate::kKeep;
  }
  *text = f->text.get();
  return LineFate::kReplace;
}

LineFate settle_line(void *arg, const CopyLine &line, std::string_view *text) {
  auto *f = static_cast<RenameFinish *>(arg);
  if (strequal(line.record->kov_name, f->oldname)) {
    KOV_DEBUG_AS(kOp, 10, "%s: found entry with name %s - removing it.\n", kOp, f->oldname);
    return LineFate::kDrop;
  }
  // Only the first line of the new name is the account's; a later one is
  // left as it is, as every other operation leaves it.
  if (f->met_new || !strequal(line.record->kov_name, f->newname)) {
    return LineFate::kKeep;
  }
  return rewrite_new_line(f, *line.record, text);
}

bool new_line_rewritten(void *arg) {
  auto *f = static_cast<RenameFinish *>(arg);
  f->gone = !f->met_new;
  if (!f->met_new) {
    // Someone removed the new line while the script ran: no fault of the
    // file, but the rename cannot end.
    kov_record_failure_of(kOp, PDB_CAUSE_OTHER, f->newname);
    KOV_DEBUG_AS(kOp, 0,
                 "%s: the line of user %s is gone, so the line of %s stays. No changes made.\n",
                 kOp, f->newname, f->oldname);
  }
  return f->met_new && !f->failed;
}

// The copy when the old name has no line: every line of the new name goes.
LineFate drop_new_lines(void *arg, const CopyLine &line, std::string_view *) {
  auto *f = static_cast<RenameFinish *>(arg);
  if (!strequal(line.record->kov_name, f->newname)) {
    return LineFate::kKeep;
  }
  KOV_DEBUG_AS(kOp, 10, "%s: no line of %s is left - removing the line of %s.\n", kOp, f->oldname,
               f->newname);
  return LineFate::kDrop;
}

// Step 1: reads the old name's record into `f`. False on a read error;
// `*found` tells whether the file has a line of the old name.
bool read_old_fields(struct kovpasswd_privates *state, StoreSession &file, RenameFinish *f,
                     bool *found) {
  KovLineReader lines(file.fd());  // the whole file; the descriptor's offset stays
  const struct kov_passwd *old = kov_scan_name(state, &lines, f->oldname);
  if (old == nullptr) {
    *found = false;
    return !kov_scan_failed(state, kOp);
  }
  *found = true;
  carry(*old, &f->carried);
  return true;
}

}  // namespace

NTSTATUS finish_kovfilepwd_rename(struct kovpasswd_privates *kovpasswd_state, const char *oldname,
                                  const char *newname) {
  const char *pfile = kovpasswd_state->kovpasswd_file;
  if (strequal(oldname, newname)) {
    // Dropping the old name's lines would drop the new one's too.
    KOV_DEBUG_AS(kOp, 0, "%s: the names %s and %s are the same name. No changes made.\n", kOp,
                 oldname, newname);
    return STATUS_UNSUCCESSFUL;
  }
  // Declared first, so the password file is closed before the copy.
  FileReplacement copy(kOp);
  if (!copy.reserve()) {
    kov_record_failure(kOp, PDB_CAUSE_NO_MEMORY, ENOMEM);  // quietly: nothing was opened
    return STATUS_UNSUCCESSFUL;
  }
  StoreSession file(&kovpasswd_state->pw_file_lock_depth);
  if (!file.open(pfile, PWF_UPDATE)) {
    KOV_DEBUG_AS(kOp, 0, "%s: unable to open file %s.\n", kOp, pfile);
    file.failed(kOp);  // the open has recorded why, unless nothing failed there
    return STATUS_UNSUCCESSFUL;
  }
  RenameFinish finish{oldname, newname, CarriedFields(), MallocBuffer()};
  bool found = false;
  if (!read_old_fields(kovpasswd_state, file, &finish, &found)) {
    return STATUS_UNSUCCESSFUL;
  }
  FileChange change;
  if (!found) {
    KOV_DEBUG_AS(kOp, 0, "%s: no line of user %s is left; removing the line of %s too.\n", kOp,
                 oldname, newname);
    change.choose = drop_new_lines;
    change.name = newname;
    change.arg = &finish;
    if (!copy_with_change(kovpasswd_state, file, &copy, change)) {
      return STATUS_UNSUCCESSFUL;
    }
    kov_record_failure_of(kOp, PDB_CAUSE_OTHER, oldname);
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  change.choose = settle_line;
  change.complete = new_line_rewritten;
  change.arg = &finish;
  if (copy_with_change(kovpasswd_state, file, &copy, change)) {
    return STATUS_SUCCESS;
  }
  // Renamed into place, but its directory not synced: the line is settled,
  // only its lasting is in doubt, and the recorded cause says so.
  if (copy.replaced()) {
    return kov_failure_status();
  }
  // A copy that failed before it went through the file has not looked for
  // the new line: that is a failure like any other, no line gone.
  return finish.gone ? STATUS_NO_SUCH_USER : STATUS_UNSUCCESSFUL;
}
