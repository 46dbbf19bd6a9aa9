// kovadmin check: what the reading of the password file gives the checks.
//
// The file is read by the backend (its check_file method), under the shared
// lock that every reader of the file takes, which it gives up as soon as the
// lines are read: the checks of the identities (Unix users, RIDs, SIDs) run
// on the copy in memory.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pdb_methods;

namespace kovadmin {

// What a problem is about. Its text (check_kind_text) is what the report
// prints and what the JSON's "kind" holds; the program itself decides on the
// value, never on the text.
enum class CheckKind : uint8_t {
  kMalformed,          // a line the backend skips, misreads or cannot change
  kMode,               // the file's mode is not 0600
  kDirectory,          // others may replace the file
  kLeftoverCopy,       // a copy a killed change left beside the file
  kDuplicateName,      // a second line of a name: the backend sees only the first
  kDuplicateUid,       // two accounts of one uid
  kDuplicateSid,       // two accounts of one SID
  kInterruptedRename,  // the two lines a rename leaves when it is killed
  kNoUnixUser,         // an account whose Unix user is gone
  kUidDiffers,         // the stored uid is not the Unix user's
  kUidWithoutRid,      // a uid that the algorithmic mapping cannot turn into a RID
  kUnixUsers,          // the Unix user database could not be read
  kRenameInProgress,   // the two lines of a rename that another process is running
  kCount,
};

inline constexpr const char *kCheckKindTexts[] = {
    "malformed",       "mode",          "directory",          "leftover-copy", "duplicate-name",
    "duplicate-uid",   "duplicate-sid", "interrupted-rename", "no-unix-user",  "uid-differs",
    "uid-without-rid", "unix-users",    "rename-in-progress",
};
static_assert(std::size(kCheckKindTexts) == static_cast<size_t>(CheckKind::kCount),
              "a text for every kind of problem");

constexpr const char *check_kind_text(CheckKind kind) {
  return kCheckKindTexts[static_cast<size_t>(kind)];
}

// One problem found. Line 0 is the file (or its directory) as a whole.
struct CheckProblem {
  size_t line;
  CheckKind kind;
  std::string account;
  std::string message;
  std::string mend;  // a command that mends it, or empty
};

// An account line as the backend would see it: its name (in the report's
// `names`) and stored uid.
struct CheckAccount {
  size_t line;
  size_t name_at;  // of its first byte in CheckReport::names
  uint32_t name_size;
  uint32_t uid;
};

struct CheckReport {
  std::string file;
  size_t lines = 0;
  int error = 0;         // the errno of a failed reading, 0 when none is known
  double seconds = 0.0;  // how long the backend took
  std::vector<CheckAccount> accounts;
  // The accounts' names one after the other, each ended by a NUL: one buffer
  // for all of them rather than a string each (a file may hold millions).
  std::string names;
  std::vector<CheckProblem> problems;
  // Why the Unix users could not be looked up, when they could not: then no
  // account is said to be without one, and the check fails as a whole.
  std::string unix_users_error;
  // The backend whose file this is, to ask whether a rename is in progress;
  // null for a file no backend call changes (an edit's copy).
  struct pdb_methods *methods = nullptr;

  void add_account(size_t line, std::string_view name, uint32_t uid) {
    accounts.push_back(CheckAccount{line, names.size(), static_cast<uint32_t>(name.size()), uid});
    names.append(name);
    names.push_back('\0');
  }
  std::string_view name_of(const CheckAccount &a) const {
    return std::string_view(names.data() + a.name_at, a.name_size);
  }
  // The name as a C string, for the lookups.
  const char *c_name_of(const CheckAccount &a) const { return names.data() + a.name_at; }

  void add(size_t line, CheckKind kind, std::string account, std::string message,
           std::string mend = {}) {
    problems.push_back(
        CheckProblem{line, kind, std::move(account), std::move(message), std::move(mend)});
  }
};

// How the reading ended.
enum class CheckReadResult { kOk, kMissing, kNotRegular, kBusy, kUnsupported, kError };

// Has the backend `methods` (whose file is `report->file`) read its file and
// fills the accounts and the problems of form; also checks the file's type
// and mode. On error, `report->error` tells why when it is known.
CheckReadResult check_read_file(struct pdb_methods *methods, CheckReport *report);

// The files a killed change left beside the backend's file, as the backend
// names them (its leftover_files method), each with the command that removes
// it; nothing when the backend cannot say.
void check_leftovers(struct pdb_methods *methods, CheckReport *report);

// `text` quoted for a shell command line, control characters defused.
std::string shell_word(const std::string &text);

// The identity checks on the accounts that were read: duplicate names (case
// ignored), uids and SIDs, accounts without Unix user, uids without a RID,
// stored uids other than the Unix user's.
void check_identities(CheckReport *report);

// The whole check of the backend's file at `path`, printed as text or JSON;
// the exit status.
int check_and_report(struct pdb_methods *methods, const std::string &path, bool json);

}  // namespace kovadmin
