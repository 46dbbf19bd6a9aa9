// Changing a record in place: mod_kovfilepwd_entry.
//
// The update overwrites the fixed-width fields of one line (the two hash
// fields, and in the full form also the flags field and the last-change
// time) with text of exactly the same length, in one write on the
// descriptor. The file never changes its length and no byte outside the
// replaced stretch moves. It finds the line with a scan of its own that
// remembers where each line begins.
//
// Only the fields the record does not keep (kov_keep) get new text; the
// others are copied from the line as the file holds it under the lock, so a
// change of the flags and a change of the password made at the same time by
// two processes both stay.
//
// The steps of one call, on one StoreSession of the in-place kind (exclusive
// lock, the locked file checked to be the file at the path; see
// kovpasswd_store_session.h for the replaced-file race):
//   find_line          the first line of the name that the reader takes as a
//                      record, and where it begins;
//   check_form         both hash fields and their ':', and whether it has the
//                      full form (flags field and time);
//   build_replacement  the text that takes the place of the fields;
//   write_back         the stretch read back from the file and checked, then
//                      the one write (SIGXFSZ blocked around it; a short
//                      write is undone).
// Every way out releases the lock once and then closes the stream.
#include <unistd.h>

#include <cstring>

#include "acct_codec.h"
#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_fsize.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_session.h"
#include "util_str.h"

namespace {

constexpr const char *kOp = "mod_kovfilepwd_entry";  // in the log headers

// The line that find_line found.
struct FoundLine {
  char text[kLineBufSize];  // NUL-terminated, newline removed
  size_t len;               // as read, newline included when there was one
  size_t seen;              // what the form checks see of it: see read_line
  struct kov_line_fields f;
  off_t pos;  // where it begins in the file
};

// What check_form learnt of the line.
struct LineForm {
  size_t L;
  bool flags_field;  // a '[' where the flags field begins
  bool full;         // flags field and time: both can be rewritten
};

enum class Found { kLine, kNone, kReadError };

// Logs "malformed password entry" with `why` and gives false.
bool malformed(const char *name, const char *why) {
  KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: malformed password entry for user %s (%s)\n", name,
               why);
  return false;
}

// Reads one line into `line` as the reader reads it (at most kLineMax
// characters, the rest of a longer line dropped). `line->seen` is the length
// the form checks work with: the length read, counting the end of a last
// line without a newline as its newline, and at most kUpdateLineMax.
bool read_line(FILE *fp, FoundLine *line) {
  char *linebuf = line->text;
  line->pos = ftell(fp);
  memset(linebuf, '\n', sizeof(line->text));
  linebuf[0] = '\0';
  if (fgets(linebuf, sizeof(line->text), fp) == nullptr && ferror(fp)) {
    return false;
  }
  line->len = strlen(linebuf);
  line->seen = line->len;
  if (line->len != 0 && linebuf[line->len - 1] == '\n') {
    linebuf[line->len - 1] = '\0';
  } else if (!kov_line_has_newline(linebuf, sizeof(line->text))) {
    // The line did not fit, or it is the last one and has no newline. A NUL
    // byte before the newline must not make the line look cut short: the
    // next line would be discarded and a later line of the same name changed
    // in place of the one every lookup reads.
    int c = fgetc(fp);
    if (c == EOF || c == '\n') {
      line->seen++;  // the line ends here
    } else {
      kov_discard_rest_of_line(fp);
    }
  }
  line->seen = line->seen < kUpdateLineMax ? line->seen : kUpdateLineMax;
  return true;
}

// Scans for the first line of `name` that the reader takes as a record, the
// line every lookup of the name reads. Malformed lines of the name before it
// are skipped with their message.
Found find_line(FILE *fp, const char *name, FoundLine *line) {
  fstring user_name;
  while (!feof(fp)) {
    if (!read_line(fp, line)) {
      return Found::kReadError;
    }
    const char *linebuf = line->text;
    if (linebuf[0] == '\0' && feof(fp)) {
      KOV_DEBUG_AS(kOp, 4, "mod_kovfilepwd_entry: end of file reached\n");
      break;
    }
    if (linebuf[0] == '\0' || linebuf[0] == '#') {
      KOV_DEBUG_AS(kOp, 6, "mod_kovfilepwd_entry: skipping comment or blank line\n");
      continue;
    }
    enum kov_line_verdict verdict = kov_check_line(linebuf, line->len, &line->f);
    if (verdict == KOV_LINE_NO_COLON) {
      KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: malformed password entry (no :)\n");
      continue;
    }
    memcpy(user_name, linebuf, line->f.name_end);
    user_name[line->f.name_end] = '\0';
    if (!strequal(user_name, name)) {
      continue;
    }
    if (verdict == KOV_LINE_RECORD) {
      return Found::kLine;
    }
    // A '-' is not a digit: a negative uid is "not a number" here.
    malformed(name, verdict == KOV_LINE_NEGATIVE_UID ? "uid not number" : line->f.why);
  }
  return Found::kNone;
}

