// Many adds and password changes in one pass over the password file:
// import_kovfilepwd_entries.
//
// R rows into a file of N lines cost one exclusive session, one scan of the
// file streamed into one replacement copy (kovpasswd_store_copy.h), and one
// sync and rename, instead of R scans and R syncs. The first record line of
// each row's name (the line every lookup of the name reads) is met during
// the scan; a row that changes the password of an account has that line
// rewritten as the update rewrites it (new hashes and time, the flags and
// every byte after the fields kept); a row that adds an account appends its
// line at the end, in input order. Rows of one name (compared as the lookups
// compare names) come to what they would come to one after the other: a
// second add of a name finds it taken, and a later password wins.
//
// A kill leaves the old file or the new one; a failure of the copy (a full
// disk, a read or write error, the file-size limit, a failed sync) leaves
// the old file byte for byte and fails every row that needed a change. With
// `dry_run` the file is read under the shared lock and nothing is written:
// every row's fate is what it would have been.
#pragma once

#include <cstddef>
#include <ctime>

#include "kovpasswd_store.h"

enum class KovImportFate {
  kUnknown,     // not decided: the pass failed before it (see `status`)
  kAdded,       // its line is appended
  kUpdated,     // the first line of its name gets its password
  kExists,      // an add of a name that is an account already (`stored_name`)
  kTaken,       // an add of a name whose line names no account: the name is taken
  kNoUnixUser,  // the first line of its name has no Unix user (`stored_name`)
  kNotAdded,    // no line of its name, and no record to add was given
};

struct KovImportRow {
  // In.
  const char *name;
  size_t number;                 // from 1, for the log
  const struct kov_passwd *add;  // the line to append when the name has none; null: none
  NTSTATUS add_refusal;          // with `add` null: why none (STATUS_SUCCESS: not asked)
  bool update;                   // an account of the name gets the new password below
  const unsigned char *lm;       // the new hashes (16 bytes or null) and time
  const unsigned char *nt;
  time_t when;
  // Out. `fate` is what the row came to, or would have; `failed` says that
  // the change it needed (or its look at the file) failed, with `status`
  // and `cause` of that failure.
  KovImportFate fate;
  bool failed;
  NTSTATUS status;
  enum pdb_cause cause;
  fstring stored_name;  // the name as the file (or an earlier row) has it
};

// How a first line of a row's name is judged: as a lookup would build its
// account (STATUS_SUCCESS: an account; STATUS_NO_SUCH_USER: its Unix user is
// missing; STATUS_INVALID_PARAMETER: it names no account; anything else:
// the row could not look, its failure recorded).
typedef NTSTATUS (*kov_import_judge)(void *arg, const struct kov_passwd *record);

// STATUS_SUCCESS when every row has its fate (some may have failed alone);
// otherwise the status of the failure that failed them all.
NTSTATUS import_kovfilepwd_entries(struct kovpasswd_privates *state, struct KovImportRow *rows,
                                   size_t count, kov_import_judge judge, void *judge_arg,
                                   bool dry_run);
