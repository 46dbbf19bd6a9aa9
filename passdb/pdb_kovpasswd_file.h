// The backend's file itself, for an administrator before a change: the
// create_file, copy_place and describe_file methods (pdb_kovpasswd_file.cpp).
#pragma once

#include "pdb_kovpasswd.h"

// The file at the backend's path, created empty and private, exclusively.
KOV_HIDDEN NTSTATUS kovpasswd_create_file(struct pdb_methods *methods);
// Where a change by replacement would make its copy, and whether this
// process may write there.
KOV_HIDDEN NTSTATUS kovpasswd_copy_place(struct pdb_methods *methods, struct pdb_copy_place *place);
// What is at the backend's path, opening nothing.
KOV_HIDDEN NTSTATUS kovpasswd_describe_file(struct pdb_methods *methods,
                                            struct pdb_file_facts *facts);
