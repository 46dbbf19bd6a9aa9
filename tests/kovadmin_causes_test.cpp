// Why a call failed, from the errno of the failed step to kovadmin's words:
// every errno that an open of the password file can give reaches the
// backend's record as the cause and the status of the host's one errno
// table, and kovadmin words and exits by that cause, showing the same status.
// An open made to fail by a shim (tests/helpers/open_errno_shim.cpp) stands
// for any step: the record and the words do not depend on which one failed.
//
// And names: kovadmin check finds two lines of one name exactly when the
// backend's lookup of one of them finds the other, for names that differ in
// ASCII case (one name to the lookups) and in other bytes, which the lookups
// compare as they are.
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;
using kovtest::hex32;
using kovtest::kov_line;

// What kovadmin says of a lookup that could not look.
enum class Words {
  kCannotUse,     // "cannot use FILE: ERRNO TEXT": the cause is the file's access or a read
  kCannotLookUp,  // the command's own words: "cannot look up the account alice"
};

struct ErrnoCase {
  const char *name;
  int err;
  enum pdb_cause cause;
  NTSTATUS status;
  Words words;
  int exit_status;
};

const ErrnoCase kErrnoCases[] = {
    {"EPERM", EPERM, PDB_CAUSE_PERMISSION, STATUS_ACCESS_DENIED, Words::kCannotUse, 7},
    {"EACCES", EACCES, PDB_CAUSE_PERMISSION, STATUS_ACCESS_DENIED, Words::kCannotUse, 7},
    {"EROFS", EROFS, PDB_CAUSE_PERMISSION, STATUS_MEDIA_WRITE_PROTECTED, Words::kCannotUse, 7},
    {"EIO", EIO, PDB_CAUSE_IO, STATUS_IO_DEVICE_ERROR, Words::kCannotUse, 7},
    // A missing file is no missing account: never STATUS_OBJECT_NAME_NOT_FOUND.
    {"ENOENT", ENOENT, PDB_CAUSE_NOT_FOUND, STATUS_NO_SUCH_FILE, Words::kCannotLookUp, 7},
    {"ENOTDIR", ENOTDIR, PDB_CAUSE_NOT_FOUND, STATUS_NOT_A_DIRECTORY, Words::kCannotLookUp, 7},
    {"ENOSPC", ENOSPC, PDB_CAUSE_NO_SPACE, STATUS_DISK_FULL, Words::kCannotLookUp, 7},
    {"EDQUOT", EDQUOT, PDB_CAUSE_NO_SPACE, STATUS_QUOTA_EXCEEDED, Words::kCannotLookUp, 7},
    {"EFBIG", EFBIG, PDB_CAUSE_TOO_LARGE, STATUS_FILE_TOO_LARGE, Words::kCannotLookUp, 7},
    {"EISDIR", EISDIR, PDB_CAUSE_NOT_REGULAR, STATUS_FILE_IS_A_DIRECTORY, Words::kCannotLookUp, 1},
    {"EINVAL", EINVAL, PDB_CAUSE_NOT_REGULAR, STATUS_INVALID_PARAMETER, Words::kCannotLookUp, 1},
    {"ENOMEM", ENOMEM, PDB_CAUSE_NO_MEMORY, STATUS_NO_MEMORY, Words::kCannotLookUp, 1},
    {"ELOOP", ELOOP, PDB_CAUSE_OTHER, STATUS_OBJECT_PATH_NOT_FOUND, Words::kCannotLookUp, 1},
    {"EMFILE", EMFILE, PDB_CAUSE_OTHER, STATUS_TOO_MANY_OPENED_FILES, Words::kCannotLookUp, 1},
    {"ENFILE", ENFILE, PDB_CAUSE_OTHER, STATUS_TOO_MANY_OPENED_FILES, Words::kCannotLookUp, 1},
    {"ENAMETOOLONG", ENAMETOOLONG, PDB_CAUSE_OTHER, STATUS_NAME_TOO_LONG, Words::kCannotLookUp, 1},
    {"ETXTBSY", ETXTBSY, PDB_CAUSE_OTHER, STATUS_SHARING_VIOLATION, Words::kCannotLookUp, 1},
    {"EAGAIN", EAGAIN, PDB_CAUSE_OTHER, STATUS_FILE_LOCK_CONFLICT, Words::kCannotLookUp, 1},
    {"EINTR", EINTR, PDB_CAUSE_OTHER, STATUS_IO_TIMEOUT, Words::kCannotLookUp, 1},
    // An errno without a status of its own is an I/O error, never absence.
    {"EOVERFLOW", EOVERFLOW, PDB_CAUSE_OTHER, STATUS_IO_DEVICE_ERROR, Words::kCannotLookUp, 1},
    {"ENXIO", ENXIO, PDB_CAUSE_OTHER, STATUS_IO_DEVICE_ERROR, Words::kCannotLookUp, 1},
};

