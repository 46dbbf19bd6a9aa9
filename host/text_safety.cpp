// Which characters of an outside text may be shown as they are; see
// text_safety.h.
#include "text_safety.h"

// Sorts text into plain, control, bidi and non-UTF-8 characters. kov_char_at tries this strict
// decoder first and judges the code point; where decoding fails it judges the single byte, so
// stepping by `len` always moves forward.
bool kov_utf8_next(const char *s, size_t len, size_t *i, uint32_t *cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(*i);
  size_t n;
  uint32_t v;
  uint32_t min;
  if (b0 < 0x80) {
    *cp = b0;
    *i += 1;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // A sequence may end exactly at `len`; a cut one fails before a byte past the end is read.
  if (*i + n > len) {
    return false;
  }
  for (size_t k = 1; k < n; k++) {
    unsigned char b = byte(*i + k);
    if ((b & 0xC0) != 0x80) {
      return false;
    }
    v = (v << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: C0 AF gives 0x2F, below 0x80. Surrogates fail too.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return false;
  }
  *cp = v;
  *i += n;
  return true;
}

namespace {

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_bidi(uint32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

kov_char kov_char_at(const char *s, size_t len, size_t i) {
  size_t next = i;
  uint32_t cp = 0;
  if (!kov_utf8_next(s, len, &next, &cp)) {
    // A stray 0x9B becomes control, 0xFF not UTF-8; length 1 lets the next call retry at the
    // following byte.
    cp = static_cast<unsigned char>(s[i]);
    return {is_control(cp) ? KOV_CHAR_CONTROL : KOV_CHAR_NOT_UTF8, 1, cp};
  }
  kov_char_kind kind = is_control(cp) ? KOV_CHAR_CONTROL
                       : is_bidi(cp)  ? KOV_CHAR_BIDI
                                      : KOV_CHAR_PLAIN;
  return {kind, next - i, cp};
}