bool keeps(const struct kov_passwd *pwd, uint8_t field) { return (pwd->kov_keep & field) != 0; }

// The form of the record line: the NT field and its ':' (the update writes
// both hash fields), and whether flags and time can be rewritten. Refused,
// with nothing written: a flags field of another width, and a change of the
// flags or the time that the line holds a flags field for but that cannot be
// written (no complete time after it, or beyond what the update sees).
bool check_form(const FoundLine &line, const struct kov_passwd *pwd, LineForm *form) {
  const char *t = line.text;
  const size_t L = form->L = line.f.L;
  if (line.seen < L + kFlagsFromL) {
    return malformed(pwd->kov_name, "passwd too short");
  }
  if (t[L + kNtColonFromL] != ':') {
    return malformed(pwd->kov_name, "no terminating :");
  }
  form->flags_field = t[L + kFlagsFromL] == '[';
  form->full = false;
  if (!form->flags_field) {
    return true;  // the old form: the hashes alone
  }
  size_t q = L + kFlagsFromL + 1;
  while (q < line.seen && t[q] != ']') {
    q++;
  }
  if (q - (L + kFlagsFromL + 1) != kFlagsInnerLen) {
    KOV_DEBUG_AS(kOp, 0,
                 "mod_kovfilepwd_entry:  Using old kovpasswd format for user %s. This is no "
                 "longer supported.!\n",
                 pwd->kov_name);
    KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry:  No changes made, failing.!\n");
    return false;
  }
  const size_t lct = L + kLctFromL;
  form->full = t[L + kFlagsColonFromL] == ':' && line.seen > lct + kLctFieldLen &&
               strncasecmp_m(t + lct, "LCT-", kLctTagLen) == 0 && kov_is_hex8(t + lct + kLctTagLen);
  bool asked = !keeps(pwd, kKeepFlags) || !keeps(pwd, kKeepTime);
  if (asked && !form->full) {
    KOV_DEBUG_AS(kOp, 0,
                 "mod_kovfilepwd_entry: the line of user %s has no flags and time that can be "
                 "rewritten. No changes made, failing.\n",
                 pwd->kov_name);
    return false;
  }
  // The flags field is kFlagsLen bytes wide and the new text must be exactly
  // as wide; writing a text of another width would shift the time and the
  // ':' after it and corrupt the line. Such a change is refused.
  if (form->full && !keeps(pwd, kKeepFlags) && !kov_flags_fit(pwd->acct_ctrl)) {
    KOV_DEBUG_AS(kOp, 0,
                 "mod_kovfilepwd_entry: account flags 0x%04x of user %s do not fit the flags "
                 "field. No changes made, failing.\n",
                 static_cast<unsigned>(pwd->acct_ctrl), pwd->kov_name);
    return false;
  }
  return true;
}

// `n` bytes at `offset` from L: the line's own when `keep`, else `fresh`.
void put_field(char *out, const FoundLine &line, const LineForm &form, size_t offset, size_t n,
               bool keep, const char *fresh) {
  memcpy(out + offset, keep ? line.text + form.L + offset : fresh, n);
}