std::string status_words(NTSTATUS st) {
  char num[16];
  snprintf(num, sizeof num, "0x%08X", st);
  return std::string(nt_errstr(st)) + " " + num;
}

class KovadminCausesTest : public KovadminTest {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    write_file(kovpasswd_, kov_line("alice", 2001, hex32(0x11), hex32(0x12)));
  }

  // kovadmin ARGS with every open of the password file failing with `err`
  // (kovadmin's own look at the file opens nothing).
  result kovadmin_with_open_failing(int err, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {
        "/usr/bin/env",
        "LD_PRELOAD=" + kovtest::preloadable(KOV_HELPER(open_errno_shim)),
        "ASAN_OPTIONS=verify_asan_link_order=0",
        "OPEN_ERRNO_PATH=" + kovpasswd_,
        "OPEN_ERRNO=" + std::to_string(err)};
    for (const std::string &a : argv_of(args)) {
      argv.push_back(a);
    }
    return run_program(argv, nullptr);
  }
};

// The host's table itself, as the module and kovadmin both reach it.
TEST_F(KovadminCausesTest, TheHostsTableGivesEachErrnoItsCauseAndStatus) {
  for (const ErrnoCase &c : kErrnoCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unix_error_cause(c.err), c.cause);
  }
  EXPECT_EQ(unix_error_cause(0), PDB_CAUSE_NONE);
  EXPECT_EQ(unix_error_status(ENOENT), STATUS_OBJECT_NAME_NOT_FOUND);  // the host's own
  EXPECT_EQ(map_nt_error_from_unix(EDQUOT), unix_error_status(EDQUOT));
}

// Through the loaded module: the record and the status of each errno.
TEST_F(KovadminCausesTest, EveryErrnoOfAFailedOpenGivesTheModuleItsCauseAndStatus) {
  if (getenv("OPEN_ERRNO_CHILD") == nullptr) {
    kovtest::rerun_current_test(KOV_HELPER(open_errno_shim), {"OPEN_ERRNO_CHILD=1"});
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "open_errno_shim_loaded"), nullptr) << "shim not loaded";
  kovtest::reset_settings({{"unix passwd file", passwd_}, {"guest account", "nobody"}});
  kovtest::Backend b(kovpasswd_);
  setenv("OPEN_ERRNO_PATH", kovpasswd_.c_str(), 1);
  kovtest::LogCapture log(0);  // the backend's lines of each failure, kept from the output
  for (const ErrnoCase &c : kErrnoCases) {
    SCOPED_TRACE(c.name);
    setenv("OPEN_ERRNO", std::to_string(c.err).c_str(), 1);
    kovtest::SamuPtr acct;
    NTSTATUS st = pdb_call_getsampwnam(b.methods(), acct, "alice");
    struct pdb_failure f;
    pdb_call_last_failure(b.methods(), &f);
    EXPECT_EQ(st, c.status) << nt_errstr(st);
    EXPECT_EQ(f.cause, c.cause);
    EXPECT_EQ(f.unix_error, c.err) << strerror(f.unix_error);
  }
  unsetenv("OPEN_ERRNO");
  kovtest::SamuPtr acct;
  EXPECT_EQ(pdb_call_getsampwnam(b.methods(), acct, "alice"), STATUS_SUCCESS);
}

