// SIDs and their text form.
#include "dom_sid.h"

#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings.h"

namespace {

// num_auths is a signed byte and sub_auths has 15 slots, so a count taken from elsewhere can be
// negative or too large. Functions here check it before they loop over or index the array.
bool valid_count(const struct dom_sid *sid) {
  return sid->num_auths >= 0 && sid->num_auths <= SID_MAX_SUB_AUTHORITIES;
}

// Big-endian: id_auth[0] is the most significant byte, so the bytes 0,0,0,0,0,5 give 5.
uint64_t authority_of(const struct dom_sid *sid) {
  uint64_t a = 0;
  for (int i = 0; i < 6; i++) {
    a = (a << 8) | sid->id_auth[i];
  }
  return a;
}

// A decimal number of at most `max`, no sign, no blanks; advances *p.
bool parse_decimal(const char **p, uint64_t max, uint64_t *out) {
  // Works on a copy, so a failure leaves both *p and *out as they were.
  const char *s = *p;
  if (*s < '0' || *s > '9') {
    return false;
  }
  uint64_t v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    // Checked after each digit, so v never exceeds `max` before the next multiplication. With the
    // largest bound used here, 2^48 - 1, v * 10 + 9 cannot overflow 64 bits.
    if (v > max) {
      return false;
    }
    s++;
  }
  *p = s;
  *out = v;
  return true;
}

// The authority: decimal, or "0x" and hexadecimal digits (the form printed
// for authorities of 2^32 and above).
bool parse_authority(const char **p, uint64_t *out) {
  const char *s = *p;
  constexpr uint64_t kMax = (uint64_t{1} << 48) - 1;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
    uint64_t v = 0;
    int digits = 0;
    for (;; s++, digits++) {
      int d;
      if (*s >= '0' && *s <= '9') {
        d = *s - '0';
      } else if (*s >= 'a' && *s <= 'f') {
        d = *s - 'a' + 10;
      } else if (*s >= 'A' && *s <= 'F') {
        d = *s - 'A' + 10;
      } else {
        break;
      }
      v = (v << 4) | static_cast<uint64_t>(d);
      if (v > kMax) {
        return false;
      }
    }
    // "0x" without a digit after it is refused.
    if (digits == 0) {
      return false;
    }
    *p = s;
    *out = v;
    return true;
  }
  return parse_decimal(p, kMax, out);
}

}  // namespace

char *dom_sid_str_buf(const struct dom_sid *sid, struct dom_sid_buf *buf) {
  if (sid == nullptr) {
    snprintf(buf->buf, sizeof buf->buf, "(NULL SID)");
    return buf->buf;
  }
  uint64_t auth = authority_of(sid);
  int n;
  // The 12 digits show all 48 bits: 2^32 prints as "S-1-0x000100000000".
  if (auth >= (uint64_t{1} << 32)) {
    n = snprintf(buf->buf, sizeof buf->buf, "S-%u-0x%012" PRIX64, sid->sid_rev_num, auth);
  } else {
    n = snprintf(buf->buf, sizeof buf->buf, "S-%u-%" PRIu64, sid->sid_rev_num, auth);
  }
  // With a count out of range only the revision and authority are printed.
  int count = valid_count(sid) ? sid->num_auths : 0;
  // snprintf returns the length it wanted, so n is checked before it serves as an offset. The
  // longest text is 20 characters plus 15 times 11, or 185, which fits the 192 bytes.
  for (int i = 0; i < count && n > 0 && static_cast<size_t>(n) < sizeof buf->buf; i++) {
    n += snprintf(buf->buf + n, sizeof buf->buf - static_cast<size_t>(n), "-%" PRIu32,
                  sid->sub_auths[i]);
  }
  return buf->buf;
}

bool dom_sid_parse(const char *text, struct dom_sid *sid) {
  if (text == nullptr || sid == nullptr || text[0] != 'S' || text[1] != '-') {
    return false;
  }
  const char *p = text + 2;
  uint64_t rev = 0;
  if (!parse_decimal(&p, 255, &rev) || *p != '-') {
    return false;
  }
  p++;
  uint64_t auth = 0;
  if (!parse_authority(&p, &auth)) {
    return false;
  }
  // Filled aside and copied at the end, so a failed parse leaves *sid untouched. The zeroing also
  // starts num_auths at 0.
  struct dom_sid out;
  memset(&out, 0, sizeof out);
  out.sid_rev_num = static_cast<uint8_t>(rev);
  for (int i = 5; i >= 0; i--) {
    out.id_auth[i] = static_cast<uint8_t>(auth & 0xff);
    auth >>= 8;
  }
  // "S-1-5" is accepted without sub-authorities, "S-1-5-" is not. A 16th one fails before anything
  // is stored.
  while (*p == '-') {
    p++;
    uint64_t v = 0;
    if (out.num_auths >= SID_MAX_SUB_AUTHORITIES || !parse_decimal(&p, UINT32_MAX, &v)) {
      return false;
    }
    out.sub_auths[out.num_auths++] = static_cast<uint32_t>(v);
  }
  if (*p != '\0') {
    return false;
  }
  *sid = out;
  return true;
}

