// kovadmin verify NAME: the built program checks a password against the stored
// NT hash, as htpasswd -v does: exit 0 on a match, 1 on a mismatch or when no
// hash is stored, 4 when there is no such account; nothing of a hash shown.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using kovadmin_test::contains;
using kovadmin_test::describe;
using RunResult = kovadmin_test::result;

struct verify_case {
  const char *name;
  std::string account;
  std::string typed;  // standard input
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const verify_case &c, std::ostream *os) { *os << c.name; }

// alice has "password", bob "pässwörd", carol no password.
const std::vector<verify_case> kCases = {
    {"Match", "alice", "password\n", 0, "password for alice is correct\n", ""},
    {"MatchWithoutNewline", "alice", "password", 0, "password for alice is correct\n", ""},
    {"NameCaseAsStored", "ALICE", "password\n", 0, "password for alice is correct\n", ""},
    {"Mismatch", "alice", "Password\n", 1, "", "kovadmin: verify: wrong password for alice\n"},
    {"Prefix", "alice", "passwor\n", 1, "", "kovadmin: verify: wrong password for alice\n"},
    {"EmptyPassword", "alice", "\n", 1, "", "kovadmin: verify: wrong password for alice\n"},
    {"NonAsciiMatch", "bob", "p\xC3\xA4sswörd\n", 0, "password for bob is correct\n", ""},
    {"NonAsciiOtherForm", "bob", "pa\xCC\x88sswörd\n", 1, "",
     "kovadmin: verify: wrong password for bob\n"},
    {"NoHashStored", "carol", "anything\n", 1, "",
     "kovadmin: verify: carol has no password stored\n"},
    {"NoSuchAccount", "zed", "password\n", 4, "", "kovadmin: verify: no such account: zed\n"},
    {"NoPasswordGiven", "alice", "", 1, "", "kovadmin: verify: no password on standard input\n"},
    {"InvalidUtf8", "alice", "pass\xFFword\n", 1, "",
     "kovadmin: verify: the password is not valid UTF-8\n"},
};

class KovadminVerify : public kovadmin_test::KovadminTest,
                       public ::testing::WithParamInterface<verify_case> {};

TEST_P(KovadminVerify, ComparesTheNtHash) {
  const verify_case &c = GetParam();
  add("alice", "password");
  add("bob", "p\xC3\xA4sswörd");
  ASSERT_EQ(kovadmin({"add", "carol", "--no-password"}).status, 0);
  const std::string before = file();
  RunResult r = kovadmin_in({"verify", c.account, "--password-stdin"}, c.typed);
  EXPECT_EQ(r.status, c.status) << describe(r);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(file(), before) << "verify changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Passwords, KovadminVerify, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

using KovadminVerifyFile = kovadmin_test::KovadminTest;

TEST_F(KovadminVerifyFile, NothingOfTheHashIsShownEvenAtTheHighestLogLevel) {
  add("alice", "password");
  const std::string hash = "8846F7EAEE8FB117AD06BDD830B7586C";  // of "password"
  ASSERT_TRUE(contains(file(), hash));
  for (const char *typed : {"password\n", "wrong\n"}) {
    kovadmin_in({"-d", "10", "verify", "alice", "--password-stdin"}, typed);
  }
  for (const std::string &h : {hash, std::string("8846f7eaee8fb117ad06bdd830b7586c")}) {
    EXPECT_FALSE(contains(outputs_, h)) << outputs_;
  }
  EXPECT_FALSE(contains(outputs_, "8846F7EA")) << "not even a part of it";
}

TEST_F(KovadminVerifyFile, AsksOnceOnTheTerminalWithoutEcho) {
  add("alice", "password");
  for (const auto &[typed, status] : {std::pair{"password", 0}, std::pair{"wrong", 1}}) {
    kovadmin_test::terminal_result t =
        kovadmin_test::run_on_terminal(argv_of({"verify", "alice"}), {{"Password: ", typed}});
    EXPECT_EQ(t.r.status, status) << typed << describe(t.r);
    EXPECT_EQ(t.screen, "Password: \r\n") << "one prompt, and no echo of the password";
    EXPECT_TRUE(t.echo_restored);
  }
}

}  // namespace

namespace {

// The hash library is opened only when a password is hashed: when it cannot
// be, the commands that hash fail with the loader's cause and change
// nothing, and every other command works as before.
TEST_F(KovadminVerifyFile, AHashLibraryThatCannotBeLoadedFailsOnlyTheCommandsThatHash) {
  add("alice", "password");
  const std::string before = file();
  const char *asan = getenv("ASAN_OPTIONS");
  const std::string asan_before = asan != nullptr ? asan : "";
  setenv("LD_PRELOAD", kovtest::preloadable(KOV_HELPER(changes_fault_shim)).c_str(), 1);
  setenv("ASAN_OPTIONS", (asan_before + ":verify_asan_link_order=0").c_str(), 1);
  setenv("CHANGES_FAULT_DLOPEN", "libnettle", 1);
  RunResult verify = kovadmin_in({"verify", "alice", "--password-stdin"}, "password\n");
  RunResult added = kovadmin_in({"add", "bob", "--password-stdin"}, "secret\n");
  RunResult shown = kovadmin({"show", "alice"});
  unsetenv("CHANGES_FAULT_DLOPEN");
  unsetenv("LD_PRELOAD");
  if (asan != nullptr) {
    setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  EXPECT_EQ(verify.status, 1) << describe(verify);
  EXPECT_TRUE(contains(verify.err, "kovadmin: verify: cannot load the hash library libnettle.so"))
      << describe(verify);
  EXPECT_NE(added.status, 0) << describe(added);
  EXPECT_TRUE(contains(added.err, "cannot load the hash library libnettle.so")) << describe(added);
  EXPECT_EQ(file(), before) << "nothing is added without its hash";
  EXPECT_EQ(shown.status, 0) << describe(shown);
  EXPECT_TRUE(contains(shown.out, "alice")) << describe(shown);
}

}  // namespace
