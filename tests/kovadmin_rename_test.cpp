// kovadmin rename as one consistent change: what a terminal's signals, a full
// log file, a failed step and a name that is no name do to it. The built
// program, a real rename script (the demo's), real files and, for the steps
// that cannot be made to fail from outside, the fault shim.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

const std::string kDemoScript = std::string(KOV_SOURCE_DIR) + "/demo/rename-user.sh";

class KovadminRenameTest : public KovadminTest {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    // The password file in a directory of its own, so that the fault shim
    // can break its replacements and nothing of the Unix users.
    ASSERT_EQ(mkdir(dir_.file("db").c_str(), 0700), 0);
    kovpasswd_ = dir_.file("db/kovpasswd");
    write_file(kovpasswd_, line("alice", 2001) + line("carol", 2003));
    use_script("exec /bin/sh '" + kDemoScript + "' '" + passwd_ + "' \"$@\"");
  }

  static std::string line(const std::string &name, unsigned uid) {
    return kovtest::kov_line(name, uid, std::string(32, 'X'), kovtest::hex32(0x22), "U          ",
                             "5F5E1000");
  }

  // The rename user script runs `body` (a shell script) with OLD and NEW.
  void use_script(const std::string &body, const std::string &extra_settings = "") {
    const std::string script = dir_.file("rename.sh");
    write_file(script, "#!/bin/sh\n" + body + "\n", 0755);
    write_settings("rename user script = /bin/sh '" + script + "' %uold %unew\n" + extra_settings);
  }

  bool has_line(const std::string &name) { return !line_of(name).empty(); }
  bool has_unix_user(const std::string &name) {
    return contains("\n" + read_file(passwd_), "\n" + name + ":x:");
  }

  // kovadmin with every rename of a file in db/ failing with ENOSPC.
  result kovadmin_with_full_disk(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {
        "/usr/bin/env", "LD_PRELOAD=" + kovtest::preloadable(KOV_HELPER(changes_fault_shim)),
        "ASAN_OPTIONS=verify_asan_link_order=0", "CHANGES_FAULT_DIR=" + dir_.file("db"),
        "CHANGES_FAULT_RENAME=" + std::to_string(ENOSPC)};
    for (const std::string &a : argv_of(args)) {
      argv.push_back(a);
    }
    return run_program(argv, nullptr);
  }
};

// ------------------------------------------------------------ signals

// A terminal sends its Ctrl-C or hang-up to the whole foreground process
// group. The script gets none of it and runs to its end; kovadmin acts on
// the signal only once the rename is done.
TEST_F(KovadminRenameTest, ATerminalsSignalsNeverReachTheScript) {
  const std::string started_marker = dir_.file("script-started");
  const std::string go = dir_.file("go");
  use_script(": > '" + started_marker + "'\nwhile [ ! -e '" + go +
             "' ]; do sleep 0.02; done\nexec /bin/sh '" + kDemoScript + "' '" + passwd_ +
             "' \"$@\"");
  const std::string users = read_file(passwd_);
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    write_file(passwd_, users, 0644);
    write_file(kovpasswd_, line("alice", 2001) + line("carol", 2003));
    unlink(started_marker.c_str());
    unlink(go.c_str());
    started run(argv_of({"rename", "carol", "carla"}), {});
    for (int i = 0; i < 1000 && !kovtest::file_exists(started_marker); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(kovtest::file_exists(started_marker)) << "the script never ran";
    // kovadmin leads its own process group (the harness starts it in a
    // session of its own): this is what the terminal would do.
    ASSERT_EQ(kill(-run.pid(), sig), 0) << strerror(errno);
    write_file(go, "");
    result r = run.wait();
    EXPECT_EQ(r.status, 128 + sig) << describe(r);
    EXPECT_TRUE(contains(r.out, "renamed carol to carla\n")) << describe(r);
    EXPECT_TRUE(has_line("carla") && !has_line("carol")) << file();
    EXPECT_TRUE(has_unix_user("carla") && !has_unix_user("carol")) << read_file(passwd_);
  }
}

