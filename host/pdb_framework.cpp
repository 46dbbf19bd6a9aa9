// The account-database framework: the registry of backend constructors, the
// method table with its defaults, the module loader and the slot calls.
#include "pdb_framework.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Links backends to the host by name. Constructors go into g_registry through kov_register_passdb,
// normally while pdb_load_module runs a module's init function; pdb_construct then looks one up
// and runs it to get a method table. The table starts with a default in its method slots, so a
// backend replaces just what it implements, and the pdb_call_ functions reach the backend through
// those slots. Most of them free the shared temporary context on the way out, so results must live
// elsewhere. A table ends in pdb_destroy, a search in pdb_search_destroy.
struct Registration {
  std::string name;
  pdb_init_function init;
};
std::vector<Registration> g_registry;
// Backs the text that pdb_load_module hands out through `error`: that pointer holds until the next
// failed load overwrites this string.
std::string g_load_error;

// An exact, case-sensitive match. The pointer goes into the vector's storage, so it is stale once
// a registration is added or the registry is cleared.
const Registration *find_backend(const char *name) {
  for (const Registration &r : g_registry) {
    if (r.name == name) {
      return &r;
    }
  }
  return nullptr;
}

NTSTATUS default_getsampwnam(struct pdb_methods *, struct samu *, const char *) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS default_getsampwsid(struct pdb_methods *, struct samu *, const struct dom_sid *) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS default_account_op(struct pdb_methods *, struct samu *) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS default_rename(struct pdb_methods *, struct samu *, const char *) {
  return STATUS_NOT_IMPLEMENTED;
}
bool default_search_users(struct pdb_methods *, struct pdb_search *, uint32_t) { return false; }
uint32_t default_capabilities(struct pdb_methods *) { return 0; }
NTSTATUS default_check_file(struct pdb_methods *, pdb_line_visit, void *) {
  return STATUS_NOT_IMPLEMENTED;
}
void default_last_failure(struct pdb_methods *, struct pdb_failure *failure) {
  *failure = pdb_failure{};
}
const char *default_unstorable_reason(struct pdb_methods *, const struct pdb_storable *) {
  return nullptr;
}
NTSTATUS default_leftover_files(struct pdb_methods *, pdb_leftover_visit, void *) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS default_last_rename(struct pdb_methods *, struct pdb_rename_outcome *) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS default_rename_in_progress(struct pdb_methods *, const char *,
                                    struct pdb_rename_in_progress *) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS default_copy_file(struct pdb_methods *, int) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS default_install_file(struct pdb_methods *, int, int) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS default_create_file(struct pdb_methods *) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS default_copy_place(struct pdb_methods *, struct pdb_copy_place *) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS default_describe_file(struct pdb_methods *, struct pdb_file_facts *) {
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS load_failure(NTSTATUS status, const std::string &why, const char **error) {
  g_load_error = why;
  if (error != nullptr) {
    *error = g_load_error.c_str();
  }
  return status;
}

// The type name must stay the same as the one make_pdb_method gives to nestmem_zero.
struct pdb_methods *checked(struct pdb_methods *m) {
  return static_cast<struct pdb_methods *>(nestmem_get_type_abort(m, "struct pdb_methods"));
}

// Runs after every slot call: what the call put in the temporary context goes.
struct TosGuard {
  TosGuard() = default;
  TosGuard(const TosGuard &) = delete;
  TosGuard &operator=(const TosGuard &) = delete;
  // A return value is worked out before this destructor runs, so a status survives it, but a
  // pointer into the temporary context does not.
  ~TosGuard() { nestmem_tos_free(); }
};

}  // namespace

