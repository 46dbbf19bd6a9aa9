// kovadmin import: accounts and passwords in bulk, like chpasswd.
//
// Standard input holds lines "name:password"; the name ends at the first ':',
// so a password may hold ':'. Each name becomes an account of its Unix user
// with that password; with --update, a name that already has an account gets
// the new password instead. Every account gets one result line on standard
// output, in input order, and the import goes on past a failed one; the exit
// status is 1 when any failed. Each row writes its own audit record (none
// under --dry-run).
//
// With a backend that offers import_accounts, every row is read and
// prepared first (its password hashed at once and wiped, its Unix user
// looked up as an add looks it up), and the backend gets them all in one
// call, which reads the file once and replaces it once; SIGINT, SIGTERM and
// SIGHUP are held off while that call runs and until every row's result is
// told. Without it, each row is looked up and changed by itself as it is
// read, with the signals held off during a row's change.
//
// The input is read with read(2) into buffers that are wiped after use, so
// no stdio buffer keeps a password; a line that is not understood is reported
// by its number only, since it may be a password that lost its name.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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
  NTSTATUS st = pdb_call_add_sam_account(ctx.methods, acct.get());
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

// One row of the input, read and prepared before the backend's one call.
struct InputRow {
  size_t number = 0;
  std::string name;            // empty for a row that names no account
  RowResult pre{kExitOk, ""};  // the row's result when it fails before the call
  bool sent = false;           // the row goes to the backend
  bool addable = false;        // `account` is the whole account to add
  bool update = false;         // --update
  SamuPtr account;             // its name and new password; the Unix user's account when addable
  // What a row whose name has no account comes to when it cannot be added:
  // its Unix user is missing or could not be read.
  RowResult unaddable{kExitOk, ""};
  // A password that could not be hashed: told unless the name is taken.
  RowResult no_hash{kExitOk, ""};
};

