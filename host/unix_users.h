// The host's view of Unix users.
//
// With the "unix passwd file" setting set, users come from that passwd(5)
// file, indexed in memory by name; the index is rebuilt when the file's
// inode, size or modification time changes, so a lookup costs one stat() and
// one hash probe. Without it, users come from the system (getpwnam_r).
#pragma once

#include <pwd.h>

#include "nestmem.h"

// A copy of the user's entry (its texts are children of it), child of `ctx`
// (null: no parent); the caller releases it with nestmem_free. Null when there
// is no such user or memory is short.
struct passwd *Get_Pwnam_alloc(NESTMEM_CTX *ctx, const char *name);

// Drop the in-memory index; the next lookup re-reads the file.
void unix_users_flush_cache(void);
