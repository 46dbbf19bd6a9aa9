// The host's account-database (passdb) framework.
//
// A backend module exports `tarvel_init_module`, which registers a constructor
// under a backend name with kov_register_passdb(). The host constructs a
// backend by name; the constructor asks make_pdb_method() for a method table,
// fills the slots it implements and hangs its state on `private_data`. Slots it
// does not fill keep defaults that return STATUS_NOT_IMPLEMENTED (false for a
// search).
//
// Host programs:
//   pdb_load_module("path/kovpasswd.so");            // dlopen + tarvel_init_module
//   pdb_construct("kovpasswd", location_or_null, &m);
//   pdb_call_getsampwnam(m, user, "bob");           // slot call + temporary context freed
//   pdb_destroy(m);                                 // free_private_data, then the table
//
// Optional methods: a backend that implements one fills its slot; a filled
// slot is its own advertisement, as it is for every other slot. A caller asks
// with pdb_offers() before it relies on one. The capabilities slot claims
// nothing about them (a backend may return 0 from it and offer them all).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dom_sid.h"
#include "nestmem.h"
#include "ntstatus.h"
#include "rename_state.h"
#include "samu.h"

#define PASSDB_INTERFACE_VERSION 25

struct pdb_search;

// Why a call of a backend failed, as data for the caller to act on (words
// and exit statuses are the caller's, never a match on the log's texts).
enum pdb_cause {
  PDB_CAUSE_NONE,         // no cause known
  PDB_CAUSE_BUSY,         // another process held the file's lock past the bound
  PDB_CAUSE_PERMISSION,   // access refused (EACCES, EPERM, EROFS)
  PDB_CAUSE_NOT_FOUND,    // the file is missing (or no file is set)
  PDB_CAUSE_NOT_REGULAR,  // the path names something that is not a regular file
  PDB_CAUSE_IO,           // a read or a write failed
  PDB_CAUSE_NO_SPACE,     // the file system is full or the quota used up
  PDB_CAUSE_TOO_LARGE,    // the file would pass the size limit (EFBIG)
  PDB_CAUSE_CORRUPT,      // the file's content does not allow the change
  PDB_CAUSE_NO_MEMORY,
  PDB_CAUSE_EXISTS,        // the name to be added is taken (`account`)
  PDB_CAUSE_NO_UNIX_USER,  // a record whose Unix user is missing (`account`)
  PDB_CAUSE_OTHER,
  // The Unix user database (not the backend's file) could not be read: it is
  // missing, unreadable, a read of it failed or the system's lookup gave an
  // error (`unix_error`). Last, so that the values above keep theirs.
  PDB_CAUSE_UNIX_USERS,
  // The backend refused the request as it was given, before it changed
  // anything: a name or flags the file cannot store, a new name that the
  // rename script could not take as it is, or no rename script set.
  PDB_CAUSE_REFUSED,
  // A rename of the name (`account`) to another, or of another to it, is in
  // progress in another process: the change was refused before it changed
  // anything. The pair: the optional rename_in_progress method.
  PDB_CAUSE_RENAME_IN_PROGRESS,
  // The change is made and visible, but the directory that holds the file
  // could not be synced after the file was replaced or created
  // (`unix_error`): the change may not survive a power cut.
  PDB_CAUSE_NOT_DURABLE,
};
// What the last call of a backend instance met. The first failure of the
// call is kept; a record passed over for a missing Unix user is kept only
// when nothing else failed, and every one of them is counted.
struct pdb_failure {
  enum pdb_cause cause;
  int unix_error;         // the errno of the failed step, 0 when none
  const char *operation;  // the step that failed, as the log names it; null when none
  const char *account;    // the account the cause is about, as the file names it, or null
  unsigned unbuildable;   // records the call passed over: their Unix user is missing
  unsigned malformed;     // lines the call passed over unread: malformed, no account in them
};

