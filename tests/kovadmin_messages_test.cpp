// kovadmin's messages say what happened in its own words, once: no line of
// the backend that repeats the cause, no status where the status tells
// nothing (a plain miss), one pair of parentheses where one is shown, and no
// hint at an option the command does not have.
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

class KovadminMessagesTest : public KovadminTest {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    const std::string script = std::string(KOV_SOURCE_DIR) + "/demo/rename-user.sh";
    write_settings("rename user script = /bin/sh '" + script + "' '" + passwd_ + "' %uold %unew\n");
    add("alice", "password");
    add("bob", "password");
  }
};

struct message_case {
  const char *name;
  std::vector<std::string> args;
  const char *input;  // standard input, or null
  int status;
  const char *err;  // the whole of standard error
};

TEST_F(KovadminMessagesTest, EachFailureIsOneLineInKovadminsWords) {
  const std::vector<message_case> cases = {
      {"show_miss", {"show", "ghost"}, nullptr, 4, "kovadmin: show: no such account: ghost\n"},
      {"show_sid_miss",
       {"show", "--sid", "S-1-5-21-1000-2000-3000-5010"},
       nullptr,
       4,
       "kovadmin: show: no account with SID S-1-5-21-1000-2000-3000-5010\n"},
      {"passwd_miss",
       {"passwd", "ghost", "--password-stdin"},
       "x\n",
       4,
       "kovadmin: passwd: no such account: ghost\n"},
      {"verify_miss",
       {"verify", "ghost", "--password-stdin"},
       "x\n",
       4,
       "kovadmin: verify: no such account: ghost\n"},
      {"delete_miss",
       {"delete", "ghost"},
       nullptr,
       4,
       "kovadmin: delete: no such account: ghost\n"},
      {"passwd_empty",
       {"passwd", "alice", "--password-stdin"},
       "\n",
       1,
       "kovadmin: passwd: empty password refused\n"},
      {"add_empty",
       {"add", "carol", "--password-stdin"},
       "\n",
       1,
       "kovadmin: add: empty password refused (--no-password makes an account without one)\n"},
      {"add_taken",
       {"add", "alice", "--password-stdin"},
       "x\n",
       5,
       "kovadmin: add: alice already exists (STATUS_USER_EXISTS 0xC0000063)\n"},
      {"rename_taken",
       {"rename", "bob", "alice"},
       nullptr,
       5,
       "kovadmin: rename: alice already exists (STATUS_USER_EXISTS 0xC0000063)\n"},
  };
  for (const auto &c : cases) {
    const std::string before = file();
    std::string input = c.input != nullptr ? c.input : "";
    result r = kovadmin(c.args, c.input != nullptr ? &input : nullptr);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << describe(r);
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(file(), before) << c.name;
  }
}

TEST_F(KovadminMessagesTest, ARenameToATakenNameSaysSoOnce) {
  const std::string users = read_file(passwd_);
  result r = kovadmin({"rename", "bob", "alice"});
  EXPECT_EQ(r.status, 5) << describe(r);
  EXPECT_FALSE(contains(r.err, "add_kovfilepwd_entry")) << r.err;
  EXPECT_EQ(read_file(passwd_), users);
  // With the full log the backend's own line is there, as it was.
  r = kovadmin({"-d", "0", "rename", "bob", "alice"});
  EXPECT_EQ(r.status, 5) << describe(r);
  EXPECT_TRUE(contains(r.err, "add_kovfilepwd_entry: entry with name alice already exists"))
      << r.err;
}

TEST_F(KovadminMessagesTest, JsonRowsOfTheListCarryTheirPosition) {
  add("carol", "password");
  result r = kovadmin({"list", "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(
      python("import json,sys\n"
             "print(' '.join('%d:%s' % (x['idx'], x['name']) for x in json.load(sys.stdin)))\n",
             r.out),
      "0:alice 1:bob 2:carol\n");
  r = kovadmin({"list", "--json", "--flags", "D"});
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
