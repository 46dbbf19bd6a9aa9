// What a lookup's status says, through the loaded module: a lookup that could
// not look (the password file, its lock, a read, the Unix user database) is
// no lookup that found nothing. Its status is none that a caller takes for
// "no such account", and last_failure holds the cause that status stands
// for; true absence is STATUS_UNSUCCESSFUL with no failure. And the SID
// lookup answers from one scan of the file, under one lock, however many
// stale lines of the uid stand before the account.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kovtest.h"
#include "lock_probe.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::LogCapture;
using kovtest::SamuPtr;

// The statuses that callers take for "no such account": this backend's own
// and the ones other backends give.
bool names_absence(NTSTATUS st) {
  for (NTSTATUS absent : {STATUS_UNSUCCESSFUL, STATUS_NO_SUCH_USER, STATUS_OBJECT_NAME_NOT_FOUND,
                          STATUS_NOT_FOUND, STATUS_NONE_MAPPED}) {
    if (st == absent) {
      return true;
    }
  }
  return false;
}

enum class By { name, sid };
const By kBoth[] = {By::name, By::sid};
const char *by_name(By by) { return by == By::name ? "by name" : "by sid"; }

struct dom_sid sid_of_uid(uint32_t uid) {
  struct dom_sid sid;
  EXPECT_TRUE(sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(uid)));
  return sid;
}

struct Outcome {
  NTSTATUS status;
  struct pdb_failure failure;
  std::string username;  // of the account found
};

// One lookup of `name` (by name) or of the SID of `uid` (by sid).
Outcome look_up(const kovtest::Backend &b, By by, const char *name, uint32_t uid) {
  SamuPtr acct;
  struct dom_sid sid = sid_of_uid(uid);
  Outcome o;
  o.status = by == By::name ? pdb_call_getsampwnam(b.methods(), acct, name)
                            : pdb_call_getsampwsid(b.methods(), acct, &sid);
  pdb_call_last_failure(b.methods(), &o.failure);
  if (o.status == STATUS_SUCCESS) {
    o.username = pdb_get_username(acct);
  }
  return o;
}

// What a lookup that could not look must give.
struct Failed {
  enum pdb_cause cause;
  int unix_error;
  NTSTATUS status;
};

void expect_failed(const Outcome &o, const Failed &want, const LogCapture &log) {
  EXPECT_FALSE(names_absence(o.status)) << "read as absence: " << nt_errstr(o.status) << log.dump();
  EXPECT_EQ(o.status, want.status) << nt_errstr(o.status) << " for " << nt_errstr(want.status);
  EXPECT_NE(o.failure.cause, PDB_CAUSE_NONE);
  EXPECT_EQ(o.failure.cause, want.cause);
  EXPECT_EQ(o.failure.unix_error, want.unix_error) << strerror(o.failure.unix_error);
  EXPECT_NE(o.failure.operation, nullptr);
}

class LookupStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users = dir.file("passwd");
    kovtest::write_file(users, kovtest::passwd_line("alice", 1001) +
                                   kovtest::passwd_line("bob", 1002) +
                                   kovtest::passwd_line("dave", 4000));
    use_users(users);
    path = dir.file("kovpasswd");
    kovtest::write_file(path, kov_line("alice", 1001, hex32(0x11), hex32(0x12)));
  }
  void TearDown() override {
    kovtest::reset_settings();
    unix_users_flush_cache();
  }
  void use_users(const std::string &file) {
    kovtest::reset_settings({{"unix passwd file", file}, {"guest account", "gast"}});
    unix_users_flush_cache();
  }

  kovtest::TempDir dir;
  std::string users;
  std::string path;
};

// The cases that need no other process: a Unix user database that cannot be
// read, a password file that cannot be opened.
TEST_F(LookupStatusTest, ALookupThatCouldNotLookGivesAFailureWithItsCause) {
  ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
  struct Case {
    const char *what;
    std::string kovpasswd;  // the backend's location
    std::string users;      // the "unix passwd file"
    Failed want;
  };
  std::vector<Case> cases = {
      {"the Unix user database is missing",
       path,
       dir.file("nonexistent"),
       {PDB_CAUSE_UNIX_USERS, ENOENT, STATUS_NO_SUCH_FILE}},
      {"the Unix user database is a directory",
       path,
       dir.path(),
       {PDB_CAUSE_UNIX_USERS, EISDIR, STATUS_FILE_IS_A_DIRECTORY}},
      {"the Unix user database gives EIO",
       path,
       "/proc/self/mem",
       {PDB_CAUSE_UNIX_USERS, EIO, STATUS_IO_DEVICE_ERROR}},
      {"the password file is a directory",
       dir.file("adir"),
       users,
       {PDB_CAUSE_NOT_REGULAR, EISDIR, STATUS_FILE_IS_A_DIRECTORY}},
      {"the password file's directory is missing",
       dir.file("none/kovpasswd"),
       users,
       {PDB_CAUSE_NOT_FOUND, ENOENT, STATUS_NO_SUCH_FILE}},
      {"no password file is set", "", users, {PDB_CAUSE_NOT_FOUND, ENOENT, STATUS_NO_SUCH_FILE}},
  };
  if (geteuid() != 0) {  // root reads a file of mode 0000
    const std::string closed = dir.file("closed");
    kovtest::write_file(closed, kov_line("alice", 1001, hex32(0x11), hex32(0x12)), 0000);
    cases.push_back({"the password file cannot be read",
                     closed,
                     users,
                     {PDB_CAUSE_PERMISSION, EACCES, STATUS_ACCESS_DENIED}});
  }
  for (const auto &c : cases) {
    for (By by : kBoth) {
      SCOPED_TRACE(std::string(c.what) + ", " + by_name(by));
      use_users(c.users);
      kovtest::Backend b(c.kovpasswd);
      LogCapture log(0);
      expect_failed(look_up(b, by, "alice", 1001), c.want, log);
    }
  }
}

