// String comparison services. Case is ignored for ASCII letters only.
#include "util_str.h"

#include <strings.h>

#include <cstring>

bool strequal(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    // At least one is null here, so the pointers match only when both are; strcasecmp needs two
    // real strings.
    return a == b;
  }
  return strcasecmp(a, b) == 0;
}

bool strnequal(const char *a, const char *b, size_t n) {
  if (a == nullptr || b == nullptr) {
    // Decided before n counts: null against "a" is false even for n 0, where two strings would
    // match.
    return a == b;
  }
  return strncasecmp(a, b, n) == 0;
}

int strncasecmp_m(const char *a, const char *b, size_t n) {
  if (a == nullptr || b == nullptr) {
    if (a == b) {
      return 0;
    }
    // Null orders before every string, even an empty one.
    return a == nullptr ? -1 : 1;
  }
  return strncasecmp(a, b, n);
}

char *strchr_m(const char *s, char c) {
  if (s == nullptr) {
    return nullptr;
  }
  // A c of '\0' finds the terminator, not null.
  return const_cast<char *>(strchr(s, c));
}
