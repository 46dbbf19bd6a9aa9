// Changing a record: mod_kovfilepwd_entry.
//
// In place when it can be: the update overwrites the fixed-width fields of
// one line (the two hash fields, and in the full form also the flags field
// and the last-change time) with text of exactly the same length, in one
// write on the descriptor, and syncs the file (fdatasync) before it reports
// success. The file never changes its length and no byte outside the
// replaced stretch moves. It finds the line with the reader's scan
// (kov_scan_line_of), which tells where the line begins.
//
// By replacement otherwise (kovpasswd_store_copy.h): when the stretch would
// lie across a kWriteBlock-aligned offset of the file (a write cut short
// there by a kill would leave half a hash), or when the line cannot take
// every field the caller changed in place (kov_form_of: no NT field, the old
// form without flags and time, a flags field of another width, a flags field
// without a time, a line longer than the update's view). The line is then
// written whole by the line writer, in the full form the append writes, with
// every byte the line had after its fields kept after the new ones, and
// every other line stays byte for byte; the copy lays the lines out, adding
// padding before any that would lie across a block offset, so the next
// change of this line, and of every other, is made in place.
//
// Only the fields the record does not keep (kov_keep) get new values; the
// others come from the line as the file holds it under the lock, so a change
// of the flags and a change of the password made at the same time by two
// processes both stay.
//
// The steps of one call, on one StoreSession of the in-place kind (exclusive
// lock, the locked file checked to be the file at the path; see
// kovpasswd_store_session.h for the replaced-file race):
//   find_line          the first line of the name that the reader takes as a
//                      record, and where it begins;
//   plan               in place (which stretch), by replacement, or refused
//                      (flags that no flags field holds);
//   build_replacement  the text that takes the place of the fields;
//   write_back         the stretch read back from the file and checked, then
//                      the one write (SIGXFSZ blocked around it) and the
//                      sync; a short write or a failed sync puts the old
//                      bytes back;
//   replace_line       or: the copy with the line in full form, under the
//                      same lock.
// Every way out releases the lock once and then closes the stream.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "acct_codec.h"
#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_copy.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_fsize.h"
#include "kovpasswd_store_index.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_rename_lock.h"
#include "kovpasswd_store_session.h"
#include "owners.h"
#include "util_str.h"

