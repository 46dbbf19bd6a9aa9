// The store's one failure helper: a failed step logs its message at level 0
// under the operation's name and records the cause as data, so that the
// caller of the backend reads why a call failed (the host's last_failure)
// instead of reading the log.
//
//   KOV_FAIL(kOp, kov_cause_of_errno(errno), errno,
//            "%s: unable to open file %s. Error was: %s\n", kOp, path, strerror(errno));
//
// A step whose message is already written (or that has none) records with
// kov_record_failure alone, which also gives the status that stands for the
// cause.
//
// The record belongs to the backend call that is running: FailureScope, at
// the start of each of the backend's methods, starts it empty, and at the
// method's end hands it to the instance's state (kovpasswd_last_failure).
// The first failure of a call is the one kept, since what fails after it
// mostly fails because of it; a record passed over for a missing Unix user is
// only counted (and named) unless nothing else failed. Steps run outside any
// method (the store's own tests) record into a record that nobody reads.
//
// Every status given for a cause is one of failure: none is one that a
// caller takes for "no such account" (STATUS_UNSUCCESSFUL, the lookups' own,
// STATUS_NO_SUCH_USER, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_NOT_FOUND,
// STATUS_NONE_MAPPED), so a lookup that could not look never reads as one
// that found nothing. A missing file is STATUS_NO_SUCH_FILE, an errno without
// a status of its own STATUS_IO_DEVICE_ERROR.
//
// The record is per thread, as the sessions are used from one thread at a
// time.
#pragma once

#include "kovpasswd_store.h"
#include "kovpasswd_store_log.h"

// The cause that the errno `err` of a failed step stands for: the host's
// table (unix_error.h), whose status column status_of uses for the same errno.
enum pdb_cause kov_cause_of_errno(int err);
// Records a failure of `operation` with `cause` and the errno `err` (0: none)
// in the running call's record; keeps errno. Returns the status of the
// failure the call keeps: this one, unless an earlier one is kept already,
// so that what a step returns always agrees with the cause the caller reads.
NTSTATUS kov_record_failure(const char *operation, enum pdb_cause cause, int err);
// As kov_record_failure, for a cause about one account: `account` as the
// file names it (a name that is taken).
NTSTATUS kov_record_failure_of(const char *operation, enum pdb_cause cause, const char *account);
// As kov_record_failure, with the cause of `err` (EIO when it is 0).
NTSTATUS kov_record_errno(const char *operation, int err);
// The status for the running call's recorded failure (the first one, as
// kov_record_failure gave it); STATUS_UNSUCCESSFUL when none is recorded. A
// method whose store step gave only false returns this, so that its status
// and its cause agree.
NTSTATUS kov_failure_status();
// The cause the running call keeps so far (PDB_CAUSE_NONE when none).
enum pdb_cause kov_failure_cause();
// Records that the running call passed over the record of `account` because
// its Unix user is missing.
void kov_record_unbuildable(const char *operation, const char *account);
// Counts a line that the running call passed over unread because it is
// malformed (a blank line or a comment is not counted: it is no account).
void kov_record_malformed();

// Logs the message (printf-style, the text after `err`) at level 0 under
// `operation` and records the failure. The cause and errno are evaluated
// before the message's arguments (which may call strerror(errno)).
#define KOV_FAIL(operation, cause, err, ...)         \
  do {                                               \
    kov_record_failure((operation), (cause), (err)); \
    KOV_DEBUG_AS((operation), 0, __VA_ARGS__);       \
  } while (0)

// The running call's record, from a backend method's start to its end.
class FailureScope {
 public:
  explicit FailureScope(struct kovpasswd_privates *state);
  ~FailureScope();
  FailureScope(const FailureScope &) = delete;
  FailureScope &operator=(const FailureScope &) = delete;

 private:
  struct kovpasswd_privates *state_;
  struct pdb_failure outer_;  // the record of a call this one runs inside, if any
  bool nested_;
};
