// kovadmin check: the identity checks, the report and the command.
//
// Like pwck -r: it changes nothing. It reports the problems of form that the
// reading found, then what the backend would make of each account: a name
// that another line already has (the backend sees only the first, whatever
// the case), a uid or a SID that two accounts share, an account whose Unix
// user is gone (the backend cannot build it), a uid that the algorithmic
// mapping cannot turn into a user RID; and a directory in which others may
// replace the file. Exit status 0 when nothing was found, 1 otherwise. It
// warns, without counting a problem, when the file's owner cannot write the
// directory where a change makes its copy.
#include "kovadmin_check.h"

#include <grp.h>
#include <libgen.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kovadmin.h"
#include "kovadmin_log.h"

namespace kovadmin {

namespace {

// The first account of each key, in an open-addressing table sized once for
// all the accounts: no allocation per account, 8 bytes a slot. A slot holds
// 32 bits of the key's hash (all of an integer key) and the account's index
// + 1 (0: empty). The indexes are those of CheckReport::accounts, which
// fit 32 bits: four thousand million accounts are not read into memory in the
// first place.
class FirstOfKey {
 public:
  explicit FirstOfKey(size_t keys) {
    size_t size = 16;
    while (size < 2 * keys) {
      size *= 2;
    }
    slots_.assign(size, Slot{0, 0});
    mask_ = size - 1;
  }
  // The first index put under `hash` for which `same(that index)` holds; or,
  // when there is none, `index`, which is put there.
  template <class Same>
  uint32_t first(uint64_t hash, uint32_t index, Same same) {
    const auto tag = static_cast<uint32_t>(hash);
    for (size_t at = static_cast<size_t>(hash >> 32) & mask_;; at = (at + 1) & mask_) {
      Slot &s = slots_[at];
      if (s.index_plus_1 == 0) {
        s = Slot{tag, index + 1};
        return index;
      }
      if (s.tag == tag && same(s.index_plus_1 - 1)) {
        return s.index_plus_1 - 1;
      }
    }
  }
  // The same for an integer key: equal keys are equal hashes.
  uint32_t first(uint32_t key, uint32_t index) {
    uint64_t spread = (static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> 32;
    return first((spread << 32) | key, index, [](uint32_t) { return true; });
  }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t index_plus_1;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

std::string quoted_name(std::string_view name) { return "'" + printable(name) + "'"; }

std::string also_on(const CheckReport &r, const CheckAccount &first) {
  return "line " + std::to_string(first.line) + " (" + quoted_name(r.name_of(first)) + ")";
}

// The user RID of `uid`, or false when the mapping cannot give one: it
// computes 1000 + 2 * uid in 32 bits, which wraps for the largest uids.
bool user_rid_of(uint32_t uid, uint32_t *rid) {
  *rid = algorithmic_pdb_uid_to_user_rid(uid);
  return algorithmic_pdb_rid_is_user(*rid) && algorithmic_pdb_user_rid_to_uid(*rid) == uid;
}

std::string sid_text(uint32_t rid) {
  struct dom_sid sid;
  struct dom_sid_buf buf;
  if (!sid_compose(&sid, get_global_sam_sid(), rid)) {
    return "RID " + std::to_string(rid);
  }
  return dom_sid_str_buf(&sid, &buf);
}

// The Unix side of account `i`: its uid and its RID, when it has them.
// `first_of_uid` is the first account of its stored uid.
void check_unix_user(CheckReport *r, uint32_t i, FirstOfKey *by_rid, uint32_t first_of_uid) {
  const CheckAccount &a = r->accounts[i];
  uid_t unix_uid = 0;
  bool found = unix_users_uid_of(r->c_name_of(a), &unix_uid);
  if (FailureCause cause; !found && unix_users_failed(&cause)) {
    r->unix_users_error = cause.words;
    return;
  }
  std::string_view name = r->name_of(a);
  if (!found) {
    r->add(a.line, CheckKind::kNoUnixUser, std::string(name),
           "no Unix user " + quoted_name(name) + " (the backend cannot build the account)");
    return;
  }
  auto uid = static_cast<uint32_t>(unix_uid);
  if (uid != a.uid) {
    // A lookup by SID finds the account by its stored uid, which the SID of
    // the Unix user does not give.
    r->add(a.line, CheckKind::kUidDiffers, std::string(name),
           "the stored uid " + std::to_string(a.uid) + " of " + quoted_name(name) +
               " is not the Unix user's uid " + std::to_string(uid) +
               " (the backend cannot find the account by its SID)",
           // A hand edit keeps the hashes; a delete and add would lose them,
           // and no other command rewrites a stored uid.
           "kovadmin edit, and give line " + std::to_string(a.line) + " the uid " +
               std::to_string(uid));
  }
  uint32_t rid = 0;
  if (!user_rid_of(uid, &rid)) {
    r->add(a.line, CheckKind::kUidWithoutRid, std::string(name),
           "the uid " + std::to_string(uid) + " of the Unix user " + quoted_name(name) +
               " cannot map to a user RID (1000 + 2 x uid passes 32 bits)");
    return;
  }
  uint32_t first_of_rid = by_rid->first(rid, i);
  // Two lines that share the stored uid were told already.
  if (first_of_rid == i || first_of_rid == first_of_uid) {
    return;
  }
  r->add(a.line, CheckKind::kDuplicateSid, std::string(name),
         "duplicate SID " + sid_text(rid) + " of " + quoted_name(name) + " (Unix uid " +
             std::to_string(uid) + "), as on " + also_on(*r, r->accounts[first_of_rid]));
}

bool has_unix_user_with_uid(const char *name, uint32_t uid) {
  uid_t found = 0;
  return unix_users_uid_of(name, &found) && found == uid;
}

bool has_unix_user(const char *name) {
  uid_t found = 0;
  return unix_users_uid_of(name, &found);
}

// Whether two lines of one uid are what a rename of `left` to `renamed`
// leaves between its steps, as the backend names its states: both lines, the
// Unix user of the uid has the name `renamed`, and `left` has none.
bool rename_left_both_lines(const CheckReport &r, const CheckAccount &left,
                            const CheckAccount &renamed) {
  const auto presence = [](bool has) { return has ? PDB_PRESENCE_PRESENT : PDB_PRESENCE_ABSENT; };
  const struct pdb_rename_facts facts = {
      PDB_PRESENCE_PRESENT, PDB_PRESENCE_PRESENT, presence(has_unix_user(r.c_name_of(left))),
      presence(has_unix_user_with_uid(r.c_name_of(renamed), renamed.uid))};
  return pdb_rename_state_of(&facts) == PDB_RENAME_OLD_LINE_LEFT;
}

// Two lines of one uid that a rename in another process is working on (the
// backend says so: its marks are held): said as such, with nothing to mend,
// since the rename ends by itself. A rename whose marks are gone was killed
// or has failed, and the lines are judged below.
bool rename_in_progress(CheckReport *r, const CheckAccount &first, const CheckAccount &second) {
  struct pdb_rename_in_progress progress;
  if (r->methods == nullptr ||
      pdb_call_rename_in_progress(r->methods, r->c_name_of(first), &progress) != STATUS_SUCCESS) {
    return false;
  }
  const bool first_is_old = name_equal(progress.old_name, r->name_of(first)) &&
                            name_equal(progress.new_name, r->name_of(second));
  const bool first_is_new = name_equal(progress.new_name, r->name_of(first)) &&
                            name_equal(progress.old_name, r->name_of(second));
  if (!first_is_old && !first_is_new) {
    return false;
  }
  const CheckAccount &old_line = first_is_old ? first : second;
  const CheckAccount &new_line = first_is_old ? second : first;
  r->add(old_line.line, CheckKind::kRenameInProgress, std::string(r->name_of(old_line)),
         "a rename of " + quoted_name(r->name_of(old_line)) + " to " +
             quoted_name(r->name_of(new_line)) + " is in progress (line " +
             std::to_string(new_line.line) + ", the same uid " + std::to_string(old_line.uid) +
             "): it ends by itself; check again once it has");
  return true;
}

// Two lines of one uid, where the Unix user of that uid has the name of one
// and the other name has no Unix user: what a rename leaves when it is
// killed between its steps (the script renamed the Unix user, the old line
// was not removed yet), or when its last step failed. Said as such, with the
// command that finishes it.
void check_interrupted_rename(CheckReport *r, const CheckAccount &first,
                              const CheckAccount &second) {
  if (rename_in_progress(r, first, second)) {
    return;
  }
  const CheckAccount *renamed = nullptr, *left = nullptr;
  if (rename_left_both_lines(*r, second, first)) {
    renamed = &first, left = &second;
  } else if (rename_left_both_lines(*r, first, second)) {
    renamed = &second, left = &first;
  }
  if (renamed == nullptr) {
    return;
  }
  std::string_view left_name = r->name_of(*left), renamed_name = r->name_of(*renamed);
  r->add(left->line, CheckKind::kInterruptedRename, std::string(left_name),
         "an interrupted rename of " + quoted_name(left_name) + " to " + quoted_name(renamed_name) +
             " (line " + std::to_string(renamed->line) + ", the same uid " +
             std::to_string(left->uid) + "; only " + quoted_name(renamed_name) +
             " has a Unix user): kovadmin delete " + printable(left_name) + " finishes it");
}

}  // namespace

std::string shell_word(const std::string &text) {
  std::string quoted = "'";
  for (char c : printable(text)) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

void check_identities(CheckReport *r) {
  // One look at the Unix user file for all the lookups below, as the
  // listing does, rather than a stat() of it per account.
  UnixUsersPin pin;
  const size_t n = r->accounts.size();
  FirstOfKey by_name(n), by_uid(n), by_rid(n);
  for (uint32_t i = 0; i < n; i++) {
    // Copied: the problems added below do not move the accounts, but a
    // reference would not say so.
    const CheckAccount a = r->accounts[i];
    std::string_view name = r->name_of(a);
    // Names folded and compared as the backend's lookups compare them.
    uint32_t named = by_name.first(name_fold_hash(name), i, [&](uint32_t j) {
      return name_equal(r->name_of(r->accounts[j]), name);
    });
    if (named != i) {
      // The backend finds only the first line of a name: this one is dead.
      r->add(a.line, CheckKind::kDuplicateName, std::string(name),
             "duplicate name " + quoted_name(name) + ", as on " + also_on(*r, r->accounts[named]) +
                 ": the backend sees only the first");
      continue;
    }
    uint32_t same = by_uid.first(a.uid, i);
    if (same != i) {
      r->add(a.line, CheckKind::kDuplicateUid, std::string(name),
             "duplicate uid " + std::to_string(a.uid) + " of " + quoted_name(name) + ", as on " +
                 also_on(*r, r->accounts[same]));
      check_interrupted_rename(r, r->accounts[same], a);
    }
    if (r->unix_users_error.empty()) {
      check_unix_user(r, i, &by_rid, same);
    }
  }
  if (!r->unix_users_error.empty()) {
    r->add(0, CheckKind::kUnixUsers, {},
           r->unix_users_error + ": the accounts' Unix users are not checked");
  }
}

namespace {

// Others may replace a file in a directory they can write, unless the
// directory is sticky; even then they can create files beside it. Both the
// directory of the path and, for a symbolic link, that of its target count.
void check_directory(CheckReport *r, const std::string &path) {
  std::string copy = path;
  std::vector<std::string> dirs = {dirname(copy.data())};
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) != nullptr) {
    std::string target_dir = dirname(real);
    if (target_dir != dirs[0]) {
      dirs.push_back(target_dir);
    }
  }
  for (const auto &dir : dirs) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) == 0) {
      continue;
    }
    r->add(0, CheckKind::kDirectory, {},
           "the directory " + printable(dir) + " is writable by others" +
               ((st.st_mode & S_ISVTX) != 0 ? " (sticky: they can create files beside it)"
                                            : ": they can replace the password file"),
           "chmod o-w " + shell_word(dir));
  }
}

