// The whole file for an edit by hand: the copy_file and install_file
// methods, on the store's copy_kovfile and install_kovfile
// (kovpasswd_store_whole.cpp, which tells why the install compares bytes).
// A failure's cause is kept for last_failure (each runs in a FailureScope).
#include "pdb_kovpasswd.h"

NTSTATUS kovpasswd_copy_file(struct pdb_methods *my_methods, int fd) {
  struct kovpasswd_privates *state = kovpasswd_state_of(my_methods);
  if (fd < 0) {
    return STATUS_INVALID_PARAMETER;
  }
  return copy_kovfile(state, fd);
}

NTSTATUS kovpasswd_install_file(struct pdb_methods *my_methods, int edited_fd, int original_fd) {
  struct kovpasswd_privates *state = kovpasswd_state_of(my_methods);
  if (edited_fd < 0 || original_fd < 0) {
    return STATUS_INVALID_PARAMETER;
  }
  return install_kovfile(state, edited_fd, original_fd);
}
