// The account record.
#include "samu.h"

#include <cstring>

#include "rid_map.h"
#include "util_mem.h"

// Keeps one account in memory behind getters and setters. samu_new allocates the record and ties
// the wiping of its hashes to its release; samu_set_unix and pdb_copy_sam_account fill it from a
// passwd entry or from another record. The setters store the value first and its state after, so a
// refused or failed set leaves both untouched. The getters accept a null record and then give a
// neutral value such as "", 0 or a null hash.
struct samu {
  enum pdb_value_state state[PDB_COUNT];
  char *username;  // children of the record, or null for ""
  char *fullname;
  char *acct_desc;
  bool has_lm;
  bool has_nt;
  uint8_t lm_pw[16];
  uint8_t nt_pw[16];
  uint32_t acct_ctrl;
  time_t pass_last_set_time;
  time_t pass_can_change_time;
  struct dom_sid user_sid;
  uid_t unix_uid;
};

namespace {

constexpr const char *kSamuType = "struct samu";

void wipe_hashes(void *p) {
  auto *s = static_cast<struct samu *>(p);
  rep_memset_s(s->lm_pw, sizeof s->lm_pw, 0, sizeof s->lm_pw);
  rep_memset_s(s->nt_pw, sizeof s->nt_pw, 0, sizeof s->nt_pw);
}

void set_state(struct samu *s, enum pdb_elements e, enum pdb_value_state flag) {
  s->state[e] = flag;
}

// Replace the text `*field` of `s` by a copy of `value`.
bool set_text(struct samu *s, char **field, const char *value) {
  // Duplicates before the old text is freed, so `value` may point into the old text itself and a
  // failed allocation leaves the field unchanged.
  char *copy = nestmem_strdup(s, value != nullptr ? value : "");
  if (copy == nullptr) {
    return false;
  }
  nestmem_free(*field);
  *field = copy;
  return true;
}

// A null `pwd` zeroes the 16 bytes as well as dropping the flag, so no old hash stays behind in
// the record.
bool set_hash(struct samu *s, uint8_t *dst, bool *has, const uint8_t *pwd) {
  (void)s;
  if (pwd == nullptr) {
    rep_memset_s(dst, 16, 0, 16);
    *has = false;
  } else {
    memcpy(dst, pwd, 16);
    *has = true;
  }
  return true;
}

const char *text_or_empty(const char *t) { return t != nullptr ? t : ""; }

}  // namespace

struct samu *samu_new(NESTMEM_CTX *ctx) {
  // The record relies on zeroed memory: each state is then PDB_DEFAULT (0), each text null and
  // both hash flags false.
  auto *s = static_cast<struct samu *>(nestmem_zero(ctx, sizeof(struct samu), kSamuType));
  if (s != nullptr) {
    nestmem_set_destructor(s, wipe_hashes);
  }
  return s;
}

NTSTATUS samu_set_unix(struct samu *user, const struct passwd *pwd) {
  if (user == nullptr || pwd == nullptr || pwd->pw_name == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  struct dom_sid sid;
  // The SID is composed before anything is stored, so a failure here leaves `user` unchanged. Uid
  // 1000 gives the RID 3000.
  if (!sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(pwd->pw_uid))) {
    return STATUS_UNSUCCESSFUL;
  }
  // The full name is the GECOS field up to its first ',' (the user's name
  // when that is empty); only a cut longer than `small` needs memory.
  const char *gecos = pwd->pw_gecos != nullptr ? pwd->pw_gecos : "";
  // strcspn stops at the terminator when there is no comma: "Ann Lee,Room 5" and "Ann Lee" both
  // give 7, and ",Room 5" gives 0, which selects the user name.
  size_t full_len = strcspn(gecos, ",");
  char small[256];
  char *heap = nullptr;
  const char *full = full_len == 0 ? pwd->pw_name : gecos;
  // Only a name followed by a comma has to be copied; otherwise the GECOS text already ends in the
  // right place.
  if (full_len > 0 && gecos[full_len] != '\0') {
    // A name of 255 characters still fits with its terminator; 256 or more go to the heap.
    if (full_len < sizeof small) {
      memcpy(small, gecos, full_len);
      small[full_len] = '\0';
      full = small;
    } else if ((full = heap = nestmem_strndup(user, gecos, full_len)) == nullptr) {
      return STATUS_NO_MEMORY;
    }
  }
  bool ok = pdb_set_username(user, pwd->pw_name, PDB_SET) &&
            pdb_set_fullname(user, full, PDB_SET) && pdb_set_acct_desc(user, "", PDB_SET);
  // pdb_set_fullname keeps its own copy, so the temporary goes on success and failure alike.
  nestmem_free(heap);
  if (!ok) {
    return STATUS_NO_MEMORY;
  }
  pdb_set_unix_uid(user, pwd->pw_uid, PDB_SET);
  pdb_set_user_sid(user, &sid, PDB_SET);
  return STATUS_SUCCESS;
}

