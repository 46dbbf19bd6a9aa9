// The line writer: the one place that makes the bytes of a line's fields.
// The append writes whole lines with format_new_kovpasswd_entry, a rewrite
// of a line with format_kovpasswd_line_keeping (the same fields, and the old
// line's bytes after its fields kept); the in-place update writes the fields
// from L with the same pieces, at the offsets of kovpasswd_store.h. The
// padding that lays lines out (kovpasswd_store_copy.h) is written here too.
//
// Formatted by hand: the same bytes as "%s:%u:" and "%s:LCT-%08X:\n" give,
// without the cost of the printf machinery on every line of a rewrite.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "acct_codec.h"
#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_copy.h"
#include "kovpasswd_store_log.h"
#include "owners.h"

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

char *kov_put_layout_padding(char *out, size_t gap) {
  // A comment of dashes reads as nothing to the reader and as filler to
  // whoever opens the file; one byte of room takes only a newline, which the
  // reader passes over as a blank line.
  if (gap >= 2) {
    *out = '#';
    memset(out + 1, '-', gap - 2);
  }
  out[gap - 1] = '\n';
  return out + gap;
}

bool kov_is_layout_padding(const char *line, size_t n) {
  if (n == 0 || n >= static_cast<size_t>(kWriteBlock) || line[n - 1] != '\n') {
    return false;
  }
  if (n == 1) {
    return true;
  }
  return line[0] == '#' &&
         std::string_view(line + 1, n - 2).find_first_not_of('-') == std::string_view::npos;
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

size_t kov_fields_end(const char *line, size_t len) {
  // L: after the ':' that ends the uid (a record's name holds no ':').
  const std::string_view t(line, len);
  const size_t name_end = t.find(':');
  const size_t uid_end = name_end == t.npos ? t.npos : t.find(':', name_end + 1);
  if (uid_end == t.npos) {
    return len;
  }
  const size_t L = uid_end + 1;
  if (len < L + kFlagsFromL || t[L + kLmColonFromL] != ':' || t[L + kNtColonFromL] != ':') {
    return len;
  }
  size_t p = L + kFlagsFromL;
  if (p < len && t[p] == '[') {
    const size_t close = t.find(']', p);
    if (close == t.npos) {
      return len;
    }
    p = close + 1;
    if (p < len && t[p] == ':') {
      p++;
      if (len - p >= kLctTagLen + kLctDigits && kov_is_time_field(line + p)) {
        p += kLctTagLen + kLctDigits;
        if (p < len && t[p] == ':') {
          p++;
        }
      }
    }
  }
  return p;
}

char *format_kovpasswd_line_keeping(const struct kov_passwd *newpwd, const char *old_line,
                                    size_t old_len, size_t *line_len) {
  MallocBuffer fields(format_new_kovpasswd_entry(newpwd));
  if (fields == nullptr) {
    return nullptr;
  }
  size_t content = old_len;
  if (content > 0 && old_line[content - 1] == '\n') {
    content--;
  }
  const size_t from = kov_fields_end(old_line, content);
  const size_t tail = content - from;
  const size_t fields_len = strlen(fields.get()) - 1;  // without its newline
  char *out = static_cast<char *>(malloc(fields_len + tail + 2));
  if (out == nullptr) {
    KOV_DEBUG(0, "format_kovpasswd_line_keeping: Malloc failed for the line of user %s.\n",
              newpwd->kov_name);
    return nullptr;
  }
  memcpy(out, fields.get(), fields_len);
  memcpy(out + fields_len, old_line + from, tail);
  out[fields_len + tail] = '\n';
  out[fields_len + tail + 1] = '\0';
  *line_len = fields_len + tail + 1;
  return out;
}
