// The grammar of a line of the password file: what a line's bytes are (a
// record, a comment, a malformed line and why), its fields, and what the
// reader loses of a record it takes. Pure: it reads the line and nothing
// else, logs nothing and keeps no state; the scans (through its inline part,
// kovpasswd_store_grammar.h), the update and the check all ask
// kov_parse_line and word its answers themselves.
//
// Threat model: the file may hold anything (a hand edit, a crash mid-write, a
// hostile line). Every index below stays within the line's text or its
// terminator, but the quick look's fixed window (kPlainRecordWindow), which
// every line buffer holds.
//
// The line writer (kovpasswd_store_line_writer.cpp) writes one of these forms;
// anything else loses something when read:
//
//   name:uid:LM:                                   (the oldest form)
//   name:uid:LM:NT:
//   name:uid:LM:NT:[FLAGS 11 ]   [FLAGS 11 ]:   [FLAGS 11 ]:LCT-XXXXXXXX:
//
// No text here quotes a byte of the line: the hashes are secrets.
#include "kovpasswd_store_grammar.h"

#include <cstring>
#include <string_view>

#include "acct_codec.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_plain_sse2.h"
#include "util_str.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hash_placeholder(char c) { return c == '*' || c == 'X'; }

// ---- what the reader loses of a record ----

bool flags_field_ok(std::string_view f) {
  if (f.size() < kFlagsLen || f[0] != '[' || f[kFlagsLen - 1] != ']') {
    return false;
  }
  for (char c : f.substr(1, kFlagsInnerLen)) {
    const char one[] = {'[', c, ']', '\0'};
    if (c != ' ' && pdb_decode_acct_ctrl(one) == 0) {
      return false;
    }
  }
  return true;
}

// What follows the NT field's ':': nothing, or the flags, optionally followed
// by ':' and optionally by the last-change field and its ':'.
const char *tail_loss(std::string_view rest) {
  if (rest.empty()) {
    return nullptr;
  }
  if (rest[0] != '[') {
    return "text after the NT hash field, which is ignored";
  }
  if (!flags_field_ok(rest)) {
    return "the flags field is not '[', 11 flag letters or blanks, ']'";
  }
  rest.remove_prefix(kFlagsLen);
  if (rest.empty() || rest == ":") {
    return nullptr;
  }
  if (rest[0] != ':') {
    return "no ':' after the flags field";
  }
  rest.remove_prefix(1);
  if (rest.size() < kLctTagLen + kLctDigits || !kov_is_time_field(rest.data())) {
    return "the last-change field is not LCT- and 8 hexadecimal digits";
  }
  rest.remove_prefix(kLctTagLen + kLctDigits);
  if (rest.empty()) {
    return "no ':' after the last-change field";
  }
  return rest == ":" ? nullptr : "text after the last field";
}

// The fields from L on (the LM field and its ':' are there).
const char *fields_loss(const struct kov_line *line, size_t text_len, size_t L) {
  unsigned char scratch[16];
  if (kov_read_hash(line->text + L + kLmFromL, scratch) == KOV_HASH_NOT_HEX) {
    return "the LM hash is not hexadecimal: no LM hash is read";
  }
  if (text_len == L + kNtFromL) {
    return nullptr;  // the oldest form: no NT field
  }
  if (!kov_has_nt_field(line->text, line->len, L)) {
    return "the NT hash field is not 32 characters and ':': no NT hash is read";
  }
  if (kov_read_hash(line->text + L + kNtFromL, scratch) == KOV_HASH_NOT_HEX) {
    return "the NT hash is not hexadecimal: no NT hash is read";
  }
  return tail_loss(std::string_view(line->text + L + kFlagsFromL, text_len - L - kFlagsFromL));
}

}  // namespace

