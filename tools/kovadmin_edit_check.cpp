// The check of an edited copy: the check of kovadmin check, on the copy and
// on the original, and which of the copy's problems stop the install.
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kovadmin.h"
#include "kovadmin_check.h"
#include "kovadmin_edit.h"

namespace kovadmin {

namespace {

// The kinds that make accounts unreadable (a line the backend skips or
// misreads; an account it cannot build), duplicated (a second line of a name,
// uid or SID: one of them is dead or both are one user) or unchangeable (no
// RID for the uid). The file's mode and its directory are the real file's
// business, not the copy's.
bool kind_stops(CheckKind kind) {
  switch (kind) {
    case CheckKind::kMalformed:
    case CheckKind::kDuplicateName:
    case CheckKind::kDuplicateUid:
    case CheckKind::kDuplicateSid:
    case CheckKind::kNoUnixUser:
    case CheckKind::kUidWithoutRid:
      return true;
    case CheckKind::kMode:
    case CheckKind::kDirectory:
    case CheckKind::kLeftoverCopy:
    case CheckKind::kInterruptedRename:
    case CheckKind::kUidDiffers:
    case CheckKind::kUnixUsers:
    case CheckKind::kRenameInProgress:
    case CheckKind::kCount:
      break;
  }
  return false;
}

// A second instance of the backend, on one of the edit's copies: the copy is
// read with the backend's own verdicts, as the file would be.
class BackendOn {
 public:
  BackendOn(const char *backend, const std::string &path) {
    if (pdb_construct(backend, path.c_str(), &methods_) != STATUS_SUCCESS) {
      methods_ = nullptr;
    }
  }
  ~BackendOn() {
    if (methods_ != nullptr) {
      pdb_destroy(methods_);
    }
  }
  BackendOn(const BackendOn &) = delete;
  BackendOn &operator=(const BackendOn &) = delete;
  struct pdb_methods *methods() const {
    return methods_;
  }

 private:
  struct pdb_methods *methods_ = nullptr;
};

bool read_lines(const char *backend, const std::string &path, CheckReport *r, std::string *why) {
  r->file = path;
  BackendOn b(backend, path);
  if (b.methods() == nullptr) {
    *why = std::string("cannot make a second instance of the backend ") + backend + " for " + path;
    return false;
  }
  CheckReadResult got = check_read_file(b.methods(), r);
  if (got != CheckReadResult::kOk) {
    *why = "cannot check " + path +
           (got == CheckReadResult::kUnsupported ? std::string(": the backend has no check")
                                                 : ": " + std::string(strerror(r->error)));
    return false;
  }
  return true;
}

bool read_report(const char *backend, const std::string &path, CheckReport *r, std::string *why) {
  if (!read_lines(backend, path, r, why)) {
    return false;
  }
  check_identities(r);
  return true;
}

using ProblemKey = std::pair<CheckKind, std::string>;  // kind, account

}  // namespace

bool check_edited_copy(const char *backend, const std::string &copy, const std::string &original,
                       std::vector<EditProblem> *problems, std::string *why, int *status) {
  CheckReport edited;
  CheckReport was;
  *status = kExitFailed;
  if (!read_report(backend, copy, &edited, why) || !read_report(backend, original, &was, why)) {
    return false;
  }
  // Without the Unix users, an added line for a name that has none looks as
  // good as any: the edit is not checked, so it is not installed.
  if (!edited.unix_users_error.empty()) {
    *why = edited.unix_users_error + ": the edit cannot be checked";
    *status = kExitIo;
    return false;
  }
  std::map<ProblemKey, size_t> before;
  for (const auto &p : was.problems) {
    before[{p.kind, p.account}]++;
  }
  std::map<ProblemKey, size_t> now;
  for (const auto &p : edited.problems) {
    now[{p.kind, p.account}]++;
  }
  problems->clear();
  for (const auto &p : edited.problems) {
    if (p.line == 0) {
      continue;  // the copy's own mode: the file keeps its own
    }
    ProblemKey key{p.kind, p.account};
    // More problems of a kind for an account than before: all of them are
    // the edit's, since which one is new cannot be told.
    bool old = now[key] <= before[key];
    problems->push_back(
        {p.line, check_kind_text(p.kind), p.message, kind_stops(p.kind) && !old, old});
  }
  return true;
}

std::vector<std::string> account_names_by_line(const char *backend, const std::string &path) {
  CheckReport r;
  std::vector<std::string> names;
  std::string why;
  if (!read_lines(backend, path, &r, &why)) {
    return names;
  }
  names.resize(r.lines + 1);
  for (const auto &a : r.accounts) {
    if (a.line < names.size()) {
      names[a.line] = std::string(r.name_of(a));
    }
  }
  return names;
}

}  // namespace kovadmin
