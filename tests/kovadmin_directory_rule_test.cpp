// Every change may need a copy beside the password file (a line across a
// 4096-byte offset, a line that cannot take the change in place): whoever
// changes the file must be able to write its directory. A change refused for
// that says so in plain words, and check warns when the file's owner cannot
// write the directory. Run as nobody, the owner of the file, in a directory
// that only root may write.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

constexpr uid_t kNobody = 65534;

class KovadminDirectoryRuleTest : public KovadminTest {
 protected:
  // The password file moved into a directory of its own, owned by nobody;
  // the directory is nobody's when `owner_writes`, else root's (0755).
  // Bob's line lies across the offset 4096 when `across`.
  void place_file(bool owner_writes, bool across) {
    files_ = dir_.file("files");
    ASSERT_EQ(mkdir(files_.c_str(), 0755), 0);
    if (owner_writes) {
      ASSERT_EQ(chown(files_.c_str(), kNobody, kNobody), 0);
    }
    std::string content = file();
    const size_t bob = content.find("bob:");
    ASSERT_NE(bob, std::string::npos);
    if (across) {
      // A comment line before bob's that puts its hash fields across 4096.
      content.insert(0, "#" + std::string(4096 - 20 - bob - 2, 'p') + "\n");
    }
    target_ = files_ + "/kovpasswd";
    write_file(target_, content, 0600);
    ASSERT_EQ(chown(target_.c_str(), kNobody, kNobody), 0);
    write_settings("");
    std::string conf = read_file(conf_);
    conf.replace(conf.find(kovpasswd_), kovpasswd_.size(), target_);
    write_file(conf_, conf, 0644);
  }

  std::string files_, target_;
};

TEST_F(KovadminDirectoryRuleTest, AChangeThatNeedsACopyItCannotMakeSaysWhy) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run kovadmin as another user";
  }
  run_options as_user;
  const std::string why_not = as_nobody(as_user);
  if (!why_not.empty()) {
    GTEST_SKIP() << why_not;
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  add("alice", "password");
  add("bob", "password");
  place_file(false, true);
  const std::string before = read_file(target_);
  const std::string input = "new password\n";
  as_user.input = &input;
  result r = kovadmin({"passwd", "bob", "--password-stdin"}, &input, as_user);
  EXPECT_NE(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.err, "cannot write the directory " + files_)) << describe(r);
  EXPECT_TRUE(contains(r.err, "whoever changes " + target_ + " must be able to write " + files_))
      << describe(r);
  EXPECT_EQ(read_file(target_), before);
}

struct check_case {
  const char *what;
  bool owner_writes;
  bool warned;
};

TEST_F(KovadminDirectoryRuleTest, CheckWarnsWhenTheOwnerCannotWriteTheDirectory) {
  add("alice", "password");
  add("bob", "password");
  const std::vector<check_case> cases = {
      {"the directory is the owner's", true, false},
      {"the directory is root's, 0755", false, true},
  };
  for (const check_case &c : cases) {
    SCOPED_TRACE(c.what);
    place_file(c.owner_writes, false);
    result r = kovadmin({"check"});
    EXPECT_EQ(contains(r.out + r.err, "warning: the owner of " + target_ +
                                          " (uid 65534) cannot write its directory " + files_),
              c.warned)
        << describe(r);
    EXPECT_EQ(r.status, 0) << describe(r);  // a warning, not a fault
    // The next case lays the file anew.
    ASSERT_EQ(unlink(target_.c_str()), 0);
    ASSERT_EQ(rmdir(files_.c_str()), 0);
  }
}

}  // namespace