// Through kovadmin: the words and the exit status of the cause, and the
// module's status after them.
TEST_F(KovadminCausesTest, EveryErrnoOfAFailedOpenGivesKovadminsWordsForItsCause) {
  for (const ErrnoCase &c : kErrnoCases) {
    SCOPED_TRACE(c.name);
    result r = kovadmin_with_open_failing(c.err, {"show", "alice"});
    EXPECT_EQ(r.status, c.exit_status) << describe(r);
    std::string why = c.words == Words::kCannotUse
                          ? "cannot use " + kovpasswd_ + ": " + strerror(c.err)
                          : std::string("cannot look up the account alice");
    std::string last = split_lines(r.err).empty() ? "" : split_lines(r.err).back();
    EXPECT_EQ(last, "kovadmin: show: " + why + " (" + status_words(c.status) + ")") << describe(r);
  }
}

// Two lines whose names are one to the lookups: check calls the second a
// duplicate exactly when a lookup of its name finds the first line's
// account. ASCII letters fold; other bytes (Latin-1 or UTF-8 letters among
// them) are compared as they are.
TEST_F(KovadminCausesTest, CheckFindsADuplicateNameExactlyWhenTheLookupDoes) {
  struct NamePair {
    const char *what;
    std::string first, second;
    bool one_name;
  };
  const std::vector<NamePair> pairs = {
      {"ASCII case", "zoe", "ZOE", true},
      {"ASCII case inside", "mcdonald", "McDonald", true},
      {"Latin-1 letters of two cases", "j\xe9r\xf4me", "j\xc9r\xd4me", false},
      {"UTF-8 letters of two cases", "\xc3\xa9lise", "\xc3\x89lise", false},
      {"bytes 0x20 apart above ASCII", "x\xe1", "x\xc1", false},
      {"brackets and letters 0x20 apart", "a[", "a{", false},
  };
  // The Unix users of pair i have the uids 3000 + 10 i + 1 and + 2: the
  // account a lookup builds has the RID of its line's Unix user.
  auto uid_of = [](size_t i, unsigned which) {
    return static_cast<unsigned>(3000 + 10 * i + which);
  };
  std::string users = read_file(passwd_);
  for (size_t i = 0; i < pairs.size(); i++) {
    users += kovtest::passwd_line(pairs[i].first, uid_of(i, 1)) +
             kovtest::passwd_line(pairs[i].second, uid_of(i, 2));
  }
  write_file(passwd_, users, 0644);
  for (size_t i = 0; i < pairs.size(); i++) {
    const NamePair &p = pairs[i];
    SCOPED_TRACE(p.what);
    write_file(kovpasswd_, kov_line(p.first, uid_of(i, 1), hex32(0x11), hex32(0x12)) +
                               kov_line(p.second, uid_of(i, 2), hex32(0x21), hex32(0x22)));
    // The lookup of the second name: the line of the first when they are one.
    result shown = kovadmin({"show", "--json", p.second});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    const std::string rid_of_first = "\"rid\": " + std::to_string(1000 + 2 * uid_of(i, 1)) + ",";
    bool lookup_finds_first = contains(shown.out, rid_of_first);
    result checked = kovadmin({"check", "--json"});
    bool check_finds_duplicate = contains(checked.out, "\"kind\": \"duplicate-name\"");
    EXPECT_EQ(lookup_finds_first, p.one_name) << describe(shown);
    EXPECT_EQ(check_finds_duplicate, lookup_finds_first) << describe(checked);
  }
}

}  // namespace