namespace {

constexpr const char *kOp = "mod_kovfilepwd_entry";  // in the log headers

// The line that find_line found.
struct FoundLine {
  const char *text;  // in the reader's buffer: NUL-terminated, newline removed
  size_t len;        // as read, newline included when there was one
  size_t seen;       // what the form checks see of it: see find_line
  struct kov_line_fields f;
  off_t pos;  // where it begins in the file
};

// What plan learnt of the line.
struct LineForm {
  size_t L;
  bool flags_field;  // a '[' where the flags field begins
  bool full;         // flags field and time: both can be rewritten
};

enum class Plan { kInPlace, kReplace, kRefused };

enum class Found { kLine, kNone, kReadError };

// Scans for the first line of `name` that the reader takes as a record, the
// line every lookup of the name reads: the reader's own scan, in the
// update's words (malformed lines of the name before it are skipped with
// their message). `line->seen` is the length the form checks work with: the
// length read, counting the end of a last line without a newline, or of a
// line of exactly kLineMax characters, as its newline, and at most
// kUpdateLineMax.
// The instance's index names the line when it holds (kov_find_line_of, which
// reads the line and checks it, or scans); the line stays in `*lines`.
Found find_line(struct kovpasswd_privates *state, int fd, std::optional<KovLineReader> *lines,
                const char *name, FoundLine *found) {
  struct kov_line line;
  if (kov_find_line_of(state, fd, name, kOp, lines, &line) == nullptr) {
    return state->pw_read_error != 0 ? Found::kReadError : Found::kNone;
  }
  found->text = line.text;
  found->len = line.len;
  found->pos = line.offset;
  found->seen = kov_update_view(line);
  kov_parse_line(&line, &found->f);  // a record: its fields
  return Found::kLine;
}

bool keeps(const struct kov_passwd *pwd, uint8_t field) { return (pwd->kov_keep & field) != 0; }

// The form of the record line: whether the update can write every field the
// caller changed in place (both hash fields with their ':', and for a change
// of the flags or the time a flags field of the full width with a complete
// time after it, all within what the update sees), else the line is
// rewritten by replacement. Refused, with nothing written: flags that no
// flags field holds.
Plan plan(const FoundLine &line, const struct kov_passwd *pwd, LineForm *form) {
  form->L = line.f.L;
  form->flags_field = false;
  form->full = false;
  if (!keeps(pwd, kKeepFlags) && !kov_flags_fit(pwd->acct_ctrl)) {
    KOV_DEBUG_AS(kOp, 0,
                 "mod_kovfilepwd_entry: account flags 0x%04x of user %s do not fit the flags "
                 "field. No changes made, failing.\n",
                 static_cast<unsigned>(pwd->acct_ctrl), pwd->kov_name);
    return Plan::kRefused;
  }
  const bool asked = !keeps(pwd, kKeepFlags) || !keeps(pwd, kKeepTime);
  switch (kov_form_of(line.text, line.seen, form->L)) {
    case KOV_FORM_NO_NT:
    case KOV_FORM_OTHER_FLAGS:
      return Plan::kReplace;
    case KOV_FORM_OLD:
      return asked ? Plan::kReplace : Plan::kInPlace;  // the hashes alone
    case KOV_FORM_FLAGS_ONLY:
      form->flags_field = true;
      return asked ? Plan::kReplace : Plan::kInPlace;
    case KOV_FORM_FULL:
      form->flags_field = form->full = true;
      return Plan::kInPlace;
  }
  return Plan::kReplace;
}

// `n` bytes at `offset` from L: the line's own when `keep`, else those of
// `fresh` (the fields from L as the line writer writes them).
void put_field(char *out, const FoundLine &line, const LineForm &form, size_t offset, size_t n,
               bool keep, const char *fresh) {
  memcpy(out + offset, (keep ? line.text + form.L : fresh) + offset, n);
}

// The replacement text from L: both hash fields with their ':', then, in the
// full form, the flags field and the time, as the line writer writes them.
// Fields the record keeps are copied from the line as it is now. Its length
// in `*wr_len`.
void build_replacement(const struct kov_passwd *pwd, const FoundLine &line, const LineForm &form,
                       char *out, int32_t *wr_len) {
  // A hash without a value is written as the flags say (NO PASSWORD or X):
  // the flags the line keeps, when it has them.
  uint32_t acct = static_cast<uint32_t>(pwd->acct_ctrl);
  if (keeps(pwd, kKeepFlags) && form.flags_field) {
    acct = pdb_decode_acct_ctrl(line.text + form.L + kFlagsFromL);
  }
  char fresh[kFullFromL];
  kov_put_hash_fields(fresh, pwd->kov_passwd, pwd->kov_nt_passwd, acct);
  put_field(out, line, form, kLmFromL, kLmColonFromL + 1, keeps(pwd, kKeepLm), fresh);
  put_field(out, line, form, kNtFromL, kNtColonFromL + 1 - kNtFromL, keeps(pwd, kKeepNt), fresh);
  *wr_len = static_cast<int32_t>(kFlagsFromL);
  if (!form.full) {
    return;
  }
  // Flags to be written fit the field (plan refused others); kept ones are
  // copied, and the field keeps its width whatever the record's flags.
  memset(fresh + kFlagsFromL, ' ', kFlagsLen);
  kov_put_flags_field(fresh + kFlagsFromL, pwd->acct_ctrl);
  fresh[kFlagsColonFromL] = ':';
  kov_put_time_field(fresh + kLctFromL, pwd->pass_last_set_time);
  put_field(out, line, form, kFlagsFromL, kFlagsLen + 1, keeps(pwd, kKeepFlags), fresh);
  put_field(out, line, form, kLctFromL, kLctFieldLen, keeps(pwd, kKeepTime), fresh);
  *wr_len = static_cast<int32_t>(kFullFromL);
}

// Puts `old` back over the `n` bytes at `pos` that a failed write or sync
// left, and syncs them.
void put_back(int fd, off_t pos, const char *old, size_t n, const char *pfile) {
  if (n == 0) {
    return;
  }
  if (pwrite(fd, old, n, pos) != static_cast<ssize_t>(n) || fdatasync(fd) != 0) {
    KOV_DEBUG_AS(kOp, 0,
                 "mod_kovfilepwd_entry: ERROR failed to restore the line in passwd file %s. "
                 "Password file may be corrupt ! Please examine by hand !\n",
                 pfile);
  }
}

// Writes `text` (`len` bytes) at `pos`, where the file holds `old`, and
// syncs it: the change is on the disk before it is reported. The kernel
// checks the file-size limit against the write's offset even though the file
// does not grow: a line that lies past the limit gets EFBIG (under the guard,
// instead of SIGXFSZ ending the process), and a line across it gets a short
// write. A short write and a failed sync put the old bytes back.
bool write_stretch(int fd, off_t pos, const char *text, const char *old, size_t len,
                   const char *pfile) {
  if (lseek(fd, pos, SEEK_SET) != pos) {
    ErrnoKeeper keep;
    KOV_FAIL(kOp, kov_cause_of_errno(errno), errno,
             "mod_kovfilepwd_entry: seek fail on file %s. Error was %s\n", pfile, strerror(errno));
    return false;
  }
  FileSizeSignalBlock no_sigxfsz;
  // A short write sets no errno; cleared first, errno tells a short write
  // that the system explained from one that it did not.
  errno = 0;
  ssize_t got = write(fd, text, len);
  if (got != static_cast<ssize_t>(len)) {
    int err = errno;
    // Stopped at the file-size limit, or else by a full file system.
    if (err == 0) {
      err = ends_at_file_size_limit(pos + (got > 0 ? got : 0)) ? EFBIG : ENOSPC;
    }
    KOV_FAIL(kOp, kov_cause_of_errno(err), err,
             "mod_kovfilepwd_entry: write failed in passwd file %s. Error was %s\n", pfile,
             strerror(err));
    put_back(fd, pos, old, got > 0 ? static_cast<size_t>(got) : 0, pfile);
    errno = err;
    return false;
  }
  if (fdatasync(fd) != 0) {
    ErrnoKeeper keep;
    KOV_FAIL(kOp, kov_cause_of_errno(errno), errno,
             "mod_kovfilepwd_entry: Failed to sync file %s. Error was %s\n", pfile,
             strerror(errno));
    put_back(fd, pos, old, len, pfile);
    return false;
  }
  return true;
}

// Reads the stretch at `pos` back from the file itself, one byte before it
// included: the bytes just before it and at its last position must both be
// ':', or the line is not what the scan saw. Then writes `text` there.
bool write_back(int fd, off_t pos, const char *text, int32_t wr_len, const char *pfile) {
  char back[kLineBufSize];
  if (lseek(fd, pos - 1, SEEK_SET) != pos - 1) {
    ErrnoKeeper keep;
    KOV_FAIL(kOp, kov_cause_of_errno(errno), errno,
             "mod_kovfilepwd_entry: seek fail on file %s. Error was %s\n", pfile, strerror(errno));
    return false;
  }
  ssize_t got = read(fd, back, static_cast<size_t>(wr_len) + 1);
  if (got != static_cast<ssize_t>(wr_len) + 1) {
    // Short of bytes that the scan saw under the same lock: as much a failed
    // read as an I/O error is.
    int err = got < 0 && errno != 0 ? errno : EIO;
    KOV_FAIL(kOp, kov_cause_of_errno(err), err,
             "mod_kovfilepwd_entry: read fail on file %s. Error was %s\n", pfile, strerror(err));
    return false;
  }
  if (back[0] != ':' || back[wr_len] != ':') {
    KOV_FAIL(kOp, PDB_CAUSE_CORRUPT, 0, "mod_kovfilepwd_entry: check on passwd file %s failed.\n",
             pfile);
    return false;
  }
  return write_stretch(fd, pos, text, back + 1, static_cast<size_t>(wr_len), pfile);
}

// The line that replace_line puts in full form in place of the line at
// `pos`, with the fields the record keeps taken from that line.
struct LineRewrite {
  const struct kov_passwd *pwd;
  off_t pos;
  int fd;  // the locked password file, for the old line's bytes
  MallocBuffer text;
  bool met = false;
  bool failed = false;
};

// The record as the line holds it, with the fields the caller changed.
struct kov_passwd merged_record(const struct kov_passwd &pwd, const struct kov_passwd &line) {
  struct kov_passwd merged = pwd;
  merged.kov_name = line.kov_name;
  merged.kov_userid = line.kov_userid;
  if (keeps(&pwd, kKeepLm)) merged.kov_passwd = line.kov_passwd;
  if (keeps(&pwd, kKeepNt)) merged.kov_nt_passwd = line.kov_nt_passwd;
  if (keeps(&pwd, kKeepFlags)) merged.acct_ctrl = line.acct_ctrl;
  if (keeps(&pwd, kKeepTime)) merged.pass_last_set_time = line.pass_last_set_time;
  merged.kov_keep = 0;
  return merged;
}

LineFate rewrite_line(void *arg, const CopyLine &line, std::string_view *text) {
  auto *r = static_cast<LineRewrite *>(arg);
  if (r->met || line.offset != r->pos || !strequal(line.record->kov_name, r->pwd->kov_name)) {
    return LineFate::kKeep;
  }
  r->met = true;
  struct kov_passwd merged = merged_record(*r->pwd, *line.record);
  if (!kov_flags_fit(merged.acct_ctrl)) {
    // The flags kept are the line's own: the file holds what no field takes.
    KOV_FAIL(kOp, PDB_CAUSE_CORRUPT, 0,
             "mod_kovfilepwd_entry: account flags 0x%04x of user %s do not fit the flags "
             "field. No changes made, failing.\n",
             static_cast<unsigned>(merged.acct_ctrl), r->pwd->kov_name);
    r->failed = true;
    return LineFate::kKeep;
  }
  std::string old_line;
  if (!kov_read_whole_line(r->fd, r->pos, kOp, r->pwd->kov_name, " No changes made.", &old_line)) {
    r->failed = true;
    return LineFate::kKeep;
  }
  size_t len = 0;
  r->text.reset(format_kovpasswd_line_keeping(&merged, old_line.data(), old_line.size(), &len));
  explicit_bzero(old_line.data(), old_line.size());  // it held hashes
  if (r->text == nullptr) {
    KOV_FAIL(kOp, PDB_CAUSE_NO_MEMORY, ENOMEM,
             "mod_kovfilepwd_entry: out of memory for the line of user %s\n", r->pwd->kov_name);
    r->failed = true;
    return LineFate::kKeep;
  }
  *text = std::string_view(r->text.get(), len);
  return LineFate::kReplace;
}

bool line_rewritten(void *arg) {
  const auto *r = static_cast<const LineRewrite *>(arg);
  if (!r->met && !r->failed) {
    // Under the lock: only a program that ignores it can have moved the line.
    KOV_FAIL(kOp, PDB_CAUSE_CORRUPT, 0,
             "mod_kovfilepwd_entry: the line of user %s moved. No changes made.\n",
             r->pwd->kov_name);
  }
  return r->met && !r->failed;
}

// The copy of the file with the line at `pos` in full form, under the lock
// that `file` holds.
bool replace_line(struct kovpasswd_privates *state, StoreSession &file, FileReplacement *copy,
                  const struct kov_passwd *pwd, off_t pos) {
  KOV_DEBUG_AS(kOp, 6, "mod_kovfilepwd_entry: rewriting the line of user %s by replacement\n",
               pwd->kov_name);
  LineRewrite rewrite{pwd, pos, file.fd(), MallocBuffer()};
  FileChange change;
  change.choose = rewrite_line;
  change.name = pwd->kov_name;
  change.complete = line_rewritten;
  change.arg = &rewrite;
  return copy_with_change(state, file, copy, change);
}

}  // namespace