enum kov_uid_result kov_parse_uid(const char *line, size_t name_end, int *uidval, size_t *lm_pos) {
  const char *c = line + name_end + 1;
  if (*c == '-') {
    return KOV_UID_NEGATIVE;
  }
  if (!is_digit(*c)) {
    return KOV_UID_NOT_NUMBER;
  }
  // A uid is 32 bits; the text 4294967295 is -1 here (as atoi reads it) and
  // 4294967295 again as an unsigned uid. Leading zeros do not count.
  // Once past UINT32_MAX the value stops growing (it cannot come back
  // below), so it never wraps however many digits follow.
  const char *p = c;
  uint64_t v = 0;
  for (unsigned d; (d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0')) <= 9; p++) {
    if (v <= UINT32_MAX) {
      v = v * 10 + d;
    }
  }
  if (*p != ':') {
    return KOV_UID_NO_COLON;
  }
  if (v > UINT32_MAX) {
    return KOV_UID_OUT_OF_RANGE;
  }
  *uidval = static_cast<int>(static_cast<uint32_t>(v));
  *lm_pos = static_cast<size_t>(p + 1 - line);
  return KOV_UID_OK;
}

enum kov_line_verdict kov_check_line(const char *line, size_t len, struct kov_line_fields *f) {
  const char *colon = strchr(line, ':');
  if (colon == nullptr) {
    return KOV_LINE_NO_COLON;
  }
  f->name_end = static_cast<size_t>(colon - line);
  switch (kov_parse_uid(line, f->name_end, &f->uid, &f->L)) {
    case KOV_UID_OK:
      break;
    case KOV_UID_NEGATIVE:
      f->why = "negative uid";
      return KOV_LINE_NEGATIVE_UID;
    case KOV_UID_NOT_NUMBER:
      f->why = "uid not number";
      return KOV_LINE_MALFORMED;
    case KOV_UID_OUT_OF_RANGE:
      f->why = "uid out of range";
      return KOV_LINE_MALFORMED;
    case KOV_UID_NO_COLON:
    default:
      f->why = "no : after uid";
      return KOV_LINE_MALFORMED;
  }
  if (f->L + kNtFromL > len) {
    f->why = "passwd too short";
    return KOV_LINE_MALFORMED;
  }
  if (line[f->L + kLmColonFromL] != ':') {
    f->why = "no terminating :";
    return KOV_LINE_MALFORMED;
  }
  f->why = nullptr;
  return KOV_LINE_RECORD;
}

bool kov_line_is_plain_record(const char *line, size_t len, struct kov_line_fields *f) {
  return kov_plain::plain_record(line, len, f);
}

const char *kov_record_loss(const struct kov_line *line, const struct kov_line_fields *f) {
  size_t content = line->bytes - (line->ends_in_newline ? 1 : 0);
  if (content > kLineMax) {
    return "longer than 255 bytes: the rest of the line is not read";
  }
  size_t text_len = strlen(line->text);
  if (text_len < content) {
    return "holds a NUL byte: what follows it is not read";
  }
  if (text_len > 0 && line->text[text_len - 1] == '\r') {
    return "ends in a carriage return (the file was saved with DOS line ends)";
  }
  const char *fields = fields_loss(line, text_len, f->L);
  if (fields != nullptr) {
    return fields;
  }
  return line->ends_in_newline ? nullptr : "the last line has no newline";
}

enum kov_line_verdict kov_parse_line(const struct kov_line *line, struct kov_line_fields *f,
                                     bool judge_loss) {
  bool plain;
  const enum kov_line_verdict verdict = kov_verdict_of(line, f, &plain);
  if (judge_loss && verdict == KOV_LINE_RECORD) {
    f->loss = kov_record_loss(line, f);
  }
  return verdict;
}

enum kov_hash_form kov_read_hash(const char *field, unsigned char hash[16]) {
  if (strnequal(field, "NO PASSWORD", 11)) {
    return KOV_HASH_NO_PASSWORD;
  }
  if (is_hash_placeholder(field[0])) {
    return KOV_HASH_PLACEHOLDER;
  }
  return pdb_gethexpwd(field, hash) ? KOV_HASH_HEX : KOV_HASH_NOT_HEX;
}

bool kov_has_nt_field(const char *line, size_t len, size_t L) {
  return L + kFlagsFromL <= len && line[L + kNtColonFromL] == ':';
}

bool kov_is_hex8(const char *p) {
  for (size_t i = 0; i < kLctDigits; i++) {
    char c = p[i];
    bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return false;  // also stops at a NUL
    }
  }
  return true;
}

bool kov_is_time_field(const char *p) {
  return strncasecmp_m(p, kLctTag, kLctTagLen) == 0 && kov_is_hex8(p + kLctTagLen);
}

enum kov_line_form kov_form_of(const char *t, size_t seen, size_t L) {
  if (seen < L + kFlagsFromL || t[L + kNtColonFromL] != ':') {
    return KOV_FORM_NO_NT;
  }
  if (t[L + kFlagsFromL] != '[') {
    return KOV_FORM_OLD;
  }
  size_t q = L + kFlagsFromL + 1;
  while (q < seen && t[q] != ']') {
    q++;
  }
  if (q - (L + kFlagsFromL + 1) != kFlagsInnerLen) {
    return KOV_FORM_OTHER_FLAGS;
  }
  const size_t lct = L + kLctFromL;
  const bool full = t[L + kFlagsColonFromL] == ':' && seen > lct + kLctFieldLen &&
                    kov_is_time_field(t + lct) && t[L + kLineEndFromL] == ':';
  return full ? KOV_FORM_FULL : KOV_FORM_FLAGS_ONLY;
}
