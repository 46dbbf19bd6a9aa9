// Account change methods: add, update, delete and rename.
//
// Each method turns the host's account record into calls of the store and
// reports the outcome as an NTSTATUS. Add and update convert the account into
// a file record first (build_kov_pass); that record borrows the account's name
// and hashes, so it is used only within the call.
//
// A rename is the only method with several steps, and no lock is held across
// them:
//
//   only the old name  --append new name-->  both names (interim account)
//   both names  --script gave 0-->  flush user cache, remove old name
//   both names  --script failed, or no command could be made-->  remove new name
//
// While the script runs, other processes may see both names.
#include "pdb_kovpasswd.h"

namespace {

// Releases the rename's second account record on every path.
struct samu_guard {
  struct samu *acct;
  explicit samu_guard(struct samu *a) : acct(a) {}
  ~samu_guard() { nestmem_free(acct); }
  samu_guard(const samu_guard &) = delete;
  samu_guard &operator=(const samu_guard &) = delete;
};

// The rename-user script with "%unew" and "%uold" replaced. The substitution
// drops every character of a name that the shell could treat as syntax, so a
// name can change the command only where it stands. Null when memory is short.
char *build_rename_command(NESTMEM_CTX *ctx, const char *script, const char *newname,
                           const char *oldname) {
  char *with_new = nestmem_string_sub2(ctx, script, "%unew", newname, true, false, true);
  if (with_new == nullptr) {
    return nullptr;
  }
  return nestmem_string_sub2(ctx, with_new, "%uold", oldname, true, false, true);
}

}  // namespace

NTSTATUS kovpasswd_add_sam_account(struct pdb_methods *my_methods, struct samu *sampass) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  struct kov_passwd kov_pw;

  if (!build_kov_pass(&kov_pw, sampass)) {
    return STATUS_UNSUCCESSFUL;
  }
  return add_kovfilepwd_entry(kovpasswd_state, &kov_pw);
}

NTSTATUS kovpasswd_update_sam_account(struct pdb_methods *my_methods, struct samu *sampass) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  struct kov_passwd kov_pw;

  if (!build_kov_pass(&kov_pw, sampass)) {
    KOV_DEBUG(0, "kovpasswd_update_sam_account: build_kov_pass failed!\n");
    return STATUS_UNSUCCESSFUL;
  }
  // The update never adds a line: an account without one makes it fail.
  if (!mod_kovfilepwd_entry(kovpasswd_state, &kov_pw)) {
    KOV_DEBUG(0, "kovpasswd_update_sam_account: mod_kovfilepwd_entry failed!\n");
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS kovpasswd_delete_sam_account(struct pdb_methods *my_methods, struct samu *sampass) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  const char *username = pdb_get_username(sampass);

  // A name without a line is a success: the file simply has no such line.
  if (!del_kovfilepwd_entry(kovpasswd_state, username)) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS kovpasswd_rename_sam_account(struct pdb_methods *my_methods, struct samu *old_acct,
                                      const char *newname) {
  const struct settings_substitution *subst = settings_global_substitution();
  // The script text and the command live in the temporary context; without
  // one they would have no owner at all.
  NESTMEM_CTX *ctx = nestmem_tos();
  if (ctx == nullptr) {
    return STATUS_NO_MEMORY;
  }

  // Without a script no rename is attempted: nothing changes, nothing is logged.
  char *rename_script = lp_rename_user_script(ctx, subst);
  if (rename_script == nullptr) {
    return STATUS_NO_MEMORY;
  }
  if (*rename_script == '\0') {
    return STATUS_UNSUCCESSFUL;
  }

  struct samu *new_acct = samu_new(nullptr);
  if (new_acct == nullptr) {
    return STATUS_NO_MEMORY;
  }
  samu_guard release_new_acct(new_acct);

  if (!pdb_copy_sam_account(new_acct, old_acct) ||
      !pdb_set_username(new_acct, newname, PDB_CHANGED)) {
    return STATUS_UNSUCCESSFUL;
  }

  // The interim line carries the old account's uid, hashes, flags and time
  // under the new name. The append refuses a name that already has a line, or
  // one that the file format cannot carry, before anything is written.
  NTSTATUS status = kovpasswd_add_sam_account(my_methods, new_acct);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  bool interim_account = true;

  int rename_ret = 1;
  rename_script = lp_rename_user_script(ctx, subst);
  if (rename_script == nullptr) {
    status = STATUS_NO_MEMORY;
  } else if (*rename_script == '\0') {
    status = STATUS_UNSUCCESSFUL;
  } else {
    char *command = build_rename_command(ctx, rename_script, newname, pdb_get_username(old_acct));
    if (command == nullptr) {
      status = STATUS_NO_MEMORY;
    } else {
      rename_ret = kovrun(command, nullptr, nullptr);
      KOV_DEBUG(rename_ret != 0 ? 0 : 3, "Running the command `%s' gave %d\n", command, rename_ret);
      if (rename_ret == 0) {
        // The Unix user has its new name now: drop cached entries of the old
        // one before its line goes. The removal's outcome does not change the
        // result: the rename itself has happened.
        kov_nscd_flush_user_cache();
        kovpasswd_delete_sam_account(my_methods, old_acct);
        interim_account = false;
        status = STATUS_SUCCESS;
      } else {
        status = STATUS_UNSUCCESSFUL;
      }
    }
  }

  if (interim_account) {
    // Roll back: only the old name is left (unless this removal fails too).
    kovpasswd_delete_sam_account(my_methods, new_acct);
  }
  return status;
}
