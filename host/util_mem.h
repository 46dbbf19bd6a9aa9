// Memory clearing that the compiler may not remove.
#pragma once

#include <cstddef>

// Sets `count` bytes (at most `destsz`) of `dest` to `ch`. Returns 0, or
// EINVAL for a null `dest`.
int rep_memset_s(void *dest, size_t destsz, int ch, size_t count);
