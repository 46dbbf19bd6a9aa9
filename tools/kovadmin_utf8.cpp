// UTF-8 decoding shared by the password hashing and the output encoders.
#include "kovadmin.h"

namespace kovadmin {

bool utf8_next_code_point(std::string_view s, size_t *i, uint32_t *cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(*i);
  size_t len;
  uint32_t v;
  uint32_t min;
  if (b0 < 0x80) {
    *cp = b0;
    *i += 1;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (*i + len > s.size()) {
    return false;
  }
  for (size_t k = 1; k < len; k++) {
    unsigned char b = byte(*i + k);
    if ((b & 0xC0) != 0x80) {
      return false;
    }
    v = (v << 6) | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return false;
  }
  *cp = v;
  *i += len;
  return true;
}

}  // namespace kovadmin
