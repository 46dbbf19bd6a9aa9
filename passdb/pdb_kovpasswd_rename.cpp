// The rename: a line under the new name, the rename-user script, and the
// removal of one of the two lines. No lock of the file is held across the
// steps, but both names are marked as being renamed from before the first
// step to the end of the last (kovpasswd_store_rename_lock.h):
//
//   only the old name  --marks, then append new name-->  both names (interim)
//   both names  --script gave 0-->  flush user cache, then in one replacement
//                                   remove old name, new line takes its fields
//   both names  --script failed, or no command could be made-->  remove new name
//
// While the script runs, other processes may see both names, but a change of
// either (a password, flags, a deletion) meets the marks and is refused: the
// last step would write over it or bring a deleted account back. The marks
// are taken under the file's exclusive lock, where the old line must still be
// there: a deletion that came first leaves nothing to rename. A writer that
// does not test the marks is met by the last step itself: it carries the old
// line's fields as they are then, and when the old line is gone it removes
// the new one too, so a deleted account never comes back.
//
// The log says what each step met; what the file and the Unix users hold
// afterwards, and what finishes or undoes the rename, is looked up once and
// given as data: each rename keeps its outcome (the steps it went through,
// what the file and the Unix users hold of both names afterwards, and the
// state that makes of the rename) for last_rename. Only this file knows the
// steps, so only this file says which were taken; after a failure it looks
// at its own file and at the Unix users rather than leave the caller to
// guess from outside, or say in the log what it did not look at.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_rename_lock.h"
#include "kovpasswd_store_session.h"
#include "pdb_kovpasswd.h"
#include "unix_error.h"