struct samr_displayentry {
  uint32_t idx;
  uint32_t rid;
  uint32_t acct_flags;
  // The password's last-change time as the account's lookup gives it (0:
  // never set). 32 bits, as the file keeps it; it fills what was padding.
  uint32_t pass_last_set_time;
  const char *account_name;
  const char *fullname;
  const char *description;
};

// ---- checking a backend's file (optional: check_file) ----

// What the backend makes of one line of its file.
enum pdb_line_kind {
  PDB_LINE_ACCOUNT,       // an account; `loss` says what of the line it does not read
  PDB_LINE_MALFORMED,     // skipped: the backend reads no account from it (`reason`)
  PDB_LINE_NOT_RECORD,    // a blank line or a comment
  PDB_LINE_UNCHANGEABLE,  // an account it reads but cannot change or store again (`reason`)
};

// One line as the backend sees it. Texts are valid during the visit only; no
// text holds any byte of the line other than the name.
struct pdb_line_report {
  uint64_t number;  // from 1
  uint64_t offset;  // of its first byte in the file
  uint64_t length;  // its bytes, the newline included
  enum pdb_line_kind kind;
  const char *reason;  // why it is malformed or cannot be changed; null otherwise
  const char *loss;    // for an account: what the backend drops or misreads, or null
  const char *name;    // the name as the line holds it, or null when it has none
  bool has_uid;
  uint32_t uid;
};

// Called once per line in file order; false stops the walk.
typedef bool (*pdb_line_visit)(const struct pdb_line_report *line, void *private_data);

// ---- files a killed change left (optional: leftover_files) ----

// A file beside the backend's file that is not in use by any change: what a
// change that was killed before its end left behind. Texts are valid during
// the visit only.
struct pdb_leftover {
  const char *path;  // the leftover's path
  bool certain;      // false: its name may also be a file someone made by hand
};
// Called once per leftover; false stops the walk.
typedef bool (*pdb_leftover_visit)(const struct pdb_leftover *leftover, void *private_data);

// ---- what the backend can store (optional: unstorable_reason) ----

// An account to be stored, as far as it is known: the parts not given are not
// judged (a name without its uid is judged by its characters alone).
struct pdb_storable {
  const char *name;  // null: not judged
  bool has_uid;
  uint32_t uid;  // the Unix uid the account would store
  bool has_flags;
  uint32_t acct_flags;
};

// ---- the backend's file itself (optional: create_file, copy_place, describe_file) ----

// What is at the backend's path, as a call of the backend would meet it.
enum pdb_file_kind {
  PDB_FILE_UNKNOWN,        // it could not be looked at (`unix_error` says why)
  PDB_FILE_MISSING,        // nothing at the path
  PDB_FILE_DANGLING_LINK,  // a symbolic link to nothing (`unix_error` says why)
  PDB_FILE_REGULAR,
  PDB_FILE_DIRECTORY,
  PDB_FILE_FIFO,
  PDB_FILE_SOCKET,
  PDB_FILE_CHAR_DEVICE,
  PDB_FILE_BLOCK_DEVICE,
  PDB_FILE_OTHER,  // any other kind of file
};
// The file at the backend's path, looked at without opening it. The last
// four fields are set for a regular file only.
struct pdb_file_facts {
  enum pdb_file_kind kind;
  int unix_error;
  // The file system's kind ("proc", "sysfs", ...) when it stores no data:
  // the backend refuses such a file. Null otherwise.
  const char *no_data_fs;
  uint32_t mode;    // the permission bits (07777)
  int read_error;   // why this process may not read it (an errno), 0 when it may
  int write_error;  // why this process may not write it, 0 when it may
};

// Where a change that replaces the backend's file makes its copy, as the
// backend says before the change: the directory, and whether this process
// may create and rename files there.
#define PDB_PLACE_MAX 4096
struct pdb_copy_place {
  char directory[PDB_PLACE_MAX];  // NUL-terminated
  int unix_error;                 // 0: writable by this process; else why not (an errno)
};

// ---- what the last rename did and left (optional: last_rename) ----