// The terminal line that shows how far a long import is (standard error,
// overwritten in place); nothing under -q or when standard error is not a
// terminal. An import is long from kLongRows rows or half a second on; the
// line changes at most every fifth of a second, and is cleared before the
// results are told.
class Progress {
 public:
  Progress() : on_(!quiet() && isatty(STDERR_FILENO) == 1), start_(now()), last_(start_) {}
  ~Progress() { clear(); }
  void rows_read(size_t n) {
    if (on_ && due(n)) show("import: " + std::to_string(n) + " rows read");
  }
  void writing(size_t n) {
    if (on_ && (shown_ || now() - start_ >= kAfter)) {
      show("import: writing " + std::to_string(n) + " rows");
    }
  }
  void clear() {
    if (shown_) {
      fputs("\r\033[K", stderr);
      fflush(stderr);
      shown_ = false;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kLongRows = 5000;
  static constexpr std::chrono::milliseconds kAfter{500};
  static constexpr std::chrono::milliseconds kEvery{200};
  static Clock::time_point now() { return Clock::now(); }
  bool due(size_t n) {
    if (!shown_ && n == kLongRows) {
      last_ = now();
      return true;
    }
    if (n % 256 != 0) {  // the clock now and then
      return false;
    }
    const Clock::time_point t = now();
    if (!shown_ ? t - start_ < kAfter : t - last_ < kEvery) {
      return false;
    }
    last_ = t;
    return true;
  }
  void show(const std::string &text) {
    fprintf(stderr, "\r\033[K%s", text.c_str());
    fflush(stderr);
    shown_ = true;
  }
  bool on_;
  bool shown_ = false;
  Clock::time_point start_, last_;
};

// The account a row sends: the name and the new password, and, when its
// Unix user is there, everything an add stores. Sets `row->sent`, or
// `row->pre` when the row cannot be sent at all.
void prepare_row(const Context &ctx, InputRow *row, const Secret &password) {
  bool *addable = &row->addable;
  const std::string &name = row->name;
  if (unstorable_name(ctx, name, nullptr) != nullptr) {
    row->pre = failed(kExitFailed, "cannot be an account name");
    return;
  }
  if (password.str().empty()) {
    row->pre = failed(kExitFailed, "empty password");
    return;
  }
  if (password.str().find('\0') != std::string::npos) {
    row->pre = failed(kExitFailed, "the password contains a NUL byte");
    return;
  }
  row->account.reset(samu_new(nullptr));
  if (!row->account || !pdb_set_username(row->account.get(), name.c_str(), PDB_SET)) {
    row->pre = failed(kExitFailed, "no memory for the account record");
    return;
  }
  forget_backend_notes();
  NestPtr<struct passwd> pw(Get_Pwnam_alloc(nullptr, name.c_str()));
  if (FailureCause cause; !pw && unix_users_failed(&cause)) {
    row->unaddable = failed(cause.status, cause.words);
  } else if (!pw) {
    row->unaddable = failed(kExitNoSuch, "no Unix user " + printable(name));
  } else if (samu_set_unix(row->account.get(), pw.get()) != STATUS_SUCCESS ||
             !pdb_set_acct_ctrl(row->account.get(), ACB_NORMAL, PDB_CHANGED)) {
    row->unaddable =
        failed(kExitFailed, "cannot build the account from the Unix user " + printable(name));
  } else {
    *addable = true;
  }
  row->no_hash = set_password(row->account.get(), password);
  if (row->no_hash.status != kExitOk) {
    *addable = false;  // sent only to learn whether the name is taken
  }
  row->sent = true;
}

// A row's failure in the one call: the call's cause when it is the row's
// (cause_of_failure reads the call's record), else the row's own.
RowResult row_failed(const Context &ctx, const BackendCall &call, const struct pdb_import_row &r,
                     const std::string &words) {
  if (r.cause == PDB_CAUSE_RENAME_IN_PROGRESS && backend_failure().cause != r.cause) {
    std::string renaming = rename_in_progress_words(ctx, r.stored_name);
    if (renaming.empty()) renaming = "a rename of " + printable(r.stored_name) + " was in progress";
    return failed(kExitBusy, "busy: " + renaming);
  }
  if (r.cause != backend_failure().cause) {
    return failed(kExitFailed, with_status(words, r.status));
  }
  return backend_failed(ctx, call, r.status, words, kExitFailed);
}

// What a sent row came to, in the words of the row path.
RowResult result_of(const Context &ctx, const BackendCall &call, const InputRow &row,
                    const struct pdb_import_row &r) {
  switch (r.result) {
    case PDB_IMPORT_EXISTS:
      if (row.update && row.no_hash.status != kExitOk) return with_action(row.no_hash, "update");
      return failed(kExitExists,
                    printable(r.stored_name) + " already exists (--update changes its password)");
    case PDB_IMPORT_TAKEN:  // the add is tried, as for a name without an account
      if (row.unaddable.status != kExitOk) return with_action(row.unaddable, "add");
      if (row.no_hash.status != kExitOk) return with_action(row.no_hash, "add");
      return with_action(failed(kExitExists, printable(row.name) + " already exists"), "add");
    case PDB_IMPORT_NO_UNIX_USER:
      return failed(kExitNoSuch,
                    "the Unix user of the account " + printable(r.stored_name) + " is missing");
    case PDB_IMPORT_NOT_ADDABLE:
      return with_action(row.unaddable.status != kExitOk ? row.unaddable : row.no_hash, "add");
    case PDB_IMPORT_UPDATED:
      if (row.no_hash.status != kExitOk) return row.no_hash;
      return with_action(r.failed ? row_failed(ctx, call, r, "the backend did not change it")
                                  : RowResult{kExitOk, "password changed"},
                         "update");
    case PDB_IMPORT_ADDED:
      if (row.no_hash.status != kExitOk) return row.no_hash;
      return with_action(
          r.failed
              ? row_failed(ctx, call, r, "the backend did not add it")
              : RowResult{kExitOk, "added (rid " +
                                       std::to_string(pdb_get_user_rid(row.account.get())) + ")"},
          "add");
    case PDB_IMPORT_UNKNOWN:
      break;
  }
  return row_failed(ctx, call, r, "the backend did not import it");
}

// The row path, for a backend without the one call: each row looked up and
// changed by itself, as it is read.
int import_row_by_row(const Context &ctx, bool update) {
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

// Reads every row, prepares each, makes the one call, then tells each row's
// result and writes its audit record in input order.
// Every row of standard input, each prepared as it is read (its password
// wiped once hashed); false after a complaint when the input could not be
// read.
bool read_rows(const Context &ctx, bool update, Progress *progress, std::vector<InputRow> *rows) {
  LineReader in;
  Secret line;
  bool too_long = false;
  size_t number = 0;
  while (in.next(&line, &too_long)) {
    number++;
    if (line.str().empty() && !too_long) {
      continue;
    }
    InputRow &row = rows->emplace_back();
    row.number = number;
    size_t colon = line.str().find(':');
    if (too_long) {
      row.pre = failed(kExitFailed, "longer than " + std::to_string(kMaxImportLine) + " bytes");
    } else if (colon == std::string::npos) {
      row.pre = failed(kExitFailed, "no ':' between a name and a password");
    } else if (colon == 0) {
      row.pre = failed(kExitFailed, "no name before the ':'");
    } else {
      row.name = line.str().substr(0, colon);
      Secret password;
      password.str().reserve(line.str().size() - colon);
      password.str().append(line.str(), colon + 1);
      prepare_row(ctx, &row, password);
      row.update = update;
    }
    line.wipe();
    scrub_stack();
    progress->rows_read(rows->size());
  }
  if (in.error()) {
    progress->clear();
    complain(std::string("import: cannot read standard input: ") + strerror(in.error_number()));
    return false;
  }
  return true;
}

int import_in_one_call(const Context &ctx, bool update, bool dry_run) {
  Progress progress;
  std::vector<InputRow> rows;
  if (!read_rows(ctx, update, &progress, &rows)) {
    return kExitIo;
  }
  std::vector<struct pdb_import_row> calls;
  for (InputRow &row : rows) {
    if (row.sent) {
      struct pdb_import_row r {};
      r.account = row.account.get();
      r.addable = row.addable;
      r.update = update && row.no_hash.status == kExitOk;
      calls.push_back(r);
    }
  }
  progress.writing(calls.size());
  hold_signals();
  BackendCall call;
  if (!calls.empty()) {
    ctx.methods->import_accounts(ctx.methods, calls.data(), calls.size(), dry_run);
    nestmem_tos_free();
  }
  progress.clear();
  size_t failures = 0, sent = 0;
  for (InputRow &row : rows) {
    RowResult r = row.sent ? result_of(ctx, call, row, calls[sent++]) : row.pre;
    if (!row.name.empty() && !dry_run) {
      audit_change({"import", r.action, row.name, {}, ctx.file, r.status});
    }
    failures += r.status != kExitOk ? 1 : 0;
    if (r.status != kExitOk || !quiet()) {  // -q: only the rows that failed
      printf("line %zu: %s%s%s\n", row.number, row.name.empty() ? "" : printable(row.name).c_str(),
             row.name.empty() ? "" : ": ", r.text.c_str());
    }
  }
  fflush(stdout);
  // A signal held off during the call ends the import here, after every
  // row's record and result line.
  release_signals();
  if (failures > 0) {
    complain("import: " + std::to_string(failures) + " of " + std::to_string(rows.size()) +
             " accounts failed");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int cmd_import(const Context &ctx, const CommandArgs &a) {
  const bool update = (a.given & kOptUpdate) != 0;
  const bool dry_run = (a.given & kOptDryRun) != 0;
  if (ctx.methods->import_accounts != nullptr) {
    return import_in_one_call(ctx, update, dry_run);
  }
  if (dry_run) {
    complain("import: --dry-run: the backend cannot tell what an import would do");
    return kExitFailed;
  }
  return import_row_by_row(ctx, update);
}

}  // namespace kovadmin
