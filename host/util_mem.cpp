// Memory clearing through a volatile pointer: every store is an observable
// side effect, so the compiler cannot drop the loop even when the object is
// about to be freed.
#include "util_mem.h"

#include <cerrno>

int rep_memset_s(void *dest, size_t destsz, int ch, size_t count) {
  if (dest == nullptr) {
    return EINVAL;
  }
  if (count > destsz) {
    count = destsz;
  }
  volatile unsigned char *p = static_cast<volatile unsigned char *>(dest);
  for (size_t i = 0; i < count; i++) {
    p[i] = static_cast<unsigned char>(ch);
  }
  return 0;
}
