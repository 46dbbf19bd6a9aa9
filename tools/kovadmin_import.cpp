// kovadmin import: accounts and passwords in bulk, like chpasswd.
//
// Standard input holds lines "name:password"; the name ends at the first ':',
// so a password may hold ':'. Each name becomes an account of its Unix user
// with that password; with --update, a name that already has an account gets
// the new password instead. Every account gets one result line on standard
// output, in input order, and the import goes on past a failed one; the exit
// status is 1 when any failed. Each row writes its own audit record. SIGINT,
// SIGTERM and SIGHUP are held off while a row's change is in the backend and
// end the import after that row.
//
// The input is read with read(2) into buffers that are wiped after use, so
// no stdio buffer keeps a password; a line that is not understood is reported
// by its number only, since it may be a password that lost its name.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kovadmin.h"
#include "kovadmin_audit.h"

namespace kovadmin {

namespace {

// A name the file can hold, ':' and a password as long as kovadmin accepts.
constexpr size_t kMaxImportLine = 512;

// Standard input, line by line, through a buffer that is wiped at the end.
class LineReader {
 public:
  ~LineReader() { rep_memset_s(buf_, sizeof buf_, 0, sizeof buf_); }
  // The next line without its line end (a DOS one too); false at the end of
  // the input or on a read error (`error()` tells). `*too_long` when the line
  // did not fit (its rest is dropped).
  bool next(Secret *line, bool *too_long) {
    line->wipe();
    std::string &s = line->str();
    s.reserve(kMaxImportLine + 1);  // no reallocation, so no unwiped copies
    bool fits = true;
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !fill()) {
        break;
      }
      any = true;
      char ch = buf_[pos_];
      buf_[pos_++] = 0;  // no copy stays behind while the next line is awaited
      if (ch == '\n') {
        break;
      }
      fits = line_push(&s, ch, kMaxImportLine) && fits;
    }
    *too_long = !line_done(&s, kMaxImportLine) || !fits;
    return any;
  }
  bool error() const { return error_; }
  int error_number() const { return errno_; }