// ------------------------------------------------------------ a full log file

// The log file at the file-size limit: each of its writes fails. Before, the
// first one killed kovadmin with SIGXFSZ, between two steps of the rename.
TEST_F(KovadminRenameTest, ALogFileAtTheFileSizeLimitDoesNotCutTheRenameInTwo) {
  const std::string log = dir_.file("kov.log");
  write_file(log, std::string(1024, 'x'));
  use_script("exec /bin/sh '" + kDemoScript + "' '" + passwd_ + "' \"$@\"",
             "log file = " + log + "\nlog level = 10\n");
  // ulimit -f counts 512-byte blocks: the log is at the limit already.
  std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 2 && exec \"$@\"", "sh"};
  for (const std::string &a : argv_of({"rename", "carol", "carla"})) {
    argv.push_back(a);
  }
  result r = run_program(argv, nullptr);
  EXPECT_EQ(r.status, 0) << "153: killed by SIGXFSZ\n" << describe(r);
  EXPECT_EQ(r.out, "rename-user.sh: renamed Unix user carol to carla in " + passwd_ +
                       "\nrenamed carol to carla\n");
  EXPECT_EQ(r.err, "debug: cannot write to log file " + log + ": " + strerror(EFBIG) +
                       "; messages are dropped\n");
  EXPECT_TRUE(has_line("carla") && !has_line("carol")) << file();
  EXPECT_EQ(read_file(log), std::string(1024, 'x'));
}

// ------------------------------------------------------------ failed steps

// After a failed rename kovadmin says what the file and the Unix users hold
// now, and the one command that finishes or undoes the rename; that command
// then leaves one account with its Unix user.
struct failed_rename {
  const char *label;
  std::string script;            // after the script's "#!/bin/sh"; @DEMO: the demo script's command
  bool full_disk;                // every replacement of the password file fails
  std::string says;              // after "could not rename carol to carla: "
  std::vector<std::string> fix;  // the command it names (empty: nothing to do)
  const char *account_after;     // the one account left after `fix`
};

void PrintTo(const failed_rename &c, std::ostream *os) { *os << c.label; }

class KovadminFailedRenameTest : public KovadminRenameTest,
                                 public ::testing::WithParamInterface<failed_rename> {
 protected:
  // kovadmin rename carol carla with the case's script and disk.
  result rename_with(const failed_rename &c);
};

result KovadminFailedRenameTest::rename_with(const failed_rename &c) {
  std::string body = c.script;
  if (size_t at = body.find("@DEMO"); at != std::string::npos) {
    body.replace(at, 5, "/bin/sh '" + kDemoScript + "' '" + passwd_ + "' \"$@\"");
  }
  if (size_t at = body.find("@KOVADMIN"); at != std::string::npos) {
    body.replace(at, 9, "'" + std::string(KOVADMIN_PATH) + "' -s '" + conf_ + "'");
  }
  for (size_t at = body.find("@PASSWD"); at != std::string::npos; at = body.find("@PASSWD")) {
    body.replace(at, 7, "'" + passwd_ + "'");
  }
  for (size_t at = body.find("@KOVFILE"); at != std::string::npos; at = body.find("@KOVFILE")) {
    body.replace(at, 8, "'" + kovpasswd_ + "'");
  }
  use_script(body);
  return c.full_disk ? kovadmin_with_full_disk({"rename", "carol", "carla"})
                     : kovadmin({"rename", "carol", "carla"});
}