// Why a rename was refused before it changed anything.
enum pdb_rename_refusal {
  PDB_RENAME_NOT_REFUSED,
  PDB_RENAME_NO_NEW_NAME,      // no new name was given
  PDB_RENAME_NO_SCRIPT,        // no rename script is set: the backend renames only through it
  PDB_RENAME_NAME_ALTERED,     // a name would not reach the script as it is
  PDB_RENAME_NOT_A_UNIX_NAME,  // the new name cannot be the name of a Unix user
  PDB_RENAME_NO_OLD_LINE,      // the old name has no line (any more): nothing to rename
};
// How far one step of a rename went.
enum pdb_rename_step {
  PDB_STEP_NOT_REACHED,
  PDB_STEP_DONE,       // for the script: it ran and gave 0
  PDB_STEP_FAILED,     // for the script: it gave another status (or could not be started)
  PDB_STEP_LINE_GONE,  // the last step: the new line was gone, so the old one stayed
  // The last step: the old line was gone (deleted while the script ran), so
  // the new line was removed too: the deleted account does not come back.
  PDB_STEP_OLD_LINE_GONE,
};
// One rename, step by step, and what it left. A rename that wrote no interim
// line (refused, or its append failed) changed nothing and looks at nothing:
// its facts are unknown and its state is "untouched". After a success the
// lines are as the last step left them and the Unix users are looked up;
// after a failure all four facts are looked up (an unknown one could not be).
struct pdb_rename_outcome {
  enum pdb_rename_refusal refused;
  enum pdb_rename_step interim_line;  // the line of the new name, added first
  enum pdb_rename_step script;        // the rename user script
  int script_result;                  // what the script gave, when it ran
  enum pdb_rename_step last_step;     // the old line removed, its fields carried over
  enum pdb_rename_step roll_back;     // the interim line removed again after the script failed
  struct pdb_rename_facts facts;
  enum pdb_rename_state state;
};

// ---- a rename in progress (optional: rename_in_progress) ----
// The names of a rename that another process is running, as the file names
// them; one of them is empty when its line cannot be found (the old line
// deleted by a writer that ignored the rename, say).
#define PDB_NAME_MAX 256
struct pdb_rename_in_progress {
  char old_name[PDB_NAME_MAX];  // NUL-terminated
  char new_name[PDB_NAME_MAX];
};
// ---- many adds and password changes in one call (optional: import_accounts) ----

// What one row of an import came to, as the single calls would have given
// it one after the other.
enum pdb_import_result {
  PDB_IMPORT_UNKNOWN,       // not known: the call failed before it (`status`)
  PDB_IMPORT_ADDED,         // `account` added (its RID is the account's)
  PDB_IMPORT_UPDATED,       // the account of the name got the new password
  PDB_IMPORT_EXISTS,        // not added: the name is an account already (`stored_name`)
  PDB_IMPORT_TAKEN,         // not added: the name has a line that is no account
  PDB_IMPORT_NO_UNIX_USER,  // the name's record has no Unix user (`stored_name`)
  PDB_IMPORT_NOT_ADDABLE,   // no account of the name, and `addable` was false
};
// One row: in, an account with its name and its new password (NT and LM
// hashes and last-set time, set as changed); with `addable`, the whole
// account to add when the name has none. `update`: an account of the name
// gets the new password (its flags stay). Out, the result, and `failed`
// when the change the row needed (or the look at its name) failed, with its
// status and cause (the call's failure, or the row's own).
struct pdb_import_row {
  struct samu *account;
  bool addable;
  bool update;
  enum pdb_import_result result;
  bool failed;
  NTSTATUS status;
  enum pdb_cause cause;
  char stored_name[PDB_NAME_MAX];  // the name as the file has it, NUL-terminated
};

