// Why an operation of the store failed, kept as data for the caller: the
// cause, the errno and the step, in the backend state (last_failure).
#include <cerrno>

#include "kovpasswd_store.h"

enum pdb_cause kov_cause_of_errno(int err) {
  switch (err) {
    case 0:
      return PDB_CAUSE_NONE;
    case EACCES:
    case EPERM:
    case EROFS:
      return PDB_CAUSE_PERMISSION;
    case ENOENT:
    case ENOTDIR:
      return PDB_CAUSE_NOT_FOUND;
    case EISDIR:
    case EINVAL:  // the session's word for a FIFO, a device or a socket
      return PDB_CAUSE_NOT_REGULAR;
    case ENOSPC:
    case EDQUOT:
      return PDB_CAUSE_NO_SPACE;
    case EFBIG:
      return PDB_CAUSE_TOO_LARGE;
    case ENOMEM:
      return PDB_CAUSE_NO_MEMORY;
    case EIO:
      return PDB_CAUSE_IO;
    default:
      return PDB_CAUSE_OTHER;
  }
}

NTSTATUS kov_note_failure(struct kovpasswd_privates *state, const char *operation,
                          enum pdb_cause cause, int err) {
  state->last_failure = pdb_failure{cause, err, operation};
  switch (cause) {
    case PDB_CAUSE_BUSY:
      return STATUS_LOCK_NOT_GRANTED;
    case PDB_CAUSE_CORRUPT:
      return STATUS_UNSUCCESSFUL;
    case PDB_CAUSE_NO_MEMORY:
      return STATUS_NO_MEMORY;
    default:
      return err != 0 ? map_nt_error_from_unix(err) : STATUS_UNSUCCESSFUL;
  }
}
