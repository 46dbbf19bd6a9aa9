// kovadmin check: reading the password file through the backend.
//
// The backend's check_file method reads the file under its own read lock and
// tells, line by line, what it makes of each: an account (and what of the
// line it drops or misreads), a line it skips and why, a record it reads but
// could not change, or a comment. Nothing of the line grammar or of the lock
// is known here: the answers are the backend's, the words are ours. No text
// of a line other than its name reaches a message (the hashes are secrets).
// The backend also names the files a killed change left beside its file
// (its leftover_files method); kovadmin knows nothing of their names.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovadmin.h"
#include "kovadmin_check.h"

namespace kovadmin {

namespace {

std::string who(std::string_view name) { return "'" + printable(name) + "': "; }

// One line of the backend's answer into the report.
bool take_line(const struct pdb_line_report *l, void *arg) {
  auto *r = static_cast<CheckReport *>(arg);
  r->lines = static_cast<size_t>(l->number);
  const size_t n = r->lines;
  std::string_view name = l->name != nullptr ? l->name : "";
  switch (l->kind) {
    case PDB_LINE_NOT_RECORD:
      return true;
    case PDB_LINE_MALFORMED:
      r->add(n, CheckKind::kMalformed, std::string(name),
             (name.empty() ? "" : who(name)) + "malformed (" + l->reason +
                 "): the backend skips the line");
      return true;
    case PDB_LINE_UNCHANGEABLE:
      r->add(n, CheckKind::kMalformed, std::string(name),
             who(name) + "the backend reads the account but cannot change it (" + l->reason + ")");
      break;
    case PDB_LINE_ACCOUNT:
      if (l->loss != nullptr) {
        r->add(n, CheckKind::kMalformed, std::string(name), who(name) + l->loss);
      }
      break;
  }
  r->add_account(n, name, l->uid);
  return true;
}

}  // namespace

CheckReadResult check_read_file(struct pdb_methods *methods, CheckReport *report) {
  // What is at the path, as the backend tells it (opening nothing); a
  // backend that does not tell leaves it to its check_file.
  struct pdb_file_facts facts;
  if (pdb_call_describe_file(methods, &facts) == STATUS_SUCCESS) {
    switch (facts.kind) {
      case PDB_FILE_REGULAR:
        break;
      case PDB_FILE_MISSING:
        report->error = ENOENT;
        return CheckReadResult::kMissing;
      case PDB_FILE_UNKNOWN:
        report->error = facts.unix_error;
        return CheckReadResult::kError;
      case PDB_FILE_DANGLING_LINK:
        report->error = facts.unix_error;
        return CheckReadResult::kMissing;
      default:
        return CheckReadResult::kNotRegular;
    }
  }
  if (!pdb_offers(methods, PDB_SLOT_CHECK_FILE)) {
    return CheckReadResult::kUnsupported;
  }
  BackendCall call;
  NTSTATUS st_check = pdb_call_check_file(methods, take_line, report);
  report->seconds = call.seconds();
  if (st_check != STATUS_SUCCESS) {
    struct pdb_failure f;
    pdb_call_last_failure(methods, &f);
    report->error = f.unix_error;
    switch (f.cause) {
      case PDB_CAUSE_BUSY:
        return CheckReadResult::kBusy;
      case PDB_CAUSE_NOT_FOUND:
        return CheckReadResult::kMissing;
      case PDB_CAUSE_NOT_REGULAR:
        return CheckReadResult::kNotRegular;
      case PDB_CAUSE_NONE:
      case PDB_CAUSE_PERMISSION:
      case PDB_CAUSE_IO:
      case PDB_CAUSE_NO_SPACE:
      case PDB_CAUSE_TOO_LARGE:
      case PDB_CAUSE_CORRUPT:
      case PDB_CAUSE_NO_MEMORY:
      case PDB_CAUSE_EXISTS:
      case PDB_CAUSE_NO_UNIX_USER:
      case PDB_CAUSE_OTHER:
      case PDB_CAUSE_UNIX_USERS:
      case PDB_CAUSE_REFUSED:
      case PDB_CAUSE_RENAME_IN_PROGRESS:
      case PDB_CAUSE_NOT_DURABLE:
        break;
    }
    return CheckReadResult::kError;
  }
  if (facts.kind == PDB_FILE_REGULAR && facts.mode != kPasswordFileMode) {
    char text[96];
    snprintf(text, sizeof text,
             "mode %04o, not %04o (the other commands refuse it without --force)", facts.mode,
             kPasswordFileMode);
    char mend[16];
    snprintf(mend, sizeof mend, "chmod %04o ", kPasswordFileMode);
    report->add(0, CheckKind::kMode, {}, text, mend + shell_word(report->file));
  }
  return CheckReadResult::kOk;
}

namespace {

using Leftovers = std::vector<std::pair<std::string, bool>>;  // path, certain

bool take_leftover(const struct pdb_leftover *l, void *arg) {
  static_cast<Leftovers *>(arg)->emplace_back(l->path, l->certain);
  return true;
}

void add_leftover(CheckReport *r, const std::string &raw_path, bool certain) {
  std::string path = printable(raw_path);
  r->add(0, CheckKind::kLeftoverCopy, {},
         certain ? "a copy " + path +
                       " that a change left when it was killed (the password file is whole)"
                 : "perhaps a copy " + path +
                       " that an earlier version left when it was killed, or a backup made by "
                       "hand",
         "rm -- " + shell_word(raw_path));
}

}  // namespace

void check_leftovers(struct pdb_methods *methods, CheckReport *report) {
  if (!pdb_offers(methods, PDB_SLOT_LEFTOVER_FILES)) {
    return;
  }
  Leftovers found;
  BackendCall call;
  NTSTATUS st = pdb_call_leftover_files(methods, take_leftover, &found);
  if (st != STATUS_SUCCESS) {
    struct pdb_failure f;
    pdb_call_last_failure(methods, &f);
    complain("check: warning: cannot look for leftover copies beside " + printable(report->file) +
             ": " + (f.unix_error != 0 ? strerror(f.unix_error) : status_text(st)));
  }
  // In the order of their names, whatever order the directory keeps.
  std::sort(found.begin(), found.end());
  for (const auto &[path, certain] : found) {
    add_leftover(report, path, certain);
  }
}

}  // namespace kovadmin
