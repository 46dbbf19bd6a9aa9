#include "pdb_kovpasswd.h"

NTSTATUS kovpasswd_getsampwnam(struct pdb_methods *, struct samu *, const char *) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS kovpasswd_getsampwsid(struct pdb_methods *, struct samu *, const struct dom_sid *) {
  return STATUS_NOT_IMPLEMENTED;
}