// The optional slots of the table, for pdb_offers().
enum pdb_optional_slot {
  PDB_SLOT_CHECK_FILE,
  PDB_SLOT_COPY_FILE,
  PDB_SLOT_INSTALL_FILE,
  PDB_SLOT_UNSTORABLE_REASON,
  PDB_SLOT_LEFTOVER_FILES,
  PDB_SLOT_CREATE_FILE,
  PDB_SLOT_COPY_PLACE,
  PDB_SLOT_DESCRIBE_FILE,
  PDB_SLOT_LAST_RENAME,
  PDB_SLOT_RENAME_IN_PROGRESS,
};

// clang-format off
struct pdb_methods {
  const char *name;
  // The lookups fill `sam_acct` and give STATUS_SUCCESS when they find the
  // account. A backend's own "no such account" is STATUS_UNSUCCESSFUL (also
  // for a SID outside its domain); a caller may take only that, and
  // STATUS_NO_SUCH_USER, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_NOT_FOUND or
  // STATUS_NONE_MAPPED from backends that use them, for absence. A lookup
  // that could not look (its file, a read, the lock, the Unix user database,
  // memory) gives none of these but a status of the failure, such as
  // STATUS_LOCK_NOT_GRANTED, STATUS_ACCESS_DENIED, STATUS_NO_SUCH_FILE,
  // STATUS_IO_DEVICE_ERROR or STATUS_NO_MEMORY, with its cause in
  // last_failure (never PDB_CAUSE_NONE then).
  NTSTATUS (*getsampwnam)(struct pdb_methods *methods, struct samu *sam_acct,
                          const char *username);
  NTSTATUS (*getsampwsid)(struct pdb_methods *methods, struct samu *sam_acct,
                          const struct dom_sid *sid);
  NTSTATUS (*add_sam_account)(struct pdb_methods *methods, struct samu *sampass);
  NTSTATUS (*update_sam_account)(struct pdb_methods *methods, struct samu *sampass);
  NTSTATUS (*delete_sam_account)(struct pdb_methods *methods, struct samu *sampass);
  NTSTATUS (*rename_sam_account)(struct pdb_methods *methods, struct samu *old_acct,
                                 const char *newname);
  bool (*search_users)(struct pdb_methods *methods, struct pdb_search *search,
                       uint32_t acct_flags);
  uint32_t (*capabilities)(struct pdb_methods *methods);
  // Optional: reads the backend's file under its read
  // lock, changing nothing (not even its mode), and reports every line to
  // `visit`. STATUS_SUCCESS when the whole file was read; otherwise the
  // failure's status (see last_failure for its cause).
  NTSTATUS (*check_file)(struct pdb_methods *methods, pdb_line_visit visit, void *private_data);
  // The cause of the last failed call of this instance (PDB_CAUSE_NONE when
  // it gave no cause, or the default slot).
  void (*last_failure)(struct pdb_methods *methods, struct pdb_failure *failure);
  void *private_data;
  void (*free_private_data)(void **private_data);
  // Optional: the whole file, for an edit by hand.
  // copy_file writes the bytes of the backend's file, read under its shared
  // lock, to `fd`. install_file, under the file's exclusive lock, replaces
  // the file by the bytes of `edited_fd`, but only while the file still
  // holds exactly the bytes of `original_fd` (what the edit started from);
  // otherwise it changes nothing and gives STATUS_FILE_INVALID. Each
  // descriptor is of a regular file (a sealed memfd is one; anything else
  // is STATUS_INVALID_PARAMETER) and is read from its first byte by pread,
  // its offset left alone; the caller closes it. Descriptors, not paths: the
  // caller hands over the very bytes it checked, so that nothing written at
  // a path after the check can be installed. Neither call checks what the
  // edit wrote: the caller checks the edited bytes first.
  NTSTATUS (*copy_file)(struct pdb_methods *methods, int fd);
  NTSTATUS (*install_file)(struct pdb_methods *methods, int edited_fd, int original_fd);
  // Optional: why the backend could not store `what` so
  // that it reads back, in its own words, or null when it could. A caller
  // asks before it prompts or changes anything.
  const char *(*unstorable_reason)(struct pdb_methods *methods, const struct pdb_storable *what);
  // Optional: reports to `visit` each file that a killed
  // change of the backend left beside its file, changing nothing.
  // STATUS_SUCCESS when the place was searched; otherwise the failure's
  // status (see last_failure for its cause).
  NTSTATUS (*leftover_files)(struct pdb_methods *methods, pdb_leftover_visit visit,
                             void *private_data);
  // Optional: the backend's file itself.
  // create_file creates the file for a first use: empty, private to its
  // owner whatever the umask, and exclusively (anything at the path is left
  // as it is, and the call fails; last_failure's unix_error is EEXIST then).
  // copy_place says where a change that replaces the file would make its
  // copy, and whether this process may write there; STATUS_SUCCESS when the
  // place is known, writable or not, else the failure's status (see
  // last_failure for its cause). Neither takes the file's lock: a change
  // checks everything again under it.
  NTSTATUS (*create_file)(struct pdb_methods *methods);
  NTSTATUS (*copy_place)(struct pdb_methods *methods, struct pdb_copy_place *place);
  // describe_file says what is at the backend's path (a missing file
  // included) and what this process may do with it, opening nothing, so that
  // a caller can refuse a wrong path in its own words before it asks for a
  // password; STATUS_SUCCESS when the path could be looked at, else the
  // failure's status (no path set, see last_failure).
  NTSTATUS (*describe_file)(struct pdb_methods *methods, struct pdb_file_facts *facts);
  // Optional: what the last rename_sam_account call of this instance did and
  // left. STATUS_SUCCESS with `outcome` filled; STATUS_NOT_FOUND when the
  // instance has not renamed anything.
  NTSTATUS (*last_rename)(struct pdb_methods *methods, struct pdb_rename_outcome *outcome);
  // Optional: whether another process is renaming `name` (to another name,
  // or another name to it). STATUS_SUCCESS with `progress` filled when it
  // is; STATUS_NOT_FOUND when it is not; otherwise the status of what kept
  // the backend from telling. Changes nothing, and leaves the cause of the
  // last failed call as it was.
  NTSTATUS (*rename_in_progress)(struct pdb_methods *methods, const char *name,
                                 struct pdb_rename_in_progress *progress);
  // Optional (null when not offered): `count` rows of adds and password
  // changes in one pass over the file, each row's result as the single calls
  // one after the other would give it. A kill leaves the file as it was or
  // with every row's change; a failed write leaves it as it was, and the
  // rows that needed a change report the failure. With `dry_run` nothing is
  // written and each result is what it would have been. STATUS_SUCCESS when
  // every row has its result (rows may fail alone); otherwise the status of
  // the failure (see last_failure) that the rows report.
  NTSTATUS (*import_accounts)(struct pdb_methods *methods, struct pdb_import_row *rows,
                              size_t count, bool dry_run);
};
// clang-format on

