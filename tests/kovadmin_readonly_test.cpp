// A command that only reads never changes the password file: not its bytes,
// not its mode, not its inode's change time, with or without --force.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kovadmin_support.h"
#include "lock_probe.h"

namespace {

using namespace kovadmin_test;

struct read_case {
  const char *name;
  std::vector<std::string> args;
  const char *input;
  const char *out_part;  // a part of standard output
};

const std::vector<read_case> kReads = {
    {"list", {"list"}, nullptr, "alice  Alice Liddell"},
    {"list_json", {"list", "--json"}, nullptr, "\"name\": \"alice\""},
    {"list_names", {"list", "--names"}, nullptr, "alice\nbob\n"},
    {"show", {"show", "alice"}, nullptr, "name:                 alice\n"},
    {"show_sid", {"show", "--sid", "S-1-5-21-1000-2000-3000-5004"}, nullptr, "bob"},
    {"verify", {"verify", "alice", "--password-stdin"}, "password\n", "is correct"},
    {"check", {"check"}, nullptr, ": mode 0"},
};

class KovadminReadOnlyTest : public KovadminTest {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    add("alice", "password");
    add("bob", "password");
  }
  struct stat stat_of_file() {
    struct stat st = {};
    EXPECT_EQ(stat(kovpasswd_.c_str(), &st), 0);
    return st;
  }
};

TEST_F(KovadminReadOnlyTest, ForcedReadsOfAFileOfAnotherModeChangeNothing) {
  for (mode_t mode : {0644, 0640, 0400}) {
    ASSERT_EQ(chmod(kovpasswd_.c_str(), mode), 0);
    const std::string before = file();
    const struct stat st = stat_of_file();
    for (const auto &c : kReads) {
      std::vector<std::string> args = {"--force"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::string input = c.input != nullptr ? c.input : "";
      result r = kovadmin(args, c.input != nullptr ? &input : nullptr);
      if (std::string(c.name) != "check") {  // check reports the mode: exit 1
        EXPECT_EQ(r.status, 0) << c.name << " " << std::oct << mode << describe(r);
      }
      EXPECT_TRUE(contains(r.out, c.out_part)) << c.name << describe(r);
      const struct stat now = stat_of_file();
      EXPECT_EQ(now.st_mode & 07777, mode) << c.name;
      EXPECT_EQ(now.st_ino, st.st_ino) << c.name;
      EXPECT_EQ(now.st_ctim.tv_sec, st.st_ctim.tv_sec) << c.name;
      EXPECT_EQ(now.st_ctim.tv_nsec, st.st_ctim.tv_nsec) << c.name << " changed the inode";
      EXPECT_EQ(file(), before) << c.name;
    }
  }
}

TEST_F(KovadminReadOnlyTest, AForcedReadSeesWhatAReadOf0600Sees) {
  for (const auto &c : kReads) {
    if (std::string(c.name) == "check") continue;  // it names the mode
    std::string input = c.input != nullptr ? c.input : "";
    ASSERT_EQ(chmod(kovpasswd_.c_str(), 0600), 0);
    result plain = kovadmin(c.args, c.input != nullptr ? &input : nullptr);
    ASSERT_EQ(chmod(kovpasswd_.c_str(), 0644), 0);
    std::vector<std::string> args = {"--force"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    result forced = kovadmin(args, c.input != nullptr ? &input : nullptr);
    EXPECT_EQ(forced.status, plain.status) << c.name;
    EXPECT_EQ(forced.out, plain.out) << c.name;
    EXPECT_EQ(forced.err, plain.err) << c.name;
  }
}

// A forced read is the backend's read, under the lock every reader takes: a
// change that holds the lock past the bound makes it busy, and a reader
// beside it does not.
TEST_F(KovadminReadOnlyTest, AForcedReadTakesTheBackendsSharedLock) {
  ASSERT_EQ(chmod(kovpasswd_.c_str(), 0644), 0);
  {
    kovtest::LockHolder reader(kovpasswd_, "r", -1);
    ASSERT_TRUE(reader.wait_ready());
    result r = kovadmin({"--force", "list", "--names"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "alice\nbob\n");
    reader.release();
  }
  kovtest::LockHolder writer(kovpasswd_, "w", -1);
  ASSERT_TRUE(writer.wait_ready());
  result r = kovadmin({"--force", "list", "--names"});
  writer.release();
  EXPECT_EQ(r.status, 6) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(
      r.err, "kovadmin: list: " + kovpasswd_ + " is busy: another process held its lock for 5 s"))
      << describe(r);
  EXPECT_EQ(stat_of_file().st_mode & 07777, 0644u);
}

TEST_F(KovadminReadOnlyTest, WithoutForceReadsAreRefusedAndAChangeStillGets0600) {
  ASSERT_EQ(chmod(kovpasswd_.c_str(), 0644), 0);
  const struct stat st = stat_of_file();
  result r = kovadmin({"list"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(stat_of_file().st_ctim.tv_nsec, st.st_ctim.tv_nsec);
  EXPECT_EQ(stat_of_file().st_mode & 07777, 0644u);
  // A change with --force is the backend's, which makes the file 0600.
  r = kovadmin({"--force", "set", "alice", "--disable"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(stat_of_file().st_mode & 07777, 0600u);
  EXPECT_EQ(line_of("alice")[4], "[DU         ]");
}

}  // namespace
