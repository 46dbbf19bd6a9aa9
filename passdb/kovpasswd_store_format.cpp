// The line format of the password file: the record reader, the line writer
// and the pieces of the line grammar that the in-place update shares.
//
// Threat model: the file may hold anything (a hand edit, a crash mid-write, a
// hostile line). The reader allocates nothing per line, works in place on one
// line's text (a 256-byte line buffer, or the same bytes where a
// KovLineReader's chunk holds them), never reads outside it, and skips what it
// cannot parse; it never fails on bad content. Every index below stays within
// the line's text or its terminator, but the quick check's fixed window
// (kPlainRecordWindow), which both line buffers hold.
//
// Cost: a scan for a name reads every line, so the work per line is what a
// lookup costs. Each line gets the checks that decide whether it is
// malformed (they decide its messages), the common well-formed line by one
// look at its first 32 bytes (kov_line_is_plain_record); only a wanted line
// has its hashes, flags and time decoded.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "acct_codec.h"
#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "samu.h"
#include "util_mem.h"
#include "util_str.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hash_placeholder(char c) { return c == '*' || c == 'X'; }

// Writes `v` in decimal without leading zeros; returns the end.
char *put_decimal(char *p, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Writes `v` as eight upper-case hexadecimal digits; returns the end.
char *put_hex8(char *p, uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; i--) {
    p[i] = kDigits[v & 15];
    v >>= 4;
  }
  return p + 8;
}

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The time digits as strtol with base 16 reads them, given that the eight
// characters at `p` are hexadecimal digits: exactly those eight unless more
// digits follow, which only strtol (with its overflow rule) may judge.
long parse_lct_hex(const char *p) {
  if (hex_digit(p[8]) >= 0) return strtol(p, nullptr, 16);
  long v = 0;
  for (int i = 0; i < 8; i++) v = v * 16 + hex_digit(p[i]);
  return v;
}

// Every message of the reader names the function that reads records.
constexpr const char *kReader = "getkovfilepwent";

// The line's name, cut to the state's buffer, into the state.
void take_name(struct kovpasswd_privates *state, const char *linebuf, size_t name_end) {
  // The name ends at the first ':', which lies within the first 255
  // characters, so at most 254 characters are copied.
  size_t len = name_end < sizeof(state->user_name) - 1 ? name_end : sizeof(state->user_name) - 1;
  memcpy(state->user_name, linebuf, len);
  state->user_name[len] = '\0';
}

// take_name for a plain record, whose name lies within its first
// kPlainRecordWindow bytes: the window copied with every byte from the
// name's end on zeroed (no byte of the line behind the name goes along).
void take_plain_name(struct kovpasswd_privates *state, const char *linebuf, size_t name_end) {
#if defined(__SSE2__)
  static_assert(sizeof(state->user_name) >= kPlainRecordWindow);
  const __m128i end = _mm_set1_epi8(static_cast<char>(name_end));
  const __m128i lo_index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i hi_index =
      _mm_setr_epi8(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(linebuf));
  __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(linebuf + 16));
  auto *out = reinterpret_cast<__m128i *>(state->user_name);
  _mm_storeu_si128(out, _mm_and_si128(lo, _mm_cmplt_epi8(lo_index, end)));
  _mm_storeu_si128(out + 1, _mm_and_si128(hi, _mm_cmplt_epi8(hi_index, end)));
#else
  take_name(state, linebuf, name_end);
#endif
}

// The checks of kov_check_line, logged as the reader logs them; the name is
// taken into the state for the message. False when the line is to be skipped.
__attribute__((noinline)) bool check_record(struct kovpasswd_privates *state, const char *linebuf,
                                            size_t linebuf_len, struct kov_line_fields *f) {
  switch (kov_check_line(linebuf, linebuf_len, f)) {
    case KOV_LINE_RECORD:
      return true;
    case KOV_LINE_NO_COLON:
      KOV_DEBUG_AS(kReader, 0, "getkovfilepwent: malformed password entry (no :)\n");
      return false;
    case KOV_LINE_NEGATIVE_UID:
      take_name(state, linebuf, f->name_end);
      KOV_DEBUG_AS(kReader, 0, "getkovfilepwent: user name %s has a negative uid.\n",
                   state->user_name);
      return false;
    case KOV_LINE_MALFORMED:
    default:
      take_name(state, linebuf, f->name_end);
      KOV_DEBUG_AS(kReader, 0, "getkovfilepwent: malformed password entry for user %s (%s)\n",
                   state->user_name, f->why);
      return false;
  }
}

