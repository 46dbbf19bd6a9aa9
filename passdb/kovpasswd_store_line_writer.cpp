// The line writer: the one place that makes the bytes of a line's fields.
// The append and the replacement write whole lines with
// format_new_kovpasswd_entry; the in-place update writes the fields from L
// with the same pieces, at the offsets of kovpasswd_store.h.
//
// Formatted by hand: the same bytes as "%s:%u:" and "%s:LCT-%08X:\n" give,
// without the cost of the printf machinery on every line of a rewrite.
#include <cstdlib>
#include <cstring>

#include "acct_codec.h"
#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_log.h"

namespace {

// Writes `v` in decimal without leading zeros; returns the end.
char *put_decimal(char *p, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Writes `v` as kLctDigits upper-case hexadecimal digits; returns the end.
char *put_hex8(char *p, uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = kLctDigits; i-- > 0;) {
    p[i] = kDigits[v & 15];
    v >>= 4;
  }
  return p + kLctDigits;
}

}  // namespace

char *kov_put_hash_fields(char *out, const unsigned char *lm, const unsigned char *nt,
                          uint32_t acct_ctrl) {
  pdb_sethexpwd(out + kLmFromL, lm, acct_ctrl);
  out[kLmColonFromL] = ':';
  pdb_sethexpwd(out + kNtFromL, nt, acct_ctrl);
  out[kNtColonFromL] = ':';
  return out + kFlagsFromL;
}

char *kov_put_flags_field(char *out, uint16_t acct_ctrl) {
  // The encoder gives no text for a flag set that does not fit; the line then
  // has no flags field. (A change refuses such flags: kov_flags_fit.)
  const char *flags = pdb_encode_acct_ctrl(acct_ctrl, kFlagsLen + 1);
  if (flags == nullptr) {
    return out;
  }
  size_t flags_len = strnlen(flags, kFlagsLen);
  memcpy(out, flags, flags_len);
  return out + flags_len;
}

char *kov_put_time_field(char *out, time_t when) {
  memcpy(out, kLctTag, kLctTagLen);
  char *p = put_hex8(out + kLctTagLen, static_cast<uint32_t>(when));
  *p++ = ':';
  return p;
}

char *format_new_kovpasswd_entry(const struct kov_passwd *newpwd) {
  // Room for the longest line: name, ':', 10 uid digits, ':' and kFullFromL
  // characters from L with the newline come to strlen(name) + 106; the rest
  // is slack.
  constexpr size_t kUidDigits = 10;
  constexpr size_t kSlack = 6;
  size_t name_len = strlen(newpwd->kov_name);
  size_t new_entry_length = name_len + 2 + kUidDigits + kFullFromL + 1 + kSlack;
  char *new_entry = static_cast<char *>(malloc(new_entry_length + 1));
  if (new_entry == nullptr) {
    KOV_DEBUG(0, "format_new_kovpasswd_entry: Malloc failed adding entry for user %s.\n",
              newpwd->kov_name);
    return nullptr;
  }
  char *p = new_entry;
  memcpy(p, newpwd->kov_name, name_len);
  p += name_len;
  *p++ = ':';
  p = put_decimal(p, newpwd->kov_userid);
  *p++ = ':';
  p = kov_put_hash_fields(p, newpwd->kov_passwd, newpwd->kov_nt_passwd, newpwd->acct_ctrl);
  p = kov_put_flags_field(p, newpwd->acct_ctrl);
  *p++ = ':';
  p = kov_put_time_field(p, newpwd->pass_last_set_time);
  *p++ = '\n';
  *p = '\0';
  return new_entry;
}
