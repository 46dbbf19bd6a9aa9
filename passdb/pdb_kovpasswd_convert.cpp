#include "pdb_kovpasswd.h"

bool build_kov_pass(struct kov_passwd *, const struct samu *) { return false; }
bool build_sam_account(struct samu *, const struct kov_passwd *) { return false; }
