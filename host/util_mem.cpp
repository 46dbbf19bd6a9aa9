// Memory clearing through a volatile pointer: every store is an observable
// side effect, so the compiler cannot drop the loop even when the object is
// about to be freed.
#include "util_mem.h"

#include <cerrno>
#include <cstring>

int rep_memset_s(void *dest, size_t destsz, int ch, size_t count) {
  if (dest == nullptr) {
    return EINVAL;
  }
  if (count > destsz) {
    count = destsz;
  }
  memset(dest, ch, count);
  // The memory is used afterwards as far as the compiler knows, so the
  // memset cannot be dropped.
  __asm__ __volatile__("" : : "r"(dest) : "memory");
  return 0;
}
