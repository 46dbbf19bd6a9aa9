// The host's view of Unix users.
//
// With the "unix passwd file" setting set, users come from that passwd(5)
// file; without it, from the system (getpwnam_r). The first well-formed line
// of a name is its entry; lines that do not have the seven fields, a name and
// numeric ids are skipped.
//
// A lookup costs what one lookup costs: the first few lookups of a file read
// it only up to the first line of the name. A process that keeps asking (from
// the kUnixUsersIndexFromLookup-th lookup of an unchanged file on) reads the
// file once more into an index by name, and its lookups then cost one stat()
// and one probe. Every lookup that is not pinned checks that the file is
// still the one read (inode, size, times), so a change of the file is seen by
// the next lookup. Pinned lookups (an enumeration) read on from the last
// match instead (see unix_users_index.h).
#pragma once

#include <pwd.h>

#include "nestmem.h"

// The lookup of an unchanged file from which on the file is indexed: reading
// it whole into an index costs about as much as three scans to a match.
constexpr unsigned kUnixUsersIndexFromLookup = 4;

// A copy of the user's entry (its texts are in one child of it, pw_name at
// that child's start), child of `ctx` (null: no parent); the caller releases
// it with nestmem_free. Null when there is no such user, and also when the
// lookup could not look: unix_users_last_failure() tells the two apart.
struct passwd *Get_Pwnam_alloc(NESTMEM_CTX *ctx, const char *name);

// The uid of the user's entry, as Get_Pwnam_alloc would find it, without
// copying the entry: for a caller that asks of many users only their uids.
// False when there is no such user, and also when the lookup could not look:
// unix_users_last_failure() tells the two apart.
bool unix_users_uid_of(const char *name, uid_t *uid);

// Why a lookup could not look. "No such user" is an answer; these are not,
// and a caller must never take them for one (an account whose Unix user
// cannot be looked up is not an account without a Unix user).
enum unix_users_cause {
  UNIX_USERS_UNREADABLE = 1,  // the file could not be stat'ed or opened
  UNIX_USERS_READ_ERROR,      // a read of the file failed
  UNIX_USERS_SYSTEM_ERROR,    // the system's lookup (getpwnam_r) gave an error
  UNIX_USERS_NO_MEMORY,       // memory ran short while looking
};
struct unix_users_failure {
  enum unix_users_cause cause;
  int err;           // the errno of the failed call
  const char *path;  // the file, or kUnixUsersSystem for the system's lookup
  const char *name;  // the name looked up
};
// What the failure's path is when the users come from the system.
constexpr const char kUnixUsersSystem[] = "(system: getpwnam_r)";
// The failure of the last lookup (its texts valid until the next lookup), or
// null when the last lookup looked: it found the user or found there is none.
// Also null after unix_users_clear_failure() until a lookup fails.
const struct unix_users_failure *unix_users_last_failure(void);
void unix_users_clear_failure(void);

// Drop what is known about the file (the index, the count of lookups); the
// next lookup reads the file again.
void unix_users_flush_cache(void);

// Pin the Unix users for a run of lookups, such as one per record of a
// search: the first pin checks the file once; until the matching unpin,
// lookups answer from the file as it was then, without checking it again.
// Pins nest; each pin takes one unpin. (A file replaced during a pin is
// not seen until the last unpin; one rewritten in place may be seen partly.
// A file the first pin could not stat fails every lookup of the pin.)
void unix_users_pin(void);
void unix_users_unpin(void);

// A pin for the life of a scope: { UnixUsersPin pin; ... lookups ... }
class UnixUsersPin {
 public:
  UnixUsersPin() { unix_users_pin(); }
  ~UnixUsersPin() { unix_users_unpin(); }
  UnixUsersPin(const UnixUsersPin &) = delete;
  UnixUsersPin &operator=(const UnixUsersPin &) = delete;
};
