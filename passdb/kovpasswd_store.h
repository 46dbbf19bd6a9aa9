// The kovpasswd password file store.
//
// One account per line:
//
//   name:uid:LMHASH(32):NTHASH(32):[FLAGS 11 ]:LCT-XXXXXXXX:\n
//
// Positions count from L, the first byte after the ':' that ends the uid:
// the LM field at L..L+31, ':' at L+32, the NT field at L+33..L+64, ':' at
// L+65, the flags field at L+66..L+78, ':' at L+79, "LCT-" at L+80 and the
// eight hexadecimal digits of the last-change time at L+84..L+91, ':' at L+92.
//
// Life cycle of every operation: open with startkovfilepwent (which creates a
// missing file, takes the fcntl lock on byte 0 and, for changes, checks that
// the locked file is still the file at the path), work, close with
// endkovfilepwent (which releases the lock). Nothing stays open between
// operations. The one record buffer lives in the backend state: a record that
// getkovfilepwent returns is valid until its next call with that state.
//
// Locks are fcntl record locks and belong to the process: closing any
// descriptor of the file drops all of the process's locks on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "ntstatus.h"

typedef char fstring[256];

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

enum pwf_access_type { PWF_READ = 0, PWF_UPDATE = 1, PWF_CREATE = 2 };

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

// ---- opening, locking, closing (kovpasswd_store.cpp) ----

FILE *startkovfilepwent(const char *pfile, enum pwf_access_type type, int *lock_depth);
void endkovfilepwent(FILE *fp, int *lock_depth);
bool pw_file_lock(int fd, int type, unsigned int secs, int *plock_depth);
bool pw_file_unlock(int fd, int *plock_depth);

// ---- changes (kovpasswd_store_append.cpp, _update.cpp, _delete.cpp) ----

NTSTATUS add_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state,
                              struct kov_passwd *newpwd);
bool mod_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const struct kov_passwd *pwd);
bool del_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const char *name);