namespace {

constexpr const char *kRenameOp = "kovpasswd_rename_sam_account";

// Whether `name` can be the name of a Unix user, which the script is about to
// give it: not empty, not "." or "..", not starting with '-', and holding no
// '/', no blank, no control character and no format character (a
// bidirectional control or a zero-width character, which would reorder or
// hide text wherever the name is shown). Anything else the script would
// take for an option or a path (`rename alice -rf`, `../../etc/evil`), or
// could not give a user at all. A name the file could store but no Unix user
// could carry would only leave an account without its Unix user.
bool can_name_a_unix_user(const char *name) {
  const size_t len = strlen(name);
  if (len == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || name[0] == '-') {
    return false;
  }
  for (size_t i = 0; i < len;) {
    kov_char c = kov_char_at(name, len, i);
    if (c.kind == KOV_CHAR_CONTROL || c.kind == KOV_CHAR_BIDI || name[i] == ' ' || name[i] == '/') {
      return false;
    }
    i += c.len;
  }
  return true;
}

// The rename-user script with "%unew" and "%uold" replaced, through the
// host's shell-safe substitution, in one pass: a name that holds a
// placeholder is never searched again. The substitution drops every character
// that the shell could treat as syntax; a name it would change is refused with
// STATUS_INVALID_ACCOUNT_NAME, since the script would then act on another
// user than the file. STATUS_UNSUCCESSFUL when no script is set;
// STATUS_NO_MEMORY when memory is short. The command lives in `ctx`.
NTSTATUS make_rename_command(NESTMEM_CTX *ctx, const char *newname, const char *oldname,
                             char **command) {
  char *script = lp_rename_user_script(ctx, settings_global_substitution());
  if (script == nullptr) {
    return STATUS_NO_MEMORY;
  }
  if (*script == '\0') {
    return STATUS_UNSUCCESSFUL;
  }
  const struct nestmem_sub subs[] = {{"%unew", newname}, {"%uold", oldname}};
  constexpr size_t kSubs = sizeof(subs) / sizeof(subs[0]);
  struct nestmem_sub_altered altered;
  char *out = nestmem_string_sub_all(ctx, script, subs, kSubs, true, false, true, &altered);
  if (out == nullptr) {
    return STATUS_NO_MEMORY;
  }
  if (altered.sub < kSubs) {
    KOV_DEBUG_AS(kRenameOp, 0,
                 "The name '%s' would reach the rename user script as '%.*s': rename refused.\n",
                 subs[altered.sub].insert, static_cast<int>(altered.length), out + altered.offset);
    return STATUS_INVALID_ACCOUNT_NAME;
  }
  *command = out;
  return STATUS_SUCCESS;
}

// A rename refused before anything changed: its reason kept, its cause
// recorded.
NTSTATUS refuse(struct pdb_rename_outcome *out, enum pdb_rename_refusal why, NTSTATUS status) {
  out->refused = why;
  kov_record_failure(kRenameOp, PDB_CAUSE_REFUSED, 0);
  return status;
}

// The checks before anything changes. Without a script no rename is
// attempted: nothing changes, nothing is logged. A name that would not reach
// the script as it is, or that no Unix user can carry, is refused.
NTSTATUS check_rename(NESTMEM_CTX *ctx, const char *oldname, const char *newname,
                      struct pdb_rename_outcome *out) {
  char *command = nullptr;
  NTSTATUS status = make_rename_command(ctx, newname, oldname, &command);
  if (status == STATUS_NO_MEMORY) {
    return kovpasswd_out_of_memory(kRenameOp);
  }
  if (status == STATUS_UNSUCCESSFUL) {
    return refuse(out, PDB_RENAME_NO_SCRIPT, status);
  }
  if (status != STATUS_SUCCESS) {
    return refuse(out, PDB_RENAME_NAME_ALTERED, status);
  }
  if (!can_name_a_unix_user(newname)) {
    KOV_DEBUG_AS(
        kRenameOp, 0,
        "The new name '%s' cannot be the name of a Unix user (empty, . or .., a leading -, "
        "a /, a blank, a control or a format character): rename refused.\n",
        newname);
    return refuse(out, PDB_RENAME_NOT_A_UNIX_NAME, STATUS_INVALID_ACCOUNT_NAME);
  }
  return STATUS_SUCCESS;
}

// The step after a script that gave 0: the Unix user has its new name.
NTSTATUS finish_rename(struct pdb_methods *my_methods, const char *oldname, const char *newname,
                       struct pdb_rename_outcome *out) {
  // Cached entries of the old Unix user go before its line does.
  kov_nscd_flush_user_cache();
  NTSTATUS status = finish_kovfilepwd_rename(kovpasswd_state_of(my_methods), oldname, newname);
  // A last step whose replacement is made but whose directory could not be
  // synced has renamed the file's lines: done, though the call fails.
  const bool made = status == STATUS_SUCCESS || kov_failure_cause() == PDB_CAUSE_NOT_DURABLE;
  out->last_step = made                                     ? PDB_STEP_DONE
                   : status == STATUS_NO_SUCH_USER          ? PDB_STEP_LINE_GONE
                   : status == STATUS_OBJECT_NAME_NOT_FOUND ? PDB_STEP_OLD_LINE_GONE
                                                            : PDB_STEP_FAILED;
  if (status == STATUS_NO_SUCH_USER) {
    KOV_DEBUG(0, "The Unix user %s was renamed to %s, but the line of %s was gone.\n", oldname,
              newname, newname);
    status = STATUS_UNSUCCESSFUL;
  } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    KOV_DEBUG(0,
              "The Unix user %s was renamed to %s, but the line of %s was gone, so the line of "
              "%s was removed too.\n",
              oldname, newname, oldname, newname);
    status = STATUS_UNSUCCESSFUL;
  } else if (status != STATUS_SUCCESS && !made) {
    KOV_DEBUG(0, "The Unix user %s was renamed to %s, but the line of %s could not be removed.\n",
              oldname, newname, oldname);
  }
  return status;
}

// The step after a script that failed or could not run: only the old name
// is left, unless this removal fails too.
void roll_back_rename(struct pdb_methods *my_methods, struct samu *new_acct, const char *oldname,
                      const char *newname, struct pdb_rename_outcome *out) {
  if (kovpasswd_delete_sam_account(my_methods, new_acct) == STATUS_SUCCESS) {
    out->roll_back = PDB_STEP_DONE;
    return;
  }
  out->roll_back = PDB_STEP_FAILED;
  KOV_DEBUG(0, "The rename of %s to %s failed, and the line of %s could not be removed again.\n",
            oldname, newname, newname);
}

