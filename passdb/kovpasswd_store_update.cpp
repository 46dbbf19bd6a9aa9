// Changing a record in place: mod_kovfilepwd_entry.
//
// The update overwrites the fixed-width fields of one line (the two hash
// fields, and in the full form also the flags field and the last-change
// time) with text of exactly the same length, in one write on the
// descriptor. The file never changes its length and no byte outside the
// replaced stretch moves. It finds the line with a scan of its own that
// remembers where each line begins.
//
// The steps of one call, on one StoreSession of the in-place kind (exclusive
// lock, the locked file checked to be the file at the path; see
// kovpasswd_store_session.h for the replaced-file race):
//   find_line          the first line of the name, and where it begins;
//   check_form         its uid, both hash fields and their ':', and whether it
//                      has the full form (flags field and time);
//   build_replacement  the text that takes the place of the fields;
//   write_back         the stretch read back from the file and checked, then
//                      the one write.
// Every way out releases the lock once and then closes the stream.
#include <bsd/string.h>
#include <unistd.h>

#include <cstring>

#include "acct_codec.h"
#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_session.h"
#include "util_str.h"

namespace {

constexpr const char *kOp = "mod_kovfilepwd_entry";  // in the log headers

// The line that find_line found.
struct FoundLine {
  char text[kLineBufSize];  // NUL-terminated, newline removed
  size_t len;               // as read, newline included when there was one
  size_t name_end;          // the position of its first ':'
  off_t pos;                // where it begins in the file
};

// What check_form learnt of the line.
struct LineForm {
  size_t L;
  bool full;  // flags field and time: both are rewritten
  fstring encode_bits;
};

enum class Found { kLine, kNone, kReadError };

// Scans for the first line of `name`. fgets with kLineMax takes at most 254
// bytes; the rest of a longer line is discarded.
Found find_line(FILE *fp, const char *name, FoundLine *line) {
  fstring user_name;
  char *linebuf = line->text;
  while (!feof(fp)) {
    line->pos = ftell(fp);
    memset(linebuf, '\n', sizeof(line->text));
    linebuf[0] = '\0';
    char *got = fgets(linebuf, static_cast<int>(kLineMax), fp);
    if (got == nullptr && ferror(fp)) {
      return Found::kReadError;
    }
    line->len = strlen(linebuf);
    if (line->len != 0 && linebuf[line->len - 1] == '\n') {
      linebuf[line->len - 1] = '\0';
    } else if (!kov_line_has_newline(linebuf, sizeof(line->text))) {
      // The line did not fit, or it is the last one and has no newline. A
      // NUL byte before the newline must not make the line look cut short:
      // the next line would be discarded and a later line of the same name
      // changed in place of the one every lookup reads.
      kov_discard_rest_of_line(fp);
    }
    if (linebuf[0] == '\0' && feof(fp)) {
      KOV_DEBUG_AS(kOp, 4, "mod_kovfilepwd_entry: end of file reached\n");
      break;
    }
    if (linebuf[0] == '\0' || linebuf[0] == '#') {
      KOV_DEBUG_AS(kOp, 6, "mod_kovfilepwd_entry: skipping comment or blank line\n");
      continue;
    }
    char *name_end = strchr_m(linebuf, ':');
    if (name_end == nullptr) {
      KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: malformed password entry (no :)\n");
      continue;
    }
    line->name_end = static_cast<size_t>(name_end - linebuf);
    memcpy(user_name, linebuf, line->name_end);
    user_name[line->name_end] = '\0';
    if (strequal(user_name, name)) {
      return Found::kLine;
    }
  }
  return Found::kNone;
}

// Logs "malformed password entry" with `why` and gives false.
bool malformed(const struct kov_passwd *pwd, const char *why) {
  KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: malformed password entry for user %s (%s)\n",
               pwd->kov_name, why);
  return false;
}

// The uid and both hash fields with their ':'. Its uid step uses the grammar
// shared with the reader; a '-' is not a digit, so a negative uid is "not a
// number" here.
bool check_fields(const FoundLine &line, const struct kov_passwd *pwd, size_t *L) {
  int uidval;
  switch (kov_parse_uid(line.text, line.name_end, &uidval, L)) {
    case KOV_UID_OK:
      break;
    case KOV_UID_NEGATIVE:
    case KOV_UID_NOT_NUMBER:
      return malformed(pwd, "uid not number");
    case KOV_UID_NO_COLON:
    default:
      return malformed(pwd, "no : after uid");
  }
  const char *t = line.text;
  if (line.len < *L + kNtFromL) {
    return malformed(pwd, "passwd too short");
  }
  if (t[*L + kLmColonFromL] != ':') {
    return malformed(pwd, "no terminating :");
  }
  if (line.len < *L + kFlagsFromL) {
    return malformed(pwd, "passwd too short");
  }
  if (t[*L + kNtColonFromL] != ':') {
    return malformed(pwd, "no terminating :");
  }
  return true;
}

