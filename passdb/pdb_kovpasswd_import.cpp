// The import method: the host's rows turned into the store's, one pass over
// the file (import_kovfilepwd_entries), and the store's fates turned back
// into the rows' results.
//
// A row's account is converted as the add converts it (build_kov_pass);
// a row whose conversion fails is added by no one, and fails as the add
// would have, but only when its name has no line. The first line of a row's
// name is judged as a lookup judges it: its account built from the Unix user
// of the line's name (build_sam_account), so that a line without its Unix
// user comes out as it does for a lookup.
#include "pdb_kovpasswd_import.h"

#include <cstring>
#include <vector>

#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_import.h"
#include "owners.h"

namespace {

NTSTATUS judge_line(void *, const struct kov_passwd *record) {
  NestPtr<struct samu> scratch(samu_new(nullptr));
  if (scratch == nullptr) {
    return kovpasswd_out_of_memory("kovpasswd_import_accounts");
  }
  return build_sam_account(scratch.get(), record);
}

enum pdb_import_result result_of(KovImportFate fate) {
  switch (fate) {
    case KovImportFate::kUnknown:
      return PDB_IMPORT_UNKNOWN;
    case KovImportFate::kAdded:
      return PDB_IMPORT_ADDED;
    case KovImportFate::kUpdated:
      return PDB_IMPORT_UPDATED;
    case KovImportFate::kExists:
      return PDB_IMPORT_EXISTS;
    case KovImportFate::kTaken:
      return PDB_IMPORT_TAKEN;
    case KovImportFate::kNoUnixUser:
      return PDB_IMPORT_NO_UNIX_USER;
    case KovImportFate::kNotAdded:
      return PDB_IMPORT_NOT_ADDABLE;
  }
  return PDB_IMPORT_UNKNOWN;
}

}  // namespace

NTSTATUS kovpasswd_import_accounts(struct pdb_methods *my_methods, struct pdb_import_row *rows,
                                   size_t count, bool dry_run) {
  struct kovpasswd_privates *state = kovpasswd_state_of(my_methods);
  std::vector<KovImportRow> store_rows(count);
  std::vector<struct kov_passwd> adds(count);
  for (size_t i = 0; i < count; i++) {
    struct samu *acct = rows[i].account;
    KovImportRow &r = store_rows[i];
    r.name = pdb_get_username(acct);
    r.number = i + 1;
    r.update = rows[i].update;
    r.lm = pdb_get_lanman_passwd(acct);
    r.nt = pdb_get_nt_passwd(acct);
    r.when = pdb_get_pass_last_set_time(acct);
    r.add = nullptr;
    r.add_refusal = STATUS_SUCCESS;
    if (rows[i].addable) {
      NTSTATUS built = build_kov_pass(&adds[i], acct);
      if (built == STATUS_SUCCESS) {
        r.add = &adds[i];
      } else {
        r.add_refusal = built == STATUS_NO_MEMORY
                            ? kovpasswd_out_of_memory("kovpasswd_import_accounts")
                            : built;
      }
    }
  }
  NTSTATUS status =
      import_kovfilepwd_entries(state, store_rows.data(), count, judge_line, nullptr, dry_run);
  for (size_t i = 0; i < count; i++) {
    const KovImportRow &r = store_rows[i];
    rows[i].result = result_of(r.fate);
    rows[i].failed = r.failed;
    rows[i].status = r.status;
    rows[i].cause = r.cause;
    memcpy(rows[i].stored_name, r.stored_name, sizeof rows[i].stored_name);
  }
  return status;
}