// A search object: a nestmem object of type "struct pdb_search". The backend
// sets private_data and the two callbacks.
struct pdb_search {
  void *private_data;
  bool (*next_entry)(struct pdb_search *search, struct samr_displayentry *entry);
  void (*search_end)(struct pdb_search *search);
};

typedef NTSTATUS (*pdb_init_function)(struct pdb_methods **methods, const char *location);

// Register `init` under `name`. STATUS_REVISION_MISMATCH for a version other
// than 25, STATUS_OBJECT_NAME_COLLISION for a name already registered,
// STATUS_INVALID_PARAMETER for a null or empty name or a null constructor.
NTSTATUS kov_register_passdb(int version, const char *name, pdb_init_function init);

// A new method table (nestmem type "struct pdb_methods", no parent) with every
// slot at its default. STATUS_NO_MEMORY when memory is short.
NTSTATUS make_pdb_method(struct pdb_methods **methods);

// Load a backend module: dlopen (RTLD_NOW | RTLD_LOCAL) and call its
// tarvel_init_module. `error` (optional) receives a one-line reason on failure.
NTSTATUS pdb_load_module(const char *path, const char **error);
// Construct the backend registered under `name`, with an optional location.
NTSTATUS pdb_construct(const char *name, const char *location, struct pdb_methods **methods);
// Call the table's free_private_data slot (when set) and release the table.
void pdb_destroy(struct pdb_methods *methods);
// Whether the backend offers the optional method of `slot`: its slot is set
// and no longer holds the default that make_pdb_method put there.
bool pdb_offers(struct pdb_methods *methods, enum pdb_optional_slot slot);
// Forget every registration (host self-tests only; loaded modules stay loaded).
void pdb_registry_reset(void);

