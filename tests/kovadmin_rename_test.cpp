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
                                 public ::testing::WithParamInterface<failed_rename> {};

TEST_P(KovadminFailedRenameTest, SaysWhatIsLeftAndWhatFinishesOrUndoesIt) {
  const failed_rename &c = GetParam();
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
  use_script(body);
  result r = c.full_disk ? kovadmin_with_full_disk({"rename", "carol", "carla"})
                         : kovadmin({"rename", "carol", "carla"});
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
     "the file and the Unix user carol are as they were (see the messages above)",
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
    {"NewLineRemovedWhileTheScriptRan",
     "@KOVADMIN delete carla || exit 9\nexec @DEMO",
     false,
     "the file holds the line of carol only, but the Unix user is carla now: renaming the Unix "
     "user back (usermod -l carol carla) undoes the rename",
     {},
     "carol"},
    // What cannot be looked up is not said to be absent.
    {"UnixUsersUnreadableAfterTheScript",
     "rm -f @PASSWD && mkdir @PASSWD\nexit 3",
     false,
     "what the file holds now cannot be told (see the messages above); kovadmin check tells it",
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
      {"car\xc2\x9bla", "car?la"},
  };
  for (const auto &[name, shown] : names) {
    SCOPED_TRACE(name);
    result r = kovadmin({"rename", "--", "carol", name});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, "cannot be the name of a Unix user")) << describe(r);
    EXPECT_TRUE(contains(r.err, "kovadmin: rename: refused the new name '" + shown +
                                    "' (see the message above); nothing changed "
                                    "(STATUS_INVALID_ACCOUNT_NAME"))
        << describe(r);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(read_file(passwd_), users);
    EXPECT_FALSE(kovtest::file_exists(ran)) << "the script ran";
  }
}

// ------------------------------------------------------------ changes while the script runs

// Another process changes the old name while the script runs (here the
// script itself starts it, before it renames the Unix user, so it always
// falls in that window). The last step gives the new line what the old line
// holds then: before, it removed the old line with the change in it, and
// the change that was reported done was lost. A change that comes after the
// rename finds no account of the old name.
struct change_during_rename {
  const char *label;
  std::vector<std::string> change;  // kovadmin arguments, on carol
  std::string input;                // its standard input
  bool new_password;                // carla's password is then `input`; else the hashes stay
  const char *expect_flags;         // carla's flags field afterwards
};

void PrintTo(const change_during_rename &c, std::ostream *os) { *os << c.label; }

class KovadminRenameRaceTest : public KovadminRenameTest,
                               public ::testing::WithParamInterface<change_during_rename> {
 protected:
  static std::string quoted(const std::vector<std::string> &argv) {
    std::string out;
    for (const std::string &a : argv) {
      std::string q = "'";
      for (char ch : a) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      out += (out.empty() ? "" : " ") + q + "'";
    }
    return out;
  }
};

TEST_P(KovadminRenameRaceTest, AChangeOfTheOldNameDuringTheScriptIsKept) {
  const change_during_rename &c = GetParam();
  const std::string input = dir_.file("change-input");
  write_file(input, c.input);
  std::vector<std::string> change = c.change;
  change.push_back("carol");
  // The script fails (9) unless the change is reported done.
  use_script(quoted(argv_of(change)) + " < '" + input + "' || exit 9\nexec /bin/sh '" +
             kDemoScript + "' '" + passwd_ + "' \"$@\"");
  const std::vector<std::string> before = line_of("carol");
  result r = kovadmin({"rename", "carol", "carla"});
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_TRUE(has_line("carla") && !has_line("carol")) << file();
  const std::vector<std::string> after = line_of("carla");
  EXPECT_EQ(after[1], before[1]) << "the uid stays";
  if (c.new_password) {
    EXPECT_NE(after[3], before[3]) << file();
    r = kovadmin({"verify", "--password-stdin", "carla"}, &c.input);
    EXPECT_EQ(r.status, 0) << "carla has the password set during the rename\n" << describe(r);
  } else {
    EXPECT_EQ(after[3], before[3]) << file();
  }
  EXPECT_EQ(after[4], c.expect_flags) << file();

  r = kovadmin({"passwd", "--password-stdin", "carol"}, &c.input);
  EXPECT_EQ(r.status, 4) << "no account carol any more\n" << describe(r);
  EXPECT_TRUE(has_line("carla") && !has_line("carol")) << file();
}

const change_during_rename kChangesDuringRename[] = {
    {"NewPassword",
     {"passwd", "--password-stdin"},
     "s3cret-during-rename\n",
     true,
     "[U          ]"},
    {"Disabled", {"set", "--disable"}, "", false, "[DU         ]"},
    {"OtherFlags", {"set", "--flags", "UX"}, "", false, "[UX         ]"},
};

INSTANTIATE_TEST_SUITE_P(Changes, KovadminRenameRaceTest, ::testing::ValuesIn(kChangesDuringRename),
                         [](const ::testing::TestParamInfo<change_during_rename> &info) {
                           return std::string(info.param.label);
                         });

}  // namespace