// Marks both names as being renamed, under the file's exclusive lock, where
// the old name must still have its line (it may have been deleted since the
// caller looked it up). Refused when another rename holds either name.
NTSTATUS mark_rename(struct kovpasswd_privates *state, const char *oldname, const char *newname,
                     RenameMarks *marks, struct pdb_rename_outcome *out) {
  StoreSession file(&state->pw_file_lock_depth);
  if (!file.open(state->kovpasswd_file, PWF_UPDATE)) {
    return file.failed(kRenameOp);
  }
  KovLineReader lines(file.fd());
  if (kov_scan_name(state, &lines, oldname) == nullptr) {
    if (kov_scan_failed(state, kRenameOp)) {
      return kov_failure_status();
    }
    KOV_DEBUG_AS(kRenameOp, 0, "The line of %s is gone: nothing to rename. No changes made.\n",
                 oldname);
    return refuse(out, PDB_RENAME_NO_OLD_LINE, STATUS_NO_SUCH_USER);
  }
  if (!marks->hold(state->kovpasswd_file, oldname, newname, kRenameOp)) {
    return kov_failure_status();
  }
  return STATUS_SUCCESS;
}

// Runs the script for the two names. The setting is read again: the command
// runs with the script as it is now.
NTSTATUS run_script(NESTMEM_CTX *ctx, const char *oldname, const char *newname,
                    struct pdb_rename_outcome *out) {
  char *command = nullptr;
  NTSTATUS status = make_rename_command(ctx, newname, oldname, &command);
  if (status == STATUS_SUCCESS) {
    int rename_ret = kovrun(command, nullptr, nullptr);
    KOV_DEBUG_AS(kRenameOp, rename_ret != 0 ? 0 : 3, "Running the command `%s' gave %d\n", command,
                 rename_ret);
    out->script = rename_ret == 0 ? PDB_STEP_DONE : PDB_STEP_FAILED;
    out->script_result = rename_ret;
    status = rename_ret == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  if (status != STATUS_SUCCESS) {
    // The script failed, could not run, or no command could be made now:
    // the file had nothing to do with it.
    kov_record_failure(kRenameOp,
                       status == STATUS_NO_MEMORY ? PDB_CAUSE_NO_MEMORY : PDB_CAUSE_OTHER, 0);
  }
  return status;
}

// The steps of a rename, each one's result kept in `out`.
NTSTATUS rename_steps(struct pdb_methods *my_methods, struct samu *old_acct, const char *newname,
                      struct pdb_rename_outcome *out) {
  // The script text and the command live in the temporary context; without
  // one they would have no owner at all.
  NESTMEM_CTX *ctx = nestmem_tos();
  if (ctx == nullptr) {
    return kovpasswd_out_of_memory(kRenameOp);
  }
  if (newname == nullptr) {
    return refuse(out, PDB_RENAME_NO_NEW_NAME, STATUS_INVALID_ACCOUNT_NAME);
  }
  const char *oldname = pdb_get_username(old_acct);
  NTSTATUS status = check_rename(ctx, oldname, newname, out);
  if (status != STATUS_SUCCESS) {
    return status;
  }

  // The marks stay until the last step or the roll back has ended.
  RenameMarks marks;
  status = mark_rename(kovpasswd_state_of(my_methods), oldname, newname, &marks, out);
  if (status != STATUS_SUCCESS) {
    return status;
  }

  NestPtr<struct samu> new_acct(samu_new(nullptr));
  if (new_acct == nullptr) {
    return kovpasswd_out_of_memory(kRenameOp);
  }
  if (!pdb_copy_sam_account(new_acct.get(), old_acct) ||
      !pdb_set_username(new_acct.get(), newname, PDB_CHANGED)) {
    // Both fail only when a copy of a text or a hash cannot be made.
    kovpasswd_out_of_memory(kRenameOp);
    return STATUS_UNSUCCESSFUL;
  }

  // The interim line carries the old account's uid, hashes, flags and time
  // under the new name. The append refuses a name that already has a line, or
  // one that the file format cannot carry, before anything is written.
  status = kovpasswd_add_sam_account(my_methods, new_acct.get());
  out->interim_line = status == STATUS_SUCCESS ? PDB_STEP_DONE : PDB_STEP_FAILED;
  if (status != STATUS_SUCCESS) {
    return status;
  }
  status = run_script(ctx, oldname, newname, out);
  if (status == STATUS_SUCCESS) {
    return finish_rename(my_methods, oldname, newname, out);
  }
  roll_back_rename(my_methods, new_acct.get(), oldname, newname, out);
  return status;
}

// Whether the file has a line of `name`, read as it is (never created).
enum pdb_presence line_presence(struct kovpasswd_privates *state, const char *name) {
  StoreSession file(&state->pw_file_lock_depth);
  if (!file.open(state->kovpasswd_file, PWF_READ)) {
    return PDB_PRESENCE_UNKNOWN;
  }
  KovLineReader lines(file.fd());
  if (kov_scan_name(state, &lines, name) != nullptr) {
    return PDB_PRESENCE_PRESENT;
  }
  return kov_scan_failed(state, kRenameOp) ? PDB_PRESENCE_UNKNOWN : PDB_PRESENCE_ABSENT;
}

enum pdb_presence user_presence(const char *name) {
  uid_t uid = 0;
  if (unix_users_uid_of(name, &uid)) {
    return PDB_PRESENCE_PRESENT;
  }
  return unix_users_last_failure() != nullptr ? PDB_PRESENCE_UNKNOWN : PDB_PRESENCE_ABSENT;
}

// A look at the file and the Unix users that leaves no trace for the caller:
// what it meets goes to a failure record of its own, which is dropped, and a
// failed Unix user lookup of its own is forgotten, so that the call's cause
// stays that of its steps. The look's messages are logged as any others.
class LookAside {
 public:
  explicit LookAside(struct kovpasswd_privates *state)
      : state_(state),
        kept_(state->last_failure),
        unix_users_failed_(unix_users_last_failure() != nullptr) {
    memcpy(kept_account_, state->last_failure_account, sizeof(kept_account_));
    scope_.emplace(state);
  }
  ~LookAside() {
    scope_.reset();
    if (!unix_users_failed_) {
      unix_users_clear_failure();
    }
    state_->last_failure = kept_;
    memcpy(state_->last_failure_account, kept_account_, sizeof(kept_account_));
    if (kept_.account != nullptr) {
      state_->last_failure.account = state_->last_failure_account;
    }
  }
  LookAside(const LookAside &) = delete;
  LookAside &operator=(const LookAside &) = delete;

 private:
  struct kovpasswd_privates *state_;
  struct pdb_failure kept_;
  fstring kept_account_;
  bool unix_users_failed_;
  std::optional<FailureScope> scope_;
};

// What the file and the Unix users hold of both names after the steps. A
// rename that wrote no interim line changed nothing (the append writes
// nothing when it fails) and looks at nothing. After a success the lines are
// what the last step committed; after a failure they are looked up. The Unix
// users are looked up after both.
void look_after_steps(struct pdb_methods *my_methods, const char *oldname, const char *newname,
                      NTSTATUS status, struct pdb_rename_outcome *out) {
  if (out->interim_line != PDB_STEP_DONE) {
    out->state = PDB_RENAME_UNTOUCHED;
    return;
  }
  struct kovpasswd_privates *state = kovpasswd_state_of(my_methods);
  {
    LookAside look(state);
    if (status == STATUS_SUCCESS) {
      out->facts.old_line = PDB_PRESENCE_ABSENT;
      out->facts.new_line = PDB_PRESENCE_PRESENT;
    } else {
      out->facts.old_line = line_presence(state, oldname);
      out->facts.new_line = line_presence(state, newname);
    }
    out->facts.old_user = user_presence(oldname);
    out->facts.new_user = user_presence(newname);
  }
  out->state = pdb_rename_state_of(&out->facts);
}

}  // namespace

