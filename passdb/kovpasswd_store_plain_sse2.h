// The quick look at the common line: SSE2 compares of its first
// kPlainRecordWindow bytes, for the grammar (a plain record, proved from the
// window alone) and for the scan for a name (an unwanted line of the full
// length passed over where it lies).
//
// Inline, because both are called once per line of a scan and a call would
// cost as much as the look. Without SSE2, or built with KOV_PORTABLE_SCAN
// (for the benchmark that weighs this file), every answer is "cannot say" and
// every line takes the grammar's full check: the same verdicts, more work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovpasswd_store.h"

#if defined(__SSE2__) && !defined(KOV_PORTABLE_SCAN)
#define KOV_PLAIN_SSE2 1
#include <emmintrin.h>
#endif

namespace kov_plain {

#if defined(KOV_PLAIN_SSE2)

inline __m128i load16(const char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Bit i set where byte i of the 32 in `lo` and `hi` equals `c`.
inline uint32_t bytes_equal(__m128i lo, __m128i hi, char c) {
  __m128i v = _mm_set1_epi8(c);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, v))) |
         static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, v))) << 16;
}

// Bit i set where byte i is an ASCII digit: byte - '0', taken unsigned, is
// at most 9.
inline uint32_t digit_bytes(__m128i lo, __m128i hi) {
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  __m128i vlo = _mm_sub_epi8(lo, zero);
  __m128i vhi = _mm_sub_epi8(hi, zero);
  __m128i dlo = _mm_cmpeq_epi8(_mm_min_epu8(vlo, nine), vlo);
  __m128i dhi = _mm_cmpeq_epi8(_mm_min_epu8(vhi, nine), vhi);
  return static_cast<uint32_t>(_mm_movemask_epi8(dlo)) |
         static_cast<uint32_t>(_mm_movemask_epi8(dhi)) << 16;
}

// The part of a plain record that lies in its window (`lo` and `hi`, the
// line's first 32 bytes): the name's ':' and the uid's, with at most 9
// digits between them. Fills name_end and L. kCountNul: a NUL byte in the
// window ends the line's text there (as it ends strchr and the digit loop);
// false when the caller knows of none.
template <bool kCountNul>
__attribute__((always_inline)) inline bool window_name_and_uid(__m128i lo, __m128i hi,
                                                               struct kov_line_fields *f) {
  static_assert(kPlainRecordWindow == 32);
  // The first two of the colons (and NUL bytes) must both be colons.
  uint32_t colons = bytes_equal(lo, hi, ':');
  uint32_t stops = kCountNul ? colons | bytes_equal(lo, hi, '\0') : colons;
  uint32_t first = stops & (0u - stops);
  uint32_t rest = stops & ~first;
  uint32_t second = rest & (0u - rest);
  if (second == 0 || (kCountNul && (colons & (first | second)) != (first | second))) {
    return false;
  }
  unsigned name_end = static_cast<unsigned>(__builtin_ctz(first));
  unsigned uid_end = static_cast<unsigned>(__builtin_ctz(second));
  unsigned digits = uid_end - name_end - 1;
  if (digits == 0 || digits > 9) {
    return false;  // no uid, or one that may not fit in 32 bits
  }
  uint32_t want = ((1u << digits) - 1) << (name_end + 1);
  if ((digit_bytes(lo, hi) & want) != want) {
    return false;
  }
  f->name_end = name_end;
  f->L = uid_end + 1;
  f->why = nullptr;
  return true;
}

#endif

// True only when the grammar's full check gives KOV_LINE_RECORD for the line
// (`line` its text, `len` the length read), with its name_end and L in `*f`
// (uid not set); false says nothing.
__attribute__((always_inline)) inline bool plain_record(const char *line, size_t len,
                                                        struct kov_line_fields *f) {
#if defined(KOV_PLAIN_SSE2)
  return window_name_and_uid<true>(load16(line), load16(line + 16), f) && f->L + kNtFromL <= len &&
         line[f->L + kLmColonFromL] == ':';
#else
  (void)line;
  (void)len;
  (void)f;
  return false;
#endif
}

// The name of a plain record (its first `name_end` bytes, within the
// window) into `name`, a buffer of at least kPlainRecordWindow bytes: the
// window copied with every byte from the name's end on zeroed, so that no
// byte of the line behind the name goes along. One fixed-size copy in place
// of a copy of the name's length, which a scan pays on every line.
// Returns false, copying nothing, without SSE2.
__attribute__((always_inline)) inline bool copy_plain_name(char *name, const char *line,
                                                           size_t name_end) {
#if defined(KOV_PLAIN_SSE2)
  const __m128i end = _mm_set1_epi8(static_cast<char>(name_end));
  const __m128i lo_index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i hi_index =
      _mm_setr_epi8(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  __m128i lo = load16(line);
  __m128i hi = load16(line + 16);
  auto *out = reinterpret_cast<__m128i *>(name);
  _mm_storeu_si128(out, _mm_and_si128(lo, _mm_cmplt_epi8(lo_index, end)));
  _mm_storeu_si128(out + 1, _mm_and_si128(hi, _mm_cmplt_epi8(hi_index, end)));
  return true;
#else
  (void)name;
  (void)line;
  (void)name_end;
  return false;
#endif
}

// The bytes of the line at `p` (`avail` of them read, and the
// kPlainRecordWindow bytes behind them readable), its newline included,
// when it is a line of the full length (its newline kFullFromL bytes after
// L, no NUL byte or other newline before it, the LM field's ':' in place)
// whose name is not the wanted one by `unwanted(p, name_end)`; 0 when it
// must be read as a line. `*name_end`: the passed line's name_end.
template <typename Unwanted>
__attribute__((always_inline)) inline size_t full_length_line(const char *p, size_t avail,
                                                              Unwanted &&unwanted,
                                                              size_t *name_end) {
#if defined(KOV_PLAIN_SSE2)
  // The shortest such line: a name of one character and a uid of one digit.
  constexpr size_t kShortest = 4 + kFullFromL;
  // Its bytes are looked at as its first 96 and the 32 before its newline.
  static_assert(kShortest >= 96 && kPlainRecordWindow + kFullFromL - 32 <= 96);
  if (avail <= kShortest || p[0] == '#') {
    return 0;
  }
  const __m128i lo = load16(p), hi = load16(p + 16);
  struct kov_line_fields f;
  if (!window_name_and_uid<false>(lo, hi, &f)) {
    return 0;
  }
  const size_t n = f.L + kFullFromL;
  if (n >= avail || p[n] != '\n' || p[f.L + kLmColonFromL] != ':') {
    return 0;  // a line of another form goes the common way at once
  }
  // The least byte in each column, to see that none is '\n' or below.
  __m128i least = _mm_min_epu8(_mm_min_epu8(lo, hi), _mm_min_epu8(load16(p + 32), load16(p + 48)));
  least = _mm_min_epu8(least, _mm_min_epu8(load16(p + 64), load16(p + 80)));
  least = _mm_min_epu8(least, _mm_min_epu8(load16(p + n - 32), load16(p + n - 16)));
  const __m128i above = _mm_set1_epi8('\n' + 1);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(least, above), least)) != 0xFFFF ||
      !unwanted(p, f.name_end)) {
    return 0;
  }
  *name_end = f.name_end;
  return n + 1;
#else
  (void)p;
  (void)avail;
  (void)unwanted;
  (void)name_end;
  return 0;
#endif
}

}  // namespace kov_plain
