// Fault injection for the tests of the backend's index, loaded with
// LD_PRELOAD: while INDEX_NOMEM is set in the environment (read at every
// call), calloc of 2048 or more 4-byte elements fails with ENOMEM. That is
// the allocation of the index's tables and no other of the module or the
// host, so a lookup meets memory that runs short for the index alone.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void *__libc_calloc(size_t nmemb, size_t size);

extern "C" __attribute__((visibility("default"))) void *calloc(size_t nmemb, size_t size) {
  if (size == 4 && nmemb >= 2048 && getenv("INDEX_NOMEM") != nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(nmemb, size);
}

extern "C" __attribute__((visibility("default"))) int index_nomem_shim_loaded(void) { return 1; }