// `dst` gets its own copies of the texts, allocated under itself, so either record can be freed
// without harming the other.
bool pdb_copy_sam_account(struct samu *dst, const struct samu *src) {
  if (dst == nullptr || src == nullptr) {
    return false;
  }
  // Going on with one record would pass overlapping ranges to memcpy.
  if (dst == src) {
    return true;
  }
  // Copy the texts first, so that a failure leaves `dst` as it was.
  char *user = src->username != nullptr ? nestmem_strdup(dst, src->username) : nullptr;
  char *full = src->fullname != nullptr ? nestmem_strdup(dst, src->fullname) : nullptr;
  char *desc = src->acct_desc != nullptr ? nestmem_strdup(dst, src->acct_desc) : nullptr;
  if ((src->username != nullptr && user == nullptr) ||
      (src->fullname != nullptr && full == nullptr) ||
      (src->acct_desc != nullptr && desc == nullptr)) {
    nestmem_free(user);
    nestmem_free(full);
    nestmem_free(desc);
    return false;
  }
  nestmem_free(dst->username);
  nestmem_free(dst->fullname);
  nestmem_free(dst->acct_desc);
  // The states come along unchanged, so a field at PDB_DEFAULT in `src` returns to PDB_DEFAULT in
  // `dst`, even if it was set there before.
  memcpy(dst->state, src->state, sizeof dst->state);
  dst->username = user;
  dst->fullname = full;
  dst->acct_desc = desc;
  dst->has_lm = src->has_lm;
  dst->has_nt = src->has_nt;
  memcpy(dst->lm_pw, src->lm_pw, sizeof dst->lm_pw);
  memcpy(dst->nt_pw, src->nt_pw, sizeof dst->nt_pw);
  dst->acct_ctrl = src->acct_ctrl;
  dst->pass_last_set_time = src->pass_last_set_time;
  dst->pass_can_change_time = src->pass_can_change_time;
  dst->user_sid = src->user_sid;
  dst->unix_uid = src->unix_uid;
  return true;
}

enum pdb_value_state pdb_get_init_flags(const struct samu *sampass, enum pdb_elements element) {
  // The bounds check protects the array index. Selectors 0 and 10 to 16 have no name but do have a
  // slot, which no setter here writes.
  if (sampass == nullptr || element < 0 || element >= PDB_COUNT) {
    return PDB_DEFAULT;
  }
  return sampass->state[element];
}

// The text belongs to the record: it is freed when the field is set again or the record is copied
// over.
const char *pdb_get_username(const struct samu *s) {
  return s != nullptr ? text_or_empty(s->username) : "";
}
const char *pdb_get_fullname(const struct samu *s) {
  return s != nullptr ? text_or_empty(s->fullname) : "";
}
const char *pdb_get_acct_desc(const struct samu *s) {
  return s != nullptr ? text_or_empty(s->acct_desc) : "";
}
// Points at the bytes inside the record, so a later set or clear of the hash shows through the
// pointer.
const uint8_t *pdb_get_lanman_passwd(const struct samu *s) {
  return s != nullptr && s->has_lm ? s->lm_pw : nullptr;
}
const uint8_t *pdb_get_nt_passwd(const struct samu *s) {
  return s != nullptr && s->has_nt ? s->nt_pw : nullptr;
}
uint32_t pdb_get_acct_ctrl(const struct samu *s) { return s != nullptr ? s->acct_ctrl : 0; }
time_t pdb_get_pass_last_set_time(const struct samu *s) {
  return s != nullptr ? s->pass_last_set_time : 0;
}
time_t pdb_get_pass_can_change_time(const struct samu *s) {
  return s != nullptr ? s->pass_can_change_time : 0;
}
const struct dom_sid *pdb_get_user_sid(const struct samu *s) {
  // Static, so that the address returned for a null record stays valid after the call.
  static const struct dom_sid kNullSid {};
  return s != nullptr ? &s->user_sid : &kNullSid;
}
uint32_t pdb_get_user_rid(const struct samu *s) {
  uint32_t rid = 0;
  if (s == nullptr || !sid_peek_rid(&s->user_sid, &rid)) {
    return 0;
  }
  return rid;
}
uid_t pdb_get_unix_uid(const struct samu *s) { return s != nullptr ? s->unix_uid : 0; }