// Both hash fields, from L on (the LM field and its ':' are there); gives F,
// where the flags field would begin.
size_t decode_hashes(struct kovpasswd_privates *state, const char *linebuf, size_t linebuf_len,
                     size_t L) {
  struct kov_passwd *pw_buf = &state->pw_buf;
  const char *user_name = state->user_name;
  const char *lm = linebuf + L + kLmFromL;
  pw_buf->kov_passwd = nullptr;
  switch (kov_read_hash(lm, state->kovpwd)) {
    case KOV_HASH_NO_PASSWORD:
      pw_buf->acct_ctrl |= ACB_PWNOTREQ;
      break;
    case KOV_HASH_PLACEHOLDER:
      KOV_DEBUG_AS(kReader, 10, "getkovfilepwent: LM password for user %s invalidated\n",
                   user_name);
      break;
    case KOV_HASH_HEX:
      pw_buf->kov_passwd = state->kovpwd;
      break;
    case KOV_HASH_NOT_HEX:
      KOV_DEBUG_AS(kReader, 0,
                   "getkovfilepwent: Malformed Lanman password entry for user %s (non hex chars)\n",
                   user_name);
      break;
  }

  // NT field: present only when its closing ':' lies within the line.
  pw_buf->kov_nt_passwd = nullptr;
  if (kov_has_nt_field(linebuf, linebuf_len, L)) {
    // "NO PASSWORD" here reads as no hash, as a placeholder does.
    if (kov_read_hash(linebuf + L + kNtFromL, state->kovntpwd) == KOV_HASH_HEX) {
      pw_buf->kov_nt_passwd = state->kovntpwd;
    }
    return L + kFlagsFromL;
  }
  return L + kNtFromL;
}

// The flags field at F and the time after it, or, in the old form, the
// machine-account rule.
void decode_flags_and_time(struct kovpasswd_privates *state, const char *linebuf, size_t F,
                           size_t name_len) {
  struct kov_passwd *pw_buf = &state->pw_buf;
  if (linebuf[F] != '[') {
    // Old form: no flags field, no time. Machine accounts end in '$'.
    if (name_len > 0 && state->user_name[name_len - 1] == '$') {
      pw_buf->acct_ctrl = static_cast<uint16_t>((pw_buf->acct_ctrl & ~ACB_NORMAL) | ACB_WSTRUST);
    }
    return;
  }
  const char *flags_end = strchr_m(linebuf + F, ']');
  uint16_t flags = static_cast<uint16_t>(pdb_decode_acct_ctrl(linebuf + F) & 0xFFFF);
  pw_buf->acct_ctrl = flags != 0 ? flags : ACB_NORMAL;

  // Optional ":LCT-" and at least eight hexadecimal digits after the flags.
  const char *p = flags_end != nullptr ? flags_end + 1 : linebuf + F;
  if (p[0] == ':' && p[1] != '\0' && strncasecmp_m(p + 1, "LCT-", kLctTagLen) == 0 &&
      kov_is_hex8(p + 1 + kLctTagLen)) {
    pw_buf->pass_last_set_time = static_cast<time_t>(parse_lct_hex(p + 1 + kLctTagLen));
  }
}

#if defined(__SSE2__)
// Bit i set where byte i of the 32 at `p` equals `c`.
uint32_t bytes_equal(__m128i lo, __m128i hi, char c) {
  __m128i v = _mm_set1_epi8(c);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, v))) |
         static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, v))) << 16;
}

// Bit i set where byte i is an ASCII digit: byte - '0', taken unsigned, is
// at most 9.
uint32_t digit_bytes(__m128i lo, __m128i hi) {
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  __m128i vlo = _mm_sub_epi8(lo, zero);
  __m128i vhi = _mm_sub_epi8(hi, zero);
  __m128i dlo = _mm_cmpeq_epi8(_mm_min_epu8(vlo, nine), vlo);
  __m128i dhi = _mm_cmpeq_epi8(_mm_min_epu8(vhi, nine), vhi);
  return static_cast<uint32_t>(_mm_movemask_epi8(dlo)) |
         static_cast<uint32_t>(_mm_movemask_epi8(dhi)) << 16;
}
#endif

