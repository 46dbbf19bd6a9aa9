// User enumeration.
//
// kovpasswd_search_users reads the whole file once, under the shared lock,
// and turns every record that passes the flag filter into a row; the file is
// closed before it returns. The host then fetches the rows one at a time
// through next_entry and finally calls search_end. The rows are a snapshot:
// later changes of the file do not show in them.
//
// Ownership: the search state is a child of the host's search object; the row
// array and the rows' texts are children of the state. Each fetch hands out
// copies made under the search object, so they outlive search_end.
#include <cstring>

#include "pdb_kovpasswd.h"

namespace {

// The state of one search.
struct kovpasswd_search_state {
  uint32_t acct_flags;                // the filter; 0: every record
  struct samr_displayentry *entries;  // the rows in file order; null while none
  uint32_t num_entries;
  ssize_t array_size;  // capacity, kept by add_to_large_array
  uint32_t current;    // the next row to hand out
};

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

}  // namespace

bool kovpasswd_search_users(struct pdb_methods *methods, struct pdb_search *search,
                            uint32_t acct_flags) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(methods);

  auto *search_state = static_cast<struct kovpasswd_search_state *>(
      nestmem_zero(search, sizeof(struct kovpasswd_search_state), kSearchStateType));
  if (search_state == nullptr) {
    KOV_DEBUG(0, "nestmem failed\n");
    return false;
  }
  search_state->acct_flags = acct_flags;

  FILE *fp = startkovfilepwent(kovpasswd_state->kovpasswd_file, PWF_READ,
                               &kovpasswd_state->pw_file_lock_depth);
  if (fp == nullptr) {
    KOV_DEBUG(10, "Unable to open kovpasswd file.\n");
    nestmem_free(search_state);
    return false;
  }

  // Each record lives in the backend state's buffer until the next read, so
  // it is converted before the next read. A failure ends the scan early; the
  // rows gathered so far are still offered.
  const struct kov_passwd *pwd;
  while ((pwd = getkovfilepwent(kovpasswd_state, fp)) != nullptr) {
    if (acct_flags != 0 && (static_cast<uint32_t>(pwd->acct_ctrl) & acct_flags) == 0) {
      continue;
    }

    struct samu *user = samu_new(nestmem_tos());
    if (user == nullptr) {
      KOV_DEBUG(0, "samu_new failed\n");
      break;
    }
    if (!build_sam_account(user, pwd)) {
      // The conversion has logged why. The account is released here rather
      // than left to the temporary context, which may be missing when memory
      // is short.
      nestmem_free(user);
      break;
    }

    struct samr_displayentry entry;
    memset(&entry, 0, sizeof(entry));
    entry.acct_flags = pdb_get_acct_ctrl(user);
    sid_peek_rid(pdb_get_user_sid(user), &entry.rid);

    // All three copies are made, even when an earlier one failed; those that
    // succeeded stay under the state either way.
    entry.account_name = nestmem_strdup(search_state, pdb_get_username(user));
    entry.fullname = nestmem_strdup(search_state, pdb_get_fullname(user));
    entry.description = nestmem_strdup(search_state, pdb_get_acct_desc(user));

    nestmem_free(user);

    if (entry.account_name == nullptr || entry.fullname == nullptr ||
        entry.description == nullptr) {
      KOV_DEBUG(0, "nestmem_strdup failed\n");
      break;
    }

    add_to_large_array(search_state, sizeof(struct samr_displayentry), &entry,
                       &search_state->entries, &search_state->num_entries,
                       &search_state->array_size);
  }

  endkovfilepwent(fp, &kovpasswd_state->pw_file_lock_depth);

  search->private_data = search_state;
  search->next_entry = kovpasswd_search_next_entry;
  search->search_end = kovpasswd_search_end;
  return true;
}
