// A Unix user lookup that could not look is no "no such user": real files
// that cannot be read (missing, a directory, /proc/self/mem, which gives EIO
// at offset 0), a read error in the middle of the file (the fault shim), and
// the system's lookup giving an error (the shim's getpwnam_r). Each way of
// answering is tried: unpinned, pinned, and once the file would be indexed.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

// What a lookup gave: found, none, or could not look (cause, errno, path).
struct Outcome {
  bool found = false;
  const unix_users_failure *failed = nullptr;
};

Outcome look_up(const std::string &name) {
  Outcome o;
  NestPtr<struct passwd> pw(Get_Pwnam_alloc(nullptr, name.c_str()));
  o.found = pw != nullptr;
  o.failed = unix_users_last_failure();
  return o;
}

// The same through the lookup of the uid alone.
Outcome look_up_uid(const std::string &name) {
  Outcome o;
  uid_t uid = 0;
  o.found = unix_users_uid_of(name.c_str(), &uid);
  o.failed = unix_users_last_failure();
  return o;
}

// The ways a run of lookups is answered.
enum class Way { unpinned, pinned, after_many };
const Way kWays[] = {Way::unpinned, Way::pinned, Way::after_many};
const char *way_name(Way w) {
  return w == Way::unpinned ? "unpinned" : w == Way::pinned ? "pinned" : "after many lookups";
}

// Two lookups of `name` the way `w` answers them; the second one's outcome.
Outcome twice(Way w, const std::string &name, Outcome (*look)(const std::string &) = look_up) {
  if (w == Way::pinned) {
    UnixUsersPin pin;
    look(name);
    return look(name);
  }
  int n = w == Way::after_many ? static_cast<int>(kUnixUsersIndexFromLookup) + 2 : 1;
  for (int i = 0; i < n; i++) {
    look(name);
  }
  return look(name);
}

class UnixUsersFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { unix_users_flush_cache(); }
  void TearDown() override {
    unix_users_flush_cache();
    kovtest::reset_settings();
  }
  void use_file(const std::string &path) {
    kovtest::reset_settings({{"unix passwd file", path}});
    unix_users_flush_cache();
  }
  kovtest::TempDir dir;
};

struct Unreadable {
  const char *what;
  std::string path;
  unix_users_cause cause;
  int err;
};

TEST_F(UnixUsersFailureTest, AFileThatCannotBeReadIsNoAnswer) {
  const std::vector<Unreadable> cases = {
      {"missing", dir.file("nonexistent"), UNIX_USERS_UNREADABLE, ENOENT},
      {"below a file", dir.file("passwd/x"), UNIX_USERS_UNREADABLE, ENOTDIR},
      {"a directory", dir.path(), UNIX_USERS_READ_ERROR, EISDIR},
      {"EIO at offset 0", "/proc/self/mem", UNIX_USERS_READ_ERROR, EIO},
  };
  kovtest::write_file(dir.file("passwd"), kovtest::passwd_line("alice", 1000));
  for (const auto &c : cases) {
    for (Way w : kWays) {
      SCOPED_TRACE(std::string(c.what) + ", " + way_name(w));
      use_file(c.path);
      Outcome o = twice(w, "alice");
      EXPECT_FALSE(o.found);
      ASSERT_NE(o.failed, nullptr) << "taken for no such user";
      EXPECT_EQ(o.failed->cause, c.cause);
      EXPECT_EQ(o.failed->err, c.err) << strerror(o.failed->err);
      EXPECT_EQ(std::string(o.failed->path), c.path);
      EXPECT_EQ(std::string(o.failed->name), "alice");
    }
  }
}

// The lookup of a uid alone goes the same ways, and fails the same way.
TEST_F(UnixUsersFailureTest, AFileThatCannotBeReadIsNoUidEither) {
  kovtest::write_file(dir.file("passwd"), kovtest::passwd_line("alice", 1000));
  const std::vector<Unreadable> cases = {
      {"missing", dir.file("nonexistent"), UNIX_USERS_UNREADABLE, ENOENT},
      {"a directory", dir.path(), UNIX_USERS_READ_ERROR, EISDIR},
  };
  for (const auto &c : cases) {
    for (Way w : kWays) {
      SCOPED_TRACE(std::string(c.what) + ", " + way_name(w));
      use_file(c.path);
      Outcome o = twice(w, "alice", look_up_uid);
      EXPECT_FALSE(o.found);
      ASSERT_NE(o.failed, nullptr) << "taken for no such user";
      EXPECT_EQ(o.failed->cause, c.cause);
      EXPECT_EQ(o.failed->err, c.err) << strerror(o.failed->err);
      EXPECT_EQ(std::string(o.failed->name), "alice");
    }
  }
  use_file(dir.file("passwd"));
  for (Way w : kWays) {
    SCOPED_TRACE(way_name(w));
    Outcome found = twice(w, "alice", look_up_uid);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.failed, nullptr);
    Outcome none = twice(w, "nobody-at-all", look_up_uid);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.failed, nullptr);
  }
}

