// The check of the password file: every line as the backend sees it.
//
// kovpasswd_check_file reads the file at the instance's path in a session
// that takes the shared lock and changes nothing (PWF_READ: no file is
// created, no mode is set), with the reader's own lines (KovLineReader)
// and its own verdicts (kov_parse_line, kov_record_unstorable_reason), and
// tells the caller about each line. It logs nothing of
// the lines: the verdicts are the caller's to word. The lock is held for the
// whole walk, so a caller that is slow in its visit keeps writers waiting.
#include <cerrno>
#include <cstring>

#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_session.h"
#include "pdb_kovpasswd.h"

namespace {

constexpr const char *kCheckOperation = "kovpasswd_check_file";

// The verdict of one line into `r`, as the grammar gives it (kov_parse_line,
// the loss included); `name` receives the line's name.
void judge_line(const struct kov_line &line, struct pdb_line_report *r, fstring name) {
  r->reason = nullptr;
  r->loss = nullptr;
  r->name = nullptr;
  r->has_uid = false;
  r->uid = 0;
  struct kov_line_fields f;
  const enum kov_line_verdict verdict = kov_parse_line(&line, &f, true);
  switch (verdict) {
    case KOV_LINE_NUL_FIRST:
      r->kind = PDB_LINE_MALFORMED;
      r->reason = "a NUL byte first";
      return;
    case KOV_LINE_BLANK:
      r->kind = PDB_LINE_NOT_RECORD;
      return;
    case KOV_LINE_NO_COLON:
      r->kind = PDB_LINE_MALFORMED;
      r->reason = "no :";
      return;
    case KOV_LINE_NEGATIVE_UID:
    case KOV_LINE_MALFORMED:
    case KOV_LINE_RECORD:
      break;
  }
  // The name ends at the first ':', within the kLineMax bytes of the buffer.
  memcpy(name, line.text, f.name_end);
  name[f.name_end] = '\0';
  r->name = name;
  if (verdict != KOV_LINE_RECORD) {
    r->kind = PDB_LINE_MALFORMED;
    r->reason = f.why;
    return;
  }
  r->has_uid = true;
  r->uid = static_cast<uint32_t>(f.uid);
  struct kov_passwd as_read = {};
  as_read.kov_name = name;
  as_read.kov_userid = r->uid;
  r->reason = kov_record_unstorable_reason(&as_read);
  r->kind = r->reason != nullptr ? PDB_LINE_UNCHANGEABLE : PDB_LINE_ACCOUNT;
  r->loss = f.loss;
}

// Every line of the open file to `visit`; false on a read error, its errno
// in `*err`. (The reader's buffer held hashes; it wipes it as it goes.)
bool walk_lines(int fd, pdb_line_visit visit, void *arg, int *err) {
  KovLineReader lines(fd);
  struct kov_line line;
  fstring name;
  struct pdb_line_report r = {};
  for (;;) {
    enum kov_read_result read = lines.next(&line);
    if (read != KOV_READ_LINE) {
      *err = lines.error();
      return read == KOV_READ_END;
    }
    r.number++;
    judge_line(line, &r, name);
    r.length = line.bytes;
    if (!visit(&r, arg)) {
      return true;
    }
    r.offset += line.bytes;
  }
}

}  // namespace

NTSTATUS kovpasswd_check_file(struct pdb_methods *methods, pdb_line_visit visit, void *arg) {
  struct kovpasswd_privates *state = kovpasswd_state_of(methods);
  StoreSession file(&state->pw_file_lock_depth);
  if (!file.open(state->kovpasswd_file, PWF_READ)) {
    return file.failed(kCheckOperation);
  }
  int err = 0;
  if (!walk_lines(file.fd(), visit, arg, &err)) {
    kov_record_errno(kCheckOperation, err);  // EIO when the reader gave none; ENOMEM its buffer
    return kov_failure_status();
  }
  return STATUS_SUCCESS;
}

void kovpasswd_last_failure(struct pdb_methods *methods, struct pdb_failure *failure) {
  *failure = kovpasswd_state_of(methods)->last_failure;
}