// The part of plain_record that lies in its window (`lo` and `hi`, the
// line's first 32 bytes): the name's ':' and the uid's, with at most 9
// digits between them. Fills name_end and L. kCountNul: a NUL byte in the
// window ends the line's text there (as it ends strchr and the digit
// loop); false when the caller knows of none.
#if defined(__SSE2__)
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

__m128i load16(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
#endif

__attribute__((always_inline)) inline bool plain_record(const char *line, size_t len,
                                                        struct kov_line_fields *f) {
#if defined(__SSE2__)
  return window_name_and_uid<true>(load16(line), load16(line + 16), f) && f->L + kNtFromL <= len &&
         line[f->L + kLmColonFromL] == ':';
#else
  (void)line;
  (void)len;
  (void)f;
  return false;
#endif
}

// Which records a scan returns: every one, those of one name (compared as
// the lookups compare names), or those whose uid passes a test.
struct Wanted {
  const char *name = nullptr;  // null: any name
  size_t name_len = 0;
  bool (*uid_ok)(uint32_t uid, const void *arg) = nullptr;  // null: any uid
  const void *arg = nullptr;
  // The update's search (kov_scan_line_of) speaks as the update: its own
  // name in the messages, only malformed lines of the name reported, and
  // the line found is not decoded. Null: the reader's own voice.
  const char *update_op = nullptr;

  // Whether the record of the line (its name the first `name_end`
  // characters of `linebuf`) is wanted, by its name and then by its uid.
  bool wants_name(const char *linebuf, size_t name_end) const {
    return name == nullptr || (name_end == name_len && strncasecmp(linebuf, name, name_len) == 0);
  }
  bool wants_uid(uint32_t uid) const { return uid_ok == nullptr || uid_ok(uid, arg); }
  // False when a name starting with byte `c` cannot be the wanted name
  // (its first byte differs from the name's first also in case), a quick
  // look before wants_name; true for every byte when any name is wanted.
  bool first_may_match(char c) const {
    unsigned char b = static_cast<unsigned char>(c);
    return (first_bytes[b / 64] >> (b % 64) & 1) != 0;
  }
  // Sets first_bytes for `name`: the bytes that strncasecmp takes for its
  // first, which it compares by tolower.
  void note_first_bytes() {
    const int first = tolower(static_cast<unsigned char>(name[0]));
    for (unsigned b = 0; b < 256; b++) {
      const bool may = name_len == 0 || tolower(static_cast<int>(b)) == first;
      first_bytes[b / 64] = may ? first_bytes[b / 64] | uint64_t{1} << (b % 64)
                                : first_bytes[b / 64] & ~(uint64_t{1} << (b % 64));
    }
  }
  uint64_t first_bytes[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
};

// The bytes of the line at `p` (`avail` of them read), its newline
// included, when the scan may pass over it where it lies; 0 when it must
// be read as a line. It may when the line is a plain record of the full
// form (its newline kFullFromL bytes after L, and no NUL byte or other
// newline before it) of a name other than the wanted one: parse_line
// would take it for a record, log nothing and go on with the next line.
// The scans for a name pass over most lines of the file here. `*name_end`:
// the passed line's name_end.
__attribute__((always_inline)) inline size_t unwanted_full_line(const char *p, size_t avail,
                                                                const Wanted &wanted,
                                                                size_t *name_end) {
#if defined(__SSE2__)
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
      (f.name_end == wanted.name_len && wanted.first_may_match(p[0]) &&
       wanted.wants_name(p, f.name_end))) {
    return 0;
  }
  *name_end = f.name_end;
  return n + 1;
#else
  (void)p;
  (void)avail;
  (void)wanted;
  (void)name_end;
  return 0;
#endif
}

// The wanted record of a checked line, decoded into the state's record. Out
// of the line loop: one line of a scan gets here, or a listing's lines one by
// one, and the loop stays small.
__attribute__((noinline)) struct kov_passwd *decode_record(struct kovpasswd_privates *state,
                                                           const char *linebuf, size_t linebuf_len,
                                                           size_t name_end, int uidval, size_t L) {
  struct kov_passwd *pw_buf = &state->pw_buf;
  pw_buf->kov_name = state->user_name;
  pw_buf->kov_userid = static_cast<uint32_t>(uidval);
  size_t F = decode_hashes(state, linebuf, linebuf_len, L);
  KOV_DEBUG_AS(kReader, 5, "getkovfilepwent: returning passwd entry for user %s, uid %ld\n",
               state->user_name, static_cast<long>(uidval));
  decode_flags_and_time(state, linebuf, F, name_end);
  return pw_buf;
}

// check_record in the update's words: a line without ':' is reported
// whatever its name, any other malformed line only when it is of the name
// (a negative uid, whose '-' is no digit, as "uid not number").
__attribute__((noinline)) bool check_for_update(const char *linebuf, size_t linebuf_len,
                                                struct kov_line_fields *f, const Wanted &wanted) {
  const char *op = wanted.update_op;
  enum kov_line_verdict verdict = kov_check_line(linebuf, linebuf_len, f);
  if (verdict == KOV_LINE_RECORD) {
    return true;
  }
  if (verdict == KOV_LINE_NO_COLON) {
    KOV_DEBUG_AS(op, 0, "%s: malformed password entry (no :)\n", op);
  } else if (wanted.wants_name(linebuf, f->name_end)) {
    KOV_DEBUG_AS(op, 0, "%s: malformed password entry for user %s (%s)\n", op, wanted.name,
                 verdict == KOV_LINE_NEGATIVE_UID ? "uid not number" : f->why);
  }
  return false;
}

// Parses the line in `linebuf` (newline removed; `linebuf_len` is the length
// read, newline included when there was one) into the state's record. Returns
// the record, or null when the line is to be skipped (each malformed line logs
// its cause) or is not a wanted record: those are checked but not decoded.
__attribute__((always_inline)) inline struct kov_passwd *parse_line(
    struct kovpasswd_privates *state, char *linebuf, size_t linebuf_len, const Wanted &wanted) {
  if (kov_line_is_blank_or_comment(linebuf)) {
    const char *op = wanted.update_op != nullptr ? wanted.update_op : kReader;
    KOV_DEBUG_AS(op, 6, "%s: skipping comment or blank line\n", op);
    return nullptr;
  }
  struct kov_line_fields f;
  const bool plain = plain_record(linebuf, linebuf_len, &f);
  if (!plain && !(wanted.update_op != nullptr ? check_for_update(linebuf, linebuf_len, &f, wanted)
                                              : check_record(state, linebuf, linebuf_len, &f))) {
    return nullptr;
  }
  const size_t name_end = f.name_end;
  const size_t L = f.L;
  if (plain) {
    take_plain_name(state, linebuf, name_end);
  } else {
    take_name(state, linebuf, name_end);
  }
  if (!wanted.wants_name(linebuf, name_end)) {
    return nullptr;
  }
  const int uidval = plain ? kov_uid_of(linebuf, &f) : f.uid;
  if (!wanted.wants_uid(static_cast<uint32_t>(uidval))) {
    return nullptr;
  }
  if (wanted.update_op != nullptr) {
    state->pw_buf.kov_name = state->user_name;
    state->pw_buf.kov_userid = static_cast<uint32_t>(uidval);
    return &state->pw_buf;
  }
  return decode_record(state, linebuf, linebuf_len, name_end, uidval, L);
}

}  // namespace