// Looking that works clears what a failed lookup left; "no such user" is an
// answer, not a failure. A cleared failure stays cleared until a lookup fails.
TEST_F(UnixUsersFailureTest, AnAnswerIsNoFailure) {
  kovtest::write_file(dir.file("passwd"), kovtest::passwd_line("alice", 1000));
  use_file(dir.file("nonexistent"));
  EXPECT_NE(look_up("alice").failed, nullptr);
  unix_users_clear_failure();
  EXPECT_EQ(unix_users_last_failure(), nullptr);
  EXPECT_NE(look_up("alice").failed, nullptr);
  use_file(dir.file("passwd"));
  for (Way w : kWays) {
    SCOPED_TRACE(way_name(w));
    Outcome found = twice(w, "alice");
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.failed, nullptr);
    Outcome none = twice(w, "nobody-at-all");
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.failed, nullptr);
  }
}

// Users behind a read that fails: the file holds more than one read takes
// (64 KiB), the second read fails. What stands in the first piece is found;
// what stands after it, or nowhere, cannot be told.
TEST_F(UnixUsersFailureTest, AReadErrorInTheMiddleIsNoAnswer) {
  const std::string faults = dir.file("faults");
  const std::string path = faults + "/passwd";
  if (getenv("CHANGES_SHIM_CHILD") == nullptr) {
    mkdir(faults.c_str(), 0700);
    std::string users = kovtest::passwd_line("first", 1000);
    for (unsigned i = 0; users.size() < 200 * 1024; i++) {
      users += kovtest::passwd_line("user" + std::to_string(i), 20000 + i, "User Number");
    }
    users += kovtest::passwd_line("last", 1001);
    kovtest::write_file(path, users);
    kovtest::rerun_current_test(KOV_HELPER(changes_fault_shim),
                                {"CHANGES_SHIM_CHILD=1", "CHANGES_FAULT_DIR=" + faults,
                                 "CHANGES_FAULT_READ=2", "KOV_TEST_DIR=" + dir.path()});
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  // The child's own temporary directory is not the parent's.
  const std::string theirs = std::string(getenv("KOV_TEST_DIR")) + "/faults/passwd";
  setenv("CHANGES_FAULT_DIR", (std::string(getenv("KOV_TEST_DIR")) + "/faults").c_str(), 1);
  kovtest::reset_settings({{"unix passwd file", theirs}});
  unix_users_flush_cache();
  Outcome first = look_up("first");
  EXPECT_TRUE(first.found);
  EXPECT_EQ(first.failed, nullptr);
  for (const char *name : {"last", "nobody-at-all"}) {
    SCOPED_TRACE(name);
    Outcome o = look_up(name);
    EXPECT_FALSE(o.found);
    ASSERT_NE(o.failed, nullptr) << "taken for no such user";
    EXPECT_EQ(o.failed->cause, UNIX_USERS_READ_ERROR);
    EXPECT_EQ(o.failed->err, EIO);
    EXPECT_EQ(std::string(o.failed->path), theirs);
  }
  {
    UnixUsersPin pin;  // the cursor and the index read the file too
    for (const char *name : {"first", "last", "nobody-at-all"}) {
      SCOPED_TRACE(std::string("pinned ") + name);
      Outcome o = look_up(name);
      EXPECT_FALSE(o.found);
      ASSERT_NE(o.failed, nullptr) << "taken for no such user";
      EXPECT_EQ(o.failed->err, EIO);
    }
  }
}

// The system's lookup (no "unix passwd file"): getpwnam_r's manual lists
// 0, ENOENT, ESRCH, EBADF and EPERM as "not found"; any other result is an
// error of the lookup.
TEST_F(UnixUsersFailureTest, AnErrorOfTheSystemsLookupIsNoAnswer) {
  struct Case {
    int rc;
    bool failure;
  };
  const std::vector<Case> cases = {{0, false},     {ENOENT, false}, {ESRCH, false},
                                   {EBADF, false}, {EPERM, false},  {EIO, true},
                                   {EMFILE, true}, {ENFILE, true},  {ENOMEM, true}};
  const char *child = getenv("CHANGES_SHIM_CHILD");
  if (child == nullptr) {
    for (const auto &c : cases) {
      SCOPED_TRACE(strerror(c.rc));
      kovtest::rerun_current_test(
          KOV_HELPER(changes_fault_shim),
          {"CHANGES_SHIM_CHILD=1", "CHANGES_FAULT_GETPWNAM=" + std::to_string(c.rc)});
    }
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  kovtest::reset_settings({{"unix passwd file", ""}});
  const int rc = atoi(getenv("CHANGES_FAULT_GETPWNAM"));
  bool failure = false;
  for (const auto &c : cases) {
    failure = c.rc == rc ? c.failure : failure;
  }
  Outcome o = look_up("root");
  EXPECT_FALSE(o.found);
  if (!failure) {
    EXPECT_EQ(o.failed, nullptr) << "no such user taken for a failure";
    return;
  }
  ASSERT_NE(o.failed, nullptr) << "taken for no such user";
  EXPECT_EQ(o.failed->err, rc);
  EXPECT_EQ(o.failed->cause, rc == ENOMEM ? UNIX_USERS_NO_MEMORY : UNIX_USERS_SYSTEM_ERROR);
  EXPECT_EQ(std::string(o.failed->path), kUnixUsersSystem);
}

}  // namespace
