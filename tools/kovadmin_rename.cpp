// kovadmin rename: the backend's rename, and after a failure what it left.
//
// The backend's rename is several steps (a line under the new name, the
// script that renames the Unix user, the removal of one of the two lines),
// and a failure can come between any two of them: a full disk during the
// removal, a script that renamed the Unix user and then failed. The backend
// says what it did and what it left (pdb_call_last_rename); kovadmin words
// that, with the one command that finishes or undoes the rename.
#include <string>

#include "kovadmin.h"

namespace kovadmin {

namespace {

// What the file and the Unix users hold after a failed rename of `from` to
// `to`, as the backend found them, and the one command that finishes or
// undoes it.
std::string state_after_failure(const struct pdb_rename_outcome &outcome, const std::string &from,
                                const std::string &to) {
  const std::string o = printable(from), n = printable(to);
  const struct pdb_rename_facts &f = outcome.facts;
  const auto is = [](enum pdb_presence p) { return p == PDB_PRESENCE_PRESENT; };
  const auto isnt = [](enum pdb_presence p) { return p == PDB_PRESENCE_ABSENT; };
  if (outcome.last_step == PDB_STEP_OLD_LINE_GONE && isnt(f.old_line) && isnt(f.new_line) &&
      isnt(f.old_user) && is(f.new_user)) {
    // The account was deleted while the script ran; the backend did not
    // bring it back. Only the Unix side of the rename is left to undo.
    return "the line of " + o + " was deleted while the rename ran, so the file holds no line of " +
           o + " or " + n + ", but the Unix user is " + n +
           " now: renaming the Unix user back (usermod -l " + o + " " + n +
           ") undoes the rename of the Unix user";
  }
  switch (outcome.state) {
    case PDB_RENAME_UNKNOWN:
      return "what the file holds now cannot be told (kovadmin -d 1 shows the backend's messages); "
             "kovadmin check tells it";
    case PDB_RENAME_UNTOUCHED:
      return "the file and the Unix user " + o +
             " are as they were (kovadmin -d 1 shows the backend's messages)";
    case PDB_RENAME_INTERIM_LEFT:
      return "the file holds the lines of both " + o + " and " + n +
             ", and the Unix user is still " + o + ": kovadmin delete " + n + " undoes the rename";
    case PDB_RENAME_OLD_LINE_LEFT:
      return "the file holds the lines of both " + o + " and " + n + ", and the Unix user is " + n +
             " now: kovadmin delete " + o + " finishes the rename";
    case PDB_RENAME_USER_RENAMED_ONLY:
      return "the file holds the line of " + o + " only, but the Unix user is " + n +
             " now: renaming the Unix user back (usermod -l " + o + " " + n + ") undoes the rename";
    case PDB_RENAME_DONE:
    case PDB_RENAME_OTHER:
      break;
  }
  const bool old_line = is(f.old_line), new_line = is(f.new_line);
  const bool uo = is(f.old_user), un = is(f.new_user);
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

// Whether the backend refused the rename because no rename script is set.
bool refused_for_want_of_a_script(const Context &ctx, const struct pdb_rename_outcome &outcome) {
  struct pdb_failure failure;
  pdb_call_last_failure(ctx.methods, &failure);
  return failure.cause == PDB_CAUSE_REFUSED && outcome.refused == PDB_RENAME_NO_SCRIPT;
}

// Why the backend refused a new name, in words.
const char *refusal_words(enum pdb_rename_refusal refused) {
  switch (refused) {
    case PDB_RENAME_NAME_ALTERED:
      return "it would not reach the rename script as it is";
    case PDB_RENAME_NOT_A_UNIX_NAME:
      return "it cannot be the name of a Unix user";
    case PDB_RENAME_NO_NEW_NAME:
      return "no new name was given";
    case PDB_RENAME_NOT_REFUSED:
    case PDB_RENAME_NO_SCRIPT:
    case PDB_RENAME_NO_OLD_LINE:
      break;
  }
  return "the backend cannot store it";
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
  hold_signals();
  BackendCall call;
  // The backend adds the new name first, and says so when it is taken; the
  // line below says it in kovadmin's words.
  NTSTATUS st = pdb_call_rename_sam_account(ctx.methods, acct.get(), new_name.c_str());
  struct pdb_rename_outcome outcome;
  pdb_call_last_rename(ctx.methods, &outcome);
  if (st != STATUS_SUCCESS && refused_for_want_of_a_script(ctx, outcome)) {
    // Refused before anything changed; the status adds nothing to the words.
    // Where to set it, and the line that sets the installed script.
    const Origins &o = *ctx.origins;
    const std::string where = o.settings_file.empty()
                                  ? " (no settings file is read: " + o.settings_file_from + ")"
                                  : " in " + printable(o.settings_file);
    complain("rename: no \"rename user script\" is set" + where +
             ", and the backend renames only through it; the installed script is set with "
             "\"rename user script = " KOVADMIN_RENAME_SCRIPT " %uold %unew\" (see kovadmin(8))");
    return kExitFailed;
  }
  if (st != STATUS_SUCCESS && outcome.refused == PDB_RENAME_NO_OLD_LINE) {
    // Deleted since the lookup above: nothing was changed.
    return report_miss(ctx, "rename", st, "no such account: " + printable(old_name),
                       call.seconds());
  }
  if (st != STATUS_SUCCESS && backend_failure().cause == PDB_CAUSE_RENAME_IN_PROGRESS) {
    // Another rename holds one of the names: refused before anything changed.
    return report_failure(ctx, "rename", st, "", kExitBusy, call.seconds());
  }
  if (st != STATUS_SUCCESS && outcome.last_step == PDB_STEP_DONE) {
    // Renamed, but its last step's directory could not be synced: said as
    // every change that may not last is said.
    return report_failure(ctx, "rename", st, "", kExitIo, call.seconds());
  }
  if (st == STATUS_USER_EXISTS) {
    return report_failure(ctx, "rename", st, printable(new_name) + " already exists", kExitExists,
                          call.seconds());
  }
  if (st == STATUS_INVALID_ACCOUNT_NAME) {
    return report_failure(ctx, "rename", st,
                          "refused the new name '" + printable(new_name) +
                              "': " + refusal_words(outcome.refused) + "; nothing changed",
                          kExitUsage, call.seconds());
  }
  if (st != STATUS_SUCCESS) {
    FailureCause cause = cause_of_failure(ctx, st, "", kExitFailed, call.seconds());
    std::string why = cause.words.empty() ? "" : " (" + cause.words + ")";
    complain_status("rename", st,
                    "could not rename " + printable(old_name) + " to " + printable(new_name) + why +
                        ": " + state_after_failure(outcome, old_name, new_name));
    return cause.status;
  }
  report_done("renamed " + printable(old_name) + " to " + printable(new_name));
  return kExitOk;
}

}  // namespace kovadmin