size_t kov_discard_rest_of_line(FILE *fp, bool *newline) {
  size_t dropped = 0;
  bool ended = false;
  for (int c = fgetc(fp); c != EOF; c = fgetc(fp)) {
    dropped++;
    if (c == '\n') {
      ended = true;
      break;
    }
  }
  if (newline != nullptr) {
    *newline = ended;
  }
  return dropped;
}

bool kov_line_has_newline(const char *linebuf, size_t size) {
  // fgets stores at most one newline, as its last character; behind its
  // terminator the prefill is untouched, so a newline directly followed by a
  // NUL is the line's own even when the line holds NUL bytes that hide it
  // from strlen.
  const void *nl = memchr(linebuf, '\n', size);
  if (nl == nullptr) {
    return false;
  }
  size_t pos = static_cast<size_t>(static_cast<const char *>(nl) - linebuf);
  return pos + 1 < size && linebuf[pos + 1] == '\0';
}

namespace {

// How many bytes the last fgets into `linebuf` (prefilled with '\n') took
// from the stream: up to its newline, or up to its terminator, which is the
// last NUL in the buffer when there is no newline (the prefill follows it).
size_t fgets_count(const char *linebuf, size_t size, bool has_newline) {
  if (has_newline) {
    return static_cast<size_t>(static_cast<const char *>(memchr(linebuf, '\n', size)) - linebuf) +
           1;
  }
  size_t end = size;
  while (end > 0 && linebuf[end - 1] != '\0') {
    end--;
  }
  return end > 0 ? end - 1 : 0;
}

}  // namespace

