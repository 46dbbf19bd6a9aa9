#include "pdb_kovpasswd.h"

NTSTATUS kovpasswd_add_sam_account(struct pdb_methods *, struct samu *) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS kovpasswd_update_sam_account(struct pdb_methods *, struct samu *) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS kovpasswd_delete_sam_account(struct pdb_methods *, struct samu *) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS kovpasswd_rename_sam_account(struct pdb_methods *, struct samu *, const char *) {
  return STATUS_NOT_IMPLEMENTED;
}
