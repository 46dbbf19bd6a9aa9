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

// The format characters, general category Cf (Unicode 15.1), as ranges.
// U+180E, once Cf, is kept here: older renderers still treat it as one.
struct CodeRange {
  uint32_t first, last;
};
constexpr CodeRange kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_bidi(uint32_t cp) {
  if (cp < kFormat[0].first) {
    return false;  // the common case: ASCII and most of Latin-1
  }
  for (const CodeRange &r : kFormat) {
    if (cp < r.first) {
      return false;
    }
    if (cp <= r.last) {
      return true;
    }
  }
  return false;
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

const char *kov_name_unsafe_reason(const char *s, size_t len, kov_char *found) {
  for (size_t i = 0; i < len;) {
    kov_char c = kov_char_at(s, len, i);
    if (c.kind == KOV_CHAR_CONTROL) {
      *found = c;
      return "a control character";
    }
    if (c.kind == KOV_CHAR_BIDI) {
      *found = c;
      return "a Unicode format character";
    }
    i += c.len;
  }
  return nullptr;
}
