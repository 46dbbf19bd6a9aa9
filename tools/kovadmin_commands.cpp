// The commands of kovadmin: what each asks of the backend, and what it tells
// the user. Their arguments and help live in the table (kovadmin_table.cpp).
//
// Every command that changes an account first looks it up through the backend
// (or, for add, builds it from the Unix user), changes the host's account
// record and hands it back to the backend, which decides what reaches the
// file. Nothing here touches the password file itself.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

namespace {

struct samu_deleter {
  void operator()(struct samu *p) const { nestmem_free(p); }
};
using samu_ptr = std::unique_ptr<struct samu, samu_deleter>;

struct passwd_deleter {
  void operator()(struct passwd *p) const { nestmem_free(p); }
};
using passwd_ptr = std::unique_ptr<struct passwd, passwd_deleter>;

// A new empty account record, or null after a complaint.
samu_ptr new_account(const char *command) {
  samu_ptr acct(samu_new(nullptr));
  if (!acct) {
    complain_status(command, STATUS_NO_MEMORY, "cannot create an account record");
  }
  return acct;
}

// Looks the account up by name. A failed lookup is reported as a missing
// account: the backend answers STATUS_UNSUCCESSFUL for every cause, and it has
// already logged any other cause (a corrupt line, a file that cannot be
// opened) at level 0, which reaches standard error.
samu_ptr lookup_account(const context &ctx, const char *command, const std::string &name) {
  samu_ptr acct = new_account(command);
  if (!acct) {
    return acct;
  }
  NTSTATUS st = pdb_call_getsampwnam(ctx.methods, acct.get(), name.c_str());
  if (st != STATUS_SUCCESS) {
    complain(std::string(command) + ": no such account: " + name + " (" + status_text(st) + ")");
    acct.reset();
  }
  return acct;
}

// Stores a new NT hash (from a password read now), drops the LAN Manager hash
// and sets the last-change time. The hash exists only in `hash` and the
// account record, and `hash` is wiped before returning.
bool set_new_password(const char *command, bool from_stdin, struct samu *acct) {
  secret password;
  if (!read_new_password(command, from_stdin, &password)) {
    return false;
  }
  uint8_t hash[16];
  bool ok = nt_hash_of_password(password.str(), hash);
  if (!ok) {
    complain(std::string(command) + ": the password is not valid UTF-8");
  } else if (!pdb_set_nt_passwd(acct, hash, PDB_CHANGED) ||
             !pdb_set_lanman_passwd(acct, nullptr, PDB_CHANGED) ||
             !pdb_set_pass_last_set_time(acct, time(nullptr), PDB_CHANGED)) {
    complain_status(command, STATUS_NO_MEMORY, "cannot set the password in the account record");
    ok = false;
  }
  rep_memset_s(hash, sizeof hash, 0, sizeof hash);
  return ok;
}

int report(const char *command, NTSTATUS st) {
  if (st != STATUS_SUCCESS) {
    complain_status(command, st);
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

// The flags as the file gives them back: the file keeps 16 bits, and reads 0
// as a normal account.
uint32_t flags_as_stored(uint32_t flags) {
  flags &= 0xFFFF;
  return flags == 0 ? ACB_NORMAL : flags;
}

}  // namespace

int cmd_list(const context &ctx, const command_args &a) {
  uint32_t filter = a.have_flags ? a.flags : 0;
  struct pdb_search *search = pdb_call_search_users(ctx.methods, nullptr, filter);
  if (search == nullptr) {
    complain("list: the backend could not start the search (see the log above)");
    return EXIT_FAILED;
  }
  std::vector<list_row> rows;
  struct samr_displayentry e = {};
  while (search->next_entry != nullptr && search->next_entry(search, &e)) {
    rows.push_back(list_row{e.idx, e.rid, e.acct_flags, e.account_name ? e.account_name : "",
                            e.fullname ? e.fullname : "", e.description ? e.description : ""});
    e = {};
  }
  pdb_search_destroy(search);
  if (a.json) {
    print_list_json(rows);
  } else {
    print_list_table(rows);
  }
  return EXIT_OK;
}

int cmd_show(const context &ctx, const command_args &a) {
  samu_ptr acct;
  if (a.have_sid) {
    struct dom_sid sid;
    dom_sid_parse(a.sid.c_str(), &sid);  // checked while parsing the arguments
    acct = new_account("show");
    if (!acct) {
      return EXIT_FAILED;
    }
    NTSTATUS st = pdb_call_getsampwsid(ctx.methods, acct.get(), &sid);
    if (st != STATUS_SUCCESS) {
      complain("show: no account with SID " + a.sid + " (" + status_text(st) + ")");
      return EXIT_FAILED;
    }
  } else {
    acct = lookup_account(ctx, "show", a.operands[0]);
    if (!acct) {
      return EXIT_FAILED;
    }
  }
  print_account(acct.get(), a.json);
  return EXIT_OK;
}

int cmd_add(const context &ctx, const command_args &a) {
  const std::string &name = a.operands[0];
  passwd_ptr pw(Get_Pwnam_alloc(nullptr, name.c_str()));
  if (!pw) {
    complain("add: no Unix user " + name);
    return EXIT_FAILED;
  }
  if (!account_name_is_storable(pw->pw_name)) {
    complain("add: the Unix user name '" + name + "' cannot be an account name");
    return EXIT_FAILED;
  }
  samu_ptr acct = new_account("add");
  if (!acct) {
    return EXIT_FAILED;
  }
  NTSTATUS st = samu_set_unix(acct.get(), pw.get());
  if (st != STATUS_SUCCESS) {
    complain_status("add", st, "cannot build the account from the Unix user " + name);
    return EXIT_FAILED;
  }
  uint32_t flags = (a.have_flags ? a.flags : ACB_NORMAL) | (a.no_password ? ACB_PWNOTREQ : 0);
  if (!flags_storable(flags)) {  // --no-password may have added the twelfth flag
    complain("add: flags " + flags_number(flags) + " cannot be stored: " + kUnstorableFlags);
    return EXIT_USAGE;
  }
  if (a.no_password) {
    if (!pdb_set_nt_passwd(acct.get(), nullptr, PDB_CHANGED) ||
        !pdb_set_lanman_passwd(acct.get(), nullptr, PDB_CHANGED) ||
        !pdb_set_pass_last_set_time(acct.get(), time(nullptr), PDB_CHANGED)) {
      complain_status("add", STATUS_NO_MEMORY, "cannot fill the account record");
      return EXIT_FAILED;
    }
  } else if (!set_new_password("add", a.password_stdin, acct.get())) {
    return EXIT_FAILED;
  }
  if (!pdb_set_acct_ctrl(acct.get(), flags, PDB_CHANGED)) {
    complain_status("add", STATUS_NO_MEMORY, "cannot set the flags in the account record");
    return EXIT_FAILED;
  }
  int rc = report("add", pdb_call_add_sam_account(ctx.methods, acct.get()));
  if (rc == EXIT_OK) {
    printf("added %s (rid %u)\n", pdb_get_username(acct.get()), pdb_get_user_rid(acct.get()));
  }
  return rc;
}

int cmd_passwd(const context &ctx, const command_args &a) {
  samu_ptr acct = lookup_account(ctx, "passwd", a.operands[0]);
  if (!acct || !set_new_password("passwd", a.password_stdin, acct.get())) {
    return EXIT_FAILED;
  }
  int rc = report("passwd", pdb_call_update_sam_account(ctx.methods, acct.get()));
  if (rc != EXIT_OK) {
    return rc;
  }
  printf("changed the password of %s\n", a.operands[0].c_str());
  // A line without a last-change field gets its hashes rewritten and nothing
  // else; say so rather than let the user believe the time was recorded.
  samu_ptr again(samu_new(nullptr));
  if (again &&
      pdb_call_getsampwnam(ctx.methods, again.get(), a.operands[0].c_str()) == STATUS_SUCCESS &&
      pdb_get_pass_last_set_time(again.get()) != pdb_get_pass_last_set_time(acct.get())) {
    complain("passwd: the line of " + a.operands[0] +
             " has no last-change field: the new password is stored, its time is not");
  }
  return EXIT_OK;
}

int cmd_set(const context &ctx, const command_args &a) {
  const std::string &name = a.operands[0];
  samu_ptr acct = lookup_account(ctx, "set", name);
  if (!acct) {
    return EXIT_FAILED;
  }
  uint32_t flags = a.have_flags ? a.flags : pdb_get_acct_ctrl(acct.get());
  if (a.enable) {
    flags &= ~static_cast<uint32_t>(ACB_DISABLED);
  }
  if (a.disable) {
    flags |= ACB_DISABLED;
  }
  if (!flags_storable(flags)) {
    complain("set: flags " + flags_number(flags) + " cannot be stored: " + kUnstorableFlags);
    return EXIT_USAGE;
  }
  if (!pdb_set_acct_ctrl(acct.get(), flags, PDB_CHANGED)) {
    complain_status("set", STATUS_NO_MEMORY, "cannot set the flags in the account record");
    return EXIT_FAILED;
  }
  int rc = report("set", pdb_call_update_sam_account(ctx.methods, acct.get()));
  if (rc != EXIT_OK) {
    return rc;
  }
  // The backend rewrites the flags only of a line that has a flags field, and
  // reports success either way: read the account again to tell the truth.
  samu_ptr again = lookup_account(ctx, "set", name);
  if (!again) {
    return EXIT_FAILED;
  }
  uint32_t now = pdb_get_acct_ctrl(again.get());
  if (now != flags_as_stored(flags)) {
    complain("set: the flags of " + name + " are still " + flags_text(now) +
             ": its line in the password file has no flags field the backend can rewrite");
    return EXIT_FAILED;
  }
  printf("flags of %s: %s\n", name.c_str(), flags_text(now).c_str());
  return EXIT_OK;
}

int cmd_delete(const context &ctx, const command_args &a) {
  samu_ptr acct = lookup_account(ctx, "delete", a.operands[0]);
  if (!acct) {
    return EXIT_FAILED;
  }
  int rc = report("delete", pdb_call_delete_sam_account(ctx.methods, acct.get()));
  if (rc == EXIT_OK) {
    printf("deleted %s\n", a.operands[0].c_str());
  }
  return rc;
}

int cmd_rename(const context &ctx, const command_args &a) {
  const std::string &old_name = a.operands[0];
  const std::string &new_name = a.operands[1];
  samu_ptr acct = lookup_account(ctx, "rename", old_name);
  if (!acct) {
    return EXIT_FAILED;
  }
  NTSTATUS st = pdb_call_rename_sam_account(ctx.methods, acct.get(), new_name.c_str());
  if (st != STATUS_SUCCESS) {
    NestPtr<char> script(lp_rename_user_script(nullptr, settings_global_substitution()));
    if (script != nullptr && *script == '\0') {
      complain_status("rename", st,
                      "no \"rename user script\" is set, and the backend renames only through it");
    } else if (st == STATUS_USER_EXISTS) {
      complain_status("rename", st, "an account " + new_name + " exists already");
    } else {
      complain_status("rename", st);
    }
    return EXIT_FAILED;
  }
  printf("renamed %s to %s\n", old_name.c_str(), new_name.c_str());
  return EXIT_OK;
}

}  // namespace kovadmin
