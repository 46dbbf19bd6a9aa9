// Internals of the kovpasswd backend shared by its source files. Nothing here
// is exported from the module: only tarvel_init_module is.
#pragma once

#include "kovhost.h"
#include "kovpasswd_store.h"

#define KOV_HIDDEN __attribute__((visibility("hidden")))

// The backend state of a method table (no type check, as every method does).
static inline struct kovpasswd_privates *kovpasswd_state_of(struct pdb_methods *m) {
  return (struct kovpasswd_privates *)m->private_data;
}

// The instance's state: the store's (first, so that private_data points at
// both and kovpasswd_state_of() serves the store), then what the methods
// keep between calls.
struct kovpasswd_instance {
  struct kovpasswd_privates store;
  // The last rename's outcome, for the last_rename method; `renamed` tells
  // whether there was one.
  struct pdb_rename_outcome last_rename;
  bool renamed;
};
static inline struct kovpasswd_instance *kovpasswd_instance_of(struct pdb_methods *m) {
  return (struct kovpasswd_instance *)m->private_data;
}

// Short memory in a method's own step: recorded, with its status.
KOV_HIDDEN NTSTATUS kovpasswd_out_of_memory(const char *op);

// Conversions (pdb_kovpasswd_convert.cpp)
//
// build_kov_pass: STATUS_SUCCESS with `kov_pw` filled; STATUS_INVALID_PARAMETER
// for a uid without a user RID of its own; STATUS_NO_MEMORY; otherwise
// STATUS_UNSUCCESSFUL (no account, a RID that gives no uid).
KOV_HIDDEN NTSTATUS build_kov_pass(struct kov_passwd *kov_pw, const struct samu *sampass);
// build_sam_account: STATUS_SUCCESS with `sam_pass` filled; for a record that
// names no account, STATUS_NO_SUCH_USER (no Unix user of the name) or
// STATUS_INVALID_PARAMETER (a Unix uid without a user RID of its own), each
// logged at level 0; STATUS_NO_MEMORY; the status of the errno when the Unix
// user could not be looked up (logged at level 0: the host's Unix user
// database could not be read, so nothing is known about the account);
// otherwise STATUS_UNSUCCESSFUL. build_kov_pass gives the same for the guest
// account's Unix user.
KOV_HIDDEN NTSTATUS build_sam_account(struct samu *sam_pass, const struct kov_passwd *pw_buf);
// True when a built account names no account at all (and the scan goes on).
static inline bool kov_not_an_account(NTSTATUS status) {
  return status == STATUS_NO_SUCH_USER || status == STATUS_INVALID_PARAMETER;
}
// True when `uid` has a user RID of its own; otherwise logs at level 0 that
// the account `name` is refused.
KOV_HIDDEN bool kov_uid_has_own_rid(uint32_t uid, const char *name);

// Lookups (pdb_kovpasswd_lookup.cpp)
KOV_HIDDEN NTSTATUS kovpasswd_getsampwnam(struct pdb_methods *my_methods, struct samu *sam_acct,
                                          const char *username);
KOV_HIDDEN NTSTATUS kovpasswd_getsampwsid(struct pdb_methods *my_methods, struct samu *sam_acct,
                                          const struct dom_sid *sid);

// Changes (pdb_kovpasswd_change.cpp)
KOV_HIDDEN NTSTATUS kovpasswd_add_sam_account(struct pdb_methods *my_methods, struct samu *sampass);
KOV_HIDDEN NTSTATUS kovpasswd_update_sam_account(struct pdb_methods *my_methods,
                                                 struct samu *sampass);
KOV_HIDDEN NTSTATUS kovpasswd_delete_sam_account(struct pdb_methods *my_methods,
                                                 struct samu *sampass);

// The rename (pdb_kovpasswd_rename.cpp)
KOV_HIDDEN NTSTATUS kovpasswd_rename_sam_account(struct pdb_methods *my_methods,
                                                 struct samu *old_acct, const char *newname);
KOV_HIDDEN NTSTATUS kovpasswd_last_rename(struct pdb_methods *my_methods,
                                          struct pdb_rename_outcome *outcome);
KOV_HIDDEN NTSTATUS kovpasswd_rename_in_progress(struct pdb_methods *my_methods, const char *name,
                                                 struct pdb_rename_in_progress *progress);

// Enumeration (pdb_kovpasswd_search.cpp)
KOV_HIDDEN bool kovpasswd_search_users(struct pdb_methods *methods, struct pdb_search *search,
                                       uint32_t acct_flags);

// The check of the file and the cause of the last failure (pdb_kovpasswd_check.cpp)
KOV_HIDDEN NTSTATUS kovpasswd_check_file(struct pdb_methods *methods, pdb_line_visit visit,
                                         void *private_data);
KOV_HIDDEN void kovpasswd_last_failure(struct pdb_methods *methods, struct pdb_failure *failure);

// The whole file, for an edit by hand (pdb_kovpasswd_edit.cpp)
KOV_HIDDEN NTSTATUS kovpasswd_copy_file(struct pdb_methods *my_methods, int fd);
KOV_HIDDEN NTSTATUS kovpasswd_install_file(struct pdb_methods *my_methods, int edited_fd,
                                           int original_fd);

// What the file can store (pdb_kovpasswd_storable.cpp)
KOV_HIDDEN const char *kovpasswd_unstorable_reason(struct pdb_methods *methods,
                                                   const struct pdb_storable *what);

// The files a killed change left beside the file (pdb_kovpasswd_leftovers.cpp)
KOV_HIDDEN NTSTATUS kovpasswd_leftover_files(struct pdb_methods *methods, pdb_leftover_visit visit,
                                             void *private_data);
