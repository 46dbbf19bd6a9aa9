// What can be stored so that it reads back: the bounds a record must keep
// before any change writes it. The admin tool asks these through the
// backend; it restates none of them.
#include <cstring>

#include "acct_codec.h"
#include "kovpasswd_store.h"

bool kov_flags_fit(uint16_t acct_ctrl) {
  const char *text = pdb_encode_acct_ctrl(acct_ctrl, kFlagsLen + 1);
  return text != nullptr && strlen(text) == kFlagsLen;
}

const char *kov_flags_unstorable_reason(uint16_t acct_ctrl) {
  return kov_flags_fit(acct_ctrl) ? nullptr : "account flags do not fit the flags field";
}

uint16_t kov_flags_kept(uint32_t acct_flags) { return static_cast<uint16_t>(acct_flags & 0xFFFFu); }

const char *kov_flags32_unstorable_reason(uint32_t acct_flags) {
  return kov_flags_unstorable_reason(kov_flags_kept(acct_flags));
}

const char *kov_name_unstorable_reason(const char *name) {
  if (name == nullptr) {
    return "no user name";
  }
  // No Unix user has an empty name, so such an account could never be built.
  if (name[0] == '\0') {
    return "empty user name";
  }
  if (strchr(name, ':') != nullptr) {
    return "user name contains ':'";
  }
  if (strchr(name, '\n') != nullptr || strchr(name, '\r') != nullptr) {
    return "user name contains a line break";
  }
  if (name[0] == '#') {
    return "user name begins with '#'";
  }
  return nullptr;
}

const char *kov_record_unstorable_reason(const struct kov_passwd *pwd) {
  const char *why = kov_name_unstorable_reason(pwd->kov_name);
  if (why != nullptr) {
    return why;
  }
  // The uid's digits as the line writer writes them ("%u"), counted.
  size_t uid_digits = 1;
  for (uint32_t v = pwd->kov_userid; v >= 10; v /= 10) {
    uid_digits++;
  }
  if (strlen(pwd->kov_name) + uid_digits > kMaxNameAndUid) {
    return "user name and uid too long for a line";
  }
  return nullptr;
}
