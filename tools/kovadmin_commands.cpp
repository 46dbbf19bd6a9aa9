// The commands of kovadmin: what each asks of the backend, and what it tells
// the user. Their arguments and help live in the table (kovadmin_table.cpp).
//
// Every command that changes an account first looks it up through the backend
// (or, for add, builds it from the Unix user), changes the host's account
// record and hands it back to the backend, which decides what reaches the
// file. Nothing here touches the password file itself (kovadmin_file.cpp
// looks at it before the backend does, and creates it for add).
//
// A failure is reported with its cause in words and the exit status of that
// cause. The backend's statuses rarely tell the cause (a failed lookup is
// STATUS_UNSUCCESSFUL whatever happened), so each call forgets what the log
// said before it, and the report asks the log's notes afterwards.
#include <cerrno>
#include <chrono>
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

using passwd_ptr = NestPtr<struct passwd>;

// A new empty account record, or null after a complaint.
samu_ptr new_account(const char *command) {
  samu_ptr acct(samu_new(nullptr));
  if (!acct) {
    complain_status(command, STATUS_NO_MEMORY, "cannot create an account record");
  }
  return acct;
}

// Why a lookup by name found nothing: the cause the log named (busy,
// permission), a Unix user database that could not be read, an account whose
// Unix user is gone, or no line of that name. Only a lookup that could look
// says that a Unix user is missing.
int lookup_failed(const context &ctx, const char *command, const std::string &name, NTSTATUS st,
                  const backend_call &call) {
  const backend_notes &n = noted();
  if (n.lock_timeouts == 0 && n.permission_error.empty() && n.unbuildable > 0 &&
      unix_users_last_failure() == nullptr) {
    return report_miss(ctx, command, st,
                       "the Unix user of the account " + printable(n.unbuildable_name) +
                           " is missing (kovadmin delete removes the account)",
                       call.seconds());
  }
  if (st != STATUS_UNSUCCESSFUL) {  // a lookup that failed, not one that found nothing
    return report_failure(ctx, command, st, "cannot look up the account " + printable(name),
                          EXIT_FAILED, call.seconds());
  }
  return report_miss(ctx, command, st, "no such account: " + printable(name), call.seconds());
}

// Whether the lookup of `name` that just failed reached its line: the Unix
// user of the line could not be looked up, so the line is there. The file's
// spelling of the name goes to `*stored`.
bool line_found_but_unix_users_failed(const std::string &name, std::string *stored) {
  const struct unix_users_failure *f = unix_users_last_failure();
  if (f == nullptr || !strequal(f->name, name.c_str())) {
    return false;
  }
  *stored = f->name;
  return true;
}

}  // namespace

// Looks the account up by name; null after a complaint, with the exit status
// in `*status`.
samu_ptr lookup_account(const context &ctx, const char *command, const std::string &name,
                        int *status) {
  samu_ptr acct = new_account(command);
  if (!acct) {
    *status = EXIT_FAILED;
    return acct;
  }
  backend_call call;
  NTSTATUS st = pdb_call_getsampwnam(ctx.methods, acct.get(), name.c_str());
  if (st != STATUS_SUCCESS) {
    *status = lookup_failed(ctx, command, name, st, call);
    acct.reset();
  }
  return acct;
}

// The account's name as the backend gave it back: the file's spelling, which
// may differ in case from the one typed.
std::string stored_name(const struct samu *acct) { return printable(pdb_get_username(acct)); }

