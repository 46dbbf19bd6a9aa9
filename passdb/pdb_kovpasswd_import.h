// The import method: many adds and password changes in one pass
// (pdb_kovpasswd_import.cpp).
#pragma once

#include "pdb_kovpasswd.h"

KOV_HIDDEN NTSTATUS kovpasswd_import_accounts(struct pdb_methods *my_methods,
                                              struct pdb_import_row *rows, size_t count,
                                              bool dry_run);