enum kov_read_result kov_read_line(FILE *fp, struct kov_line *line) {
  if (feof(fp)) {
    return KOV_READ_END;
  }
  char *linebuf = line->buf;
  memset(linebuf, '\n', sizeof(line->buf));
  linebuf[0] = '\0';
  if (fgets(linebuf, sizeof(line->buf), fp) == nullptr) {
    return ferror(fp) ? KOV_READ_ERROR : KOV_READ_END;
  }
  // A NUL byte in the line hides the rest of it from strlen; the newline is
  // then found behind it, so the next line is not taken for the rest of this
  // one and thrown away.
  line->text = linebuf;
  line->offset = -1;
  line->has_newline = kov_line_has_newline(linebuf, sizeof(line->buf));
  line->ends_in_newline = line->has_newline;
  line->bytes = fgets_count(linebuf, sizeof(line->buf), line->has_newline);
  line->whole = true;
  line->len = strlen(linebuf);
  if (line->len > 0 && linebuf[line->len - 1] == '\n') {
    linebuf[line->len - 1] = '\0';
  } else if (!line->has_newline) {
    // Too long for the buffer, or the last line of a file without a final
    // newline: what fits is the line, the rest is dropped. A read that fails
    // on the way leaves the line's end unknown: what follows could be the
    // rest of this line taken for a line of its own, so the line is no line.
    size_t taken = line->bytes;
    line->bytes += kov_discard_rest_of_line(fp, &line->ends_in_newline);
    if (ferror(fp)) {
      return KOV_READ_ERROR;
    }
    line->whole = line->bytes - taken == (line->ends_in_newline ? 1 : 0);
  }
  return KOV_READ_LINE;
}

void pdb_init_kov(struct kov_passwd *user) { rep_memset_s(user, sizeof(*user), 0, sizeof(*user)); }

bool kov_line_is_blank_or_comment(const char *line) { return line[0] == '\0' || line[0] == '#'; }

