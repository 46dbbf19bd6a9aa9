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
#pragma once

#include <cstdint>

#include "dom_sid.h"
#include "nestmem.h"
#include "ntstatus.h"
#include "samu.h"

#define PASSDB_INTERFACE_VERSION 25

struct pdb_search;

struct samr_displayentry {
  uint32_t idx;
  uint32_t rid;
  uint32_t acct_flags;
  const char *account_name;
  const char *fullname;
  const char *description;
};

struct pdb_methods {
  const char *name;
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
  void *private_data;
  void (*free_private_data)(void **private_data);
  // Optional: the whole file, for an edit by hand (PDB_CAP_EDIT_FILE).
  // copy_file writes the bytes of the backend's file, read under its shared
  // lock, to `fd`. install_file, under the file's exclusive lock, replaces
  // the file by the bytes of the file at `edited_path`, but only while the
  // file still holds exactly the bytes of the file at `original_path` (what
  // the edit started from); otherwise it changes nothing and gives
  // STATUS_FILE_INVALID. Neither checks what the edit wrote: the caller
  // checks the edited copy first.
  NTSTATUS (*copy_file)(struct pdb_methods *methods, int fd);
  NTSTATUS (*install_file)(struct pdb_methods *methods, const char *edited_path,
                           const char *original_path);
};

// Bits of the capabilities slot.
#define PDB_CAP_EDIT_FILE 0x00000001u  // copy_file and install_file are implemented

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
NTSTATUS pdb_call_copy_file(struct pdb_methods *m, int fd);
NTSTATUS pdb_call_install_file(struct pdb_methods *m, const char *edited_path,
                               const char *original_path);

// A new search object under `ctx`, and a search started on it: null when the
// backend's search_users slot gave false.
struct pdb_search *pdb_search_new(NESTMEM_CTX *ctx);
struct pdb_search *pdb_call_search_users(struct pdb_methods *m, NESTMEM_CTX *ctx,
                                         uint32_t acct_flags);
// Calls search_end (when set) and releases the search object.
void pdb_search_destroy(struct pdb_search *search);