namespace {

// Stores a new NT hash (from a password read now), drops the LAN Manager hash
// and sets the last-change time. The hash exists only in `hash` and the
// account record, and `hash` is wiped before returning.
bool set_new_password(const char *command, bool from_stdin, struct samu *acct) {
  secret password;
  if (!read_new_password(command, from_stdin, &password)) {
    return false;
  }
  uint8_t hash[16];
  std::string why;
  bool ok = nt_hash_of_password(password.str(), hash, &why);
  if (!ok) {
    complain(std::string(command) + ": " + why);
  } else if (!pdb_set_nt_passwd(acct, hash, PDB_CHANGED) ||
             !pdb_set_lanman_passwd(acct, nullptr, PDB_CHANGED) ||
             !pdb_set_pass_last_set_time(acct, time(nullptr), PDB_CHANGED)) {
    complain_status(command, STATUS_NO_MEMORY, "cannot set the password in the account record");
    ok = false;
  }
  rep_memset_s(hash, sizeof hash, 0, sizeof hash);
  return ok;
}

// A change in the backend, with the ending signals held off (they take effect
// when the command is done). EXIT_OK, or the status after the report.
template <typename Change>
int change(const context &ctx, const char *command, const std::string &words, int status,
           Change &&run) {
  hold_signals();
  backend_call call;
  NTSTATUS st = run();
  if (st == STATUS_SUCCESS) {
    return EXIT_OK;
  }
  return report_failure(ctx, command, st, words, status, call.seconds());
}

// The flags as the file gives them back: the file keeps 16 bits, and reads 0
// as a normal account.
uint32_t flags_as_stored(uint32_t flags) {
  flags &= 0xFFFF;
  return flags == 0 ? ACB_NORMAL : flags;
}

// Whether the file has an account of `name` already, told before a password
// is asked for. EXIT_OK when it has none; otherwise the status after the
// report.
int refuse_taken_name(const context &ctx, const std::string &name) {
  if (ctx.file_missing) {
    return EXIT_OK;
  }
  samu_ptr acct = new_account("add");
  if (!acct) {
    return EXIT_FAILED;
  }
  backend_call call;
  NTSTATUS st = pdb_call_getsampwnam(ctx.methods, acct.get(), name.c_str());
  const backend_notes &n = noted();
  // Only a lookup that could read everything it needed may say "not taken".
  if (st != STATUS_SUCCESS && (n.lock_timeouts > 0 || !n.permission_error.empty() ||
                               unix_users_last_failure() != nullptr || st != STATUS_UNSUCCESSFUL)) {
    return report_failure(ctx, "add", st, "cannot tell whether " + printable(name) + " is taken",
                          EXIT_FAILED, call.seconds());
  }
  if (st == STATUS_SUCCESS || n.unbuildable > 0) {
    std::string taken = st == STATUS_SUCCESS ? stored_name(acct.get()) : n.unbuildable_name;
    complain_status("add", STATUS_USER_EXISTS, printable(taken) + " already exists");
    return EXIT_EXISTS;
  }
  return EXIT_OK;
}

// The account record of a new account for the Unix user `name`, with flags
// and password (or none); null after a complaint, with the status.
samu_ptr build_new_account(const command_args &a, const struct passwd *pw, uint32_t flags,
                           int *status) {
  *status = EXIT_FAILED;
  samu_ptr acct = new_account("add");
  if (!acct) {
    return acct;
  }
  NTSTATUS st = samu_set_unix(acct.get(), pw);
  if (st != STATUS_SUCCESS) {
    complain_status("add", st, "cannot build the account from the Unix user " + a.operands[0]);
    acct.reset();
  } else if (a.no_password) {
    if (!pdb_set_nt_passwd(acct.get(), nullptr, PDB_CHANGED) ||
        !pdb_set_lanman_passwd(acct.get(), nullptr, PDB_CHANGED) ||
        !pdb_set_pass_last_set_time(acct.get(), time(nullptr), PDB_CHANGED)) {
      complain_status("add", STATUS_NO_MEMORY, "cannot fill the account record");
      acct.reset();
    }
  } else if (!set_new_password("add", a.password_stdin, acct.get())) {
    acct.reset();
  }
  if (acct && !pdb_set_acct_ctrl(acct.get(), flags, PDB_CHANGED)) {
    complain_status("add", STATUS_NO_MEMORY, "cannot set the flags in the account record");
    acct.reset();
  }
  return acct;
}

}  // namespace

