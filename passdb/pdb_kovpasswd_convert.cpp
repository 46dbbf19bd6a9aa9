// Conversion between the host's account records (samu) and file records.
//
// The file keeps only the name, the uid, the two hashes, the 16-bit flags and
// the last-change time. Everything else about an account (its SID, full name,
// description) comes from the host's view of the Unix user of the same name.
//
// build_kov_pass makes a record that borrows from the account: its name and
// hash pointers point into the samu, so the record is valid only while that
// account lives unchanged, within the operation that made it.
#include "pdb_kovpasswd.h"

namespace {

// The Unix uid stored for an account: derived from the RID of its user SID.
// RID 501 stands for the configured guest account, whose Unix user gives the
// uid; any other RID must be one of the algorithmic mapping's user RIDs.
bool uid_of_user_rid(uint32_t rid, uint32_t *uid) {
  if (rid == DOMAIN_USER_RID_GUEST) {
    const char *guest = lp_guest_account();
    struct passwd *pass = Get_Pwnam_alloc(nullptr, guest != nullptr ? guest : "");
    if (pass == nullptr) {
      KOV_DEBUG(0, "Could not find guest account via Get_Pwnam_alloc()! (%s)\n",
                guest != nullptr ? guest : "");
      return false;
    }
    *uid = pass->pw_uid;
    nestmem_free(pass);
    return true;
  }
  if (!algorithmic_pdb_rid_is_user(rid)) {
    KOV_DEBUG(0, "build_sam_pass: Failing attempt to store user with non-uid based user RID. \n");
    return false;
  }
  *uid = algorithmic_pdb_user_rid_to_uid(rid);
  return true;
}

// The fields of the file that an update leaves as the file holds them. When
// the account marks fields as changed (PDB_CHANGED, as a caller does after
// reading the account), only those are written: a concurrent change of the
// others stays. An account that marks none is written whole.
uint8_t fields_to_keep(const struct samu *sampass) {
  static constexpr struct {
    enum pdb_elements element;
    uint8_t keep;
  } kFields[] = {{PDB_LMPASSWD, kKeepLm},
                 {PDB_NTPASSWD, kKeepNt},
                 {PDB_ACCTCTRL, kKeepFlags},
                 {PDB_PASSLASTSET, kKeepTime}};
  uint8_t keep = 0;
  bool any_changed = false;
  for (const auto &field : kFields) {
    if (pdb_get_init_flags(sampass, field.element) == PDB_CHANGED) {
      any_changed = true;
    } else {
      keep |= field.keep;
    }
  }
  return any_changed ? keep : 0;
}

}  // namespace

bool build_kov_pass(struct kov_passwd *kov_pw, const struct samu *sampass) {
  if (sampass == nullptr) {
    return false;
  }
  rep_memset_s(kov_pw, sizeof(*kov_pw), 0, sizeof(*kov_pw));

  // A user SID still in its default state gives no uid: the record keeps 0.
  if (pdb_get_init_flags(sampass, PDB_USERSID) != PDB_DEFAULT) {
    if (!uid_of_user_rid(pdb_get_user_rid(sampass), &kov_pw->kov_userid)) {
      return false;
    }
  }

  kov_pw->kov_name = pdb_get_username(sampass);
  kov_pw->kov_passwd = pdb_get_lanman_passwd(sampass);
  kov_pw->kov_nt_passwd = pdb_get_nt_passwd(sampass);
  // The file holds 16 bits of flags; higher bits are dropped.
  kov_pw->acct_ctrl = static_cast<uint16_t>(pdb_get_acct_ctrl(sampass) & 0xFFFFu);
  kov_pw->pass_last_set_time = pdb_get_pass_last_set_time(sampass);
  kov_pw->kov_keep = fields_to_keep(sampass);
  return true;
}

bool build_sam_account(struct samu *sam_pass, const struct kov_passwd *pw_buf) {
  if (sam_pass == nullptr) {
    KOV_DEBUG(5, "build_sam_account: struct samu is NULL\n");
    return false;
  }

  // The account takes its identity from the Unix user of the record's name;
  // the record's uid serves only the message when there is no such user.
  struct passwd *pwfile = Get_Pwnam_alloc(nullptr, pw_buf->kov_name);
  if (pwfile == nullptr) {
    KOV_DEBUG(0,
              "build_sam_account: kovpasswd database is corrupt!  username %s with uid %u is not "
              "in unix passwd database!\n",
              pw_buf->kov_name, pw_buf->kov_userid);
    return false;
  }
  NTSTATUS status = samu_set_unix(sam_pass, pwfile);
  nestmem_free(pwfile);
  if (status != STATUS_SUCCESS) {
    return false;
  }

  if (!pdb_set_nt_passwd(sam_pass, pw_buf->kov_nt_passwd, PDB_SET)) {
    return false;
  }
  if (!pdb_set_lanman_passwd(sam_pass, pw_buf->kov_passwd, PDB_SET)) {
    return false;
  }
  pdb_set_acct_ctrl(sam_pass, pw_buf->acct_ctrl, PDB_SET);
  pdb_set_pass_last_set_time(sam_pass, pw_buf->pass_last_set_time, PDB_SET);
  pdb_set_pass_can_change_time(sam_pass, pw_buf->pass_last_set_time, PDB_SET);
  return true;
}
