// Conversion between the host's account records (samu) and file records.
//
// The file keeps only the name, the uid, the two hashes, the 16-bit flags and
// the last-change time. Everything else about an account (its SID, full name,
// description) comes from the host's view of the Unix user of the same name.
//
// build_kov_pass makes a record that borrows from the account: its name and
// hash pointers point into the samu, so the record is valid only while that
// account lives unchanged, within the operation that made it.
//
// Both directions refuse a uid that has no user RID of its own (see
// rid_map.h): such an account would carry the SID of another one.
#include <cerrno>
#include <cstring>

#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "pdb_kovpasswd.h"

namespace {

// The Unix user of `name`, or null with *status: STATUS_NO_SUCH_USER when
// there is none. A lookup that could not look (the Unix user database is
// missing or unreadable, a read failed, the system's lookup gave an error) is
// no answer, never "no such user": it is logged at level 0 under `op` and
// recorded (PDB_CAUSE_UNIX_USERS, or PDB_CAUSE_NO_MEMORY), and gives the
// status of that cause, so that whoever called fails rather than takes the
// account for one without a Unix user.
NestPtr<struct passwd> find_unix_user(const char *op, const char *name, NTSTATUS *status) {
  NestPtr<struct passwd> pass(Get_Pwnam_alloc(nullptr, name));
  if (pass != nullptr) {
    return pass;
  }
  const struct unix_users_failure *failed = unix_users_last_failure();
  if (failed == nullptr) {
    *status = STATUS_NO_SUCH_USER;
  } else if (failed->cause == UNIX_USERS_NO_MEMORY) {
    *status = kov_record_failure(op, PDB_CAUSE_NO_MEMORY, ENOMEM);
    KOV_DEBUG_AS(op, 0, "Out of memory looking up the Unix user %s!\n", name);
  } else {
    *status = kov_record_failure(op, PDB_CAUSE_UNIX_USERS, failed->err);
    KOV_DEBUG_AS(op, 0,
                 "%s: cannot look up the Unix user %s: cannot read the Unix user database %s: "
                 "%s\n",
                 op, name, failed->path, strerror(failed->err));
  }
  return pass;
}

// Every message of the conversion into a file record names the operation.
constexpr const char *kToFile = "build_kov_pass";

// The Unix uid stored for an account: derived from the RID of its user SID.
// RID 501 stands for the configured guest account, whose Unix user gives the
// uid; any other RID must be one of the algorithmic mapping's user RIDs.
NTSTATUS uid_of_user_rid(uint32_t rid, uint32_t *uid) {
  if (rid == DOMAIN_USER_RID_GUEST) {
    const char *guest = lp_guest_account();
    NTSTATUS status = STATUS_SUCCESS;
    NestPtr<struct passwd> pass = find_unix_user(kToFile, guest != nullptr ? guest : "", &status);
    if (pass == nullptr) {
      if (status == STATUS_NO_SUCH_USER) {
        KOV_DEBUG_AS(kToFile, 0, "Could not find guest account via Get_Pwnam_alloc()! (%s)\n",
                     guest != nullptr ? guest : "");
        return STATUS_UNSUCCESSFUL;
      }
      return status;
    }
    *uid = pass->pw_uid;
    return STATUS_SUCCESS;
  }
  if (!algorithmic_pdb_rid_is_user(rid)) {
    KOV_DEBUG_AS(kToFile, 0,
                 "build_sam_pass: Failing attempt to store user with non-uid based user RID. \n");
    return STATUS_UNSUCCESSFUL;
  }
  *uid = algorithmic_pdb_user_rid_to_uid(rid);
  return STATUS_SUCCESS;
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

bool kov_uid_has_own_rid(uint32_t uid, const char *name) {
  if (algorithmic_pdb_uid_has_user_rid(uid)) {
    return true;
  }
  KOV_DEBUG(0,
            "The uid %u of %s is above %u and has no user RID of its own: the account is "
            "refused.\n",
            uid, name, kAlgorithmicMaxUid);
  return false;
}

NTSTATUS build_kov_pass(struct kov_passwd *kov_pw, const struct samu *sampass) {
  if (sampass == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  rep_memset_s(kov_pw, sizeof(*kov_pw), 0, sizeof(*kov_pw));

  if (pdb_get_init_flags(sampass, PDB_UNIXUID) != PDB_DEFAULT &&
      !kov_uid_has_own_rid(pdb_get_unix_uid(sampass), pdb_get_username(sampass))) {
    return STATUS_INVALID_PARAMETER;
  }

  // A user SID still in its default state gives no uid: the record keeps 0.
  if (pdb_get_init_flags(sampass, PDB_USERSID) != PDB_DEFAULT) {
    NTSTATUS status = uid_of_user_rid(pdb_get_user_rid(sampass), &kov_pw->kov_userid);
    if (status != STATUS_SUCCESS) {
      return status;
    }
    if (!kov_uid_has_own_rid(kov_pw->kov_userid, pdb_get_username(sampass))) {
      return STATUS_INVALID_PARAMETER;  // the guest account's uid
    }
  }

  kov_pw->kov_name = pdb_get_username(sampass);
  kov_pw->kov_passwd = pdb_get_lanman_passwd(sampass);
  kov_pw->kov_nt_passwd = pdb_get_nt_passwd(sampass);
  // The file holds 16 bits of flags; higher bits are dropped.
  kov_pw->acct_ctrl = kov_flags_kept(pdb_get_acct_ctrl(sampass));
  kov_pw->pass_last_set_time = pdb_get_pass_last_set_time(sampass);
  kov_pw->kov_keep = fields_to_keep(sampass);
  return STATUS_SUCCESS;
}

NTSTATUS build_sam_account(struct samu *sam_pass, const struct kov_passwd *pw_buf) {
  if (sam_pass == nullptr) {
    KOV_DEBUG(5, "build_sam_account: struct samu is NULL\n");
    return STATUS_UNSUCCESSFUL;
  }

  // The account takes its identity from the Unix user of the record's name;
  // the record's uid serves only the message when there is no such user.
  NTSTATUS status = STATUS_SUCCESS;
  NestPtr<struct passwd> pwfile = find_unix_user("build_sam_account", pw_buf->kov_name, &status);
  if (pwfile == nullptr) {
    if (status == STATUS_NO_SUCH_USER) {
      KOV_DEBUG(0,
                "build_sam_account: kovpasswd database is corrupt!  username %s with uid %u is "
                "not in unix passwd database!\n",
                pw_buf->kov_name, pw_buf->kov_userid);
      kov_record_unbuildable("build_sam_account", pw_buf->kov_name);
    }
    return status;
  }
  if (!kov_uid_has_own_rid(pwfile->pw_uid, pw_buf->kov_name)) {
    return STATUS_INVALID_PARAMETER;
  }
  status = samu_set_unix(sam_pass, pwfile.get());
  pwfile.reset();
  if (status == STATUS_NO_MEMORY) {
    KOV_FAIL("build_sam_account", PDB_CAUSE_NO_MEMORY, ENOMEM,
             "build_sam_account: out of memory filling the account of %s!\n", pw_buf->kov_name);
  }
  if (status != STATUS_SUCCESS) {
    return status;
  }

  if (!pdb_set_nt_passwd(sam_pass, pw_buf->kov_nt_passwd, PDB_SET) ||
      !pdb_set_lanman_passwd(sam_pass, pw_buf->kov_passwd, PDB_SET)) {
    return STATUS_UNSUCCESSFUL;
  }
  pdb_set_acct_ctrl(sam_pass, pw_buf->acct_ctrl, PDB_SET);
  pdb_set_pass_last_set_time(sam_pass, pw_buf->pass_last_set_time, PDB_SET);
  pdb_set_pass_can_change_time(sam_pass, pw_buf->pass_last_set_time, PDB_SET);
  return STATUS_SUCCESS;
}