TEST_P(KovadminFailedRenameTest, SaysWhatIsLeftAndWhatFinishesOrUndoesIt) {
  const failed_rename &c = GetParam();
  result r = rename_with(c);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "kovadmin: rename: could not rename carol to carla: " + c.says))
      << describe(r);
  if (c.fix.empty()) {
    return;
  }
  r = kovadmin(c.fix);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(has_line("carol"), std::string(c.account_after) == "carol") << file();
  EXPECT_EQ(has_line("carla"), std::string(c.account_after) == "carla") << file();
  r = kovadmin({"show", c.account_after});
  EXPECT_EQ(r.status, 0) << describe(r);
}

const failed_rename kFailedRenames[] = {
    {"ScriptFailedBeforeRenaming",
     "exit 3",
     false,
     "the file and the Unix user carol are as they were (kovadmin -d 1 shows the backend's "
     "messages)",
     {},
     "carol"},
    {"ScriptRenamedTheUserAndThenFailed",
     "@DEMO && exit 1",
     false,
     "the file holds the line of carol only, but the Unix user is carla now: renaming the Unix "
     "user back (usermod -l carol carla) undoes the rename",
     {},
     "carol"},
    {"RemovalOfTheOldLineFailed",
     "exec @DEMO",
     true,
     "the file holds the lines of both carol and carla, and the Unix user is carla now: kovadmin "
     "delete carol finishes the rename",
     {"delete", "carol"},
     "carla"},
    // A program that ignores the rename's marks (kovadmin's delete is refused
    // meanwhile) removes a line while the script runs.
    {"NewLineRemovedWhileTheScriptRan",
     "grep -v '^carla:' @KOVFILE > @KOVFILE.new && cat @KOVFILE.new > @KOVFILE || exit 9\n"
     "exec @DEMO",
     false,
     "the file holds the line of carol only, but the Unix user is carla now: renaming the Unix "
     "user back (usermod -l carol carla) undoes the rename",
     {},
     "carol"},
    // The deleted account does not come back under the new name.
    {"OldLineRemovedWhileTheScriptRan",
     "grep -v '^carol:' @KOVFILE > @KOVFILE.new && cat @KOVFILE.new > @KOVFILE || exit 9\n"
     "exec @DEMO",
     false,
     "the line of carol was deleted while the rename ran, so the file holds no line of carol or "
     "carla, but the Unix user is carla now: renaming the Unix user back (usermod -l carol "
     "carla) undoes the rename of the Unix user",
     {},
     ""},
    // The last step failed, and then the Unix users could not be read: what
    // the file holds is not told from the steps alone.
    {"RemovalFailedAndUnixUsersUnreadable",
     "@DEMO || exit 9\nrm -f @PASSWD && mkdir @PASSWD",
     true,
     "what the file holds now cannot be told (kovadmin -d 1 shows the backend's messages); "
     "kovadmin check tells it",
     {},
     ""},
    // What cannot be looked up is not said to be absent.
    {"UnixUsersUnreadableAfterTheScript",
     "rm -f @PASSWD && mkdir @PASSWD\nexit 3",
     false,
     "what the file holds now cannot be told (kovadmin -d 1 shows the backend's messages); "
     "kovadmin check tells it",
     {},
     "carol"},
    {"RollBackFailed",
     "exit 3",
     true,
     "the file holds the lines of both carol and carla, and the Unix user is still carol: "
     "kovadmin delete carla undoes the rename",
     {"delete", "carla"},
     "carol"},
};

// One account of what the rename left: kovadmin's, from what the backend
// looked up after the steps. No line before it says what the file holds or
// which command finishes or undoes the rename (the backend's lines say only
// what a step met), so none can contradict it.
TEST_P(KovadminFailedRenameTest, GivesOneAccountOfWhatIsLeft) {
  const failed_rename &c = GetParam();
  result r = rename_with(c);
  EXPECT_EQ(r.status, 1) << describe(r);
  size_t accounts = 0;
  for (size_t at = 0; at < r.err.size();) {
    size_t end = r.err.find('\n', at);
    std::string line = r.err.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? r.err.size() : end + 1;
    const bool is_kovadmins =
        line.rfind("kovadmin: rename: could not rename carol to carla", 0) == 0;
    accounts += is_kovadmins;
    if (!is_kovadmins) {
      EXPECT_FALSE(contains(line, "the file holds") || contains(line, "finishes") ||
                   contains(line, "undoes"))
          << "a second account of the outcome: " << line << "\n"
          << describe(r);
    }
  }
  EXPECT_EQ(accounts, 1u) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Steps, KovadminFailedRenameTest, ::testing::ValuesIn(kFailedRenames),
                         [](const ::testing::TestParamInfo<failed_rename> &info) {
                           return std::string(info.param.label);
                         });