// Slot calls through the host: each calls the slot and then frees the
// temporary context (nestmem_tos), as the host does after every backend call.
NTSTATUS pdb_call_getsampwnam(struct pdb_methods *m, struct samu *acct, const char *name);
NTSTATUS pdb_call_getsampwsid(struct pdb_methods *m, struct samu *acct, const struct dom_sid *sid);
NTSTATUS pdb_call_add_sam_account(struct pdb_methods *m, struct samu *acct);
NTSTATUS pdb_call_update_sam_account(struct pdb_methods *m, struct samu *acct);
NTSTATUS pdb_call_delete_sam_account(struct pdb_methods *m, struct samu *acct);
NTSTATUS pdb_call_rename_sam_account(struct pdb_methods *m, struct samu *acct, const char *newname);
// STATUS_NOT_IMPLEMENTED when the backend does not offer check_file.
NTSTATUS pdb_call_check_file(struct pdb_methods *m, pdb_line_visit visit, void *private_data);
// The cause of the last failed call: `failure` cleared when none is known.
void pdb_call_last_failure(struct pdb_methods *m, struct pdb_failure *failure);
// STATUS_NOT_IMPLEMENTED when the backend does not offer the slot called.
NTSTATUS pdb_call_copy_file(struct pdb_methods *m, int fd);
NTSTATUS pdb_call_install_file(struct pdb_methods *m, int edited_fd, int original_fd);
// Null when the backend does not offer unstorable_reason (it judges at the
// change only).
const char *pdb_call_unstorable_reason(struct pdb_methods *m, const struct pdb_storable *what);
// STATUS_NOT_IMPLEMENTED when the backend does not offer leftover_files.
NTSTATUS pdb_call_leftover_files(struct pdb_methods *m, pdb_leftover_visit visit,
                                 void *private_data);
// STATUS_NOT_IMPLEMENTED when the backend does not offer the slot called
// (copy_place: `place` cleared then).
NTSTATUS pdb_call_create_file(struct pdb_methods *m);
NTSTATUS pdb_call_copy_place(struct pdb_methods *m, struct pdb_copy_place *place);
// STATUS_NOT_IMPLEMENTED when the backend does not offer describe_file;
// `facts` is cleared first (kind PDB_FILE_UNKNOWN).
NTSTATUS pdb_call_describe_file(struct pdb_methods *m, struct pdb_file_facts *facts);

// STATUS_NOT_IMPLEMENTED when the backend does not offer last_rename; the
// outcome is cleared (every fact unknown) unless STATUS_SUCCESS.
NTSTATUS pdb_call_last_rename(struct pdb_methods *m, struct pdb_rename_outcome *outcome);

// STATUS_NOT_IMPLEMENTED when the backend does not offer rename_in_progress;
// `progress` is cleared unless STATUS_SUCCESS.
NTSTATUS pdb_call_rename_in_progress(struct pdb_methods *m, const char *name,
                                     struct pdb_rename_in_progress *progress);
// A new search object under `ctx`, and a search started on it: null when the
// backend's search_users slot gave false.
struct pdb_search *pdb_search_new(NESTMEM_CTX *ctx);
struct pdb_search *pdb_call_search_users(struct pdb_methods *m, NESTMEM_CTX *ctx,
                                         uint32_t acct_flags);
// Calls search_end (when set) and releases the search object.
void pdb_search_destroy(struct pdb_search *search);
