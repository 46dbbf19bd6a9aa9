// Account lookups: getsampwnam and getsampwsid.
//
// Both scan the file from its start under the shared lock and stop at the
// first matching line; the file has no index. The file is closed (and the lock
// released) before the matched record is converted: the record lives in the
// backend state's buffer and stays valid because no further read happens
// before the conversion.
//
// The SID lookup reads no SIDs from the file: it takes the lines whose uid is
// the one the RID maps to, and finds the account only when the account built
// from such a line carries the SID asked for. The built account takes its
// identity from the Unix user, whose uid may have changed since the line was
// written; such a line is passed over and the scan goes on after it. The
// guest RID 501 is handed to the name lookup with the configured guest
// account name.
//
// A lookup reports STATUS_SUCCESS; STATUS_NO_MEMORY when memory ran short
// while the account was built; the status of the errno when the file could
// not be read to its end or the account's Unix user could not be looked up
// (a read error is no "not found": the line may stand behind it); and
// STATUS_UNSUCCESSFUL for everything else.
#include "pdb_kovpasswd.h"

namespace {

// What a lookup reports for the outcome of the conversion: a record that
// names no account is not found.
NTSTATUS lookup_status(NTSTATUS built) {
  return kov_not_an_account(built) ? STATUS_UNSUCCESSFUL : built;
}

// What a lookup reports when the scan gave no record: not found, or the
// read error that ended it (logged under `op`).
NTSTATUS miss_status(struct kovpasswd_privates *state, const char *op) {
  if (kov_scan_failed(state, op)) {
    return map_nt_error_from_unix(state->pw_read_error);
  }
  return STATUS_UNSUCCESSFUL;
}

// The uid a scan looks for, and how many of its lines to pass over first.
struct uid_wanted {
  uint32_t uid;
  unsigned *skip;
};

bool is_wanted_uid(uint32_t uid, const void *arg) {
  const auto *wanted = static_cast<const uid_wanted *>(arg);
  return uid == wanted->uid && (*wanted->skip)-- == 0;
}

// Reads the file from its start to the line after `skip` earlier lines whose
// uid is `uid` and closes it again. The record, or null when there is no such
// line; `*opened` tells whether the file could be read at all.
const struct kov_passwd *find_uid_line(struct kovpasswd_privates *state, uint32_t uid,
                                       unsigned skip, bool *opened) {
  FILE *fp = startkovfilepwent(state->kovpasswd_file, PWF_READ, &state->pw_file_lock_depth);
  *opened = fp != nullptr;
  if (fp == nullptr) {
    return nullptr;
  }
  const uid_wanted wanted = {uid, &skip};
  const struct kov_passwd *kov_pw;
  {
    KovLineReader lines(fileno(fp));  // a stream just opened: from the start
    kov_pw = kov_scan_uid(state, &lines, is_wanted_uid, &wanted);
  }
  endkovfilepwent(fp, &state->pw_file_lock_depth);
  return kov_pw;
}

}  // namespace

NTSTATUS kovpasswd_getsampwnam(struct pdb_methods *my_methods, struct samu *sam_acct,
                               const char *username) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);

  KOV_DEBUG(10, "getsampwnam (kovpasswd): search by name: %s\n", username);

  FILE *fp = startkovfilepwent(kovpasswd_state->kovpasswd_file, PWF_READ,
                               &kovpasswd_state->pw_file_lock_depth);
  if (fp == nullptr) {
    KOV_DEBUG(0, "Unable to open passdb database.\n");
    return STATUS_UNSUCCESSFUL;
  }

  struct kov_passwd *kov_pw;
  {
    KovLineReader lines(fileno(fp));  // a stream just opened: from the start
    kov_pw = kov_scan_name(kovpasswd_state, &lines, username);
  }

  endkovfilepwent(fp, &kovpasswd_state->pw_file_lock_depth);

  if (kov_pw == nullptr) {
    return miss_status(kovpasswd_state, "kovpasswd_getsampwnam");
  }

  KOV_DEBUG(10, "getsampwnam (kovpasswd): found by name: %s\n", kov_pw->kov_name);

  if (sam_acct == nullptr) {
    KOV_DEBUG(10, "getsampwnam (kovpasswd): struct samu is NULL\n");
    return STATUS_UNSUCCESSFUL;
  }
  return lookup_status(build_sam_account(sam_acct, kov_pw));
}

NTSTATUS kovpasswd_getsampwsid(struct pdb_methods *my_methods, struct samu *sam_acct,
                               const struct dom_sid *sid) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  struct dom_sid_buf buf;
  uint32_t rid = 0;

  // The SID's text is made only when the message is written.
  KOV_DEBUG(10, "kovpasswd_getsampwrid: search by sid: %s\n", dom_sid_str_buf(sid, &buf));

  // A SID outside the host's own domain is not ours; the file is not touched.
  if (!sid_peek_check_rid(get_global_sam_sid(), sid, &rid)) {
    return STATUS_UNSUCCESSFUL;
  }

  if (rid == DOMAIN_USER_RID_GUEST) {
    const char *guest_account = lp_guest_account();
    if (guest_account == nullptr || *guest_account == '\0') {
      KOV_DEBUG(1, "Guest account not specified!\n");
      return STATUS_UNSUCCESSFUL;
    }
    return kovpasswd_getsampwnam(my_methods, sam_acct, guest_account);
  }

  // A RID that is no user RID of the mapping has no uid: the scan finds
  // nothing (it still reads the file, as for any other RID).
  const bool user_rid = algorithmic_pdb_rid_is_user(rid);
  const uint32_t uid = user_rid ? algorithmic_pdb_user_rid_to_uid(rid) : 0;
  for (unsigned skip = 0;; skip++) {
    bool opened = false;
    const struct kov_passwd *kov_pw = find_uid_line(kovpasswd_state, uid, skip, &opened);
    if (!opened) {
      KOV_DEBUG(0, "Unable to open passdb database.\n");
      return STATUS_UNSUCCESSFUL;
    }
    if (kov_pw == nullptr) {
      return miss_status(kovpasswd_state, "kovpasswd_getsampwsid");
    }
    if (!user_rid) {
      return STATUS_UNSUCCESSFUL;
    }

    KOV_DEBUG(10, "getsampwrid (kovpasswd): found by name: %s\n", kov_pw->kov_name);

    if (sam_acct == nullptr) {
      KOV_DEBUG(10, "getsampwrid: (kovpasswd) struct samu is NULL\n");
      return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS built = build_sam_account(sam_acct, kov_pw);
    if (built == STATUS_SUCCESS && dom_sid_equal(pdb_get_user_sid(sam_acct), sid)) {
      return STATUS_SUCCESS;
    }
    if (built == STATUS_SUCCESS) {
      struct dom_sid_buf has;
      KOV_DEBUG(1, "getsampwrid (kovpasswd): %s has the SID %s now, not %s: passed over\n",
                pdb_get_username(sam_acct), dom_sid_str_buf(pdb_get_user_sid(sam_acct), &has),
                dom_sid_str_buf(sid, &buf));
    } else if (!kov_not_an_account(built)) {
      return lookup_status(built);
    }
  }
}