NTSTATUS kov_register_passdb(int version, const char *name, pdb_init_function init) {
  // The version must be equal, not just high enough: with the interface at 25, both 24 and 26 are
  // refused.
  if (version != PASSDB_INTERFACE_VERSION) {
    return STATUS_REVISION_MISMATCH;
  }
  if (name == nullptr || *name == '\0' || init == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The first registration of a name stays; a later one never replaces it.
  if (find_backend(name) != nullptr) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  // Copying the name or growing the vector can throw. The exception becomes a status here so that
  // it does not travel into the module that called.
  try {
    g_registry.push_back(Registration{name, init});
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
  return STATUS_SUCCESS;
}

NTSTATUS make_pdb_method(struct pdb_methods **methods) {
  if (methods == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto *m = static_cast<struct pdb_methods *>(
      nestmem_zero(nullptr, sizeof(struct pdb_methods), "struct pdb_methods"));
  if (m == nullptr) {
    return STATUS_NO_MEMORY;
  }
  m->name = "";
  m->getsampwnam = default_getsampwnam;
  m->getsampwsid = default_getsampwsid;
  m->add_sam_account = default_account_op;
  m->update_sam_account = default_account_op;
  m->delete_sam_account = default_account_op;
  m->rename_sam_account = default_rename;
  m->search_users = default_search_users;
  m->capabilities = default_capabilities;
  m->check_file = default_check_file;
  m->last_failure = default_last_failure;
  m->private_data = nullptr;
  m->free_private_data = nullptr;
  m->copy_file = default_copy_file;
  m->install_file = default_install_file;
  m->unstorable_reason = default_unstorable_reason;
  m->leftover_files = default_leftover_files;
  m->create_file = default_create_file;
  m->copy_place = default_copy_place;
  m->describe_file = default_describe_file;
  m->last_rename = default_last_rename;
  m->rename_in_progress = default_rename_in_progress;
  *methods = m;
  return STATUS_SUCCESS;
}

NTSTATUS pdb_load_module(const char *path, const char **error) {
  if (error != nullptr) {
    *error = nullptr;
  }
  if (path == nullptr || *path == '\0') {
    return load_failure(STATUS_INVALID_PARAMETER, "no module path given", error);
  }
  try {
    struct stat st;
    // stat comes before dlopen because it gives an errno that maps to a specific status, while
    // dlopen reports failure only as text.
    if (stat(path, &st) != 0) {
      // Saved at once, since the calls that build the message may change errno.
      int err = errno;
      NTSTATUS status = map_nt_error_from_unix(err);
      return load_failure(status, std::string("cannot load module ") + path + ": " + strerror(err),
                          error);
    }
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char *why = dlerror();
      return load_failure(STATUS_UNSUCCESSFUL,
                          std::string("cannot load module ") + path + ": " +
                              (why != nullptr ? why : "unknown error"),
                          error);
    }
    // Clears any older error, so that the dlerror after dlsym speaks of this lookup alone.
    dlerror();
    void *sym = dlsym(handle, "tarvel_init_module");
    if (sym == nullptr) {
      const char *why = dlerror();
      std::string text = std::string("module ") + path +
                         " has no tarvel_init_module: " + (why != nullptr ? why : "symbol is null");
      // The message is already copied into `text`, because dlclose may replace or invalidate what
      // dlerror returned.
      dlclose(handle);
      return load_failure(STATUS_OBJECT_NAME_NOT_FOUND, text, error);
    }
    auto init = reinterpret_cast<NTSTATUS (*)(NESTMEM_CTX *)>(sym);
    // The handle is not closed from here on: the registered constructors are code inside the
    // module and must stay mapped.
    NTSTATUS status = init(nestmem_tos());
    nestmem_tos_free();
    if (status != STATUS_SUCCESS) {
      // The module stays loaded: it may have registered something before failing.
      return load_failure(
          status, std::string("tarvel_init_module of ") + path + " failed: " + nt_errstr(status),
          error);
    }
    return STATUS_SUCCESS;
  } catch (...) {
    // A literal needs no allocation, which matters when building g_load_error is what ran out of
    // memory.
    if (error != nullptr) {
      *error = "out of memory";
    }
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS pdb_construct(const char *name, const char *location, struct pdb_methods **methods) {
  if (name == nullptr || methods == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *methods = nullptr;
  const Registration *r = find_backend(name);
  if (r == nullptr) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  TosGuard tos;
  struct pdb_methods *m = nullptr;
  // The entry is read only to start the call. A constructor that itself registers a backend may
  // move the vector's storage, so `r` must not be used afterwards.
  NTSTATUS status = r->init(&m, location);
  if (status != STATUS_SUCCESS) {
    // A constructor that fails after make_pdb_method leaves its table here;
    // it is the host's, so the host releases it.
    if (m != nullptr) {
      pdb_destroy(m);
    }
    return status;
  }
  // A constructor that reports success without giving a table counts as failed, so success always
  // comes with a non-null `*methods`.
  if (m == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  *methods = m;
  return STATUS_SUCCESS;
}

void pdb_destroy(struct pdb_methods *methods) {
  if (methods == nullptr) {
    return;
  }
  struct pdb_methods *m = checked(methods);
  // Private state goes first, while the table still exists. The callback gets the address of the
  // field, so it can clear the pointer as well as free what it points to.
  if (m->free_private_data != nullptr) {
    m->free_private_data(&m->private_data);
  }
  nestmem_free(m);
}

// Tables already constructed keep working, as they hold their own slot pointers; only new lookups
// by name fail.
void pdb_registry_reset(void) { g_registry.clear(); }

// The guard is made first, so the temporary context is freed on the early return too. An `acct`
// allocated in that context would be gone when the caller gets the status.
NTSTATUS pdb_call_getsampwnam(struct pdb_methods *m, struct samu *acct, const char *name) {
  TosGuard tos;
  m = checked(m);
  if (m == nullptr || m->getsampwnam == nullptr) {
    return STATUS_NOT_IMPLEMENTED;
  }
  return m->getsampwnam(m, acct, name);
}

NTSTATUS pdb_call_getsampwsid(struct pdb_methods *m, struct samu *acct, const struct dom_sid *sid) {
  TosGuard tos;
  m = checked(m);
  if (m == nullptr || m->getsampwsid == nullptr) {
    return STATUS_NOT_IMPLEMENTED;
  }
  return m->getsampwsid(m, acct, sid);
}

// The slot's status is passed on unchanged. For the cause of a failure, ask pdb_call_last_failure
// before making another call on this table.
NTSTATUS pdb_call_add_sam_account(struct pdb_methods *m, struct samu *acct) {
  TosGuard tos;
  m = checked(m);
  if (m == nullptr || m->add_sam_account == nullptr) {
    return STATUS_NOT_IMPLEMENTED;
  }
  return m->add_sam_account(m, acct);
}

NTSTATUS pdb_call_update_sam_account(struct pdb_methods *m, struct samu *acct) {
  TosGuard tos;
  m = checked(m);
  if (m == nullptr || m->update_sam_account == nullptr) {
    return STATUS_NOT_IMPLEMENTED;
  }
  return m->update_sam_account(m, acct);
}

NTSTATUS pdb_call_delete_sam_account(struct pdb_methods *m, struct samu *acct) {
  TosGuard tos;
  m = checked(m);
  if (m == nullptr || m->delete_sam_account == nullptr) {
    return STATUS_NOT_IMPLEMENTED;
  }
  return m->delete_sam_account(m, acct);
}

// Null `acct` or `newname` is not caught here; both go to the slot as given.
NTSTATUS pdb_call_rename_sam_account(struct pdb_methods *m, struct samu *acct,
                                     const char *newname) {
  TosGuard tos;
  m = checked(m);
  if (m == nullptr || m->rename_sam_account == nullptr) {
    return STATUS_NOT_IMPLEMENTED;
  }
  return m->rename_sam_account(m, acct, newname);
}

bool pdb_offers(struct pdb_methods *m, enum pdb_optional_slot slot) {
  m = checked(m);
  if (m == nullptr) {
    return false;
  }
  // A slot is offered when it holds neither null nor the default of
  // make_pdb_method: the defaults live in this library, so a backend's own
  // function never compares equal to one.
  auto set = [](auto fn, auto default_fn) { return fn != nullptr && fn != default_fn; };
  switch (slot) {
    case PDB_SLOT_CHECK_FILE:
      return set(m->check_file, default_check_file);
    case PDB_SLOT_COPY_FILE:
      return set(m->copy_file, default_copy_file);
    case PDB_SLOT_INSTALL_FILE:
      return set(m->install_file, default_install_file);
    case PDB_SLOT_UNSTORABLE_REASON:
      return set(m->unstorable_reason, default_unstorable_reason);
    case PDB_SLOT_LEFTOVER_FILES:
      return set(m->leftover_files, default_leftover_files);
    case PDB_SLOT_CREATE_FILE:
      return set(m->create_file, default_create_file);
    case PDB_SLOT_COPY_PLACE:
      return set(m->copy_place, default_copy_place);
    case PDB_SLOT_DESCRIBE_FILE:
      return set(m->describe_file, default_describe_file);
    case PDB_SLOT_LAST_RENAME:
      return set(m->last_rename, default_last_rename);
    case PDB_SLOT_RENAME_IN_PROGRESS:
      return set(m->rename_in_progress, default_rename_in_progress);
  }
  return false;
}

NTSTATUS pdb_call_check_file(struct pdb_methods *m, pdb_line_visit visit, void *private_data) {
  if (visit == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!pdb_offers(m, PDB_SLOT_CHECK_FILE)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  TosGuard tos;
  return m->check_file(m, visit, private_data);
}

const char *pdb_call_unstorable_reason(struct pdb_methods *m, const struct pdb_storable *what) {
  if (what == nullptr || !pdb_offers(m, PDB_SLOT_UNSTORABLE_REASON)) {
    return nullptr;
  }
  TosGuard tos;
  return m->unstorable_reason(m, what);
}

NTSTATUS pdb_call_leftover_files(struct pdb_methods *m, pdb_leftover_visit visit,
                                 void *private_data) {
  if (visit == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!pdb_offers(m, PDB_SLOT_LEFTOVER_FILES)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  TosGuard tos;
  return m->leftover_files(m, visit, private_data);
}

void pdb_call_last_failure(struct pdb_methods *m, struct pdb_failure *failure) {
  *failure = pdb_failure{};
  m = checked(m);
  if (m != nullptr && m->last_failure != nullptr) {
    m->last_failure(m, failure);
  }
}

NTSTATUS pdb_call_copy_file(struct pdb_methods *m, int fd) {
  if (!pdb_offers(m, PDB_SLOT_COPY_FILE)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  TosGuard tos;
  return m->copy_file(m, fd);
}

NTSTATUS pdb_call_install_file(struct pdb_methods *m, int edited_fd, int original_fd) {
  if (!pdb_offers(m, PDB_SLOT_INSTALL_FILE)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  TosGuard tos;
  return m->install_file(m, edited_fd, original_fd);
}

NTSTATUS pdb_call_create_file(struct pdb_methods *m) {
  if (!pdb_offers(m, PDB_SLOT_CREATE_FILE)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  TosGuard tos;
  return m->create_file(m);
}

NTSTATUS pdb_call_copy_place(struct pdb_methods *m, struct pdb_copy_place *place) {
  if (place == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  place->directory[0] = '\0';
  place->unix_error = 0;
  if (!pdb_offers(m, PDB_SLOT_COPY_PLACE)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  TosGuard tos;
  return m->copy_place(m, place);
}

NTSTATUS pdb_call_describe_file(struct pdb_methods *m, struct pdb_file_facts *facts) {
  if (facts == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *facts = pdb_file_facts{};
  if (!pdb_offers(m, PDB_SLOT_DESCRIBE_FILE)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  TosGuard tos;
  return m->describe_file(m, facts);
}

NTSTATUS pdb_call_last_rename(struct pdb_methods *m, struct pdb_rename_outcome *outcome) {
  if (outcome == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Every enum's first value is "nothing known": no refusal, no step reached,
  // no fact known.
  *outcome = pdb_rename_outcome{};
  if (!pdb_offers(m, PDB_SLOT_LAST_RENAME)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS status = m->last_rename(m, outcome);
  if (status != STATUS_SUCCESS) {
    *outcome = pdb_rename_outcome{};
  }
  return status;
}

NTSTATUS pdb_call_rename_in_progress(struct pdb_methods *m, const char *name,
                                     struct pdb_rename_in_progress *progress) {
  if (name == nullptr || progress == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *progress = pdb_rename_in_progress{};
  if (!pdb_offers(m, PDB_SLOT_RENAME_IN_PROGRESS)) {
    return STATUS_NOT_IMPLEMENTED;
  }
  TosGuard tos;
  NTSTATUS status = m->rename_in_progress(m, name, progress);
  if (status != STATUS_SUCCESS) {
    *progress = pdb_rename_in_progress{};
  }
  return status;
}

struct pdb_search *pdb_search_new(NESTMEM_CTX *ctx) {
  return static_cast<struct pdb_search *>(
      nestmem_zero(ctx, sizeof(struct pdb_search), "struct pdb_search"));
}

// `ctx` must not be the temporary context: the guard frees that on return, and the search object
// would go with it.
struct pdb_search *pdb_call_search_users(struct pdb_methods *m, NESTMEM_CTX *ctx,
                                         uint32_t acct_flags) {
  TosGuard tos;
  m = checked(m);
  if (m == nullptr || m->search_users == nullptr) {
    return nullptr;
  }
  struct pdb_search *search = pdb_search_new(ctx);
  if (search == nullptr) {
    return nullptr;
  }
  if (!m->search_users(m, search, acct_flags)) {
    // A failed start owns nothing outside the search object.
    nestmem_free(search);
    return nullptr;
  }
  return search;
}

void pdb_search_destroy(struct pdb_search *search) {
  if (search == nullptr) {
    return;
  }
  search = static_cast<struct pdb_search *>(nestmem_get_type_abort(search, "struct pdb_search"));
  if (search->search_end != nullptr) {
    void (*end)(struct pdb_search *) = search->search_end;
    // Cleared before the call, so the callback cannot be run a second time through this object.
    // The object itself is freed afterwards, so the callback can still read private_data.
    search->search_end = nullptr;
    end(search);
  }
  nestmem_free(search);
}
