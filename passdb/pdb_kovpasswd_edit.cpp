// The whole file for an edit by hand: the copy_file and install_file
// methods, on the store's copy_kovfile and install_kovfile
// (kovpasswd_store_whole.cpp, which tells why the install compares bytes).
#include <cerrno>

#include "pdb_kovpasswd.h"

namespace {

NTSTATUS status_of_errno(int err) {
  return err != 0 ? map_nt_error_from_unix(err) : STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS kovpasswd_copy_file(struct pdb_methods *my_methods, int fd) {
  if (fd < 0) {
    return STATUS_INVALID_PARAMETER;
  }
  errno = 0;
  if (!copy_kovfile(kovpasswd_state_of(my_methods), fd)) {
    return status_of_errno(errno);
  }
  return STATUS_SUCCESS;
}

NTSTATUS kovpasswd_install_file(struct pdb_methods *my_methods, const char *edited_path,
                                const char *original_path) {
  if (edited_path == nullptr || *edited_path == '\0' || original_path == nullptr ||
      *original_path == '\0') {
    return STATUS_INVALID_PARAMETER;
  }
  errno = 0;
  switch (install_kovfile(kovpasswd_state_of(my_methods), edited_path, original_path)) {
    case KOV_INSTALL_DONE:
      return STATUS_SUCCESS;
    case KOV_INSTALL_CHANGED:
      return STATUS_FILE_INVALID;
    case KOV_INSTALL_FAILED:
      break;
  }
  return status_of_errno(errno);
}
