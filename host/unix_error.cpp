// The one table of errno values: the status and the cause of each.
#include "unix_error.h"

#include <cerrno>

namespace {

struct UnixError {
  int err;
  NTSTATUS status;
  enum pdb_cause cause;
};

// Looked up from the top, so that where two names share a value (EAGAIN and
// EWOULDBLOCK, ENOTSUP and EOPNOTSUPP on Linux) the first row gives it.
constexpr UnixError kUnixErrors[] = {
    // Access refused: by the file's mode, by a capability, by a read-only mount.
    {EPERM, STATUS_ACCESS_DENIED, PDB_CAUSE_PERMISSION},
    {EACCES, STATUS_ACCESS_DENIED, PDB_CAUSE_PERMISSION},
    {EROFS, STATUS_MEDIA_WRITE_PROTECTED, PDB_CAUSE_PERMISSION},
    // Nothing at the path, or a path through something that is no directory.
    {ENOENT, STATUS_OBJECT_NAME_NOT_FOUND, PDB_CAUSE_NOT_FOUND},
    {ENOTDIR, STATUS_NOT_A_DIRECTORY, PDB_CAUSE_NOT_FOUND},
    // Something at the path that is not a regular file. A session that opens
    // a FIFO, a device or a socket says EINVAL: it never reads one.
    {EISDIR, STATUS_FILE_IS_A_DIRECTORY, PDB_CAUSE_NOT_REGULAR},
    {EINVAL, STATUS_INVALID_PARAMETER, PDB_CAUSE_NOT_REGULAR},
    {ENOSPC, STATUS_DISK_FULL, PDB_CAUSE_NO_SPACE},
    {EDQUOT, STATUS_QUOTA_EXCEEDED, PDB_CAUSE_NO_SPACE},
    {EFBIG, STATUS_FILE_TOO_LARGE, PDB_CAUSE_TOO_LARGE},
    {ENOMEM, STATUS_NO_MEMORY, PDB_CAUSE_NO_MEMORY},
    {EIO, STATUS_IO_DEVICE_ERROR, PDB_CAUSE_IO},
    // The rest have a status of their own but no class a caller acts on.
    {EEXIST, STATUS_OBJECT_NAME_COLLISION, PDB_CAUSE_OTHER},
    {ENOTEMPTY, STATUS_DIRECTORY_NOT_EMPTY, PDB_CAUSE_OTHER},
    {ENAMETOOLONG, STATUS_NAME_TOO_LONG, PDB_CAUSE_OTHER},
    {ELOOP, STATUS_OBJECT_PATH_NOT_FOUND, PDB_CAUSE_OTHER},
    {EBADF, STATUS_INVALID_HANDLE, PDB_CAUSE_OTHER},
    {EMFILE, STATUS_TOO_MANY_OPENED_FILES, PDB_CAUSE_OTHER},
    {ENFILE, STATUS_TOO_MANY_OPENED_FILES, PDB_CAUSE_OTHER},
    {EPIPE, STATUS_PIPE_BROKEN, PDB_CAUSE_OTHER},
    {ENOSYS, STATUS_NOT_SUPPORTED, PDB_CAUSE_OTHER},
    {ENOTSUP, STATUS_NOT_SUPPORTED, PDB_CAUSE_OTHER},
    {EOPNOTSUPP, STATUS_NOT_SUPPORTED, PDB_CAUSE_OTHER},
    {EBUSY, STATUS_SHARING_VIOLATION, PDB_CAUSE_OTHER},
    {ETXTBSY, STATUS_SHARING_VIOLATION, PDB_CAUSE_OTHER},
    // A lock request refused because another process holds the lock.
    {EAGAIN, STATUS_FILE_LOCK_CONFLICT, PDB_CAUSE_OTHER},
    {EWOULDBLOCK, STATUS_FILE_LOCK_CONFLICT, PDB_CAUSE_OTHER},
    {EDEADLK, STATUS_LOCK_NOT_GRANTED, PDB_CAUSE_OTHER},
    {ENOLCK, STATUS_LOCK_NOT_GRANTED, PDB_CAUSE_OTHER},
    // A blocking call cut short by a signal, or a wait that ran out.
    {EINTR, STATUS_IO_TIMEOUT, PDB_CAUSE_OTHER},
    {ETIMEDOUT, STATUS_IO_TIMEOUT, PDB_CAUSE_OTHER},
};

const UnixError *row_of(int err) {
  for (const UnixError &e : kUnixErrors) {
    if (e.err == err) {
      return &e;
    }
  }
  return nullptr;
}

}  // namespace

enum pdb_cause unix_error_cause(int err) {
  if (err == 0) {
    return PDB_CAUSE_NONE;
  }
  const UnixError *e = row_of(err);
  return e != nullptr ? e->cause : PDB_CAUSE_OTHER;
}

NTSTATUS unix_error_status(int err) {
  const UnixError *e = row_of(err);
  return e != nullptr ? e->status : STATUS_UNSUCCESSFUL;
}
