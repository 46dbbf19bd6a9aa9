// Account lookups: getsampwnam and getsampwsid.
//
// Both scan the file from its start under the shared lock and stop at the
// first matching line; the file has no index. The file is closed (and the lock
// released) before the matched record is converted: the record lives in the
// backend state's buffer and stays valid because no further read happens
// before the conversion.
//
// The SID lookup reads no SIDs from the file: it maps each line's uid to a RID
// with the host's algorithmic mapping and compares RIDs. The guest RID 501 is
// handed to the name lookup with the configured guest account name.
#include "pdb_kovpasswd.h"

namespace {

// Whether the algorithmic mapping gives `uid` the RID `*rid`.
bool uid_has_rid(uint32_t uid, const void *rid) {
  return algorithmic_pdb_uid_to_user_rid(uid) == *static_cast<const uint32_t *>(rid);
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

  struct kov_passwd *kov_pw = getkovfilepwnam(kovpasswd_state, fp, username);

  endkovfilepwent(fp, &kovpasswd_state->pw_file_lock_depth);

  if (kov_pw == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }

  KOV_DEBUG(10, "getsampwnam (kovpasswd): found by name: %s\n", kov_pw->kov_name);

  if (sam_acct == nullptr) {
    KOV_DEBUG(10, "getsampwnam (kovpasswd): struct samu is NULL\n");
    return STATUS_UNSUCCESSFUL;
  }

  if (!build_sam_account(sam_acct, kov_pw)) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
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

  FILE *fp = startkovfilepwent(kovpasswd_state->kovpasswd_file, PWF_READ,
                               &kovpasswd_state->pw_file_lock_depth);
  if (fp == nullptr) {
    KOV_DEBUG(0, "Unable to open passdb database.\n");
    return STATUS_UNSUCCESSFUL;
  }

  struct kov_passwd *kov_pw = getkovfilepwuid(kovpasswd_state, fp, uid_has_rid, &rid);

  endkovfilepwent(fp, &kovpasswd_state->pw_file_lock_depth);

  if (kov_pw == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }

  KOV_DEBUG(10, "getsampwrid (kovpasswd): found by name: %s\n", kov_pw->kov_name);

  if (sam_acct == nullptr) {
    KOV_DEBUG(10, "getsampwrid: (kovpasswd) struct samu is NULL\n");
    return STATUS_UNSUCCESSFUL;
  }

  // The filled account's SID comes from its Unix user and is not compared
  // with the requested SID again.
  if (!build_sam_account(sam_acct, kov_pw)) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}
