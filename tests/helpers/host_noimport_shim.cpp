// Loaded with LD_PRELOAD into the built kovadmin: every backend it constructs
// lacks its import_accounts method, so that kovadmin takes its row path (one
// lookup and one change per row). The tests run the same input through both
// paths and compare what each prints and leaves in the file.
#include <dlfcn.h>

#include "../../host/pdb_framework.h"

// The host's function, by its C++ name (the host is C++: its names are
// mangled).
NTSTATUS pdb_construct(const char *name, const char *location, struct pdb_methods **methods) {
  using Construct = NTSTATUS (*)(const char *, const char *, struct pdb_methods **);
  static auto real =
      reinterpret_cast<Construct>(dlsym(RTLD_NEXT, "_Z13pdb_constructPKcS0_PP11pdb_methods"));
  NTSTATUS st = real(name, location, methods);
  if (st == STATUS_SUCCESS && *methods != nullptr) {
    (*methods)->import_accounts = nullptr;
  }
  return st;
}