bool mod_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state,
                          const struct kov_passwd *pwd) {
  const char *pfile = kovpasswd_state->kovpasswd_file;
  // Declared first, so the password file is closed before a copy.
  FileReplacement copy(kOp);
  StoreSession file(&kovpasswd_state->pw_file_lock_depth);
  if (!file.open(pfile, PWF_UPDATE_IN_PLACE)) {
    file.failed(kOp);  // the open has recorded why, unless nothing failed there
    return false;
  }
  // A rename of the name in progress would write over the change.
  if (kov_refused_while_renaming(pfile, pwd->kov_name, kOp)) {
    return false;
  }

  // The line found lies in the reader's buffer: the reader stays until the
  // line has been written.
  std::optional<KovLineReader> lines;
  FoundLine line;
  switch (find_line(kovpasswd_state, file.fd(), &lines, pwd->kov_name, &line)) {
    case Found::kLine:
      break;
    case Found::kReadError:
      kov_scan_failed(kovpasswd_state, kOp);
      return false;
    case Found::kNone:
      file.close();
      KOV_DEBUG(2, "Cannot update entry for user %s, as they don't exist in the kovpasswd file!\n",
                pwd->kov_name);
      return false;
  }
  KOV_DEBUG(6, "mod_kovfilepwd_entry: entry exists for user %s\n", pwd->kov_name);

  LineForm form;
  switch (plan(line, pwd, &form)) {
    case Plan::kRefused:
      return false;
    case Plan::kReplace:
      return replace_line(kovpasswd_state, file, &copy, pwd, line.pos);
    case Plan::kInPlace:
      break;
  }
  char text[kFullFromL];
  int32_t wr_len;
  build_replacement(pwd, line, form, text, &wr_len);
  const off_t at = line.pos + static_cast<off_t>(form.L);
  if (!within_one_block(at, static_cast<size_t>(wr_len))) {
    return replace_line(kovpasswd_state, file, &copy, pwd, line.pos);
  }
  if (!write_back(file.fd(), at, text, wr_len, pfile)) {
    return false;
  }
  kov_index_changed_by_us(kovpasswd_state, file.fd());
  file.close();
  return true;
}
