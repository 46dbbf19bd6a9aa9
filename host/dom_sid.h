// Security identifiers (MS-DTYP SID) and their text form "S-1-5-21-a-b-c-rid".
#pragma once

#include <cstdint>

#define SID_MAX_SUB_AUTHORITIES 15

struct dom_sid {
  uint8_t sid_rev_num;
  int8_t num_auths;
  uint8_t id_auth[6];
  uint32_t sub_auths[SID_MAX_SUB_AUTHORITIES];
};

struct dom_sid_buf {
  char buf[192];
};

// Text form into `buf`; returns buf->buf.
char *dom_sid_str_buf(const struct dom_sid *sid, struct dom_sid_buf *buf);
// Parse "S-1-..." (decimal authority, up to 15 sub-authorities, each 32-bit).
bool dom_sid_parse(const char *text, struct dom_sid *sid);
// Parse a host's domain SID: exactly "S-1-5-21-a-b-c", each of a, b, c a
// decimal number of 0 to 4294967295 without sign, blank or leading zero.
// Account SIDs may take any form dom_sid_parse() reads; the host's own domain
// takes this one alone, which every account SID then extends by its RID.
bool dom_sid_parse_domain(const char *text, struct dom_sid *sid);
// A new domain SID S-1-5-21-a-b-c with a, b and c drawn from getrandom(2),
// each from 1 to 4294967295 (a zero is drawn again: no value is reserved, but
// a zero reads as a part left unset). False with errno set when the system
// gives no random bytes.
bool dom_sid_make_random_domain(struct dom_sid *sid);
bool dom_sid_equal(const struct dom_sid *a, const struct dom_sid *b);
// `dst` = `domain` followed by `rid`; false when the domain is full.
bool sid_compose(struct dom_sid *dst, const struct dom_sid *domain, uint32_t rid);
// The last sub-authority; false for a SID without one.
bool sid_peek_rid(const struct dom_sid *sid, uint32_t *rid);
// True, with `*rid`, when `sid` is `exp_dom_sid` plus exactly one sub-authority.
bool sid_peek_check_rid(const struct dom_sid *exp_dom_sid, const struct dom_sid *sid,
                        uint32_t *rid);

// The host's own domain SID, from the "domain sid" setting (settings.h says
// where that comes from).
const struct dom_sid *get_global_sam_sid(void);
