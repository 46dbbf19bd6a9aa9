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
// it with nestmem_free. Null when there
// is no such user or memory is short.
struct passwd *Get_Pwnam_alloc(NESTMEM_CTX *ctx, const char *name);

// Drop what is known about the file (the index, the count of lookups); the
// next lookup reads the file again.
void unix_users_flush_cache(void);

// Pin the Unix users for a run of lookups, such as one per record of a
// search: the first pin checks the file once; until the matching unpin,
// lookups answer from the file as it was then, without checking it again.
// Pins nest; each pin takes one unpin. (A file replaced during a pin is
// not seen until the last unpin; one rewritten in place may be seen partly.)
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
