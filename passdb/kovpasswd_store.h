// The kovpasswd password file store.
//
// One account per line:
//
//   name:uid:LMHASH(32):NTHASH(32):[FLAGS 11 ]:LCT-XXXXXXXX:\n
//
// Positions count from L, the first byte after the ':' that ends the uid; the
// constants below name them, and the reader, the line writer and the in-place
// update all use them.
//
// Life cycle of every operation: a StoreSession (kovpasswd_store_session.h)
// opens the file (creating a missing one), takes the fcntl lock on byte 0 and,
// for changes, checks that the locked file is still the file at the path; the
// operation works on its stream; closing releases the lock. Nothing stays open
// between operations. The lookups reach the session through startkovfilepwent
// and endkovfilepwent. The one record buffer lives in the backend state: a
// record that getkovfilepwent returns is valid until its next call with that
// state.
//
// Locks are fcntl record locks and belong to the process: closing any
// descriptor of the file drops all of the process's locks on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "ntstatus.h"

typedef char fstring[256];

// ---- the line layout, offsets from L ----

inline constexpr size_t kHashLen = 32;                                 // each hash field
inline constexpr size_t kLmFromL = 0;                                  // the LM field
inline constexpr size_t kLmColonFromL = kLmFromL + kHashLen;           // 32: ':' after it
inline constexpr size_t kNtFromL = kLmColonFromL + 1;                  // 33: the NT field
inline constexpr size_t kNtColonFromL = kNtFromL + kHashLen;           // 65: ':' after it
inline constexpr size_t kFlagsFromL = kNtColonFromL + 1;               // 66: '[' of the flags
inline constexpr size_t kFlagsLen = 13;                                // "[" 11 letters "]"
inline constexpr size_t kFlagsInnerLen = kFlagsLen - 2;                // 11: between the brackets
inline constexpr size_t kFlagsColonFromL = kFlagsFromL + kFlagsLen;    // 79: ':' after them
inline constexpr size_t kLctFromL = kFlagsColonFromL + 1;              // 80: "LCT-"
inline constexpr size_t kLctTagLen = 4;                                // "LCT-"
inline constexpr size_t kLctDigits = 8;                                // hexadecimal time digits
inline constexpr size_t kLctFieldLen = kLctTagLen + kLctDigits + 1;    // 13: with its ':'
inline constexpr size_t kLineEndFromL = kLctFromL + kLctFieldLen - 1;  // 92: the last ':'
// The characters a full line has from L on, newline excluded (93).
inline constexpr size_t kFullFromL = kLineEndFromL + 1;

// The reader takes at most kLineMax characters of a line (fgets into a buffer
// of kLineBufSize); the rest of a longer line is dropped.
inline constexpr size_t kLineBufSize = 256;
inline constexpr size_t kLineMax = kLineBufSize - 1;
// The longest name plus uid digits whose whole line lies within kLineMax:
// name ':' uid ':' and then the characters up to the time's last digit (L to
// L+91), 255 - 2 - 92 = 161.
inline constexpr size_t kMaxNameAndUid = kLineMax - 2 - (kLctFromL + kLctTagLen + kLctDigits);
static_assert(kMaxNameAndUid == 161);

// One parsed line. Owns no storage.
struct kov_passwd {
  uint32_t kov_userid;
  const char *kov_name;
  const unsigned char *kov_passwd;     // 16 bytes or null
  const unsigned char *kov_nt_passwd;  // 16 bytes or null
  uint16_t acct_ctrl;
  time_t pass_last_set_time;
};

// The state of one backend instance.
struct kovpasswd_privates {
  int pw_file_lock_depth;
  FILE *pw_file;  // never set by any operation
  struct kov_passwd pw_buf;
  fstring user_name;
  unsigned char kovpwd[16];
  unsigned char kovntpwd[16];
  const char *kovpasswd_file;
};

// The kinds of session: reading (shared lock), changing (exclusive lock, the
// replaced-file check), creating exclusively first, and the in-place update.
enum pwf_access_type { PWF_READ = 0, PWF_UPDATE = 1, PWF_CREATE = 2, PWF_UPDATE_IN_PLACE = 3 };

// ---- line format (kovpasswd_store_format.cpp) ----

void pdb_init_kov(struct kov_passwd *user);
struct kov_passwd *getkovfilepwent(struct kovpasswd_privates *kovpasswd_state, FILE *fp);
// A new line (malloc; the caller frees it), newline included; null when memory is short.
char *format_new_kovpasswd_entry(const struct kov_passwd *newpwd);

// The line grammar shared by the reader and the in-place update.
enum kov_uid_result { KOV_UID_OK, KOV_UID_NEGATIVE, KOV_UID_NOT_NUMBER, KOV_UID_NO_COLON };
// `line` holds the line (NUL-terminated, newline removed); `name_end` is the
// position of its first ':'. On KOV_UID_OK, `*uidval` is the uid as atoi reads
// it and `*lm_pos` is L.
enum kov_uid_result kov_parse_uid(const char *line, size_t name_end, int *uidval, size_t *lm_pos);
// True when the eight characters at `p` are hexadecimal digits (a NUL fails).
bool kov_is_hex8(const char *p);
// True when the text that the last fgets into `linebuf` (of `size` bytes,
// filled with '\n' before the read) stored ends in its own newline, also when
// a NUL byte in the line hides that newline from strlen.
bool kov_line_has_newline(const char *linebuf, size_t size);
// Reads and drops the rest of a line that did not fit: up to and including
// its newline, the end of the file or a read error.
void kov_discard_rest_of_line(FILE *fp);

// Why a record cannot be stored so that it reads back (null: it can).
const char *kov_record_unstorable_reason(const struct kov_passwd *pwd);

// ---- opening, locking, closing (kovpasswd_store.cpp, on the session) ----

// A held StoreSession's stream for the lookups (not PWF_UPDATE_IN_PLACE);
// null on failure with errno set. endkovfilepwent closes it and its lock level.
FILE *startkovfilepwent(const char *pfile, enum pwf_access_type type, int *lock_depth);
void endkovfilepwent(FILE *fp, int *lock_depth);
// One level of the holder's lock on byte 0 (kovpasswd_store_session.cpp).
bool pw_file_lock(int fd, int type, unsigned int secs, int *plock_depth);
bool pw_file_unlock(int fd, int *plock_depth);

// ---- changes (kovpasswd_store_append.cpp, _update.cpp, _delete.cpp) ----

NTSTATUS add_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state,
                              struct kov_passwd *newpwd);
bool mod_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const struct kov_passwd *pwd);
bool del_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const char *name);
