// What an errno stands for: the one table of the system's error numbers.
//
// A failed system call gives an errno; the host and its backends turn it
// into two things, a status for the caller (NTSTATUS) and a cause, the class
// of failure a caller acts on (busy, permission, missing, I/O, ...). Both come
// from the same row here, so that a backend's record and the status it
// returns, and a tool's words for that record, cannot drift apart.
// map_nt_error_from_unix (ntstatus.h) is the status column of this table.
#pragma once

#include "ntstatus.h"
#include "pdb_framework.h"

// The class of failure that `err` stands for: PDB_CAUSE_NONE for 0,
// PDB_CAUSE_OTHER for an errno with no class of its own.
enum pdb_cause unix_error_cause(int err);
// The status of `err`: STATUS_UNSUCCESSFUL for one the table does not know.
NTSTATUS unix_error_status(int err);
