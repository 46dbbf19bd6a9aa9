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

// Runs kovadmin on a new pseudo-terminal and types `typed` at its prompt.
struct TerminalRun {
  RunResult r;
  std::string screen;
  bool echo_restored = false;
};

bool read_until(int master, std::string *screen, const std::string &want) {
  while (screen->find(want) == std::string::npos) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return false;  // the program closed its terminal
    screen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TerminalRun run_on_terminal(const std::vector<std::string> &argv, const std::string &typed) {
  TerminalRun t;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (open(slave.c_str(), O_RDWR) < 0) _exit(126);  // becomes the controlling terminal
    dup2(open("/dev/null", O_RDONLY), 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(master);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (read_until(master, &t.screen, "Password: ")) {
    kovadmin_test::write_fully(master, typed + "\n");
  }
  read_until(master, &t.screen, "\x01never");  // the rest, up to the close
  for (auto [fd, dest] : {std::pair{out[0], &t.r.out}, std::pair{err[0], &t.r.err}}) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) dest->append(buf, static_cast<size_t>(n));
    close(fd);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  t.r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  int tty = open(slave.c_str(), O_RDWR | O_NOCTTY);
  struct termios tio;
  t.echo_restored = tty >= 0 && tcgetattr(tty, &tio) == 0 && (tio.c_lflag & ECHO) != 0;
  if (tty >= 0) close(tty);
  close(master);
  return t;
}

TEST_F(KovadminVerifyFile, AsksOnceOnTheTerminalWithoutEcho) {
  add("alice", "password");
  for (const auto &[typed, status] : {std::pair{"password", 0}, std::pair{"wrong", 1}}) {
    TerminalRun t = run_on_terminal({KOVADMIN_PATH, "-s", conf_, "verify", "alice"}, typed);
    EXPECT_EQ(t.r.status, status) << typed << describe(t.r);
    EXPECT_EQ(t.screen, "Password: \r\n") << "one prompt, and no echo of the password";
    EXPECT_TRUE(t.echo_restored);
  }
}

}  // namespace
