// Why an operation of the store failed, kept as data for the caller; see
// kovpasswd_store_failure.h.
#include "kovpasswd_store_failure.h"

#include <cerrno>
#include <cstring>

#include "owners.h"
#include "unix_error.h"

namespace {

// The running call's record and the name it is about (the record's account
// points here until the scope hands the name to the state).
thread_local struct pdb_failure g_current = {};
thread_local fstring g_account = "";
thread_local int g_depth = 0;

void set_account(const char *account) {
  size_t len = strnlen(account, sizeof(g_account) - 1);
  memcpy(g_account, account, len);
  g_account[len] = '\0';
  g_current.account = g_account;
}

// Whether the record holds no failure of its own (a record passed over is
// no failure: a later one replaces it).
bool record_is_open() {
  return g_current.cause == PDB_CAUSE_NONE || g_current.cause == PDB_CAUSE_NO_UNIX_USER;
}

// The statuses that a caller of a lookup takes for "no such account":
// STATUS_UNSUCCESSFUL is the backend's own, the others are other backends'.
// A failure never gives one of them.
bool names_absence(NTSTATUS status) {
  return status == STATUS_UNSUCCESSFUL || status == STATUS_NO_SUCH_USER ||
         status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NOT_FOUND ||
         status == STATUS_NONE_MAPPED;
}

// The status of a failed step's errno: the host's errno table (unix_error.h,
// the one that gave the cause), except where that names absence. ENOENT
// (the table's STATUS_OBJECT_NAME_NOT_FOUND) is a file that is missing; an
// errno the table does not know is an I/O error.
NTSTATUS status_of_errno(int err) {
  if (err == ENOENT) {
    return STATUS_NO_SUCH_FILE;
  }
  NTSTATUS status = unix_error_status(err);
  return names_absence(status) ? STATUS_IO_DEVICE_ERROR : status;
}

// The one place that turns a cause into a status; every status it gives is
// one of failure (names_absence is false for all of them).
NTSTATUS status_of(enum pdb_cause cause, int err) {
  switch (cause) {
    case PDB_CAUSE_BUSY:
      return STATUS_LOCK_NOT_GRANTED;
    case PDB_CAUSE_NOT_FOUND:
      return err == 0 ? STATUS_NO_SUCH_FILE : status_of_errno(err);
    case PDB_CAUSE_CORRUPT:
      return STATUS_FILE_INVALID;
    case PDB_CAUSE_NO_MEMORY:
      return STATUS_NO_MEMORY;
    case PDB_CAUSE_EXISTS:
      return STATUS_USER_EXISTS;
    case PDB_CAUSE_REFUSED:
      return STATUS_INVALID_PARAMETER;
    case PDB_CAUSE_RENAME_IN_PROGRESS:
      return STATUS_SHARING_VIOLATION;
    case PDB_CAUSE_UNIX_USERS:
      // Never a status that a conversion takes for "no account here"
      // (kov_not_an_account): such a lookup would go on as if it had looked.
      if (err == EINVAL) {
        return STATUS_IO_DEVICE_ERROR;
      }
      return status_of_errno(err != 0 ? err : EIO);
    default:
      return status_of_errno(err != 0 ? err : EIO);
  }
}

}  // namespace

enum pdb_cause kov_cause_of_errno(int err) { return unix_error_cause(err); }

NTSTATUS kov_record_failure(const char *operation, enum pdb_cause cause, int err) {
  ErrnoKeeper keep;
  if (cause == PDB_CAUSE_NONE) {
    cause = PDB_CAUSE_OTHER;  // a step failed (errno 0, say): it is no "nothing failed"
  }
  if (record_is_open()) {  // else the first failure of the call stays
    g_current.cause = cause;
    g_current.unix_error = err;
    g_current.operation = operation;
    g_current.account = nullptr;
  }
  return status_of(g_current.cause, g_current.unix_error);
}

NTSTATUS kov_record_failure_of(const char *operation, enum pdb_cause cause, const char *account) {
  ErrnoKeeper keep;
  bool open = record_is_open();
  NTSTATUS status = kov_record_failure(operation, cause, 0);
  if (open) {
    set_account(account);
  }
  return status;
}

NTSTATUS kov_record_errno(const char *operation, int err) {
  if (err == 0) {
    err = EIO;
  }
  return kov_record_failure(operation, kov_cause_of_errno(err), err);
}

enum pdb_cause kov_failure_cause() { return g_current.cause; }

NTSTATUS kov_failure_status() {
  if (record_is_open()) {
    return STATUS_UNSUCCESSFUL;
  }
  return status_of(g_current.cause, g_current.unix_error);
}

void kov_record_malformed() { g_current.malformed++; }

void kov_record_unbuildable(const char *operation, const char *account) {
  g_current.unbuildable++;
  if (record_is_open()) {
    g_current.cause = PDB_CAUSE_NO_UNIX_USER;
    g_current.unix_error = 0;
    g_current.operation = operation;
    set_account(account);
  }
}

FailureScope::FailureScope(struct kovpasswd_privates *state)
    : state_(state), outer_(g_current), nested_(g_depth > 0) {
  // A method that another one calls (a rename adds and deletes) adds to the
  // record of the outer call; the outer one hands it over.
  g_depth++;
  if (!nested_) {
    g_current = pdb_failure{};
  }
}

FailureScope::~FailureScope() {
  ErrnoKeeper keep;
  g_depth--;
  if (nested_) {
    return;
  }
  state_->last_failure = g_current;
  if (g_current.account != nullptr) {
    memcpy(state_->last_failure_account, g_account, sizeof(g_account));
    state_->last_failure.account = state_->last_failure_account;
  }
  g_current = outer_;
}