// ------------------------------------------------------------ a kill between the steps

// SIGKILL cannot be held: killed after the script renamed the Unix user and
// before the old line went, the rename leaves both lines. check says what
// that is and which command finishes it; after that command it finds
// nothing.
TEST_F(KovadminRenameTest, CheckRecognisesARenameKilledBetweenItsSteps) {
  const std::string renamed = dir_.file("unix-user-renamed");
  const std::string go = dir_.file("go");
  use_script("/bin/sh '" + kDemoScript + "' '" + passwd_ + "' \"$@\" || exit 1\n: > '" + renamed +
             "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done");
  {
    started run(argv_of({"rename", "carol", "carla"}), {});
    for (int i = 0; i < 1000 && !kovtest::file_exists(renamed); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(kovtest::file_exists(renamed)) << "the script never renamed the Unix user";
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    write_file(go, "");
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  }
  ASSERT_TRUE(has_line("carol") && has_line("carla")) << file();
  result r = kovadmin({"check"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, kovpasswd_ +
                                  ":2: an interrupted rename of 'carol' to 'carla' (line 3, the "
                                  "same uid 2003; only 'carla' has a Unix user): kovadmin delete "
                                  "carol finishes it\n"))
      << r.out;
  r = kovadmin({"delete", "carol"});
  ASSERT_EQ(r.status, 0) << describe(r);
  r = kovadmin({"check"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(has_line("carla") && !has_line("carol")) << file();
}

// ------------------------------------------------------------ names that are no names

// A new name that the script would take for an option or a path, or that no
// Unix user can have: refused, nothing changed, the script not run.
TEST_F(KovadminRenameTest, NewNamesThatCannotNameAUnixUserAreRefused) {
  const std::string ran = dir_.file("script-ran");
  use_script(": > '" + ran + "'\nexit 0");
  const std::string before = file(), users = read_file(passwd_);
  // Each name, and how kovadmin shows it.
  const std::pair<std::string, std::string> names[] = {
      {"-rf", "-rf"},
      {"--help", "--help"},
      {".", "."},
      {"..", ".."},
      {"../../etc/evil", "../../etc/evil"},
      {"/etc/shadow", "/etc/shadow"},
      {"ca/rla", "ca/rla"},
  };
  for (const auto &[name, shown] : names) {
    SCOPED_TRACE(name);
    result r = kovadmin({"rename", "--", "carol", name});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, "cannot be the name of a Unix user")) << describe(r);
    EXPECT_TRUE(contains(r.err, "kovadmin: rename: refused the new name '" + shown +
                                    "': it cannot be the name of a Unix user; nothing changed "
                                    "(STATUS_INVALID_ACCOUNT_NAME"))
        << describe(r);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(read_file(passwd_), users);
    EXPECT_FALSE(kovtest::file_exists(ran)) << "the script ran";
  }
}

// ------------------------------------------------------------ changes around a rename

// passwd, set and delete of the old and of the new name, before the rename,
// while its script runs (before and after it renamed the Unix user) and after
// it, each a kovadmin of its own beside the running rename. Whatever a
// command reports done stays done in the final file; while the rename runs a
// change of either name is refused as busy and changes nothing. Before, a
// change of the new name during the script was reported done and then
// overwritten by the last step, and a deletion of the old name was undone.
enum class When { kBefore, kDuringBeforeUnixUser, kDuringAfterUnixUser, kAfter };
enum class Change { kPasswd, kSet, kDelete };

struct change_around_rename {
  const char *label;
  Change change;
  const char *name;  // carol (the old name) or carla (the new one)
  When when;
  int change_status;  // the change's exit status
  int rename_status;  // the rename's
  const char *left;   // the account the file holds afterwards: "carla", "carol" or ""
  bool new_password;  // its password is the one the change set
  const char *flags;  // its flags field
};

void PrintTo(const change_around_rename &c, std::ostream *os) { *os << c.label; }

class KovadminChangeAroundRenameTest : public KovadminRenameTest,
                                       public ::testing::WithParamInterface<change_around_rename> {
 protected:
  result run_change(const change_around_rename &c) {
    const std::string password = "s3cret-around-rename\n";
    switch (c.change) {
      case Change::kPasswd:
        return kovadmin({"passwd", "--password-stdin", c.name}, &password);
      case Change::kSet:
        return kovadmin({"set", "--disable", c.name});
      case Change::kDelete:
        return kovadmin({"delete", c.name});
    }
    return {};
  }
};

TEST_P(KovadminChangeAroundRenameTest, WhatIsReportedDoneStaysDone) {
  const change_around_rename &c = GetParam();
  const std::string waiting = dir_.file("script-waits"), go = dir_.file("go");
  const std::string wait =
      ": > '" + waiting + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done\n";
  const std::string demo = "/bin/sh '" + kDemoScript + "' '" + passwd_ + "' \"$@\"";
  use_script(c.when == When::kDuringBeforeUnixUser  ? wait + "exec " + demo
             : c.when == When::kDuringAfterUnixUser ? demo + " || exit 9\n" + wait
                                                    : demo);
  const std::vector<std::string> carol = line_of("carol");
  result change, renamed;
  if (c.when == When::kBefore) {
    change = run_change(c);
    renamed = kovadmin({"rename", "carol", "carla"});
  } else if (c.when == When::kAfter) {
    renamed = kovadmin({"rename", "carol", "carla"});
    change = run_change(c);
  } else {
    started run(argv_of({"rename", "carol", "carla"}), {});
    for (int i = 0; i < 1000 && !kovtest::file_exists(waiting); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(kovtest::file_exists(waiting)) << "the script never ran";
    change = run_change(c);
    write_file(go, "");
    renamed = run.wait();
  }
  EXPECT_EQ(change.status, c.change_status) << describe(change);
  if (c.change_status == 6) {
    EXPECT_EQ(change.err, std::string("kovadmin: ") +
                              (c.change == Change::kPasswd ? "passwd"
                               : c.change == Change::kSet  ? "set"
                                                           : "delete") +
                              ": busy: a rename of carol to carla is in progress\n")
        << describe(change);
  }
  EXPECT_EQ(renamed.status, c.rename_status) << describe(renamed);

  const std::string left = c.left;
  EXPECT_EQ(has_line("carol"), left == "carol") << file();
  EXPECT_EQ(has_line("carla"), left == "carla") << file();
  if (left.empty()) {
    return;
  }
  const std::vector<std::string> after = line_of(left);
  EXPECT_EQ(after[1], carol[1]) << "the uid stays\n" << file();
  EXPECT_EQ(after[4], c.flags) << file();
  if (c.new_password) {
    const std::string password = "s3cret-around-rename\n";
    result r = kovadmin({"verify", "--password-stdin", left}, &password);
    EXPECT_EQ(r.status, 0) << left << " has the password the change set\n" << describe(r);
  } else {
    EXPECT_EQ(after[3], carol[3]) << file();
  }
}

constexpr When kBefore = When::kBefore, kDuring1 = When::kDuringBeforeUnixUser,
               kDuring2 = When::kDuringAfterUnixUser, kAfter = When::kAfter;
constexpr Change kPasswd = Change::kPasswd, kSet = Change::kSet, kDelete = Change::kDelete;
constexpr const char *kU = "[U          ]", *kDU = "[DU         ]";

const change_around_rename kChangesAroundRename[] = {
    // Before: a change of the old name is carried over; the new name has no
    // account yet; a deleted account cannot be renamed.
    {"PasswdOldBefore", kPasswd, "carol", kBefore, 0, 0, "carla", true, kU},
    {"SetOldBefore", kSet, "carol", kBefore, 0, 0, "carla", false, kDU},
    {"DeleteOldBefore", kDelete, "carol", kBefore, 0, 4, "", false, kU},
    {"PasswdNewBefore", kPasswd, "carla", kBefore, 4, 0, "carla", false, kU},
    {"SetNewBefore", kSet, "carla", kBefore, 4, 0, "carla", false, kU},
    {"DeleteNewBefore", kDelete, "carla", kBefore, 4, 0, "carla", false, kU},
    // While the script runs, before it renamed the Unix user: busy.
    {"PasswdOldDuringTheScript", kPasswd, "carol", kDuring1, 6, 0, "carla", false, kU},
    {"SetOldDuringTheScript", kSet, "carol", kDuring1, 6, 0, "carla", false, kU},
    {"DeleteOldDuringTheScript", kDelete, "carol", kDuring1, 6, 0, "carla", false, kU},
    {"PasswdNewDuringTheScript", kPasswd, "carla", kDuring1, 6, 0, "carla", false, kU},
    {"SetNewDuringTheScript", kSet, "carla", kDuring1, 6, 0, "carla", false, kU},
    {"DeleteNewDuringTheScript", kDelete, "carla", kDuring1, 6, 0, "carla", false, kU},
    // While the script runs, after it renamed the Unix user: busy.
    {"PasswdOldAfterTheUnixUser", kPasswd, "carol", kDuring2, 6, 0, "carla", false, kU},
    {"SetOldAfterTheUnixUser", kSet, "carol", kDuring2, 6, 0, "carla", false, kU},
    {"DeleteOldAfterTheUnixUser", kDelete, "carol", kDuring2, 6, 0, "carla", false, kU},
    {"PasswdNewAfterTheUnixUser", kPasswd, "carla", kDuring2, 6, 0, "carla", false, kU},
    {"SetNewAfterTheUnixUser", kSet, "carla", kDuring2, 6, 0, "carla", false, kU},
    {"DeleteNewAfterTheUnixUser", kDelete, "carla", kDuring2, 6, 0, "carla", false, kU},
    // After: the old name is gone, the new one is an account like any other.
    {"PasswdOldAfter", kPasswd, "carol", kAfter, 4, 0, "carla", false, kU},
    {"SetOldAfter", kSet, "carol", kAfter, 4, 0, "carla", false, kU},
    {"DeleteOldAfter", kDelete, "carol", kAfter, 4, 0, "carla", false, kU},
    {"PasswdNewAfter", kPasswd, "carla", kAfter, 0, 0, "carla", true, kU},
    {"SetNewAfter", kSet, "carla", kAfter, 0, 0, "carla", false, kDU},
    {"DeleteNewAfter", kDelete, "carla", kAfter, 0, 0, "", false, kU},
};

INSTANTIATE_TEST_SUITE_P(Changes, KovadminChangeAroundRenameTest,
                         ::testing::ValuesIn(kChangesAroundRename),
                         [](const ::testing::TestParamInfo<change_around_rename> &info) {
                           return std::string(info.param.label);
                         });

// While the script runs, show of either name says that a rename of the two
// is in progress, check tells it from an interrupted one, and a second
// rename of the name is refused: before, show of a name whose Unix user the
// script had renamed suggested a deletion.
TEST_F(KovadminRenameTest, ShowAndCheckTellARenameInProgress) {
  const std::string waiting = dir_.file("script-waits"), go = dir_.file("go");
  use_script("/bin/sh '" + kDemoScript + "' '" + passwd_ + "' \"$@\" || exit 9\n: > '" + waiting +
             "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done");
  started run(argv_of({"rename", "carol", "carla"}), {});
  for (int i = 0; i < 1000 && !kovtest::file_exists(waiting); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(kovtest::file_exists(waiting)) << "the script never ran";
  result show = kovadmin({"show", "carol"});
  result check = kovadmin({"check"});
  // A second rename of the old name meets the first one's marks.
  result second = kovadmin({"rename", "carol", "carlotta"});
  write_file(go, "");
  EXPECT_EQ(run.wait().status, 0);

  EXPECT_EQ(show.status, 6) << describe(show);
  EXPECT_EQ(show.err, "kovadmin: show: busy: a rename of carol to carla is in progress\n")
      << describe(show);
  EXPECT_FALSE(contains(show.err, "kovadmin delete")) << describe(show);
  EXPECT_TRUE(contains(check.out, kovpasswd_ +
                                      ":2: a rename of 'carol' to 'carla' is in progress (line 3, "
                                      "the same uid 2003): it ends by itself; check again once "
                                      "it has\n"))
      << describe(check);
  EXPECT_FALSE(contains(check.out, "interrupted")) << describe(check);
  EXPECT_EQ(second.status, 6) << describe(second);
  EXPECT_EQ(second.err, "kovadmin: rename: busy: a rename of carol to carla is in progress\n")
      << describe(second);
  EXPECT_FALSE(has_line("carlotta")) << file();
}

}  // namespace

namespace {

// While a rename runs its script: an edit of the whole file waits for it
// (its install would be written over by the rename's last step), and a
// change of either name through another path to the file (a symbolic link
// in another directory) meets the rename's marks as well as one by the
// file's own path does.
TEST_F(KovadminRenameTest, AnEditAndAChangeByAnotherPathWaitForARenameInProgress) {
  const std::string waiting = dir_.file("script-waits"), go = dir_.file("go");
  use_script("/bin/sh '" + kDemoScript + "' '" + passwd_ + "' \"$@\" || exit 9\n: > '" + waiting +
             "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done");
  const std::string link = dir_.file("link-to-kovpasswd");
  ASSERT_EQ(symlink(kovpasswd_.c_str(), link.c_str()), 0);
  const std::string editor = dir_.file("editor.sh");
  write_file(editor, "#!/bin/sh\nprintf '# an edit\\n' >> \"$1\"\n", 0755);
  started run(argv_of({"rename", "carol", "carla"}), {});
  for (int i = 0; i < 1000 && !kovtest::file_exists(waiting); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(kovtest::file_exists(waiting)) << "the script never ran";
  result edit = run_program({"/usr/bin/env", "EDITOR=" + editor, "TMPDIR=" + dir_.path(),
                             KOVADMIN_PATH, "-s", conf_, "edit"},
                            nullptr);
  result by_link = kovadmin({"-f", link, "set", "carla", "--disable"});
  write_file(go, "");
  EXPECT_EQ(run.wait().status, 0);

  EXPECT_EQ(edit.status, 6) << describe(edit);
  EXPECT_TRUE(contains(edit.err, "busy: a rename is in progress")) << describe(edit);
  EXPECT_EQ(by_link.status, 6) << describe(by_link);
  EXPECT_EQ(by_link.err, "kovadmin: set: busy: a rename of carol to carla is in progress\n")
      << describe(by_link);
  // The rename's result alone: no line of the edit undone or kept over it.
  EXPECT_FALSE(contains(file(), "# an edit")) << file();
  EXPECT_FALSE(has_line("carol")) << file();
  EXPECT_EQ(line_of("carla")[4], "[U          ]") << file();
}

}  // namespace
