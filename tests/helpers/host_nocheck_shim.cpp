// A backend module named "kovpasswd" that implements no optional method: its
// table is the host's defaults with a name, so that a program can be run
// against a backend that cannot check its file. The host's symbols come from
// the loading process.
#include "../../host/pdb_framework.h"

namespace {
NTSTATUS construct(struct pdb_methods **methods, const char *) {
  NTSTATUS st = make_pdb_method(methods);
  if (st == STATUS_SUCCESS) {
    (*methods)->name = "kovpasswd";
  }
  return st;
}
}  // namespace

extern "C" NTSTATUS tarvel_init_module(NESTMEM_CTX *) {
  return kov_register_passdb(PASSDB_INTERFACE_VERSION, "kovpasswd", construct);
}