// The lock held by another process past the bound.
TEST_F(LookupStatusTest, ALockHeldPastTheBoundIsAFailure) {
  kovtest::LockHolder holder(path, "w", -1);
  ASSERT_TRUE(holder.wait_ready());
  kovtest::Backend b(path);
  for (By by : kBoth) {
    SCOPED_TRACE(by_name(by));
    LogCapture log(0);
    Outcome o = look_up(b, by, "alice", 1001);
    EXPECT_FALSE(names_absence(o.status)) << nt_errstr(o.status) << log.dump();
    EXPECT_EQ(o.status, STATUS_LOCK_NOT_GRANTED) << nt_errstr(o.status);
    EXPECT_EQ(o.failure.cause, PDB_CAUSE_BUSY);
  }
  holder.release();
}

// The cases that need the fault shim, each in a new process of this program:
// a read error of the password file (its second line), and the system's
// lookup of Unix users giving an error.
TEST_F(LookupStatusTest, AFaultWhileLookingIsAFailure) {
  struct Case {
    const char *what;
    std::vector<std::string> env;
    Failed want;
  };
  const std::vector<Case> cases = {
      {"a read error of the password file",
       {"CHANGES_FAULT_FGETS=2"},
       {PDB_CAUSE_IO, EIO, STATUS_IO_DEVICE_ERROR}},
      {"the system's lookup gives EIO",
       {"CHANGES_FAULT_GETPWNAM=" + std::to_string(EIO), "LOOKUP_STATUS_SYSTEM=1"},
       {PDB_CAUSE_UNIX_USERS, EIO, STATUS_IO_DEVICE_ERROR}},
      {"the system's lookup gives EMFILE",
       {"CHANGES_FAULT_GETPWNAM=" + std::to_string(EMFILE), "LOOKUP_STATUS_SYSTEM=1"},
       {PDB_CAUSE_UNIX_USERS, EMFILE, STATUS_TOO_MANY_OPENED_FILES}},
  };
  const char *which = getenv("LOOKUP_STATUS_CASE");
  if (which == nullptr) {
    for (size_t i = 0; i < cases.size(); i++) {
      SCOPED_TRACE(cases[i].what);
      std::vector<std::string> env = cases[i].env;
      env.push_back("LOOKUP_STATUS_CASE=" + std::to_string(i));
      env.push_back("LOOKUP_STATUS_DIR=" + dir.path());
      kovtest::rerun_current_test(KOV_HELPER(changes_fault_shim), env);
    }
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  const Case &c = cases[static_cast<size_t>(atoi(which))];
  SCOPED_TRACE(c.what);
  // The parent's directory: the shim's faults apply below it, and its file
  // has three lines (the second one fails to read).
  const std::string theirs = std::string(getenv("LOOKUP_STATUS_DIR")) + "/faults" + which;
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  const std::string file = theirs + "/kovpasswd";
  kovtest::write_file(file, kov_line("bob", 1002, hex32(0x21), hex32(0x22)) +
                                kov_line("carol", 1003, hex32(0x31), hex32(0x32)) +
                                kov_line("alice", 1001, hex32(0x11), hex32(0x12)));
  use_users(getenv("LOOKUP_STATUS_SYSTEM") != nullptr ? "" : users);
  kovtest::Backend b(file);
  setenv("CHANGES_FAULT_DIR", theirs.c_str(), 1);
  for (By by : kBoth) {
    SCOPED_TRACE(by_name(by));
    LogCapture log(0);
    expect_failed(look_up(b, by, "alice", 1001), c.want, log);
  }
}

// True absence is STATUS_UNSUCCESSFUL with nothing failed (or only lines
// passed over for a missing Unix user, which is no failure either).
TEST_F(LookupStatusTest, TrueAbsenceIsUnsuccessfulWithoutAFailure) {
  struct Case {
    const char *what;
    std::string file;
    By by;
    const char *name;
    uint32_t uid;
    enum pdb_cause cause;
  };
  const std::string alice = kov_line("alice", 1001, hex32(0x11), hex32(0x12));
  const std::string ghost = kov_line("ghost", 1500, hex32(0x51), hex32(0x52));
  const std::vector<Case> cases = {
      {"no line of the name", alice, By::name, "nobody", 0, PDB_CAUSE_NONE},
      {"no line of the uid", alice, By::sid, nullptr, 1234, PDB_CAUSE_NONE},
      {"an empty file", "", By::name, "alice", 0, PDB_CAUSE_NONE},
      {"a line whose uid is no longer its Unix user's",
       kov_line("alice", 4000, hex32(0x11), hex32(0x12)), By::sid, nullptr, 4000, PDB_CAUSE_NONE},
      {"a line without Unix user, by name", ghost, By::name, "ghost", 0, PDB_CAUSE_NO_UNIX_USER},
      {"a line without Unix user, by sid", ghost, By::sid, nullptr, 1500, PDB_CAUSE_NO_UNIX_USER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kovtest::write_file(path, c.file);
    kovtest::Backend b(path);
    Outcome o = look_up(b, c.by, c.name, c.uid);
    EXPECT_EQ(o.status, STATUS_UNSUCCESSFUL) << nt_errstr(o.status);
    EXPECT_EQ(o.failure.cause, c.cause);
  }
  // A SID outside the domain.
  kovtest::Backend b(path);
  struct dom_sid other;
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-9-9-9-3002", &other));
  SamuPtr acct;
  EXPECT_EQ(pdb_call_getsampwsid(b.methods(), acct, &other), STATUS_UNSUCCESSFUL);
  struct pdb_failure f;
  pdb_call_last_failure(b.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_NONE);
}

// The count of a group ("fclose=3 ") in the shim's report.
long count_in(const std::string &report, const std::string &group) {
  size_t at = report.find(group + "=");
  return at == std::string::npos ? -1 : atol(report.c_str() + at + group.size() + 1);
}

// Several lines carry the uid and the first ones are stale: their Unix
// user's uid is another now (alice, bob), or they have no Unix user
// (ghost). The SID lookup passes over them and finds dave, opening and
// closing the file once, with the reads of one scan of it: those of a name
// lookup that reads the whole file.
TEST_F(LookupStatusTest, TheSidLookupPassesOverStaleLinesInOneScan) {
  const std::string file = kov_line("alice", 4000, hex32(0x11), hex32(0x12)) +
                           kov_line("bob", 4000, hex32(0x21), hex32(0x22)) +
                           kov_line("ghost", 4000, hex32(0x31), hex32(0x32)) +
                           kov_line("dave", 4000, hex32(0x41), hex32(0x42)) +
                           kov_line("alice", 1001, hex32(0x51), hex32(0x52));
  if (getenv("LOOKUP_STATUS_SCAN") == nullptr) {
    kovtest::write_file(path, file);
    kovtest::rerun_current_test(KOV_HELPER(rel_fault_shim),
                                {"LOOKUP_STATUS_SCAN=1", "REL_FAULT_PATH=" + path,
                                 "KOV_TEST_PATH=" + path, "KOV_TEST_USERS=" + users});
    return;
  }
  auto arm = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "rel_fault_arm"));
  auto disarm = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "rel_fault_disarm"));
  auto report = reinterpret_cast<void (*)(char *, size_t)>(dlsym(RTLD_DEFAULT, "rel_fault_report"));
  ASSERT_TRUE(arm != nullptr && disarm != nullptr && report != nullptr) << "shim not loaded";
  const std::string theirs = getenv("KOV_TEST_PATH");
  use_users(getenv("KOV_TEST_USERS"));
  kovtest::Backend b(theirs);

  // The closes and the reads of the file during one lookup (arming starts
  // the counts afresh).
  auto counted = [&](By by, const char *name, uint32_t uid, Outcome *o) {
    char counts[512] = "";
    arm();
    *o = look_up(b, by, name, uid);
    disarm();
    report(counts, sizeof counts);
    return std::pair<long, long>{count_in(counts, "fclose"), count_in(counts, "read")};
  };
  Outcome by_sid;
  LogCapture log;
  auto [sid_closes, sid_reads] = counted(By::sid, nullptr, 4000, &by_sid);
  ASSERT_EQ(by_sid.status, STATUS_SUCCESS) << nt_errstr(by_sid.status) << log.dump();
  EXPECT_EQ(by_sid.username, "dave");
  EXPECT_EQ(log.count_containing(": passed over\n"), 2) << log.dump();  // alice and bob

  Outcome whole;
  auto [name_closes, name_reads] = counted(By::name, "nobody", 0, &whole);
  EXPECT_EQ(whole.status, STATUS_UNSUCCESSFUL);
  ASSERT_EQ(name_closes, 1) << "the shim does not see the close";
  EXPECT_EQ(sid_closes, 1) << "the file was opened again for a later candidate";
  EXPECT_LE(sid_reads, name_reads) << "the file was read again for a later candidate";
  EXPECT_TRUE(kovtest::other_process_can_lock(theirs));
}

}  // namespace