 private:
  bool fill() {
    ssize_t n;
    do {
      n = read(STDIN_FILENO, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    error_ = n < 0;
    errno_ = n < 0 ? errno : 0;
    pos_ = 0;
    len_ = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0;
  }
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool error_ = false;
  int errno_ = 0;
};

// What one row came to: the exit status it stands for and its result text.
struct RowResult {
  int status;
  std::string text;
  const char *action = "";  // "add" or "update", once the row names an account
};

RowResult failed(int status, std::string why) { return {status, "failed: " + why}; }

RowResult with_action(RowResult r, const char *action) {
  r.action = action;
  return r;
}

// The new password into the account record: its NT hash, no LAN Manager
// hash, the last-change time now.
RowResult set_password(struct samu *acct, const Secret &password) {
  uint8_t hash[16];
  RowResult r{kExitOk, ""};
  std::string why;
  if (!nt_hash_of_password(password.str(), hash, &why)) {
    r = failed(kExitFailed, why);
  } else if (!pdb_set_nt_passwd(acct, hash, PDB_CHANGED) ||
             !pdb_set_lanman_passwd(acct, nullptr, PDB_CHANGED) ||
             !pdb_set_pass_last_set_time(acct, time(nullptr), PDB_CHANGED)) {
    r = failed(kExitFailed, "no memory for the account record");
  }
  rep_memset_s(hash, sizeof hash, 0, sizeof hash);
  return r;
}

// A failed call of the backend: the cause it named, or `words`.
RowResult backend_failed(const Context &ctx, const BackendCall &call, NTSTATUS st,
                         const std::string &words, int status) {
  FailureCause cause = cause_of_failure(ctx, st, words, status, call.seconds());
  return failed(cause.status, with_status(cause.words, st));
}

RowResult update_row(const Context &ctx, struct samu *acct, const Secret &password) {
  RowResult r = set_password(acct, password);
  if (r.status != kExitOk) {
    return r;
  }
  hold_signals();
  BackendCall call;
  NTSTATUS st = pdb_call_update_sam_account(ctx.methods, acct);
  if (st != STATUS_SUCCESS) {
    return backend_failed(ctx, call, st, "the backend did not change it", kExitFailed);
  }
  return {kExitOk, "password changed"};
}

RowResult add_row(const Context &ctx, const std::string &name, const Secret &password) {
  NestPtr<struct passwd> pw(Get_Pwnam_alloc(nullptr, name.c_str()));
  if (FailureCause cause; !pw && unix_users_failed(&cause)) {
    return failed(cause.status, cause.words);
  }
  if (!pw) {
    return failed(kExitNoSuch, "no Unix user " + printable(name));
  }
  SamuPtr acct(samu_new(nullptr));
  if (!acct || samu_set_unix(acct.get(), pw.get()) != STATUS_SUCCESS ||
      !pdb_set_acct_ctrl(acct.get(), ACB_NORMAL, PDB_CHANGED)) {
    return failed(kExitFailed, "cannot build the account from the Unix user " + printable(name));
  }
  RowResult r = set_password(acct.get(), password);
  if (r.status != kExitOk) {
    return r;
  }
  hold_signals();
  BackendCall call;
  withhold_lines();  // the row's result line says it
  NTSTATUS st = pdb_call_add_sam_account(ctx.methods, acct.get());
  release_withheld_lines(st != STATUS_USER_EXISTS);
  if (st == STATUS_USER_EXISTS) {
    return failed(kExitExists, printable(name) + " already exists");
  }
  if (st != STATUS_SUCCESS) {
    return backend_failed(ctx, call, st, "the backend did not add it", kExitFailed);
  }
  return {kExitOk, "added (rid " + std::to_string(pdb_get_user_rid(acct.get())) + ")"};
}

// One "name:password" row, already split.
RowResult import_row(const Context &ctx, const std::string &name, const Secret &password,
                     bool update) {
  if (unstorable_name(ctx, name, nullptr) != nullptr) {
    return failed(kExitFailed, "cannot be an account name");
  }
  if (password.str().empty()) {
    return failed(kExitFailed, "empty password");
  }
  if (password.str().find('\0') != std::string::npos) {
    return failed(kExitFailed, "the password contains a NUL byte");
  }
  SamuPtr acct(samu_new(nullptr));
  if (!acct) {
    return failed(kExitFailed, "no memory for the account record");
  }
  BackendCall call;
  NTSTATUS st = pdb_call_getsampwnam(ctx.methods, acct.get(), name.c_str());
  if (st == STATUS_SUCCESS) {
    if (!update) {
      return failed(kExitExists,
                    stored_name(acct.get()) + " already exists (--update changes its password)");
    }
    return with_action(update_row(ctx, acct.get(), password), "update");
  }
  // Not found, unless the backend named another cause.
  const struct pdb_failure f = backend_failure();
  if (could_not_look(f)) {
    return backend_failed(ctx, call, st, "", kExitFailed);
  }
  if (f.unbuildable > 0) {
    return failed(kExitNoSuch, "the Unix user of the account " +
                                   printable(failure_account(f, PDB_CAUSE_NO_UNIX_USER)) +
                                   " is missing");
  }
  return with_action(add_row(ctx, name, password), "add");
}

}  // namespace

int cmd_import(const Context &ctx, const CommandArgs &a) {
  bool update = (a.given & kOptUpdate) != 0;
  LineReader in;
  Secret line;
  bool too_long = false;
  size_t number = 0, rows = 0, failures = 0;
  while (in.next(&line, &too_long)) {
    number++;
    if (line.str().empty() && !too_long) {
      continue;
    }
    rows++;
    size_t colon = line.str().find(':');
    RowResult r;
    std::string name;
    if (too_long) {
      r = failed(kExitFailed, "longer than " + std::to_string(kMaxImportLine) + " bytes");
    } else if (colon == std::string::npos) {
      r = failed(kExitFailed, "no ':' between a name and a password");
    } else if (colon == 0) {
      r = failed(kExitFailed, "no name before the ':'");
    } else {
      name = line.str().substr(0, colon);
      Secret password;
      password.str().reserve(line.str().size() - colon);
      password.str().append(line.str(), colon + 1);
      r = import_row(ctx, name, password, update);
      audit_change({"import", r.action, name, {}, ctx.file, r.status});
    }
    line.wipe();  // before the row's result is told
    scrub_stack();
    failures += r.status != kExitOk ? 1 : 0;
    if (r.status != kExitOk || !quiet()) {  // -q: only the rows that failed
      printf("line %zu: %s%s%s\n", number, name.empty() ? "" : printable(name).c_str(),
             name.empty() ? "" : ": ", r.text.c_str());
    }
    // A signal held off during this row's change ends the import here, after
    // its record and its result line, before the next row.
    fflush(stdout);
    release_signals();
  }
  if (in.error()) {
    complain(std::string("import: cannot read standard input: ") + strerror(in.error_number()));
    return kExitIo;
  }
  if (failures > 0) {
    complain("import: " + std::to_string(failures) + " of " + std::to_string(rows) +
             " accounts failed");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace kovadmin
