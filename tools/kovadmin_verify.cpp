// kovadmin verify NAME: whether a password is the account's (like htpasswd -v).
//
// The password is asked once on the terminal (or read as one line from
// standard input), turned into its NT hash as add and passwd make it, and
// compared with the stored NT hash in constant time, so that the time taken
// tells nothing of how much of the hash matched. Nothing of either hash is
// printed; the password and its hash are wiped before the command returns.
// The password is judged first and told right or wrong whatever the flags;
// a right one of a disabled or locked account then gets an exit status of
// its own, since a login with it would still fail.

#include <cstdio>
#include <string>

#include "kovadmin.h"

namespace kovadmin {

namespace {

constexpr size_t kNtHashLen = 16;

// A hash that is wiped when it goes away.
struct WipedHash {
  uint8_t bytes[kNtHashLen] = {};
  ~WipedHash() { rep_memset_s(bytes, sizeof bytes, 0, sizeof bytes); }
};

}  // namespace

int cmd_verify(const Context &ctx, const CommandArgs &a) {
  int status = kExitOk;
  SamuPtr acct = lookup_account(ctx, "verify", a.operands[0], &status);
  if (!acct) {
    return status;
  }
  std::string name = stored_name(acct.get());
  const uint8_t *stored = pdb_get_nt_passwd(acct.get());
  Secret password;
  if (!read_password("verify", a.password_stdin, &password)) {
    return kExitFailed;
  }
  WipedHash given;
  std::string why;
  if (!nt_hash_of_password(password.str(), given.bytes, &why)) {
    complain("verify: " + why);
    return kExitFailed;
  }
  if (stored == nullptr) {
    complain("verify: " + name + " has no password stored");
    return kExitFailed;
  }
  // The hash above loaded the library.
  if (nettle_calls(&why)->memeql_sec(given.bytes, stored, kNtHashLen) == 0) {
    complain("verify: wrong password for " + name);
    return kExitFailed;
  }
  report_done("password for " + name + " is correct");
  // A right password does not let a disabled or locked account log in: the
  // check says both, and the exit status is that of the refused login.
  const uint32_t flags = pdb_get_acct_ctrl(acct.get());
  const bool disabled = (flags & ACB_DISABLED) != 0, locked = (flags & ACB_AUTOLOCK) != 0;
  if (disabled || locked) {
    complain("verify: " + name + " is " +
             (disabled && locked ? "disabled (flag D) and locked (flag L)"
              : disabled         ? "disabled (flag D)"
                                 : "locked (flag L)") +
             ": a login would fail");
    return kExitLoginRefused;
  }
  return kExitOk;
}

}  // namespace kovadmin