// Only this first line of the name is considered, whatever its outcome. The
// form of the line decides what is rewritten.
bool check_form(const FoundLine &line, const struct kov_passwd *pwd, LineForm *form) {
  form->full = false;
  if (!check_fields(line, pwd, &form->L)) {
    return false;
  }
  const char *t = line.text;
  const size_t L = form->L;
  if (t[L + kFlagsFromL] != '[') {
    return true;  // the old form: the hashes alone
  }
  size_t q = L + kFlagsFromL + 1;
  while (q < line.len && t[q] != ']') {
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
  const char *bits = pdb_encode_acct_ctrl(static_cast<uint32_t>(pwd->acct_ctrl), kFlagsLen + 1);
  strlcpy(form->encode_bits, bits != nullptr ? bits : "", sizeof(form->encode_bits));
  if (q < line.len) {
    q++;
  }
  if (q < line.len && t[q] == ':') {
    size_t lct = q + 1;
    form->full = line.len > lct + kLctFieldLen && strncasecmp_m(t + lct, "LCT-", kLctTagLen) == 0 &&
                 kov_is_hex8(t + lct + kLctTagLen);
  }
  // The flags field is kFlagsLen bytes wide and the new text must be exactly
  // as wide; writing a text of another width (or none, when the flags do not
  // fit the field) would shift the time and the ':' after it and corrupt the
  // line. Such a change is refused and nothing is written.
  if (form->full && strlen(form->encode_bits) != kFlagsLen) {
    KOV_DEBUG_AS(kOp, 0,
                 "mod_kovfilepwd_entry: account flags 0x%04x of user %s do not fit the flags "
                 "field. No changes made, failing.\n",
                 static_cast<unsigned>(pwd->acct_ctrl), pwd->kov_name);
    return false;
  }
  return true;
}

// The replacement text: both hash fields with their ':', then, in the full
// form, the flags field and the time. Its length in `*wr_len`.
bool build_replacement(const struct kov_passwd *pwd, const LineForm &form, char *out,
                       size_t out_size, int32_t *wr_len) {
  const uint32_t acct = static_cast<uint32_t>(pwd->acct_ctrl);
  pdb_sethexpwd(out + kLmFromL, pwd->kov_passwd, acct);
  out[kLmColonFromL] = ':';
  pdb_sethexpwd(out + kNtFromL, pwd->kov_nt_passwd, acct);
  out[kNtColonFromL] = ':';
  out[kFlagsFromL] = '\0';
  *wr_len = static_cast<int32_t>(kFlagsFromL);
  if (!form.full) {
    return true;
  }
  int n =
      snprintf(out + kFlagsFromL, out_size - (kFlagsFromL + 1), "%s:LCT-%08X:", form.encode_bits,
               static_cast<unsigned>(static_cast<uint32_t>(pwd->pass_last_set_time)));
  if (n < 0) {
    out[kFlagsFromL] = '\0';  // nothing appended: the hashes alone
  }
  *wr_len = static_cast<int32_t>(strlen(out));
  if (*wr_len > static_cast<int32_t>(kLineMax)) {
    KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: line to write (%d) is too long.\n", *wr_len + 1);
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
  if (lseek(fd, pos, SEEK_SET) != pos) {
    KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: seek fail on file %s.\n", pfile);
    return false;
  }
  if (write(fd, text, static_cast<size_t>(wr_len)) != static_cast<ssize_t>(wr_len)) {
    KOV_DEBUG_AS(kOp, 0, "mod_kovfilepwd_entry: write failed in passwd file %s\n", pfile);
    return false;
  }
  return true;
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
  char text[kLineBufSize + 2 * kHashLen];
  int32_t wr_len;
  if (!check_form(line, pwd, &form) || !build_replacement(pwd, form, text, sizeof(text), &wr_len) ||
      !write_back(file.fd(), line.pos + static_cast<off_t>(form.L), text, wr_len, pfile)) {
    return false;
  }
  file.close();
  return true;
}