bool dom_sid_parse_domain(const char *text, struct dom_sid *sid) {
  static constexpr char kPrefix[] = "S-1-5-21-";
  if (text == nullptr || sid == nullptr || strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) {
    return false;
  }
  const char *p = text + sizeof kPrefix - 1;
  for (int i = 0; i < 3; i++) {
    if (i > 0 && *p++ != '-') {
      return false;
    }
    if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
      return false;  // a leading zero: the text would not be the SID's own
    }
    uint64_t v = 0;
    if (!parse_decimal(&p, UINT32_MAX, &v)) {
      return false;
    }
  }
  return *p == '\0' && dom_sid_parse(text, sid);
}

bool dom_sid_make_random_domain(struct dom_sid *sid) {
  if (sid == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (!dom_sid_parse("S-1-5-21-1-1-1", sid)) {
    return false;
  }
  for (int i = 1; i <= 3; i++) {
    uint32_t v = 0;
    while (v == 0) {
      unsigned char *b = reinterpret_cast<unsigned char *>(&v);
      size_t got = 0;
      while (got < sizeof v) {
        ssize_t n = getrandom(b + got, sizeof v - got, 0);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          if (n == 0) {
            errno = EIO;
          }
          return false;
        }
        got += static_cast<size_t>(n);
      }
    }
    sid->sub_auths[i] = v;
  }
  return true;
}

bool dom_sid_equal(const struct dom_sid *a, const struct dom_sid *b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  // Counts are equal by now, so checking a's covers b's. A SID with an invalid count equals
  // nothing, not even itself.
  if (a->sid_rev_num != b->sid_rev_num || a->num_auths != b->num_auths || !valid_count(a) ||
      memcmp(a->id_auth, b->id_auth, sizeof a->id_auth) != 0) {
    return false;
  }
  for (int i = 0; i < a->num_auths; i++) {
    if (a->sub_auths[i] != b->sub_auths[i]) {
      return false;
    }
  }
  return true;
}

bool sid_compose(struct dom_sid *dst, const struct dom_sid *domain, uint32_t rid) {
  if (dst == nullptr || domain == nullptr || !valid_count(domain) ||
      domain->num_auths >= SID_MAX_SUB_AUTHORITIES) {
    return false;
  }
  // The copy lets `dst` and `domain` be the same object.
  struct dom_sid out = *domain;
  out.sub_auths[out.num_auths++] = rid;
  *dst = out;
  return true;
}

bool sid_peek_rid(const struct dom_sid *sid, uint32_t *rid) {
  if (sid == nullptr || rid == nullptr || !valid_count(sid) || sid->num_auths < 1) {
    return false;
  }
  *rid = sid->sub_auths[sid->num_auths - 1];
  return true;
}

bool sid_peek_check_rid(const struct dom_sid *exp_dom_sid, const struct dom_sid *sid,
                        uint32_t *rid) {
  if (exp_dom_sid == nullptr || sid == nullptr || rid == nullptr || !valid_count(exp_dom_sid) ||
      !valid_count(sid) || sid->num_auths != exp_dom_sid->num_auths + 1) {
    return false;
  }
  // Drops the last sub-authority and compares the rest: S-1-5-21-1-2-3-500 against S-1-5-21-1-2-3
  // yields 500.
  struct dom_sid prefix = *sid;
  prefix.num_auths--;
  if (!dom_sid_equal(&prefix, exp_dom_sid)) {
    return false;
  }
  *rid = sid->sub_auths[sid->num_auths - 1];
  return true;
}

// The result points to static storage that a later call may overwrite after a settings change;
// callers must not free it.
const struct dom_sid *get_global_sam_sid(void) {
  // Parsed again only when the settings have changed since.
  static struct dom_sid sid;
  static unsigned long parsed_at = 0;
  static bool parsed = false;
  unsigned long generation = settings_generation();
  if (!parsed || parsed_at != generation) {
    if (!dom_sid_parse(lp_domain_sid(), &sid)) {
      dom_sid_parse("S-1-5-21-1000-2000-3000", &sid);
    }
    // Recorded after the fallback too, so an unusable setting is not parsed again on each call.
    parsed_at = generation;
    parsed = true;
  }
  return &sid;
}