// The replacement text from L: both hash fields with their ':', then, in the
// full form, the flags field and the time. Fields the record keeps are copied
// from the line as it is now. Its length in `*wr_len`.
void build_replacement(const struct kov_passwd *pwd, const FoundLine &line, const LineForm &form,
                       char *out, int32_t *wr_len) {
  // A hash without a value is written as the flags say (NO PASSWORD or X):
  // the flags the line keeps, when it has them.
  uint32_t acct = static_cast<uint32_t>(pwd->acct_ctrl);
  if (keeps(pwd, kKeepFlags) && form.flags_field) {
    acct = pdb_decode_acct_ctrl(line.text + form.L + kFlagsFromL);
  }
  char hex[kHashLen + 1];
  pdb_sethexpwd(hex, pwd->kov_passwd, acct);
  put_field(out, line, form, kLmFromL, kHashLen, keeps(pwd, kKeepLm), hex);
  out[kLmColonFromL] = ':';
  pdb_sethexpwd(hex, pwd->kov_nt_passwd, acct);
  put_field(out, line, form, kNtFromL, kHashLen, keeps(pwd, kKeepNt), hex);
  out[kNtColonFromL] = ':';
  *wr_len = static_cast<int32_t>(kFlagsFromL);
  if (!form.full) {
    return;
  }
  // Flags to be written fit the field (check_form); kept ones are copied.
  const char *flags = pdb_encode_acct_ctrl(static_cast<uint32_t>(pwd->acct_ctrl), kFlagsLen + 1);
  char flags_text[kFlagsLen + 2];
  snprintf(flags_text, sizeof(flags_text), "%-13.13s:", flags != nullptr ? flags : "");
  put_field(out, line, form, kFlagsFromL, kFlagsLen + 1, keeps(pwd, kKeepFlags), flags_text);
  char time_text[kLctFieldLen + 1];
  snprintf(time_text, sizeof(time_text),
           "LCT-%08X:", static_cast<unsigned>(static_cast<uint32_t>(pwd->pass_last_set_time)));
  put_field(out, line, form, kLctFromL, kLctFieldLen, keeps(pwd, kKeepTime), time_text);
  *wr_len = static_cast<int32_t>(kFullFromL);
}

// Writes `text` (`len` bytes) at `pos`, where the file holds `old`. The
// kernel checks the file-size limit against the write's offset even though
// the file does not grow: a line that lies past the limit gets EFBIG (under
// the guard, instead of SIGXFSZ ending the process), and a line across it
// gets a short write, whose bytes are put back as they were.
bool write_stretch(int fd, off_t pos, const char *text, const char *old, size_t len,
                   const char *pfile) {
  if (lseek(fd, pos, SEEK_SET) != pos) {
    KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: seek fail on file %s.\n", pfile);
    return false;
  }
  FileSizeSignalBlock no_sigxfsz;
  ssize_t got = write(fd, text, len);
  if (got == static_cast<ssize_t>(len)) {
    return true;
  }
  KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: write failed in passwd file %s\n", pfile);
  if (got > 0 && pwrite(fd, old, static_cast<size_t>(got), pos) != got) {
    KOV_DEBUG_AS(kOp, 0,
                 "mod_kovfilepwd_entry: ERROR failed to restore the line in passwd file %s. "
                 "Password file may be corrupt ! Please examine by hand !\n",
                 pfile);
  }
  return false;
}

// Reads the stretch at `pos` back from the file itself, one byte before it
// included: the bytes just before it and at its last position must both be
// ':', or the line is not what the scan saw. Then writes `text` there.
bool write_back(int fd, off_t pos, const char *text, int32_t wr_len, const char *pfile) {
  char back[kLineBufSize];
  if (lseek(fd, pos - 1, SEEK_SET) != pos - 1) {
    KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: seek fail on file %s.\n", pfile);
    return false;
  }
  if (read(fd, back, static_cast<size_t>(wr_len) + 1) != static_cast<ssize_t>(wr_len) + 1) {
    KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: read fail on file %s.\n", pfile);
    return false;
  }
  if (back[0] != ':' || back[wr_len] != ':') {
    KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: check on passwd file %s failed.\n", pfile);
    return false;
  }
  return write_stretch(fd, pos, text, back + 1, static_cast<size_t>(wr_len), pfile);
}

}  // namespace

bool mod_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state,
                          const struct kov_passwd *pwd) {
  const char *pfile = kovpasswd_state->kovpasswd_file;
  StoreSession file(&kovpasswd_state->pw_file_lock_depth);
  if (!file.open(pfile, PWF_UPDATE_IN_PLACE)) {
    return false;
  }

  FoundLine line;
  switch (find_line(file.stream(), pwd->kov_name, &line)) {
    case Found::kLine:
      break;
    case Found::kReadError:
      return false;
    case Found::kNone:
      file.close();
      KOV_DEBUG(2, "Cannot update entry for user %s, as they don't exist in the kovpasswd file!\n",
                pwd->kov_name);
      return false;
  }
  KOV_DEBUG(6, "mod_kovfilepwd_entry: entry exists for user %s\n", pwd->kov_name);

  LineForm form;
  if (!check_form(line, pwd, &form)) {
    return false;
  }
  char text[kFullFromL];
  int32_t wr_len;
  build_replacement(pwd, line, form, text, &wr_len);
  if (!write_back(file.fd(), line.pos + static_cast<off_t>(form.L), text, wr_len, pfile)) {
    return false;
  }
  file.close();
  return true;
}
