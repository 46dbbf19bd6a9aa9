// The commands of kovadmin: what each asks of the backend, and what it tells
// the user. Their arguments and help live in the table (kovadmin_table.cpp).
//
// Every command that changes an account first looks it up through the backend
// (or, for add, builds it from the Unix user), changes the host's account
// record and hands it back to the backend, which decides what reaches the
// file. Nothing here touches the password file itself (kovadmin_file.cpp
// looks at it before the backend does, and has the backend create it for
// add).
//
// A failure is reported with its cause in words and the exit status of that
// cause. The backend's statuses rarely tell the cause (a failed lookup is
// STATUS_UNSUCCESSFUL whatever happened), so the report asks the backend
// afterwards what its call met (its last_failure, through backend_failure()).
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
#include "kovadmin_log.h"

namespace kovadmin {

namespace {

using PasswdPtr = NestPtr<struct passwd>;

// A new empty account record, or null after a complaint.
SamuPtr new_account(const char *command) {
  SamuPtr acct(samu_new(nullptr));
  if (!acct) {
    complain_status(command, STATUS_NO_MEMORY, "cannot create an account record");
  }
  return acct;
}

// Whether a lookup that found nothing found a line of the name whose Unix
// user is missing, and nothing else kept it from looking.
bool only_the_unix_user_missing(const struct pdb_failure &f) {
  return !could_not_look(f) && f.unbuildable > 0 && unix_users_last_failure() == nullptr;
}

// Between the steps of a rename one of its names has a line but no Unix
// user: that is a rename in progress, not an account to delete. kExitBusy
// after saying so; kExitOk when no rename of `name` is in progress.
int refuse_while_renaming(const Context &ctx, const char *command, const std::string &name) {
  std::string renaming = rename_in_progress_words(ctx, name);
  if (renaming.empty()) {
    return kExitOk;
  }
  complain(std::string(command) + ": busy: " + renaming);
  return kExitBusy;
}

// Why a lookup by name found nothing: the cause the backend named (busy,
// permission), a Unix user database that could not be read, an account whose
// Unix user is gone, or no line of that name. Only a lookup that could look
// says that a Unix user is missing.
int lookup_failed(const Context &ctx, const char *command, const std::string &name, NTSTATUS st,
                  const BackendCall &call) {
  const struct pdb_failure f = backend_failure();
  if (only_the_unix_user_missing(f)) {
    if (int busy = refuse_while_renaming(ctx, command, failure_account(f, PDB_CAUSE_NO_UNIX_USER));
        busy != kExitOk) {
      return busy;
    }
    return report_miss(ctx, command, st,
                       "the Unix user of the account " +
                           printable(failure_account(f, PDB_CAUSE_NO_UNIX_USER)) +
                           " is missing (kovadmin delete removes the account)",
                       call.seconds());
  }
  if (st != STATUS_UNSUCCESSFUL) {  // a lookup that failed, not one that found nothing
    return report_failure(ctx, command, st, "cannot look up the account " + printable(name),
                          kExitFailed, call.seconds());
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
SamuPtr lookup_account(const Context &ctx, const char *command, const std::string &name,
                       int *status) {
  SamuPtr acct = new_account(command);
  if (!acct) {
    *status = kExitFailed;
    return acct;
  }
  BackendCall call;
  // The backend calls the file corrupt when the Unix user of the line is
  // gone; lookup_failed says so in plain words instead, and the full log
  // (-d N, the log file) keeps the backend's line.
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
  Secret password;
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
// when the command is done). kExitOk, or the status after the report.
template <typename Change>
int change(const Context &ctx, const char *command, const std::string &words, int status,
           Change &&run) {
  hold_signals();
  BackendCall call;
  NTSTATUS st = run();
  if (st == STATUS_SUCCESS) {
    return kExitOk;
  }
  return report_failure(ctx, command, st, words, status, call.seconds());
}

// The flags as the file gives them back: the file keeps 16 bits, and reads 0
// as a normal account.
uint32_t flags_as_stored(uint32_t flags) {
  flags &= 0xFFFF;
  return flags == 0 ? ACB_NORMAL : flags;
}

// The one report of a taken name, `taken` as the file has it.
int say_taken(const std::string &taken) {
  complain_status("add", STATUS_USER_EXISTS, printable(taken) + " already exists");
  return kExitExists;
}

// Whether the file has an account of `name` already, told before a password
// is asked for. kExitOk when it has none; otherwise the status after the
// report.
int refuse_taken_name(const Context &ctx, const std::string &name) {
  if (ctx.file_missing) {
    return kExitOk;
  }
  SamuPtr acct = new_account("add");
  if (!acct) {
    return kExitFailed;
  }
  BackendCall call;
  NTSTATUS st = pdb_call_getsampwnam(ctx.methods, acct.get(), name.c_str());
  const struct pdb_failure f = backend_failure();
  // Only a lookup that could read everything it needed may say "not taken".
  if (st != STATUS_SUCCESS &&
      (could_not_look(f) || unix_users_last_failure() != nullptr || st != STATUS_UNSUCCESSFUL)) {
    return report_failure(ctx, "add", st, "cannot tell whether " + printable(name) + " is taken",
                          kExitFailed, call.seconds());
  }
  if (st == STATUS_SUCCESS || f.unbuildable > 0) {
    return say_taken(st == STATUS_SUCCESS ? pdb_get_username(acct.get())
                                          : failure_account(f, PDB_CAUSE_NO_UNIX_USER));
  }
  return kExitOk;
}

// The account record of a new account for the Unix user `name`, with flags
// and password (or none); null after a complaint, with the status.
SamuPtr build_new_account(const CommandArgs &a, const struct passwd *pw, uint32_t flags,
                          int *status) {
  *status = kExitFailed;
  SamuPtr acct = new_account("add");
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

// The most names that list's warning of unreachable names quotes.
constexpr size_t kUnreachableNamed = 10;

int cmd_list(const Context &ctx, const CommandArgs &a) {
  uint32_t filter = a.have_flags ? a.flags : 0;
  BackendCall call;
  struct pdb_search *search = pdb_call_search_users(ctx.methods, nullptr, filter);
  if (search == nullptr) {
    return report_failure(ctx, "list", STATUS_UNSUCCESSFUL,
                          "the backend could not start the search", kExitFailed, call.seconds());
  }
  // Each row carries its password's last-change time, as its lookup would
  // give it, so the rows are printed as they come (a table's wait in the
  // printer for their widths). A row that no lookup reaches has no time
  // (the time of an earlier line of its name is what a lookup gives);
  // --older-than lists it, as it lists a password never set: its age is
  // unknown.
  const time_t now = time(nullptr);
  const int64_t older_than = static_cast<int64_t>(a.older_than_days) * 86400;
  unsigned in_future = 0;
  ListPrinter out(a.json, a.names);
  out.with_ages(now);
  struct samr_displayentry e = {};
  // The backend leaves every row's idx 0; the listing numbers its rows itself.
  uint32_t position = 0;
  uint32_t seen_rows = 0;  // every row of the search, listed or not
  SeenNames seen;
  std::vector<std::string> unreachable;
  while (search->next_entry != nullptr && search->next_entry(search, &e)) {
    const std::string_view name = e.account_name ? e.account_name : "";
    const bool first = seen.insert(name);
    if (!first && unreachable.size() < kUnreachableNamed) {
      unreachable.push_back(printable(name));
    }
    const std::string_view fullname = e.fullname ? e.fullname : "";
    const std::string_view description = e.description ? e.description : "";
    ListRow row{position, e.rid, e.acct_flags, name, fullname, description, !first};
    bool listed = true;
    if (first) {
      row.has_last_set = true;
      row.last_set = static_cast<time_t>(e.pass_last_set_time);
      const PasswordAge age = password_age(row.last_set, now);
      in_future += age.kind == PasswordAge::kFuture ? 1 : 0;
      listed = !a.have_older_than || age.kind == PasswordAge::kNeverSet ||
               (age.kind == PasswordAge::kDays && now - row.last_set > older_than);
    }
    if (listed) {
      out.row(row);
      position++;
    }
    seen_rows++;
    // The fetched texts belong to the search object until it goes; a printed
    // row needs them no more, so the listing does not grow with the file.
    nestmem_free(const_cast<char *>(e.account_name));
    nestmem_free(const_cast<char *>(e.fullname));
    nestmem_free(const_cast<char *>(e.description));
    e = {};
  }
  pdb_search_destroy(search);
  const struct pdb_failure passed = backend_failure();
  const unsigned missing = passed.unbuildable, malformed = passed.malformed;
  out.finish(missing, malformed);
  if (!unreachable.empty()) {
    std::string names;
    for (const std::string &n : unreachable) {
      names += (names.empty() ? "'" : ", '") + n + "'";
    }
    complain("list: warning: no lookup reaches " + names +
             (unreachable.size() == kUnreachableNamed ? " and perhaps more" : "") +
             ": an earlier line has the same name as lookups compare names (kovadmin check "
             "names each line)");
  }
  if (in_future > 0) {
    complain("list: warning: " + std::to_string(in_future) +
             (in_future == 1 ? " account has" : " accounts have") +
             " a password last-change time in the future (the clock or the file is wrong)" +
             (a.have_older_than ? "; --older-than does not list them" : ""));
  }
  if (missing > 0 && seen_rows == 0 && filter == 0) {
    // Not one account could be built: far more likely the Unix user
    // database could not be read (a name service that answers "no such
    // user" for an unreadable source) than every user gone at once.
    // The listing is what it is (exit 0, as before); the words must not
    // read as a file of dead accounts.
    complain("list: warning: the backend could not build any of the " + std::to_string(missing) +
             (missing == 1 ? " account" : " accounts") + " of " + printable(ctx.file) +
             ": no Unix user was found for any of them, so the Unix user database may be "
             "unreadable (see nsswitch.conf and its sources); do not delete accounts for this");
    return kExitOk;
  }
  if (missing > 0) {
    complain("list: warning: the backend could not build " + std::to_string(missing) +
             (missing == 1 ? " account" : " accounts") +
             " whose Unix user is missing; the list is incomplete");
  }
  if (malformed > 0) {
    tell_malformed_lines("list", malformed);
  }
  return kExitOk;
}

int cmd_show(const Context &ctx, const CommandArgs &a) {
  SamuPtr acct;
  int status = kExitFailed;
  if (a.have_sid) {
    struct dom_sid sid;
    dom_sid_parse(a.sid.c_str(), &sid);  // checked while parsing the arguments
    acct = new_account("show");
    if (!acct) {
      return kExitFailed;
    }
    BackendCall call;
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
  return kExitOk;
}

int cmd_add(const Context &ctx, const CommandArgs &a) {
  const std::string &name = a.operands[0];
  PasswdPtr pw(Get_Pwnam_alloc(nullptr, name.c_str()));
  if (FailureCause cause; !pw && unix_users_failed(&cause)) {
    complain("add: " + cause.words);
    return cause.status;
  }
  if (!pw) {
    complain("add: no Unix user " + printable(name));
    return kExitNoSuch;
  }
  uint32_t uid = pw->pw_uid;
  if (std::string why = name_unsafe_words(pw->pw_name); !why.empty()) {
    complain("add: the Unix user name '" + printable(pw->pw_name) + "' " + why);
    return kExitFailed;
  }
  if (const char *why = unstorable_name(ctx, pw->pw_name, &uid)) {
    complain("add: the Unix user name '" + printable(name) + "' cannot be an account name (" + why +
             ")");
    return kExitFailed;
  }
  uint32_t flags = (a.have_flags ? a.flags : ACB_NORMAL) | (a.no_password ? ACB_PWNOTREQ : 0);
  // --no-password may have added the twelfth flag.
  if (const char *why = unstorable_flags(ctx, flags)) {
    complain("add: flags " + flags_number(flags) + " cannot be stored: " + why);
    return kExitUsage;
  }
  // A password asked for on the terminal is not asked for a name that is
  // taken. Without a prompt the change itself refuses a taken name, under the
  // lock, so a new account reads the file once. An account that cannot be
  // built still answers a taken name first, as the early refusal did.
  const bool prompts = !a.password_stdin && !a.no_password;
  // --print has no change to refuse a taken name under the lock: it asks first.
  int status = prompts || a.print ? refuse_taken_name(ctx, name) : kExitOk;
  if (status != kExitOk) {
    return status;
  }
  if (!prompts) {
    hold_complaints();
  }
  SamuPtr acct = build_new_account(a, pw.get(), flags, &status);
  if (!prompts) {
    std::vector<std::string> held = stop_holding_complaints();
    if (int taken = acct ? kExitOk : refuse_taken_name(ctx, name); taken != kExitOk) {
      return taken;  // what stopped the build goes unsaid, as it did after the early refusal
    }
    for (const std::string &text : held) {
      complain(text);
    }
  }
  if (!acct) {
    return status;
  }
  if (a.print) {
    return print_new_line(acct.get());
  }
  if (ctx.file_missing) {
    hold_signals();
    if (!create_password_file(ctx, "add", "", &status)) {
      return status;
    }
    notice("add: created the password file " + ctx.file);
  }
  std::string stored = stored_name(acct.get());
  hold_signals();
  BackendCall call;
  NTSTATUS st = pdb_call_add_sam_account(ctx.methods, acct.get());
  if (st == STATUS_USER_EXISTS) {  // under the lock: the refusal stands
    const std::string taken = failure_account(backend_failure(), PDB_CAUSE_EXISTS);
    return say_taken(!taken.empty() ? taken : pdb_get_username(acct.get()));
  }
  if (st != STATUS_SUCCESS) {
    return report_failure(ctx, "add", st, "could not add " + stored, kExitFailed, call.seconds());
  }
  report_done("added " + stored + " (rid " + std::to_string(pdb_get_user_rid(acct.get())) + ")");
  return kExitOk;
}

int cmd_passwd(const Context &ctx, const CommandArgs &a) {
  int status = kExitFailed;
  SamuPtr acct = lookup_account(ctx, "passwd", a.operands[0], &status);
  if (!acct) {
    return status;
  }
  if (!set_new_password("passwd", a.password_stdin, acct.get())) {
    return kExitFailed;
  }
  std::string name = stored_name(acct.get());
  status = change(ctx, "passwd", "could not change the password of " + name, kExitFailed,
                  [&] { return pdb_call_update_sam_account(ctx.methods, acct.get()); });
  if (status != kExitOk) {
    return status;
  }
  report_done("changed the password of " + name);
  return kExitOk;
}

int cmd_set(const Context &ctx, const CommandArgs &a) {
  int status = kExitFailed;
  SamuPtr acct = lookup_account(ctx, "set", a.operands[0], &status);
  if (!acct) {
    return status;
  }
  std::string name = stored_name(acct.get());
  uint32_t flags = a.have_flags ? a.flags : pdb_get_acct_ctrl(acct.get());
  flags = (flags | a.flags_add) & ~a.flags_remove;
  if (a.enable) {
    flags &= ~static_cast<uint32_t>(ACB_DISABLED);
  }
  if (a.disable) {
    flags |= ACB_DISABLED;
  }
  if (const char *why = unstorable_flags(ctx, flags)) {
    complain("set: flags " + flags_number(flags) + " cannot be stored: " + why);
    return kExitUsage;
  }
  if (!pdb_set_acct_ctrl(acct.get(), flags, PDB_CHANGED)) {
    complain_status("set", STATUS_NO_MEMORY, "cannot set the flags in the account record");
    return kExitFailed;
  }
  status = change(ctx, "set", "could not change the flags of " + name, kExitFailed,
                  [&] { return pdb_call_update_sam_account(ctx.methods, acct.get()); });
  if (status != kExitOk) {
    return status;
  }
  uint32_t now = flags_as_stored(flags);
  report_done("flags of " + name + ": " + flags_text(now));
  return kExitOk;
}

int cmd_delete(const Context &ctx, const CommandArgs &a) {
  const std::string &name = a.operands[0];
  SamuPtr acct = new_account("delete");
  if (!acct) {
    return kExitFailed;
  }
  BackendCall call;
  NTSTATUS st = pdb_call_getsampwnam(ctx.methods, acct.get(), name.c_str());
  const struct pdb_failure f = backend_failure();
  const std::string unbuildable_name = failure_account(f, PDB_CAUSE_NO_UNIX_USER);
  bool without_unix_user = st != STATUS_SUCCESS && !could_not_look(f) && f.unbuildable > 0;
  // The backend's own line calls the file corrupt; once the Unix user is
  // seen to be gone, the cause is known and said here in plain words instead.
  bool unix_user_gone = without_unix_user &&
                        !PasswdPtr(Get_Pwnam_alloc(nullptr, unbuildable_name.c_str())) &&
                        unix_users_last_failure() == nullptr;
  // The deletion goes by name and needs no Unix user: a Unix user database
  // that cannot be read does not stop it, once the line is known to be there.
  std::string stored;
  FailureCause unix_users;
  if (st == STATUS_SUCCESS) {
    stored = pdb_get_username(acct.get());
  } else if (unix_users_failed(&unix_users) && line_found_but_unix_users_failed(name, &stored)) {
    complain("delete: " + unix_users.words + "; the account " + printable(stored) +
             " is deleted by name");
    if (!pdb_set_username(acct.get(), stored.c_str(), PDB_SET)) {
      complain_status("delete", STATUS_NO_MEMORY, "cannot set the name in the account record");
      return kExitFailed;
    }
  } else if (without_unix_user) {
    // The line is there but its Unix user is gone: the backend deletes by
    // name alone, so an account record with the name as the file has it does.
    stored = unbuildable_name;
    if (int busy = refuse_while_renaming(ctx, "delete", stored); busy != kExitOk) {
      return busy;
    }
    if (unix_user_gone) {
      notice("delete: the Unix user " + printable(stored) +
             " is missing; its account is deleted by name");
    }
    if (!pdb_set_username(acct.get(), stored.c_str(), PDB_SET)) {
      complain_status("delete", STATUS_NO_MEMORY, "cannot set the name in the account record");
      return kExitFailed;
    }
  } else {
    return lookup_failed(ctx, "delete", name, st, call);
  }
  int status = change(ctx, "delete", "could not delete " + printable(stored), kExitFailed,
                      [&] { return pdb_call_delete_sam_account(ctx.methods, acct.get()); });
  if (status == kExitOk) {
    report_done("deleted " + printable(stored));
  }
  return status;
}

}  // namespace kovadmin
