// kovadmin when something cannot be read: a Unix user database that cannot
// be read is no "every Unix user deleted", and a read error of the password
// file is no end of it. The commands fail with the cause (exit 7) instead of
// a short list, "no such account" or "its Unix user is missing"; no message
// suggests deleting; a deletion, which goes by name, still works.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using kovadmin_test::contains;
using kovadmin_test::describe;
using kovadmin_test::result;
using kovadmin_test::run_options;
using kovtest::read_file;

// Environment entries set around one run of kovadmin (the harness passes the
// test's environment on).
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>> &vars) : vars_(vars) {
    for (const auto &[k, v] : vars_) {
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto &[k, v] : vars_) {
      unsetenv(k.c_str());
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The fault shim in a kovadmin of the sanitizer build: its runtime's check
// that it comes first among the loaded libraries is turned off.
std::vector<std::pair<std::string, std::string>> with_shim(
    std::vector<std::pair<std::string, std::string>> faults) {
  faults.push_back({"LD_PRELOAD", kovtest::preloadable(KOV_HELPER(changes_fault_shim))});
  const char *asan = getenv("ASAN_OPTIONS");
  faults.push_back(
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  return faults;
}

class KovadminUnixUsersTest : public kovadmin_test::KovadminTest {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    add("alice", "password");
    add("bob", "password");
    before_ = read_file(kovpasswd_);
  }

  // A database that cannot be read: the setting's value, the message's
  // path and error, how to run.
  struct Database {
    std::string what;
    std::string setting;
    std::string path;
    int err;
    run_options as = {};
    std::vector<std::pair<std::string, std::string>> env = {};
    bool closed = false;  // the passwd file made readable by its owner only
  };

  // The databases this run can make: missing, a directory, EIO, unreadable
  // for the user who runs kovadmin (as nobody, when the tests run as root and
  // nobody can reach the build tree), the system's lookup failing.
  std::vector<Database> databases() {
    std::vector<Database> d = {
        {"missing", dir_.file("nonexistent"), dir_.file("nonexistent"), ENOENT},
        {"a directory", dir_.path(), dir_.path(), EISDIR},
        {"EIO at offset 0", "/proc/self/mem", "/proc/self/mem", EIO},
        {"the system's lookup failing",
         "",
         "(system: getpwnam_r)",
         EIO,
         {},
         with_shim({{"CHANGES_FAULT_GETPWNAM", std::to_string(EIO)}})},
    };
    if (geteuid() == 0) {
      run_options as_nobody;
      as_nobody.uid = 65534;
      chmod(dir_.path().c_str(), 0755);
      chmod(conf_.c_str(), 0644);
      if (kovadmin_test::run_program({KOVADMIN_PATH, "--version"}, nullptr, as_nobody).status ==
          0) {
        d.push_back({"unreadable", passwd_, passwd_, EACCES, as_nobody, {}, true});
      } else {
        std::printf("[  SKIPPED ] unreadable database: uid 65534 cannot reach the build tree\n");
      }
    }
    return d;
  }

  // Runs `args` against `d` (the password file given to its user).
  result run(const Database &d, std::vector<std::string> args) {
    if (d.as.uid != static_cast<uid_t>(-1)) {
      EXPECT_EQ(chown(kovpasswd_.c_str(), d.as.uid, d.as.uid), 0);
    }
    args.insert(args.begin(), {"-o", "unix passwd file=" + d.setting});
    ScopedEnv env(d.env);
    chmod(passwd_.c_str(), d.closed ? 0600 : 0644);
    const std::string password = "secret\n";
    result r = kovadmin(args, &password, d.as);
    chmod(passwd_.c_str(), 0644);
    EXPECT_EQ(chown(kovpasswd_.c_str(), 0, 0), 0);
    return r;
  }

  std::string cannot_read(const Database &d) const {
    return "cannot read the Unix user database " + d.path + ": " + strerror(d.err);
  }

  std::string before_;
};

// Every command that needs a Unix user says why it could not have it, with
// exit status 7, and changes nothing; none says an account is missing or
// suggests deleting it.
TEST_F(KovadminUnixUsersTest, ADatabaseThatCannotBeReadFailsTheCommands) {
  struct Command {
    std::vector<std::string> args;
    std::string line;  // the line standard error must hold, after "kovadmin: "
  };
  for (const auto &d : databases()) {
    const std::vector<Command> commands = {
        {{"list"}, "list: " + cannot_read(d) + "\n"},
        {{"list", "--json"}, "list: " + cannot_read(d) + "\n"},
        {{"show", "alice"}, "show: " + cannot_read(d) + "\n"},
        {{"show", "--sid", "S-1-5-21-1000-2000-3000-5002"}, "show: " + cannot_read(d) + "\n"},
        {{"passwd", "alice", "--password-stdin"}, "passwd: " + cannot_read(d) + "\n"},
        {{"set", "alice", "--disable"}, "set: " + cannot_read(d) + "\n"},
        {{"add", "carol", "--no-password"}, "add: " + cannot_read(d) + "\n"},
        {{"check"}, "check: " + cannot_read(d) + "; the accounts' Unix users are not checked\n"},
    };
    for (const auto &c : commands) {
      SCOPED_TRACE(d.what + ": " + c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
      result r = run(d, c.args);
      EXPECT_EQ(r.status, 7) << describe(r);
      EXPECT_TRUE(contains(r.err, "kovadmin: " + c.line)) << describe(r);
      for (const char *never : {"missing", "delete", "not in unix passwd database"}) {
        EXPECT_FALSE(contains(r.err, never)) << never << "\n" << describe(r);
      }
      if (c.args[0] == "list") {
        EXPECT_FALSE(contains(r.out, "account")) << "a short list\n" << describe(r);
      }
      EXPECT_FALSE(contains(r.out, "no problems")) << describe(r);
      EXPECT_FALSE(contains(r.out, "no Unix user")) << describe(r);
      EXPECT_EQ(read_file(kovpasswd_), before_);
    }
  }
}

// The deletion needs no Unix user: it deletes by name, and says why it did
// not look the account up.
TEST_F(KovadminUnixUsersTest, ADatabaseThatCannotBeReadDoesNotStopADeletion) {
  for (const auto &d : databases()) {
    if (d.closed) {
      continue;  // nobody may not replace a file in the test's directory
    }
    SCOPED_TRACE(d.what);
    kovadmin_test::write_file(kovpasswd_, before_);
    result r = run(d, {"delete", "alice"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "deleted alice\n");
    EXPECT_TRUE(contains(
        r.err, "kovadmin: delete: " + cannot_read(d) + "; the account alice is deleted by name\n"))
        << describe(r);
    EXPECT_EQ(read_file(kovpasswd_), kovadmin_test::split_lines(before_)[1] + "\n");
    // A name without a line is still no such account.
    r = run(d, {"delete", "alice"});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_TRUE(contains(r.err, "no such account: alice")) << describe(r);
  }
}

// A read error of the password file (the shim fails its second line read)
// fails the listing and the lookups with the file and the error, exit 7: no
// short list, no "no such account".
TEST_F(KovadminUnixUsersTest, AReadErrorOfThePasswordFileFailsTheCommands) {
  add("carol", "password");
  const std::string db = dir_.file("db");
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  const std::string file = db + "/kovpasswd";
  const std::string content = read_file(kovpasswd_);
  kovadmin_test::write_file(file, content);
  struct Command {
    std::vector<std::string> args;
  };
  const std::vector<Command> commands = {{{"list"}},
                                         {{"list", "--json"}},
                                         {{"show", "carol"}},
                                         {{"delete", "carol"}},
                                         {{"passwd", "carol", "--password-stdin"}}};
  for (const auto &c : commands) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> args = {"-f", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ScopedEnv env(with_shim({{"CHANGES_FAULT_DIR", db}, {"CHANGES_FAULT_FGETS", "2"}}));
    result r = kovadmin(args);
    EXPECT_EQ(r.status, 7) << describe(r);
    EXPECT_TRUE(contains(
        r.err, "kovadmin: " + c.args[0] + ": cannot use " + file + ": " + strerror(EIO) + " ("))
        << describe(r);
    EXPECT_FALSE(contains(r.err, "no such account")) << describe(r);
    EXPECT_FALSE(contains(r.out, "account")) << "a short list\n" << describe(r);
    EXPECT_EQ(read_file(file), content);
  }
}

// /proc/self/mem reads as EIO from offset 0: whatever kovadmin makes of such
// a path, it is no empty password file.
TEST_F(KovadminUnixUsersTest, AFileThatGivesEioIsNoEmptyFile) {
  for (const char *command : {"list", "check"}) {
    SCOPED_TRACE(command);
    result r = kovadmin({"-f", "/proc/self/mem", command});
    EXPECT_NE(r.status, 0) << describe(r);
    EXPECT_FALSE(contains(r.out, "0 accounts")) << describe(r);
  }
}

}  // namespace