NTSTATUS kovpasswd_rename_sam_account(struct pdb_methods *my_methods, struct samu *old_acct,
                                      const char *newname) {
  struct kovpasswd_instance *instance = kovpasswd_instance_of(my_methods);
  struct pdb_rename_outcome *out = &instance->last_rename;
  *out = pdb_rename_outcome{};
  instance->renamed = true;
  NTSTATUS status;
  {
    FailureScope scope(kovpasswd_state_of(my_methods));
    status = rename_steps(my_methods, old_acct, newname, out);
  }
  look_after_steps(my_methods, pdb_get_username(old_acct), newname, status, out);
  return status;
}

NTSTATUS kovpasswd_last_rename(struct pdb_methods *my_methods, struct pdb_rename_outcome *outcome) {
  struct kovpasswd_instance *instance = kovpasswd_instance_of(my_methods);
  if (!instance->renamed) {
    return STATUS_NOT_FOUND;
  }
  *outcome = instance->last_rename;
  return STATUS_SUCCESS;
}

namespace {

// `name` into a field of pdb_rename_in_progress, cut at its size.
void put_name(char (&field)[PDB_NAME_MAX], const char *name) {
  snprintf(field, sizeof(field), "%s", name);
}

bool same_uid(uint32_t uid, const void *arg) { return uid == *static_cast<const uint32_t *>(arg); }

// The other name of the rename that `held` found on `name`: a line of the
// same uid (the interim line carries the old line's uid) whose name the same
// process holds in the other role. Empty when no such line is found.
void find_other_name(struct kovpasswd_privates *state, const char *name,
                     const struct kov_renaming &held, struct pdb_rename_in_progress *progress) {
  const bool from = held.role == KOV_RENAMING_FROM;
  char(&own)[PDB_NAME_MAX] = from ? progress->old_name : progress->new_name;
  char(&other)[PDB_NAME_MAX] = from ? progress->new_name : progress->old_name;
  StoreSession file(&state->pw_file_lock_depth);
  if (!file.open(state->kovpasswd_file, PWF_READ)) {
    return;
  }
  uint32_t uid = 0;
  {
    KovLineReader lines(file.fd());
    const struct kov_passwd *line = kov_scan_name(state, &lines, name);
    if (line == nullptr) {
      return;
    }
    put_name(own, line->kov_name);
    uid = line->kov_userid;
  }
  KovLineReader lines(file.fd());
  const enum kov_rename_role wanted = from ? KOV_RENAMING_TO : KOV_RENAMING_FROM;
  while (const struct kov_passwd *line = kov_scan_uid(state, &lines, same_uid, &uid)) {
    if (strequal(line->kov_name, name)) {
      continue;
    }
    fstring candidate;
    put_name(candidate, line->kov_name);
    struct kov_renaming r = kov_renaming_of(state->kovpasswd_file, candidate);
    if (r.role == wanted && r.pid == held.pid) {
      put_name(other, candidate);
      return;
    }
  }
}

}  // namespace

NTSTATUS kovpasswd_rename_in_progress(struct pdb_methods *my_methods, const char *name,
                                      struct pdb_rename_in_progress *progress) {
  struct kovpasswd_privates *state = kovpasswd_state_of(my_methods);
  struct kov_renaming held = kov_renaming_of(state->kovpasswd_file, name);
  if (held.role == KOV_RENAMING_UNKNOWN) {
    return unix_error_status(held.error);
  }
  if (held.role == KOV_RENAMING_NONE) {
    return STATUS_NOT_FOUND;
  }
  put_name(held.role == KOV_RENAMING_FROM ? progress->old_name : progress->new_name, name);
  LookAside look(state);
  find_other_name(state, name, held, progress);
  return STATUS_SUCCESS;
}