enum kov_uid_result kov_parse_uid(const char *line, size_t name_end, int *uidval, size_t *lm_pos) {
  const char *c = line + name_end + 1;
  if (*c == '-') {
    return KOV_UID_NEGATIVE;
  }
  if (!is_digit(*c)) {
    return KOV_UID_NOT_NUMBER;
  }
  // A uid is 32 bits; the text 4294967295 is -1 here (as atoi reads it) and
  // 4294967295 again as an unsigned uid. Leading zeros do not count.
  // Once past UINT32_MAX the value stops growing (it cannot come back
  // below), so it never wraps however many digits follow.
  const char *p = c;
  uint64_t v = 0;
  for (unsigned d; (d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0')) <= 9; p++) {
    if (v <= UINT32_MAX) {
      v = v * 10 + d;
    }
  }
  if (*p != ':') {
    return KOV_UID_NO_COLON;
  }
  if (v > UINT32_MAX) {
    return KOV_UID_OUT_OF_RANGE;
  }
  *uidval = static_cast<int>(static_cast<uint32_t>(v));
  *lm_pos = static_cast<size_t>(p + 1 - line);
  return KOV_UID_OK;
}

enum kov_line_verdict kov_check_line(const char *line, size_t len, struct kov_line_fields *f) {
  const char *colon = strchr(line, ':');
  if (colon == nullptr) {
    return KOV_LINE_NO_COLON;
  }
  f->name_end = static_cast<size_t>(colon - line);
  switch (kov_parse_uid(line, f->name_end, &f->uid, &f->L)) {
    case KOV_UID_OK:
      break;
    case KOV_UID_NEGATIVE:
      f->why = "negative uid";
      return KOV_LINE_NEGATIVE_UID;
    case KOV_UID_NOT_NUMBER:
      f->why = "uid not number";
      return KOV_LINE_MALFORMED;
    case KOV_UID_OUT_OF_RANGE:
      f->why = "uid out of range";
      return KOV_LINE_MALFORMED;
    case KOV_UID_NO_COLON:
    default:
      f->why = "no : after uid";
      return KOV_LINE_MALFORMED;
  }
  if (f->L + kNtFromL > len) {
    f->why = "passwd too short";
    return KOV_LINE_MALFORMED;
  }
  if (line[f->L + kLmColonFromL] != ':') {
    f->why = "no terminating :";
    return KOV_LINE_MALFORMED;
  }
  f->why = nullptr;
  return KOV_LINE_RECORD;
}

bool kov_line_is_plain_record(const char *line, size_t len, struct kov_line_fields *f) {
  return plain_record(line, len, f);
}

int kov_uid_of(const char *line, const struct kov_line_fields *f) {
  uint32_t v = 0;
  for (size_t i = f->name_end + 1; i + 1 < f->L; i++) {
    v = v * 10 + static_cast<uint32_t>(line[i] - '0');
  }
  return static_cast<int>(v);
}

bool kov_flags_fit(uint16_t acct_ctrl) {
  const char *text = pdb_encode_acct_ctrl(acct_ctrl, kFlagsLen + 1);
  return text != nullptr && strlen(text) == kFlagsLen;
}

const char *kov_flags_unstorable_reason(uint16_t acct_ctrl) {
  return kov_flags_fit(acct_ctrl) ? nullptr : "account flags do not fit the flags field";
}

enum kov_hash_form kov_read_hash(const char *field, unsigned char hash[16]) {
  if (strnequal(field, "NO PASSWORD", 11)) {
    return KOV_HASH_NO_PASSWORD;
  }
  if (is_hash_placeholder(field[0])) {
    return KOV_HASH_PLACEHOLDER;
  }
  return pdb_gethexpwd(field, hash) ? KOV_HASH_HEX : KOV_HASH_NOT_HEX;
}

bool kov_has_nt_field(const char *line, size_t len, size_t L) {
  return L + kFlagsFromL <= len && line[L + kNtColonFromL] == ':';
}

uint16_t kov_flags_kept(uint32_t acct_flags) { return static_cast<uint16_t>(acct_flags & 0xFFFFu); }

const char *kov_flags32_unstorable_reason(uint32_t acct_flags) {
  return kov_flags_unstorable_reason(kov_flags_kept(acct_flags));
}

bool kov_is_hex8(const char *p) {
  for (int i = 0; i < 8; i++) {
    char c = p[i];
    bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return false;  // also stops at a NUL
    }
  }
  return true;
}