int cmd_list(const context &ctx, const command_args &a) {
  uint32_t filter = a.have_flags ? a.flags : 0;
  backend_call call;
  struct pdb_search *search = pdb_call_search_users(ctx.methods, nullptr, filter);
  if (search == nullptr) {
    return report_failure(ctx, "list", STATUS_UNSUCCESSFUL,
                          "the backend could not start the search (see the messages above)",
                          EXIT_FAILED, call.seconds());
  }
  list_printer out(a.json);
  struct samr_displayentry e = {};
  // The backend leaves every row's idx 0; the listing numbers its rows itself.
  uint32_t position = 0;
  while (search->next_entry != nullptr && search->next_entry(search, &e)) {
    out.row(list_row{position++, e.rid, e.acct_flags, e.account_name ? e.account_name : "",
                     e.fullname ? e.fullname : "", e.description ? e.description : ""});
    // The fetched texts belong to the search object until it goes; a printed
    // row needs them no more, so the listing does not grow with the file.
    nestmem_free(const_cast<char *>(e.account_name));
    nestmem_free(const_cast<char *>(e.fullname));
    nestmem_free(const_cast<char *>(e.description));
    e = {};
  }
  pdb_search_destroy(search);
  out.finish();
  unsigned missing = noted().unbuildable;
  if (missing > 0) {
    complain("list: warning: the backend could not build " + std::to_string(missing) +
             (missing == 1 ? " account" : " accounts") +
             " whose Unix user is missing; the list is incomplete");
  }
  return EXIT_OK;
}

int cmd_show(const context &ctx, const command_args &a) {
  samu_ptr acct;
  int status = EXIT_FAILED;
  if (a.have_sid) {
    struct dom_sid sid;
    dom_sid_parse(a.sid.c_str(), &sid);  // checked while parsing the arguments
    acct = new_account("show");
    if (!acct) {
      return EXIT_FAILED;
    }
    backend_call call;
    NTSTATUS st = pdb_call_getsampwsid(ctx.methods, acct.get(), &sid);
    if (st != STATUS_SUCCESS) {
      return report_miss(ctx, "show", st, "no account with SID " + a.sid, call.seconds());
    }
  } else {
    acct = lookup_account(ctx, "show", a.operands[0], &status);
    if (!acct) {
      return status;
    }
  }
  print_account(acct.get(), a.json);
  return EXIT_OK;
}

int cmd_add(const context &ctx, const command_args &a) {
  const std::string &name = a.operands[0];
  passwd_ptr pw(Get_Pwnam_alloc(nullptr, name.c_str()));
  if (failure_cause cause; !pw && unix_users_failed(&cause)) {
    complain("add: " + cause.words);
    return cause.status;
  }
  if (!pw) {
    complain("add: no Unix user " + printable(name));
    return EXIT_NO_SUCH;
  }
  if (!account_name_is_storable(pw->pw_name)) {
    complain("add: the Unix user name '" + printable(name) + "' cannot be an account name");
    return EXIT_FAILED;
  }
  uint32_t flags = (a.have_flags ? a.flags : ACB_NORMAL) | (a.no_password ? ACB_PWNOTREQ : 0);
  if (!flags_storable(flags)) {  // --no-password may have added the twelfth flag
    complain("add: flags " + flags_number(flags) + " cannot be stored: " + kUnstorableFlags);
    return EXIT_USAGE;
  }
  int status = refuse_taken_name(ctx, name);
  if (status != EXIT_OK) {
    return status;
  }
  samu_ptr acct = build_new_account(a, pw.get(), flags, &status);
  if (!acct) {
    return status;
  }
  if (ctx.file_missing) {
    hold_signals();
    if (!create_password_file("add", ctx.file, &status)) {
      return status;
    }
    complain("add: created the password file " + ctx.file);
  }
  std::string stored = stored_name(acct.get());
  hold_signals();
  backend_call call;
  withhold_lines(WITHHOLD_NAME_TAKEN);
  NTSTATUS st = pdb_call_add_sam_account(ctx.methods, acct.get());
  release_withheld_lines(st != STATUS_USER_EXISTS);
  if (st == STATUS_USER_EXISTS) {  // taken since the check above
    return report_failure(ctx, "add", st, stored + " already exists", EXIT_EXISTS, call.seconds());
  }
  if (st != STATUS_SUCCESS) {
    return report_failure(ctx, "add", st, "could not add " + stored, EXIT_FAILED, call.seconds());
  }
  printf("added %s (rid %u)\n", stored.c_str(), pdb_get_user_rid(acct.get()));
  return EXIT_OK;
}

