// kovadmin check: the built program against password files with every kind
// of fault, as pwck -r is used: it reports, with line numbers, and changes
// nothing; exit 0 when clean, 1 when it found problems.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kovadmin_check_cases.h"
#include "kovadmin_support.h"

namespace {

using check_cases::check_case;
using check_cases::kCases;
using check_cases::line;
using check_cases::problem;
using kovadmin_test::contains;
using kovadmin_test::describe;
using kovtest::kov_line;
using kovtest::passwd_line;
using RunResult = kovadmin_test::result;

// Runs one test per entry of kCases. The kinds a case expects depend on the Unix users written
// here as much as on the case's own lines, so the two tables must change together.
class KovadminCheck : public kovadmin_test::KovadminTest,
                      public ::testing::WithParamInterface<check_case> {
 protected:
  // The base set-up comes first, so that this write comes last and its users are the ones in
  // force.
  void SetUp() override {
    KovadminTest::SetUp();
    // root and toor share uid 0 for DuplicateSid. ALICE has the uid 2005 of her line, so that only
    // the name clashes. carol's 2003 differs from the stored 3003, and big's 1000 + 2 * 3000000000
    // = 6000001000 is above 4294967295. ghost is left out on purpose for NoUnixUser.
    kovtest::write_file(passwd_, passwd_line("root", 0) + passwd_line("toor", 0) +
                                     passwd_line("alice", 2001) + passwd_line("bob", 2002) +
                                     passwd_line("carol", 2003) + passwd_line("ALICE", 2005) +
                                     passwd_line("big", 3000000000u));
  }
};

// The kinds and lines of the problems in the JSON report.
std::vector<problem> problems_of(const std::string &json_out) {
  // Searches the text instead of parsing it, so it relies on "line" being the first key of each
  // problem, on "kind" coming after it and on one space behind each colon. {"line": 2, "kind":
  // "malformed" gives {2, "malformed"}.
  std::vector<problem> found;
  const std::string key = "{\"line\": ";
  for (size_t at = json_out.find(key); at != std::string::npos; at = json_out.find(key, at + 1)) {
    size_t p = at + key.size();
    // A problem of the whole file has null for its line, which becomes 0 as in the case table. For
    // a number, stoul stops at the comma behind the digits.
    size_t line = json_out.compare(p, 4, "null") == 0 ? 0 : std::stoul(json_out.substr(p));
    // 9 is the length of the searched text "kind": " with its quotes, so k is the first character
    // of the value.
    size_t k = json_out.find("\"kind\": \"", p) + 9;
    found.push_back({line, json_out.substr(k, json_out.find('"', k) - k)});
  }
  return found;
}

// Runs check twice on the same file, as text and as JSON. The text is searched for line prefixes
// and phrases, while the JSON gives the exact kinds, their number and their order; the file is
// then compared with its state before both runs.
TEST_P(KovadminCheck, ReportsEachProblemWithItsLine) {
  const check_case &c = GetParam();
  // With any mode but 0600 check would add a problem of its own to those of the case.
  kovtest::write_file(kovpasswd_, c.content, 0600);
  struct stat before;
  ASSERT_EQ(stat(kovpasswd_.c_str(), &before), 0);

  RunResult r = kovadmin({"check"});
  EXPECT_EQ(r.status, c.problems.empty() ? 0 : 1) << describe(r);
  EXPECT_EQ(r.err, "") << describe(r);
  for (const auto &p : c.problems) {
    EXPECT_TRUE(contains(r.out, kovpasswd_ + ":" + std::to_string(p.line) + ": "))
        << p.kind << " on line " << p.line << "\n"
        << r.out;
  }
  // The singular also matches the plural, so this fits a report of one problem or of several.
  EXPECT_TRUE(contains(r.out, c.problems.empty() ? ", no problems\n" : " problem")) << r.out;
  EXPECT_TRUE(contains(r.out, c.says)) << r.out;
  // An empty string is contained in every text: harmless for says above, but here it would fail
  // each case that sets no never.
  if (*c.never != '\0') {
    EXPECT_FALSE(contains(r.out, c.never)) << r.out;
  }

  RunResult j = kovadmin({"check", "--json"});
  EXPECT_EQ(j.status, r.status) << describe(j);
  // Valid JSON, whatever the file holds.
  EXPECT_EQ(python("import json,sys; print(len(json.load(sys.stdin)['problems']))", j.out),
            std::to_string(c.problems.size()) + "\n");
  if (c.accounts >= 0) {
    EXPECT_EQ(python("import json,sys; print(json.load(sys.stdin)['accounts'])", j.out),
              std::to_string(c.accounts) + "\n");
  }
  std::vector<problem> found = problems_of(j.out);
  ASSERT_EQ(found.size(), c.problems.size()) << j.out;
  for (size_t i = 0; i < found.size(); i++) {
    EXPECT_EQ(found[i].line, c.problems[i].line) << j.out;
    EXPECT_EQ(found[i].kind, c.problems[i].kind) << j.out;
  }

  // Read-only: not a byte, not the mode, not the time changed.
  EXPECT_EQ(kovtest::read_file(kovpasswd_), c.content);
  struct stat after;
  ASSERT_EQ(stat(kovpasswd_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // A rewrite within the same second would leave tv_sec as it was, so the nanoseconds are compared
  // as well.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// The case's name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, KovadminCheck, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

using KovadminCheckFile = kovadmin_test::KovadminTest;

// Ties the writer to the checker: what add and set produce must pass check. Disabling bob gives
// the two lines different flags, and both reports are compared whole, so a change of their wording
// shows here.
TEST_F(KovadminCheckFile, AFileWrittenByKovadminIsClean) {
  add("alice", "password");
  add("bob", "secret");
  ASSERT_EQ(kovadmin({"set", "bob", "--disable"}).status, 0);
  RunResult r = kovadmin({"check"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, kovpasswd_ + ": 2 lines, 2 accounts, no problems\n");
  RunResult j = kovadmin({"check", "--json"});
  EXPECT_EQ(j.status, 0) << describe(j);
  EXPECT_EQ(j.out, "{\"file\": \"" + kovpasswd_ +
                       "\", \"lines\": 2, \"accounts\": 2, \"problems\": []}\n");
}

// The content is a valid line, so the exit status 1 comes from the mode alone. The message has no
// line number, as the problem belongs to the file.
TEST_F(KovadminCheckFile, ModeOtherThan0600IsReportedAndKept) {
  kovtest::write_file(kovpasswd_, line("alice", 2001), 0644);
  RunResult r = kovadmin({"check"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, kovpasswd_ + ": mode 0644, not 0600")) << r.out;
  EXPECT_EQ(kovtest::file_mode(kovpasswd_), 0644u) << "check changes no mode";
}

// Two problems outside the file's content, each followed by a shell command with the path in
// single quotes.
TEST_F(KovadminCheckFile, ModeAndDirectoryComeWithTheCommandThatMendsThem) {
  const std::string open_dir = dir_.file("open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, which usually removes the write bit for others; chmod sets
  // it regardless.
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  const std::string pw = open_dir + "/kovpasswd";
  kovtest::write_file(pw, line("alice", 2001), 0644);
  RunResult r = kovadmin({"-f", pw, "check"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "; to mend: chmod 0600 '" + pw + "'\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "; to mend: chmod o-w '" + open_dir + "'\n")) << r.out;
  RunResult j = kovadmin({"-f", pw, "check", "--json"});
  // Comparing the whole output also fixes that the mode comes before the directory and that there
  // is no third problem.
  EXPECT_EQ(python("import json,sys\nfor p in json.load(sys.stdin)['problems']: "
                   "print(p['kind'], p['mend'])",
                   j.out),
            "mode chmod 0600 '" + pw + "'\ndirectory chmod o-w '" + open_dir + "'\n")
      << j.out;
  chmod(open_dir.c_str(), 0700);
}

// A change killed before its rename leaves its copy beside the file, and
// earlier versions left "<file>.<pid>": check names each (the latter as
// perhaps a backup), with the command that removes it, and removes nothing.
TEST_F(KovadminCheckFile, CopiesThatAKilledChangeLeftAreNamedWithTheirMend) {
  kovtest::write_file(kovpasswd_, line("alice", 2001), 0600);
  const std::string copy = kovpasswd_ + ".kovcopy-0123456789ab";
  const std::string old = kovpasswd_ + ".31337";
  const std::string backup = kovpasswd_ + ".bak";
  // All three hold a valid account line, so what sets them apart is the name: .kovcopy- and hex
  // digits is a copy, a number is perhaps one, and .bak is left unmentioned.
  for (const auto &f : {copy, old, backup}) kovtest::write_file(f, line("alice", 2001), 0600);
  RunResult r = kovadmin({"check"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "") << describe(r);
  EXPECT_TRUE(contains(r.out, kovpasswd_ + ": a copy " + copy +
                                  " that a change left when it was killed (the password file "
                                  "is whole); to mend: rm -- '" +
                                  copy + "'\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, kovpasswd_ + ": perhaps a copy " + old)) << r.out;
  EXPECT_TRUE(contains(r.out, "; to mend: rm -- '" + old + "'\n")) << r.out;
  EXPECT_FALSE(contains(r.out, backup)) << r.out;
  // After the common path the names go on with ".3" and ".k", and digits sort before letters.
  EXPECT_LT(r.out.find(old), r.out.find(copy)) << "in the order of their names\n" << r.out;
  // The accounts inside the copies are not counted: one line and one account, from the password
  // file itself.
  EXPECT_TRUE(contains(r.out, ": 1 lines, 1 accounts, 2 problems\n")) << r.out;
  for (const auto &f : {copy, old, backup}) EXPECT_TRUE(kovtest::file_exists(f)) << f;
  RunResult j = kovadmin({"check", "--json"});
  EXPECT_EQ(python("import json,sys\nfor p in json.load(sys.stdin)['problems']: "
                   "print(p['kind'], p['line'], p['mend'])",
                   j.out)
                    .find("leftover-copy None rm -- '" + copy + "'\n") != std::string::npos,
            true)
      << j.out;
}

TEST_F(KovadminCheckFile, DirectoryWritableByOthersIsReported) {
  const std::string open_dir = dir_.file("open"), sticky_dir = dir_.file("sticky");
  // The sticky bit in 01777 does not excuse a directory: both modes are reported alike.
  for (const auto &[dir, mode] : {std::pair{open_dir, 0777}, std::pair{sticky_dir, 01777}}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), static_cast<mode_t>(mode)), 0);
    kovtest::write_file(dir + "/kovpasswd", line("alice", 2001), 0600);
    RunResult r = kovadmin({"-f", dir + "/kovpasswd", "check"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.out, ": the directory " + dir + " is writable by others")) << r.out;
  }
  // Through a symbolic link in a private directory: the target's directory.
  const std::string link = dir_.file("link");
  ASSERT_EQ(symlink((open_dir + "/kovpasswd").c_str(), link.c_str()), 0);
  RunResult r = kovadmin({"-f", link, "check"});
  EXPECT_EQ(r.status, 1) << describe(r);
  // The message starts with the path as it was given, the link, but names the directory the target
  // lies in.
  EXPECT_TRUE(contains(r.out, link + ": the directory " + open_dir + " is writable by others"))
      << r.out;
  // The space at the end matters: without it the path would also match as the beginning of
  // open_dir, which is reported rightly.
  EXPECT_FALSE(contains(r.out, "the directory " + dir_.path() + " ")) << r.out;
  for (const auto &dir : {open_dir, sticky_dir}) chmod(dir.c_str(), 0700);
}

// Each path is refused with its own message and an empty standard output. A missing file or a
// wrong type exits with 1, a denied permission with 7.
TEST_F(KovadminCheckFile, WhatCannotBeReadIsRefusedAndNothingIsCreated) {
  const std::string fifo = dir_.file("fifo");
  // Opening a FIFO for reading normally blocks until a writer comes, and here none does, so check
  // must refuse it without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A file this user may not read: the tests run as root, so check runs as
  // nobody, for whom the settings are readable and the directory searchable.
  const std::string closed = dir_.file("closed");
  // As root, 0600 is enough to shut nobody out. Any other user owns the file and would still read
  // it with 0600, so the mode is 0.
  kovtest::write_file(closed, line("alice", 2001), geteuid() == 0 ? 0600 : 0);
  kovadmin_test::run_options as_user;
  if (geteuid() == 0) {
    // An empty string means that as_user is ready; otherwise it is the reason the whole test is
    // skipped.
    const std::string why_not = as_nobody(as_user);
    if (!why_not.empty()) {
      GTEST_SKIP() << why_not;
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(conf_.c_str(), 0644), 0);
  }
  struct refusal {
    std::string path;
    int status;
    std::string message;
    kovadmin_test::run_options as = {};
  };
  const std::vector<refusal> cases = {
      {kovpasswd_, 1,
       "kovadmin: check: no password file at " + kovpasswd_ + " (kovadmin init creates one)\n"},
      {fifo, 1, "kovadmin: check: " + fifo + " is not a regular file\n"},
      {dir_.path(), 1, "kovadmin: check: " + dir_.path() + " is not a regular file\n"},
      {closed, 7, "kovadmin: check: cannot read " + closed + ": Permission denied\n", as_user},
  };
  for (const auto &c : cases) {
    RunResult r = kovadmin({"-f", c.path, "check"}, nullptr, c.as);
    EXPECT_EQ(r.status, c.status) << c.path << describe(r);
    EXPECT_TRUE(contains(r.err, c.message)) << c.path << describe(r);
    EXPECT_EQ(r.out, "");
  }
  // No step above wrote this file: the first case ran check on the missing path, and it must still
  // be missing.
  EXPECT_FALSE(kovtest::file_exists(kovpasswd_));
}

// The password file exists and is valid, so the one thing in the way is the module given with -m.
// check must report that as an error and not as a clean file.
TEST_F(KovadminCheckFile, ABackendWithoutTheCheckMethodCannotCheck) {
  kovtest::write_file(kovpasswd_, line("alice", 2001), 0600);
  std::vector<std::string> argv = {"-m", KOV_HELPER(host_nocheck_shim), "check"};
  RunResult r = kovadmin(argv);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err,
            "kovadmin: check: the backend cannot check its file (it has no check_file method)\n");
  EXPECT_EQ(r.out, "");
}

// A second process holding the file's lock until its standard input closes.
struct LockHolder {
  kovadmin_test::started proc;
  // Returns after the helper has printed "ready", so a test does not race its start. The tests
  // pass "r" for a reader, "w" for a writer and "t" for the turnstile.
  LockHolder(const std::string &path, const char *mode)
      : proc({KOV_HELPER(lock_holder), path, mode, "-1"}, {.hold_input = true}) {
    EXPECT_TRUE(proc.wait_for_output("ready\n")) << "the lock holder did not start";
  }
};

// check gets through beside a reader but waits for a writer. It is started without waiting for its
// end, so that the test can look at it while the lock is held.
TEST_F(KovadminCheckFile, ReadsUnderTheSharedLock) {
  kovtest::write_file(kovpasswd_, line("alice", 2001), 0600);
  {
    // Another reader does not keep check waiting.
    LockHolder reader(kovpasswd_, "r");
    RunResult r = kovadmin({"check"});
    EXPECT_EQ(r.status, 0) << describe(r);
  }
  // A writer does: check waits until the writer is done, and reads the file
  // as the writer left it.
  LockHolder writer(kovpasswd_, "w");
  kovadmin_test::started check(argv_of({"check"}), {});
  usleep(300 * 1000);
  int st = 0;
  // With WNOHANG, 0 means the child still runs, and it is not reaped, so check.wait() below can
  // still collect its exit status. A check that ignored the lock would normally be done after the
  // 300 ms.
  EXPECT_EQ(waitpid(check.pid(), &st, WNOHANG), 0) << "check did not wait for the writer's lock";
  kovtest::write_file(kovpasswd_, line("alice", 2001) + line("bob", 2001), 0600);
  writer.proc.wait();  // gives the lock up
  RunResult r = check.wait();
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, kovpasswd_ + ":2: duplicate uid 2001")) << r.out;
}

TEST_F(KovadminCheckFile, ALockHeldPastTheBoundIsBusy) {
  kovtest::write_file(kovpasswd_, line("alice", 2001), 0600);
  LockHolder writer(kovpasswd_, "w");
  RunResult r = kovadmin({"check"});
  EXPECT_EQ(r.status, 6) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: check: " + kovpasswd_ +
                       " is busy: another process held its lock for 5 s; try again later\n");
  EXPECT_EQ(r.out, "");
}

// A change waiting for the file holds the turnstile on byte 1; check lets it
// go first instead of joining the readers that keep it out.
TEST_F(KovadminCheckFile, AChangeHoldingTheTurnstileGoesFirst) {
  kovtest::write_file(kovpasswd_, line("alice", 2001), 0600);
  // The file's content stays clean throughout, so the 0 at the end means that check only waited
  // and then ran normally.
  LockHolder change(kovpasswd_, "t");
  kovadmin_test::started check(argv_of({"check"}), {});
  usleep(300 * 1000);
  int st = 0;
  EXPECT_EQ(waitpid(check.pid(), &st, WNOHANG), 0) << "check did not wait at the turnstile";
  change.proc.wait();
  RunResult r = check.wait();
  EXPECT_EQ(r.status, 0) << describe(r);
}

TEST_F(KovadminCheckFile, UntrustedNamesAreDefused) {
  // A name with control characters cannot reach the terminal as they are.
  const std::string name = "ev\x1b[31mil";
  // Neither uid belongs to a Unix user and the name comes twice, so check has problems to report
  // that quote the name.
  kovtest::write_file(kovpasswd_, line(name, 4000) + line(name, 4001), 0600);
  RunResult r = kovadmin({"check"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_FALSE(contains(r.out, "\x1b")) << r.out;
  EXPECT_TRUE(contains(r.out, "'ev?[31mil'")) << r.out;
  RunResult j = kovadmin({"check", "--json"});
  // JSON keeps the character as an escape, so a program gets the exact name back, while the text
  // report above puts a question mark in its place.
  EXPECT_TRUE(contains(j.out, "\"account\": \"ev\\u001b[31mil\"")) << j.out;
}

}  // namespace
