#include "pdb_kovpasswd.h"

bool kovpasswd_search_users(struct pdb_methods *, struct pdb_search *, uint32_t) { return false; }
