// What the reader loses of a record line: the part of the line grammar that
// the reader tolerates silently and a check has to name.
//
// The reader (kovpasswd_store_format.cpp) takes a line for a record when
// kov_check_line says so, and then reads what it can: a hash field that is
// not hexadecimal reads as no hash, text after the fields is ignored, the
// part of a line beyond kLineMax bytes or behind a NUL byte is never seen.
// Such a line is still an account, but not the one its text says. The line
// writer writes one of the forms below; anything else loses something:
//
//   name:uid:LM:                                   (the oldest form)
//   name:uid:LM:NT:
//   name:uid:LM:NT:[FLAGS 11 ]   [FLAGS 11 ]:   [FLAGS 11 ]:LCT-XXXXXXXX:
//
// No text here quotes a byte of the line: the hashes are secrets.
#include <cstring>
#include <string_view>

#include "acct_codec.h"
#include "kovpasswd_store.h"
#include "util_str.h"

namespace {

constexpr std::string_view kLctTag = "LCT-";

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
  if (rest.size() < kLctTagLen + kLctDigits ||
      strncasecmp_m(rest.data(), kLctTag.data(), kLctTagLen) != 0 ||
      !kov_is_hex8(rest.data() + kLctTagLen)) {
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
