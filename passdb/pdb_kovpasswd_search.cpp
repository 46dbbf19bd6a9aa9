// User enumeration.
//
// kovpasswd_search_users reads the whole file once, under the shared lock,
// and turns every record that passes the flag filter into a row; the file is
// closed before it returns. The host then fetches the rows one at a time
// through next_entry and finally calls search_end. The rows are a snapshot:
// later changes of the file do not show in them.
//
// A record that names no account (no Unix user of its name, or a uid without
// a RID of its own) is left out with the conversion's message, and the scan
// goes on. Any other failure fails the search as a whole, with a level-0
// message: a failed allocation, a read error of the file, a Unix user that
// could not be looked up. A listing that silently ends early, or that leaves
// out accounts whose Unix user could not be looked up, would hide accounts.
//
// The host's Unix users are pinned while the rows are built, so that their
// file is checked once per search, and unpinned before the set-up returns:
// the rows need no Unix user after that, and a pin held for the life of the
// search would keep every other lookup of the process on the file as it was.
//
// Ownership: the search state is a child of the host's search object; the row
// array and the blocks that hold the rows' texts are children of the state.
// The texts of many rows share one block: a block per row cost more in its
// header than the row's texts, and a listing of a million accounts holds them
// all until the search ends.
// Each fetch hands out copies made under the search object, so they outlive
// search_end.
#include <cerrno>
#include <cstring>

#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "pdb_kovpasswd.h"

namespace {

// The state of one search.
struct kovpasswd_search_state {
  uint32_t acct_flags;                // the filter; 0: every record
  struct samr_displayentry *entries;  // the rows in file order; null while none
  uint32_t num_entries;
  ssize_t array_size;  // capacity, kept by add_to_large_array
  uint32_t current;    // the next row to hand out
  char *texts;         // the free end of the last block of texts
  size_t texts_left;   // its free bytes
};

// The size of a block of texts; a row whose texts are longer has a block of
// its own.
constexpr size_t kTextsBlock = 256 * 1024;

// Every message of the set-up names the method, whichever step logs it.
constexpr const char *kSetUp = "kovpasswd_search_users";

constexpr const char kSearchStateType[] = "struct kovpasswd_search_state";

bool kovpasswd_search_next_entry(struct pdb_search *search, struct samr_displayentry *entry) {
  auto *state = static_cast<struct kovpasswd_search_state *>(
      nestmem_get_type_abort(search->private_data, kSearchStateType));

  if (state == nullptr || state->current == state->num_entries) {
    return false;
  }

  const struct samr_displayentry *row = &state->entries[state->current];
  entry->idx = row->idx;
  entry->rid = row->rid;
  entry->acct_flags = row->acct_flags;
  entry->pass_last_set_time = row->pass_last_set_time;

  // The host's copies belong to the search object, not to the state.
  entry->account_name = nestmem_strdup(search, row->account_name);
  entry->fullname = nestmem_strdup(search, row->fullname);
  entry->description = nestmem_strdup(search, row->description);

  if (entry->account_name == nullptr || entry->fullname == nullptr ||
      entry->description == nullptr) {
    // The same row is offered again by the next call.
    KOV_DEBUG(0, "nestmem_strdup failed\n");
    return false;
  }

  state->current++;
  return true;
}

void kovpasswd_search_end(struct pdb_search *search) {
  auto *state = static_cast<struct kovpasswd_search_state *>(
      nestmem_get_type_abort(search->private_data, kSearchStateType));
  if (state != nullptr) {
    // Takes the rows and their texts along; what the host fetched stays.
    nestmem_free(state);
    search->private_data = nullptr;
  }
}

// Appends the row of the built account `user`: its three texts are copied
// into the state's blocks of texts. False when memory is short.
bool add_row(struct kovpasswd_search_state *state, const struct samu *user) {
  const char *texts[] = {pdb_get_username(user), pdb_get_fullname(user), pdb_get_acct_desc(user)};
  size_t lens[3];
  size_t total = 0;
  for (size_t i = 0; i < 3; i++) {
    lens[i] = strlen(texts[i]);
    total += lens[i] + 1;
  }
  if (total > state->texts_left) {
    const size_t size = total > kTextsBlock ? total : kTextsBlock;
    auto *block = static_cast<char *>(nestmem_zero(state, size, "char"));
    if (block == nullptr) {
      KOV_FAIL(kSetUp, PDB_CAUSE_NO_MEMORY, ENOMEM, "nestmem_strdup failed\n");
      return false;
    }
    state->texts = block;
    state->texts_left = size;
  }
  char *block = state->texts;
  const char *copies[3];
  for (size_t i = 0, at = 0; i < 3; at += lens[i] + 1, i++) {
    memcpy(block + at, texts[i], lens[i] + 1);
    copies[i] = block + at;
  }

  struct samr_displayentry entry;
  memset(&entry, 0, sizeof(entry));
  entry.acct_flags = pdb_get_acct_ctrl(user);
  entry.pass_last_set_time = static_cast<uint32_t>(pdb_get_pass_last_set_time(user));
  sid_peek_rid(pdb_get_user_sid(user), &entry.rid);
  entry.account_name = copies[0];
  entry.fullname = copies[1];
  entry.description = copies[2];

  add_to_large_array(state, sizeof(struct samr_displayentry), &entry, &state->entries,
                     &state->num_entries, &state->array_size);
  if (state->array_size < 0) {
    KOV_FAIL(kSetUp, PDB_CAUSE_NO_MEMORY, ENOMEM, "add_to_large_array failed\n");
    return false;  // the search fails, and its state goes with every block
  }
  state->texts += total;
  state->texts_left -= total;
  return true;
}

// Turns every record of the open file that passes the filter into a row.
// False when the search must fail (its cause is logged).
bool scan_rows(struct kovpasswd_privates *kovpasswd_state, FILE *fp,
               struct kovpasswd_search_state *state) {
  // One account record serves every row: each conversion sets all of it.
  NestPtr<struct samu> user(samu_new(nullptr));
  if (user == nullptr) {
    KOV_FAIL(kSetUp, PDB_CAUSE_NO_MEMORY, ENOMEM, "samu_new failed\n");
    return false;
  }