namespace {

// The lines of a stream, for scan_records. A scan that ends on a read error
// keeps the error for kov_scan_failed (the stream keeps only that there was
// one, and errno does not last).
struct StreamLines {
  FILE *fp;
  void pass_over(struct kovpasswd_privates *, const Wanted &) {}
  enum kov_read_result next(struct kov_line *line) { return kov_read_line(fp, line); }
  int error() const { return errno != 0 ? errno : EIO; }
};

// The lines of a KovLineReader, for scan_records.
struct ChunkLines {
  KovLineReader *reader;
  // A scan for a name passes over the lines that are not of the name
  // (unwanted_full_line), and the state takes the name of the last one,
  // as parse_line would have taken it.
  // A try that passes over no line makes the next tries wait, longer after
  // each such try in a row (1, 3, 7, ... up to 63 lines): a file of lines of
  // another form (the old form, without flags and time) then pays for a try
  // now and then only, and one such line among common ones costs one line.
  void pass_over(struct kovpasswd_privates *state, const Wanted &wanted) {
    if (wanted.name == nullptr || wanted.uid_ok != nullptr) {
      return;
    }
    if (wait > 0) {
      wait--;
      return;
    }
    size_t name_end = 0;
    const char *last = reader->pass_over([&](const char *p, size_t avail) {
      return unwanted_full_line(p, avail, wanted, &name_end);
    });
    if (last != nullptr) {
      take_plain_name(state, last, name_end);
      misses = 0;
    } else {
      misses = misses < kLongestWait ? misses + 1 : kLongestWait;
      wait = (1u << misses) - 1;
    }
  }
  static constexpr unsigned kLongestWait = 6;  // as a power of two
  unsigned misses = 0;                         // tries in a row that passed over none
  unsigned wait = 0;                           // lines to give before the next try
  enum kov_read_result next(struct kov_line *line) { return reader->next(line); }
  int error() const { return reader->error(); }
};

// The reader's one pass: the next record from the source's position, or
// the next wanted one, its line in `*line`.
template <typename Lines>
struct kov_passwd *scan_records(struct kovpasswd_privates *kovpasswd_state, Lines lines,
                                const Wanted &wanted, struct kov_line *line) {
  pdb_init_kov(&kovpasswd_state->pw_buf);
  kovpasswd_state->pw_buf.acct_ctrl = ACB_NORMAL;
  kovpasswd_state->pw_read_error = 0;

  for (;;) {
    lines.pass_over(kovpasswd_state, wanted);
    enum kov_read_result read = lines.next(line);
    if (read == KOV_READ_ERROR) {
      kovpasswd_state->pw_read_error = lines.error();
      return nullptr;
    }
    if (read == KOV_READ_END) {
      break;
    }
    if (line->len == 0) {
      continue;  // a NUL byte first: nothing of the line can be read
    }
    struct kov_passwd *pw = parse_line(kovpasswd_state, line->text, line->len, wanted);
    if (pw != nullptr) {
      return pw;
    }
  }

  if (wanted.update_op != nullptr) {
    KOV_DEBUG_AS(wanted.update_op, 4, "%s: end of file reached\n", wanted.update_op);
  } else {
    KOV_DEBUG_AS(kReader, 5, "getkovfilepwent: end of file reached.\n");
  }
  return nullptr;
}

struct kov_passwd *scan_stream(struct kovpasswd_privates *kovpasswd_state, FILE *fp,
                               const Wanted &wanted) {
  if (fp == nullptr) {
    KOV_DEBUG_AS(kReader, 0, "getkovfilepwent: Bad password file pointer.\n");
    return nullptr;
  }
  struct kov_line line;
  return scan_records(kovpasswd_state, StreamLines{fp}, wanted, &line);
}

struct kov_passwd *scan_chunks(struct kovpasswd_privates *kovpasswd_state, KovLineReader *reader,
                               const Wanted &wanted, struct kov_line *line) {
  struct kov_line own;
  return scan_records(kovpasswd_state, ChunkLines{reader}, wanted, line != nullptr ? line : &own);
}

Wanted wanted_name(const char *name) {
  Wanted wanted;
  wanted.name = name != nullptr ? name : "";
  wanted.name_len = strlen(wanted.name);
  wanted.note_first_bytes();
  return wanted;
}

Wanted wanted_uid(bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg) {
  Wanted wanted;
  wanted.uid_ok = uid_ok;
  wanted.arg = arg;
  return wanted;
}

}  // namespace

bool kov_scan_failed(struct kovpasswd_privates *kovpasswd_state, const char *op) {
  const int err = kovpasswd_state->pw_read_error;
  if (err == 0) {
    return false;
  }
  const char *path = kovpasswd_state->kovpasswd_file;
  KOV_FAIL(op, kov_cause_of_errno(err), err, "%s: read error on file %s. Error was %s\n", op,
           path != nullptr ? path : "(no path)", strerror(err));
  return true;
}

struct kov_passwd *getkovfilepwent(struct kovpasswd_privates *kovpasswd_state, FILE *fp) {
  return scan_stream(kovpasswd_state, fp, Wanted{});
}

struct kov_passwd *getkovfilepwnam(struct kovpasswd_privates *kovpasswd_state, FILE *fp,
                                   const char *name) {
  return scan_stream(kovpasswd_state, fp, wanted_name(name));
}

struct kov_passwd *getkovfilepwuid(struct kovpasswd_privates *kovpasswd_state, FILE *fp,
                                   bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg) {
  return scan_stream(kovpasswd_state, fp, wanted_uid(uid_ok, arg));
}

