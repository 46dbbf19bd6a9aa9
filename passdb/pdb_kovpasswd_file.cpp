// The backend's file itself: the create_file, copy_place and describe_file
// methods, on the store's create_kovfile (kovpasswd_store_session.cpp, the
// one exclusive create), replacement_place (kovpasswd_store_replace.cpp, the
// one rule of where a copy goes) and describe_kovfile
// (kovpasswd_store_describe.cpp). A failure's cause is kept for last_failure (each
// runs in a FailureScope).
#include "pdb_kovpasswd_file.h"

#include "kovpasswd_store_replace.h"

NTSTATUS kovpasswd_create_file(struct pdb_methods *methods) {
  return create_kovfile(kovpasswd_state_of(methods)->kovpasswd_file);
}

NTSTATUS kovpasswd_copy_place(struct pdb_methods *methods, struct pdb_copy_place *place) {
  return replacement_place(kovpasswd_state_of(methods)->kovpasswd_file, place);
}

NTSTATUS kovpasswd_describe_file(struct pdb_methods *methods, struct pdb_file_facts *facts) {
  return describe_kovfile(kovpasswd_state_of(methods)->kovpasswd_file, facts);
}
