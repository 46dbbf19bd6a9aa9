// Module entry and backend construction.
//
// tarvel_init_module registers pdb_init_kovpasswd under "kovpasswd". Each
// construction makes an independent instance: a method table from the host,
// the eight operations, the optional check_file and last_failure, and the
// whole-file copy_file and install_file in its slots, and a zeroed
// kovpasswd_privates hung on private_data. The state and the path copy are
// children of the table and go with it; the destructor only clears the
// table's pointer.
#include "pdb_kovpasswd.h"

namespace {

void free_private_data(void **vp) {
  auto *privates = static_cast<struct kovpasswd_privates *>(*vp);
  // No operation ever keeps a stream in pw_file; this closes only what a
  // future caller might have left there.
  if (privates != nullptr && privates->pw_file != nullptr) {
    endkovfilepwent(privates->pw_file, &privates->pw_file_lock_depth);
    privates->pw_file = nullptr;
  }
  *vp = nullptr;
}

// The optional methods it implements: the check of the file, and the copy
// and install of the whole file for an edit by hand.
uint32_t kovpasswd_capabilities(struct pdb_methods *) {
  return PDB_CAP_CHECK_FILE | PDB_CAP_EDIT_FILE;
}

NTSTATUS pdb_init_kovpasswd(struct pdb_methods **pdb_method, const char *location) {
  NTSTATUS nt_status = make_pdb_method(pdb_method);
  if (nt_status != STATUS_SUCCESS) {
    return nt_status;
  }
  struct pdb_methods *m = *pdb_method;

  m->name = "kovpasswd";
  m->getsampwnam = kovpasswd_getsampwnam;
  m->getsampwsid = kovpasswd_getsampwsid;
  m->add_sam_account = kovpasswd_add_sam_account;
  m->update_sam_account = kovpasswd_update_sam_account;
  m->delete_sam_account = kovpasswd_delete_sam_account;
  m->rename_sam_account = kovpasswd_rename_sam_account;
  m->search_users = kovpasswd_search_users;
  m->capabilities = kovpasswd_capabilities;
  m->check_file = kovpasswd_check_file;
  m->last_failure = kovpasswd_last_failure;
  m->copy_file = kovpasswd_copy_file;
  m->install_file = kovpasswd_install_file;

  auto *privates = NESTMEM_ZERO(m, struct kovpasswd_privates);
  if (privates == nullptr) {
    KOV_DEBUG(0, "nestmem() failed for kovpasswd private_data!\n");
    return STATUS_NO_MEMORY;
  }

  // An explicit location is used as given, even when it is empty.
  privates->kovpasswd_file =
      nestmem_strdup(m, location != nullptr ? location : lp_kov_passwd_file());
  if (privates->kovpasswd_file == nullptr) {
    KOV_DEBUG(0, "nestmem_strdp() failed for storing kovpasswd location!\n");
    return STATUS_NO_MEMORY;
  }

  m->private_data = privates;
  m->free_private_data = free_private_data;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS tarvel_init_module(NESTMEM_CTX *ctx) {
  (void)ctx;
  return kov_register_passdb(PASSDB_INTERFACE_VERSION, "kovpasswd", pdb_init_kovpasswd);
}