bool pdb_set_username(struct samu *s, const char *name, enum pdb_value_state flag) {
  if (s == nullptr || !set_text(s, &s->username, name)) {
    return false;
  }
  set_state(s, PDB_USERNAME, flag);
  return true;
}

bool pdb_set_fullname(struct samu *s, const char *name, enum pdb_value_state flag) {
  if (s == nullptr || !set_text(s, &s->fullname, name)) {
    return false;
  }
  set_state(s, PDB_FULLNAME, flag);
  return true;
}

bool pdb_set_acct_desc(struct samu *s, const char *desc, enum pdb_value_state flag) {
  if (s == nullptr || !set_text(s, &s->acct_desc, desc)) {
    return false;
  }
  set_state(s, PDB_ACCTDESC, flag);
  return true;
}

// Clearing with a null `pwd` also records `flag`, so the state can be PDB_SET while
// pdb_get_lanman_passwd gives null.
bool pdb_set_lanman_passwd(struct samu *s, const uint8_t pwd[16], enum pdb_value_state flag) {
  if (s == nullptr || !set_hash(s, s->lm_pw, &s->has_lm, pwd)) {
    return false;
  }
  set_state(s, PDB_LMPASSWD, flag);
  return true;
}

bool pdb_set_nt_passwd(struct samu *s, const uint8_t pwd[16], enum pdb_value_state flag) {
  if (s == nullptr || !set_hash(s, s->nt_pw, &s->has_nt, pwd)) {
    return false;
  }
  set_state(s, PDB_NTPASSWD, flag);
  return true;
}

bool pdb_set_acct_ctrl(struct samu *s, uint32_t acct_ctrl, enum pdb_value_state flag) {
  if (s == nullptr) {
    return false;
  }
  s->acct_ctrl = acct_ctrl;
  set_state(s, PDB_ACCTCTRL, flag);
  return true;
}

bool pdb_set_pass_last_set_time(struct samu *s, time_t t, enum pdb_value_state flag) {
  if (s == nullptr) {
    return false;
  }
  s->pass_last_set_time = t;
  set_state(s, PDB_PASSLASTSET, flag);
  return true;
}

bool pdb_set_pass_can_change_time(struct samu *s, time_t t, enum pdb_value_state flag) {
  if (s == nullptr) {
    return false;
  }
  s->pass_can_change_time = t;
  set_state(s, PDB_CANCHANGETIME, flag);
  return true;
}

bool pdb_set_user_sid(struct samu *s, const struct dom_sid *sid, enum pdb_value_state flag) {
  // The count must lie in 0 to SID_MAX_SUB_AUTHORITIES, so that the setter stores no SID that
  // claims more sub-authorities than the maximum.
  if (s == nullptr || sid == nullptr || sid->num_auths < 0 ||
      sid->num_auths > SID_MAX_SUB_AUTHORITIES) {
    return false;
  }
  s->user_sid = *sid;
  set_state(s, PDB_USERSID, flag);
  return true;
}

bool pdb_set_unix_uid(struct samu *s, uid_t uid, enum pdb_value_state flag) {
  if (s == nullptr) {
    return false;
  }
  s->unix_uid = uid;
  set_state(s, PDB_UNIXUID, flag);
  return true;
}
