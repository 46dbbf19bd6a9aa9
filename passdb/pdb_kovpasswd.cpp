// Module entry and backend construction.
//
// tarvel_init_module registers pdb_init_kovpasswd under "kovpasswd". Each
// construction makes an independent instance: a method table from the host,
// the eight operations, the optional check_file and last_failure, the
// whole-file copy_file and install_file, unstorable_reason, leftover_files,
// create_file, copy_place, describe_file, last_rename, rename_in_progress
// and import_accounts in its slots, each method in a FailureScope (the rename
// keeps its own, and rename_in_progress leaves the record as it is), and a
// zeroed kovpasswd_instance hung on private_data. The state and the path copy are children of the
// table and go with it; the destructor only clears the table's pointer.
#include "pdb_kovpasswd.h"

#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_index.h"
#include "pdb_kovpasswd_file.h"
#include "pdb_kovpasswd_import.h"

namespace {

// A method in its slot runs inside a FailureScope: what it meets goes to the
// instance's last_failure.
template <auto Method>
struct Scoped;
template <typename R, typename... Args, R (*Method)(struct pdb_methods *, Args...)>
struct Scoped<Method> {
  static R call(struct pdb_methods *m, Args... args) {
    FailureScope scope(kovpasswd_state_of(m));
    return Method(m, args...);
  }
};

void free_private_data(void **vp) {
  // Nothing stays open between operations (each closes its session) but the
  // index and the O_PATH pin of the file it describes, which go here.
  if (*vp != nullptr) {
    kov_index_free(static_cast<struct kovpasswd_privates *>(*vp));
  }
  *vp = nullptr;
}

// No capability bits: a host gives its own meanings to them, and the
// optional methods this backend implements (the check of the file, the copy
// and install of the whole file for an edit by hand, the rules of what it can
// store, the files a killed change left, the creation of the file and the
// place of a change's copy) are offered by their filled slots alone.
uint32_t kovpasswd_capabilities(struct pdb_methods *) { return 0; }

NTSTATUS pdb_init_kovpasswd(struct pdb_methods **pdb_method, const char *location) {
  NTSTATUS nt_status = make_pdb_method(pdb_method);
  if (nt_status != STATUS_SUCCESS) {
    return nt_status;
  }
  struct pdb_methods *m = *pdb_method;

  m->name = "kovpasswd";
  m->getsampwnam = Scoped<kovpasswd_getsampwnam>::call;
  m->getsampwsid = Scoped<kovpasswd_getsampwsid>::call;
  m->add_sam_account = Scoped<kovpasswd_add_sam_account>::call;
  m->update_sam_account = Scoped<kovpasswd_update_sam_account>::call;
  m->delete_sam_account = Scoped<kovpasswd_delete_sam_account>::call;
  // The rename keeps its own failure record: it looks at the file after
  // its steps without letting the look change the call's cause.
  m->rename_sam_account = kovpasswd_rename_sam_account;
  m->search_users = Scoped<kovpasswd_search_users>::call;
  m->capabilities = kovpasswd_capabilities;
  m->check_file = Scoped<kovpasswd_check_file>::call;
  m->last_failure = kovpasswd_last_failure;
  m->copy_file = Scoped<kovpasswd_copy_file>::call;
  m->install_file = Scoped<kovpasswd_install_file>::call;
  m->unstorable_reason = kovpasswd_unstorable_reason;
  m->leftover_files = Scoped<kovpasswd_leftover_files>::call;
  m->create_file = Scoped<kovpasswd_create_file>::call;
  m->copy_place = Scoped<kovpasswd_copy_place>::call;
  m->describe_file = Scoped<kovpasswd_describe_file>::call;
  m->last_rename = kovpasswd_last_rename;
  m->rename_in_progress = kovpasswd_rename_in_progress;
  m->import_accounts = Scoped<kovpasswd_import_accounts>::call;

  // Named after the store's state at its start, which is what private_data
  // is taken for everywhere but in the rename's outcome.
  auto *instance = static_cast<struct kovpasswd_instance *>(
      nestmem_zero(m, sizeof(struct kovpasswd_instance), "struct kovpasswd_privates"));
  struct kovpasswd_privates *privates = instance != nullptr ? &instance->store : nullptr;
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
