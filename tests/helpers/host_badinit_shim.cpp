// A module whose entry fails: it registers with an interface version the host
// does not speak, and passes the refusal on. The host's symbols come from the
// loading process.
#include "../../host/pdb_framework.h"

namespace {
NTSTATUS never_called(struct pdb_methods **, const char *) { return STATUS_NOT_IMPLEMENTED; }
}  // namespace

extern "C" NTSTATUS tarvel_init_module(NESTMEM_CTX *) {
  return kov_register_passdb(PASSDB_INTERFACE_VERSION - 1, "badinit", never_called);
}