int cmd_passwd(const context &ctx, const command_args &a) {
  int status = EXIT_FAILED;
  samu_ptr acct = lookup_account(ctx, "passwd", a.operands[0], &status);
  if (!acct) {
    return status;
  }
  if (!set_new_password("passwd", a.password_stdin, acct.get())) {
    return EXIT_FAILED;
  }
  std::string name = stored_name(acct.get());
  status = change(ctx, "passwd", "could not change the password of " + name, EXIT_FAILED,
                  [&] { return pdb_call_update_sam_account(ctx.methods, acct.get()); });
  if (status != EXIT_OK) {
    return status;
  }
  printf("changed the password of %s\n", name.c_str());
  return EXIT_OK;
}

int cmd_set(const context &ctx, const command_args &a) {
  int status = EXIT_FAILED;
  samu_ptr acct = lookup_account(ctx, "set", a.operands[0], &status);
  if (!acct) {
    return status;
  }
  std::string name = stored_name(acct.get());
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
  status = change(ctx, "set", "could not change the flags of " + name, EXIT_FAILED,
                  [&] { return pdb_call_update_sam_account(ctx.methods, acct.get()); });
  if (status != EXIT_OK) {
    return status;
  }
  uint32_t now = flags_as_stored(flags);
  printf("flags of %s: %s\n", name.c_str(), flags_text(now).c_str());
  return EXIT_OK;
}

int cmd_delete(const context &ctx, const command_args &a) {
  const std::string &name = a.operands[0];
  samu_ptr acct = new_account("delete");
  if (!acct) {
    return EXIT_FAILED;
  }
  backend_call call;
  withhold_lines(WITHHOLD_MISSING_UNIX_USER);
  NTSTATUS st = pdb_call_getsampwnam(ctx.methods, acct.get(), name.c_str());
  const backend_notes &n = noted();
  bool without_unix_user = st != STATUS_SUCCESS && n.lock_timeouts == 0 &&
                           n.permission_error.empty() && n.unbuildable > 0;
  // The backend's own line calls the file corrupt; once the Unix user is
  // seen to be gone, the cause is known and said here in plain words instead.
  bool unix_user_gone = without_unix_user &&
                        !passwd_ptr(Get_Pwnam_alloc(nullptr, n.unbuildable_name.c_str())) &&
                        unix_users_last_failure() == nullptr;
  release_withheld_lines(!unix_user_gone);
  // The deletion goes by name and needs no Unix user: a Unix user database
  // that cannot be read does not stop it, once the line is known to be there.
  std::string stored;
  failure_cause unix_users;
  if (st == STATUS_SUCCESS) {
    stored = pdb_get_username(acct.get());
  } else if (unix_users_failed(&unix_users) && line_found_but_unix_users_failed(name, &stored)) {
    complain("delete: " + unix_users.words + "; the account " + printable(stored) +
             " is deleted by name");
    if (!pdb_set_username(acct.get(), stored.c_str(), PDB_SET)) {
      complain_status("delete", STATUS_NO_MEMORY, "cannot set the name in the account record");
      return EXIT_FAILED;
    }
  } else if (without_unix_user) {
    // The line is there but its Unix user is gone: the backend deletes by
    // name alone, so an account record with the name as the file has it does.
    stored = n.unbuildable_name;
    if (unix_user_gone) {
      complain("delete: the Unix user " + printable(stored) +
               " is missing; its account is deleted by name");
    }
    if (!pdb_set_username(acct.get(), stored.c_str(), PDB_SET)) {
      complain_status("delete", STATUS_NO_MEMORY, "cannot set the name in the account record");
      return EXIT_FAILED;
    }
  } else {
    return lookup_failed(ctx, "delete", name, st, call);
  }
  int status = change(ctx, "delete", "could not delete " + printable(stored), EXIT_FAILED,
                      [&] { return pdb_call_delete_sam_account(ctx.methods, acct.get()); });
  if (status == EXIT_OK) {
    printf("deleted %s\n", printable(stored).c_str());
  }
  return status;
}

}  // namespace kovadmin