  // Each record lives in the backend state's buffer until the next read, so
  // it is converted before the next read.
  bool ok = true;
  const struct kov_passwd *pwd;
  KovLineReader lines(fileno(fp));  // a stream just opened: from the start
  while (ok && (pwd = kov_scan_all(kovpasswd_state, &lines)) != nullptr) {
    if (state->acct_flags != 0 &&
        (static_cast<uint32_t>(pwd->acct_ctrl) & state->acct_flags) == 0) {
      continue;
    }
    NTSTATUS built = build_sam_account(user.get(), pwd);
    if (kov_not_an_account(built)) {
      continue;  // the conversion has logged why
    }
    if (built != STATUS_SUCCESS) {
      // The conversion records what it met; this records what it did not.
      KOV_FAIL(kSetUp, built == STATUS_NO_MEMORY ? PDB_CAUSE_NO_MEMORY : PDB_CAUSE_OTHER, 0,
               "build_sam_account failed for %s: %s\n", pwd->kov_name, nt_errstr(built));
    }
    ok = built == STATUS_SUCCESS && add_row(state, user.get());
  }
  // The reader gives no record at the end and after a read error alike.
  return ok && !kov_scan_failed(kovpasswd_state, kSetUp);
}

}  // namespace

bool kovpasswd_search_users(struct pdb_methods *methods, struct pdb_search *search,
                            uint32_t acct_flags) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(methods);

  auto *search_state = static_cast<struct kovpasswd_search_state *>(
      nestmem_zero(search, sizeof(struct kovpasswd_search_state), kSearchStateType));
  if (search_state == nullptr) {
    KOV_FAIL(kSetUp, PDB_CAUSE_NO_MEMORY, ENOMEM, "nestmem failed\n");
    return false;
  }
  search_state->acct_flags = acct_flags;
  // One look at the Unix user file for the whole scan, not one per record.
  UnixUsersPin pin;

  FILE *fp = startkovfilepwent(kovpasswd_state->kovpasswd_file, PWF_READ,
                               &kovpasswd_state->pw_file_lock_depth);
  if (fp == nullptr) {
    KOV_DEBUG(10, "Unable to open kovpasswd file.\n");
    nestmem_free(search_state);
    return false;
  }
  const bool complete = scan_rows(kovpasswd_state, fp, search_state);
  endkovfilepwent(fp, &kovpasswd_state->pw_file_lock_depth);
  if (!complete) {
    nestmem_free(search_state);
    return false;
  }

  search->private_data = search_state;
  search->next_entry = kovpasswd_search_next_entry;
  search->search_end = kovpasswd_search_end;
  return true;
}
