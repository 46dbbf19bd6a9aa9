// Account lookups: getsampwnam and getsampwsid.
//
// Both look under the shared lock through the instance's index of the file
// (kovpasswd_store_index.h), which reads the lines it names and checks them
// before they answer, and scans the part of the file it has not seen (all of
// it at the first call, or when the file was replaced), noting what it
// passes. The name lookup stops at the first line of the name and closes the
// file (releasing the lock) before the record is converted: the
// record lives in the backend state's buffer and stays valid because no
// further read happens before the conversion.
//
// The SID lookup reads no SIDs from the file: it takes the lines whose uid is
// the one the RID maps to, and finds the account only when the account built
// from such a line carries the SID asked for. The built account takes its
// identity from the Unix user, whose uid may have changed since the line was
// written; such a line is passed over and the same scan goes on after it, so
// each candidate is converted while the file is open, and one lock covers the
// whole answer. The guest RID 501 is handed to the name lookup with the
// configured guest account name; a SID outside the host's domain is not
// found without the file being read.
//
// What a lookup reports, by name and by SID alike:
//   STATUS_SUCCESS        found, `sam_acct` filled;
//   STATUS_UNSUCCESSFUL   not found: no such line, a line whose Unix user is
//                         missing or has no RID of its own, a SID the file's
//                         lines do not give; also a null `sam_acct` (nothing
//                         recorded: nothing failed). This is the one status
//                         of absence, with last_failure's cause NONE or
//                         NO_UNIX_USER;
//   anything else         the lookup could not look, and the account may
//                         exist: the file could not be opened or locked
//                         (STATUS_LOCK_NOT_GRANTED, STATUS_ACCESS_DENIED,
//                         STATUS_NO_SUCH_FILE, STATUS_FILE_IS_A_DIRECTORY,
//                         ...), a read failed (STATUS_IO_DEVICE_ERROR), the
//                         Unix user database could not be read (the status
//                         of its errno, STATUS_NO_SUCH_FILE when it is
//                         missing), memory ran short (STATUS_NO_MEMORY).
//                         last_failure holds the cause; the status is the one
//                         that cause gives (kovpasswd_store_failure.h), never
//                         one of absence.
#include <cerrno>

#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_index.h"
#include "pdb_kovpasswd.h"

namespace {

constexpr const char *kByName = "kovpasswd_getsampwnam";
constexpr const char *kBySid = "kovpasswd_getsampwsid";

// What a lookup reports for the outcome of the conversion: a record that
// names no account is not found.
NTSTATUS lookup_status(NTSTATUS built) {
  return kov_not_an_account(built) ? STATUS_UNSUCCESSFUL : built;
}

// What a lookup reports when the scan gave no record: not found, or the
// read error that ended it (logged and recorded under `op`).
NTSTATUS miss_status(struct kovpasswd_privates *state, const char *op) {
  if (kov_scan_failed(state, op)) {
    return kov_record_errno(op, state->pw_read_error);
  }
  return STATUS_UNSUCCESSFUL;
}

// The file for a lookup under the shared lock, or null with *status set to
// the failure's (the session recorded its cause; the errno stands in when it
// did not).
FILE *open_for_lookup(struct kovpasswd_privates *state, const char *op, NTSTATUS *status) {
  FILE *fp = startkovfilepwent(state->kovpasswd_file, PWF_READ, &state->pw_file_lock_depth);
  if (fp == nullptr) {
    const int err = errno;
    KOV_DEBUG(0, "Unable to open passdb database.\n");
    *status = kov_record_errno(op, err);
  }
  return fp;
}

}  // namespace

NTSTATUS kovpasswd_getsampwnam(struct pdb_methods *my_methods, struct samu *sam_acct,
                               const char *username) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);

  KOV_DEBUG(10, "getsampwnam (kovpasswd): search by name: %s\n", username);

  NTSTATUS failed = STATUS_SUCCESS;
  FILE *fp = open_for_lookup(kovpasswd_state, kByName, &failed);
  if (fp == nullptr) {
    return failed;
  }

  struct kov_passwd *kov_pw = kov_find_name(kovpasswd_state, fileno(fp), username, true);

  endkovfilepwent(fp, &kovpasswd_state->pw_file_lock_depth);

  if (kov_pw == nullptr) {
    return miss_status(kovpasswd_state, kByName);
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

  NTSTATUS status = STATUS_SUCCESS;
  FILE *fp = open_for_lookup(kovpasswd_state, kBySid, &status);
  if (fp == nullptr) {
    return status;
  }

  // One scan: each line of the uid is converted where the scan stands, and
  // the scan goes on after a candidate that does not carry the SID.
  bool scanned_to_end = false;
  bool no_account_record = false;
  {
    KovUidWalk lines(kovpasswd_state, fileno(fp), uid);
    for (;;) {
      const struct kov_passwd *kov_pw = lines.next();
      if (kov_pw == nullptr) {
        scanned_to_end = true;
        break;
      }
      if (!user_rid) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }

      KOV_DEBUG(10, "getsampwrid (kovpasswd): found by name: %s\n", kov_pw->kov_name);

      if (sam_acct == nullptr) {
        no_account_record = true;  // said once the file is closed, as by name
        break;
      }

      NTSTATUS built = build_sam_account(sam_acct, kov_pw);
      if (built == STATUS_SUCCESS && dom_sid_equal(pdb_get_user_sid(sam_acct), sid)) {
        status = STATUS_SUCCESS;
        break;
      }
      if (built == STATUS_SUCCESS) {
        struct dom_sid_buf has;
        KOV_DEBUG(1, "getsampwrid (kovpasswd): %s has the SID %s now, not %s: passed over\n",
                  pdb_get_username(sam_acct), dom_sid_str_buf(pdb_get_user_sid(sam_acct), &has),
                  dom_sid_str_buf(sid, &buf));
      } else if (!kov_not_an_account(built)) {
        status = built;  // could not convert: the cause is recorded
        break;
      }
    }
  }

  endkovfilepwent(fp, &kovpasswd_state->pw_file_lock_depth);

  if (scanned_to_end) {
    return miss_status(kovpasswd_state, kBySid);
  }
  if (no_account_record) {
    KOV_DEBUG(10, "getsampwrid: (kovpasswd) struct samu is NULL\n");
    return STATUS_UNSUCCESSFUL;
  }
  return status;
}