struct kov_passwd *kov_scan_all(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                struct kov_line *line) {
  return scan_chunks(kovpasswd_state, lines, Wanted{}, line);
}

struct kov_passwd *kov_scan_name(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                 const char *name, struct kov_line *line) {
  return scan_chunks(kovpasswd_state, lines, wanted_name(name), line);
}

const struct kov_passwd *kov_scan_line_of(struct kovpasswd_privates *kovpasswd_state,
                                          KovLineReader *lines, const char *name, const char *op,
                                          struct kov_line *line) {
  Wanted wanted = wanted_name(name);
  wanted.update_op = op;
  return scan_chunks(kovpasswd_state, lines, wanted, line);
}

struct kov_passwd *kov_scan_uid(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg,
                                struct kov_line *line) {
  return scan_chunks(kovpasswd_state, lines, wanted_uid(uid_ok, arg), line);
}

char *format_new_kovpasswd_entry(const struct kov_passwd *newpwd) {
  // Room for the longest line: name, ':', 10 uid digits, ':' and kFullFromL
  // characters from L with the newline come to strlen(name) + 106; the rest
  // is slack.
  constexpr size_t kUidDigits = 10;
  constexpr size_t kSlack = 6;
  size_t name_len = strlen(newpwd->kov_name);
  int new_entry_length = static_cast<int>(name_len + 2 + kUidDigits + kFullFromL + 1 + kSlack);
  char *new_entry = static_cast<char *>(malloc(static_cast<size_t>(new_entry_length) + 1));
  if (new_entry == nullptr) {
    KOV_DEBUG(0, "format_new_kovpasswd_entry: Malloc failed adding entry for user %s.\n",
              newpwd->kov_name);
    return nullptr;
  }

  // Formatted by hand: the same bytes as "%s:%u:" and "%s:LCT-%08X:\n" give,
  // without the cost of the printf machinery on every line of a rewrite.
  char *p = new_entry;
  memcpy(p, newpwd->kov_name, name_len);
  p += name_len;
  *p++ = ':';
  p = put_decimal(p, newpwd->kov_userid);
  *p++ = ':';

  pdb_sethexpwd(p, newpwd->kov_passwd, newpwd->acct_ctrl);
  p += kHashLen;
  *p++ = ':';

  pdb_sethexpwd(p, newpwd->kov_nt_passwd, newpwd->acct_ctrl);
  p += kHashLen;
  *p++ = ':';

  // The encoder gives no text for a flag set that does not fit; the line then
  // has no flags field, as the in-place update writes it.
  const char *flags = pdb_encode_acct_ctrl(newpwd->acct_ctrl, kFlagsLen + 1);
  if (flags != nullptr) {
    size_t flags_len = strnlen(flags, kFlagsLen);
    memcpy(p, flags, flags_len);
    p += flags_len;
  }
  memcpy(p, ":LCT-", 5);
  p += 5;
  p = put_hex8(p, static_cast<uint32_t>(newpwd->pass_last_set_time));
  *p++ = ':';
  *p++ = '\n';
  *p = '\0';
  return new_entry;
}

const char *kov_name_unstorable_reason(const char *name) {
  if (name == nullptr) {
    return "no user name";
  }
  // No Unix user has an empty name, so such an account could never be built.
  if (name[0] == '\0') {
    return "empty user name";
  }
  if (strchr(name, ':') != nullptr) {
    return "user name contains ':'";
  }
  if (strchr(name, '\n') != nullptr || strchr(name, '\r') != nullptr) {
    return "user name contains a line break";
  }
  if (name[0] == '#') {
    return "user name begins with '#'";
  }
  return nullptr;
}

const char *kov_record_unstorable_reason(const struct kov_passwd *pwd) {
  const char *why = kov_name_unstorable_reason(pwd->kov_name);
  if (why != nullptr) {
    return why;
  }
  // The uid's digits as the line writer writes them ("%u"), counted.
  size_t uid_digits = 1;
  for (uint32_t v = pwd->kov_userid; v >= 10; v /= 10) {
    uid_digits++;
  }
  if (strlen(pwd->kov_name) + uid_digits > kMaxNameAndUid) {
    return "user name and uid too long for a line";
  }
  return nullptr;
}
