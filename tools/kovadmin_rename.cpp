// kovadmin rename: the backend's rename, and after a failure what it left.
//
// The backend's rename is several steps (a line under the new name, the
// script that renames the Unix user, the removal of one of the two lines),
// and a failure can come between any two of them: a full disk during the
// removal, a script that renamed the Unix user and then failed. Its status
// says only that it failed. So after a failure kovadmin looks: which of the
// two names have a line in the file, which have a Unix user; and it says so,
// with the one command that finishes or undoes the rename.
#include <string>

#include "kovadmin.h"

namespace kovadmin {

namespace {

using PasswdPtr = NestPtr<struct passwd>;

enum class LineState { kNone, kPresent, kUnknown };

// Whether the file has a line of `name`, whether or not its Unix user exists.
LineState probe_line(const Context &ctx, const std::string &name) {
  SamuPtr acct(samu_new(nullptr));
  if (!acct) {
    return LineState::kUnknown;
  }
  BackendCall call;
  withhold_lines();
  NTSTATUS st = pdb_call_getsampwnam(ctx.methods, acct.get(), name.c_str());
  const BackendNotes &n = noted();
  LineState found = st == STATUS_SUCCESS || n.unbuildable > 0            ? LineState::kPresent
                    : n.lock_timeouts > 0 || !n.permission_error.empty() ? LineState::kUnknown
                                                                         : LineState::kNone;
  release_withheld_lines(false);
  return found;
}

bool has_unix_user(const std::string &name) {
  return PasswdPtr(Get_Pwnam_alloc(nullptr, name.c_str())) != nullptr;
}

// What the file and the Unix users hold after a failed rename of `from` to
// `to`, and the one command that finishes or undoes it.
std::string state_after_failure(const Context &ctx, const std::string &from,
                                const std::string &to) {
  const LineState lo = probe_line(ctx, from), ln = probe_line(ctx, to);
  const bool uo = has_unix_user(from), un = has_unix_user(to);
  const std::string o = printable(from), n = printable(to);
  if (lo == LineState::kUnknown || ln == LineState::kUnknown) {
    return "what the file holds now cannot be told (see the messages above); kovadmin check "
           "tells it";
  }
  const bool old_line = lo == LineState::kPresent, new_line = ln == LineState::kPresent;
  if (old_line && !new_line && uo) {
    return "the file and the Unix user " + o + " are as they were (see the messages above)";
  }
  if (old_line && new_line && uo && !un) {
    return "the file holds the lines of both " + o + " and " + n + ", and the Unix user is still " +
           o + ": kovadmin delete " + n + " undoes the rename";
  }
  if (old_line && new_line && !uo && un) {
    return "the file holds the lines of both " + o + " and " + n + ", and the Unix user is " + n +
           " now: kovadmin delete " + o + " finishes the rename";
  }
  if (old_line && !new_line && !uo && un) {
    return "the file holds the line of " + o + " only, but the Unix user is " + n +
           " now: renaming the Unix user back (usermod -l " + o + " " + n + ") undoes the rename";
  }
  std::string lines = old_line && new_line ? "the lines of both " + o + " and " + n
                      : old_line           ? "the line of " + o + " only"
                      : new_line           ? "the line of " + n + " only"
                                           : "no line of " + o + " or " + n;
  std::string users = uo && un ? "Unix users of both names"
                      : uo     ? "the Unix user " + o + " only"
                      : un     ? "the Unix user " + n + " only"
                               : "no Unix user of either name";
  return "the file holds " + lines + ", and there are " + users +
         " (kovadmin check reports what is amiss)";
}

}  // namespace

int cmd_rename(const Context &ctx, const CommandArgs &a) {
  const std::string &new_name = a.operands[1];
  int status = kExitFailed;
  SamuPtr acct = lookup_account(ctx, "rename", a.operands[0], &status);
  if (!acct) {
    return status;
  }
  std::string old_name = pdb_get_username(acct.get());
  NestPtr<char> script(lp_rename_user_script(nullptr, settings_global_substitution()));
  if (script != nullptr && *script == '\0') {
    // Refused here, before the backend is asked: there is no status to show.
    complain("rename: no \"rename user script\" is set, and the backend renames only through it");
    return kExitFailed;
  }
  hold_signals();
  BackendCall call;
  // The backend adds the new name first, and says so when it is taken; the
  // line below says it in kovadmin's words.
  withhold_lines();
  NTSTATUS st = pdb_call_rename_sam_account(ctx.methods, acct.get(), new_name.c_str());
  release_withheld_lines(st != STATUS_USER_EXISTS);
  if (st == STATUS_USER_EXISTS) {
    return report_failure(ctx, "rename", st, printable(new_name) + " already exists", kExitExists,
                          call.seconds());
  }
  if (st == STATUS_INVALID_ACCOUNT_NAME) {
    return report_failure(ctx, "rename", st,
                          "refused the new name '" + printable(new_name) +
                              "' (see the message above); nothing changed",
                          kExitUsage, call.seconds());
  }
  if (st != STATUS_SUCCESS) {
    FailureCause cause = cause_of_failure(ctx, st, "", kExitFailed, call.seconds());
    std::string why = cause.words.empty() ? "" : " (" + cause.words + ")";
    complain_status("rename", st,
                    "could not rename " + printable(old_name) + " to " + printable(new_name) + why +
                        ": " + state_after_failure(ctx, old_name, new_name));
    return cause.status;
  }
  report_done("renamed " + printable(old_name) + " to " + printable(new_name));
  return kExitOk;
}

}  // namespace kovadmin
