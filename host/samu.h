// The host's account record (samu) and its accessors.
//
// A samu is a nestmem object of type "struct samu"; its texts are its
// children. Every field has a value state (pdb_value_state): PDB_DEFAULT until
// a setter gives it a value, then the state the setter was given. Hash bytes
// are copied in and wiped when the record is freed.
#pragma once

#include <ctime>
#include <pwd.h>

#include "dom_sid.h"
#include "nestmem.h"
#include "ntstatus.h"

// Account control flags (MS-SAMR USER_ACCOUNT codes).
#define ACB_DISABLED 0x00000001       // account disabled
#define ACB_HOMDIRREQ 0x00000002      // home directory required
#define ACB_PWNOTREQ 0x00000004       // password not required (USER_PASSWORD_NOT_REQUIRED)
#define ACB_TEMPDUP 0x00000008        // temporary duplicate account
#define ACB_NORMAL 0x00000010         // normal user account (USER_NORMAL_ACCOUNT)
#define ACB_MNS 0x00000020            // MNS logon user account
#define ACB_DOMTRUST 0x00000040       // interdomain trust account
#define ACB_WSTRUST 0x00000080        // workstation trust account (USER_WORKSTATION_TRUST_ACCOUNT)
#define ACB_SVRTRUST 0x00000100       // server trust account
#define ACB_PWNOEXP 0x00000200        // password does not expire
#define ACB_AUTOLOCK 0x00000400       // account locked out
#define ACB_ENC_TXT_PWD_ALLOWED 0x00000800
#define ACB_SMARTCARD_REQUIRED 0x00001000
#define ACB_TRUSTED_FOR_DELEGATION 0x00002000
#define ACB_NOT_DELEGATED 0x00004000
#define ACB_USE_DES_KEY_ONLY 0x00008000

enum pdb_value_state { PDB_DEFAULT = 0, PDB_SET = 1, PDB_CHANGED = 2 };

// Field selectors for pdb_get_init_flags.
enum pdb_elements {
  PDB_USERNAME = 1,
  PDB_FULLNAME = 2,
  PDB_ACCTDESC = 3,
  PDB_LMPASSWD = 4,
  PDB_NTPASSWD = 5,
  PDB_ACCTCTRL = 6,
  PDB_PASSLASTSET = 7,
  PDB_CANCHANGETIME = 8,
  PDB_UNIXUID = 9,
  PDB_USERSID = 17,
  PDB_COUNT = 18
};

struct samu;  // opaque: use the accessors

// A new empty account, child of `ctx` (null: no parent). Null when memory is short.
struct samu *samu_new(NESTMEM_CTX *ctx);

// Fill from a Unix user: user name, Unix uid, user SID = domain SID + the
// algorithmic RID of the uid, full name = the GECOS field up to its first ','
// (the user name when that is empty), description empty; all with PDB_SET.
NTSTATUS samu_set_unix(struct samu *user, const struct passwd *pwd);

// Copy every field and value state of `src` into `dst`.
bool pdb_copy_sam_account(struct samu *dst, const struct samu *src);

enum pdb_value_state pdb_get_init_flags(const struct samu *sampass, enum pdb_elements element);

const char *pdb_get_username(const struct samu *sampass);  // "" until set
const char *pdb_get_fullname(const struct samu *sampass);  // "" until set
const char *pdb_get_acct_desc(const struct samu *sampass); // "" until set
const uint8_t *pdb_get_lanman_passwd(const struct samu *sampass);  // 16 bytes or null
const uint8_t *pdb_get_nt_passwd(const struct samu *sampass);      // 16 bytes or null
uint32_t pdb_get_acct_ctrl(const struct samu *sampass);
time_t pdb_get_pass_last_set_time(const struct samu *sampass);
time_t pdb_get_pass_can_change_time(const struct samu *sampass);
const struct dom_sid *pdb_get_user_sid(const struct samu *sampass);  // S-0-0 until set
uint32_t pdb_get_user_rid(const struct samu *sampass);  // last sub-authority of the user SID, 0 if none
uid_t pdb_get_unix_uid(const struct samu *sampass);

bool pdb_set_username(struct samu *sampass, const char *name, enum pdb_value_state flag);
bool pdb_set_fullname(struct samu *sampass, const char *name, enum pdb_value_state flag);
bool pdb_set_acct_desc(struct samu *sampass, const char *desc, enum pdb_value_state flag);
// A null hash clears the field (the getter then gives null).
bool pdb_set_lanman_passwd(struct samu *sampass, const uint8_t pwd[16], enum pdb_value_state flag);
bool pdb_set_nt_passwd(struct samu *sampass, const uint8_t pwd[16], enum pdb_value_state flag);
bool pdb_set_acct_ctrl(struct samu *sampass, uint32_t acct_ctrl, enum pdb_value_state flag);
bool pdb_set_pass_last_set_time(struct samu *sampass, time_t t, enum pdb_value_state flag);
bool pdb_set_pass_can_change_time(struct samu *sampass, time_t t, enum pdb_value_state flag);
bool pdb_set_user_sid(struct samu *sampass, const struct dom_sid *sid, enum pdb_value_state flag);
bool pdb_set_unix_uid(struct samu *sampass, uid_t uid, enum pdb_value_state flag);