// Whether `who` (with its groups) may create files in a directory of
// `dir_st`, as the kernel judges by the mode bits (ACLs aside).
bool may_write_directory(uid_t who, const struct stat &dir_st) {
  if (who == 0) {
    return true;
  }
  if (dir_st.st_uid == who) {
    return (dir_st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
  }
  bool in_group = false;
  if (const struct passwd *pw = getpwuid(who); pw != nullptr) {
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    in_group = std::find(groups.begin(), groups.end(), dir_st.st_gid) != groups.end();
  }
  if (in_group) {
    return (dir_st.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
  }
  return (dir_st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

// A change that cannot be made in place writes a copy beside the file (in
// the directory the backend names): a file whose owner cannot write there
// can have some of its lines changed by its owner and not others. A
// warning, not a problem: the file itself is sound.
std::vector<std::string> owner_directory_warnings(struct pdb_methods *methods,
                                                  const std::string &path) {
  struct pdb_copy_place place;
  struct stat file_st, dir_st;
  if (pdb_call_copy_place(methods, &place) != STATUS_SUCCESS || stat(path.c_str(), &file_st) != 0 ||
      stat(place.directory, &dir_st) != 0 || may_write_directory(file_st.st_uid, dir_st)) {
    return {};
  }
  return {"the owner of " + printable(path) + " (uid " + std::to_string(file_st.st_uid) +
          ") cannot write its directory " + printable(place.directory) +
          ", where a change that cannot be made in place writes its copy: such changes by the "
          "owner fail"};
}

void print_text(const CheckReport &r, const std::vector<std::string> &warnings) {
  std::string file = printable(r.file);
  for (const auto &w : warnings) {
    printf("%s: warning: %s\n", file.c_str(), w.c_str());
  }
  for (const auto &p : r.problems) {
    std::string mend = p.mend.empty() ? "" : "; to mend: " + p.mend;
    if (p.line == 0) {
      printf("%s: %s%s\n", file.c_str(), p.message.c_str(), mend.c_str());
    } else {
      printf("%s:%zu: %s%s\n", file.c_str(), p.line, p.message.c_str(), mend.c_str());
    }
  }
  if (quiet()) {  // -q: the problems alone
    return;
  }
  printf("%s: %zu lines, %zu accounts, ", file.c_str(), r.lines, r.accounts.size());
  if (r.problems.empty()) {
    printf("no problems\n");
  } else {
    printf("%zu problem%s\n", r.problems.size(), r.problems.size() == 1 ? "" : "s");
  }
}

void print_json(const CheckReport &r, const std::vector<std::string> &warnings) {
  printf("{\"file\": %s, \"lines\": %zu, \"accounts\": %zu, ", json_string(r.file).c_str(), r.lines,
         r.accounts.size());
  if (!warnings.empty()) {
    printf("\"warnings\": [");
    for (size_t i = 0; i < warnings.size(); i++) {
      printf("%s%s", i == 0 ? "" : ", ", json_string(warnings[i]).c_str());
    }
    printf("], ");
  }
  printf("\"problems\": [");
  const char *sep = "";
  for (const auto &p : r.problems) {
    std::string line = p.line == 0 ? "null" : std::to_string(p.line);
    std::string account = p.account.empty() ? "null" : json_string(p.account);
    std::string mend = p.mend.empty() ? "null" : json_string(p.mend);
    printf(
        "%s\n  {\"line\": %s, \"kind\": \"%s\", \"account\": %s, \"message\": %s, "
        "\"mend\": %s}",
        sep, line.c_str(), check_kind_text(p.kind), account.c_str(), json_string(p.message).c_str(),
        mend.c_str());
    sep = ",";
  }
  printf("%s]}\n", r.problems.empty() ? "" : "\n");
}

// What to say of a path with no file: init creates one, but refuses a path
// that holds a symbolic link, even one to nothing.
std::string missing_file_words(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    return printable(path) + " is a symbolic link to nothing (" + printable(to) +
           "): point it at the password file, or remove it and run kovadmin init";
  }
  return "no password file at " + path + " (kovadmin init creates one)";
}

}  // namespace

int check_and_report(struct pdb_methods *methods, const std::string &path, bool json) {
  if (path.empty()) {
    complain("check: no password file is set (the \"kov passwd file\" setting, or -f PATH)");
    return kExitFailed;
  }
  CheckReport r;
  r.file = path;
  r.methods = methods;
  switch (check_read_file(methods, &r)) {
    case CheckReadResult::kOk:
      break;
    case CheckReadResult::kMissing:
      complain("check: " + missing_file_words(path));
      return kExitFailed;
    case CheckReadResult::kNotRegular:
      complain("check: " + path + " is not a regular file");
      return kExitFailed;
    case CheckReadResult::kBusy:
      complain("check: " + busy_words(path, r.seconds));
      return kExitBusy;
    case CheckReadResult::kUnsupported:
      complain("check: the backend cannot check its file (it has no check_file method)");
      return kExitFailed;
    case CheckReadResult::kError:
      complain("check: cannot read " + path + ": " +
               (r.error != 0 ? strerror(r.error) : "unknown error"));
      return kExitIo;
  }
  check_directory(&r, path);
  check_leftovers(methods, &r);
  check_identities(&r);
  std::stable_sort(r.problems.begin(), r.problems.end(),
                   [](const CheckProblem &a, const CheckProblem &b) { return a.line < b.line; });
  const std::vector<std::string> warnings = owner_directory_warnings(methods, path);
  if (json) {
    print_json(r, warnings);
  } else {
    print_text(r, warnings);
  }
  if (!r.unix_users_error.empty()) {
    complain("check: " + r.unix_users_error + "; the accounts' Unix users are not checked");
    return kExitIo;
  }
  return r.problems.empty() ? kExitOk : kExitFailed;
}

int cmd_check(const Context &ctx, const CommandArgs &a) {
  return check_and_report(ctx.methods, ctx.file, a.json);
}

}  // namespace kovadmin
