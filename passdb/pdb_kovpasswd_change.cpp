// Account change methods: add, update and delete.
//
// Each method turns the host's account record into calls of the store and
// reports the outcome as an NTSTATUS. Add and update convert the account into
// a file record first (build_kov_pass); that record borrows the account's name
// and hashes, so it is used only within the call. The rename, which is made of
// these and a script, has its own file (pdb_kovpasswd_rename.cpp).
#include <cerrno>

#include "kovpasswd_store_failure.h"
#include "pdb_kovpasswd.h"

NTSTATUS kovpasswd_add_sam_account(struct pdb_methods *my_methods, struct samu *sampass) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  struct kov_passwd kov_pw;

  NTSTATUS status = build_kov_pass(&kov_pw, sampass);
  if (status == STATUS_NO_MEMORY) {
    return kovpasswd_out_of_memory("kovpasswd_add_sam_account");
  }
  if (status != STATUS_SUCCESS) {
    return status;
  }
  return add_kovfilepwd_entry(kovpasswd_state, &kov_pw);
}

NTSTATUS kovpasswd_update_sam_account(struct pdb_methods *my_methods, struct samu *sampass) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  struct kov_passwd kov_pw;

  NTSTATUS built = build_kov_pass(&kov_pw, sampass);
  if (built != STATUS_SUCCESS) {
    KOV_DEBUG(0, "kovpasswd_update_sam_account: build_kov_pass failed!\n");
    return built == STATUS_NO_MEMORY ? kovpasswd_out_of_memory("kovpasswd_update_sam_account")
                                     : STATUS_UNSUCCESSFUL;
  }
  // The update never adds a line: an account without one makes it fail
  // (STATUS_UNSUCCESSFUL, no cause: nothing failed but the name).
  if (!mod_kovfilepwd_entry(kovpasswd_state, &kov_pw)) {
    KOV_DEBUG(0, "kovpasswd_update_sam_account: mod_kovfilepwd_entry failed!\n");
    return kov_failure_status();
  }
  return STATUS_SUCCESS;
}

NTSTATUS kovpasswd_delete_sam_account(struct pdb_methods *my_methods, struct samu *sampass) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  const char *username = pdb_get_username(sampass);

  // A name without a line is a success: the file simply has no such line.
  if (!del_kovfilepwd_entry(kovpasswd_state, username)) {
    return kov_failure_status();
  }
  return STATUS_SUCCESS;
}

NTSTATUS kovpasswd_out_of_memory(const char *op) {
  return kov_record_failure(op, PDB_CAUSE_NO_MEMORY, ENOMEM);
}
