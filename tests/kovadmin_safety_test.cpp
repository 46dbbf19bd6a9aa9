// kovadmin with a wrong path, with failures of every cause, with accounts whose
// Unix user is gone, and with signals during a change: the built program
// against real files, real second processes and a real rename script.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

class KovadminSafetyTest : public KovadminTest {
 protected:
  // The file as a stranger would find it: its bytes and mode, or its absence.
  std::string snapshot(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      return "(absent)";
    }
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      what += " " + read_file(path);
    }
    return what;
  }

  // A line of the password file for `name` (uid as in the passwd file).
  static std::string line(const std::string &name, unsigned uid) {
    return kovtest::kov_line(name, uid, std::string(32, 'X'), kovtest::hex32(0x22));
  }
};

// ------------------------------------------------------------ wrong paths

struct wrong_path {
  const char *what;
  // Makes the path in `dir` and returns it.
  std::function<std::string(const std::string &dir)> make;
  std::string message;  // after "kovadmin: COMMAND: ", with PATH for the path
};

std::string with_path(std::string text, const std::string &path) {
  for (size_t p; (p = text.find("PATH")) != std::string::npos;) {
    text.replace(p, 4, path);
  }
  return text;
}

TEST_F(KovadminSafetyTest, WrongPathsAreRefusedUntouchedByEveryCommand) {
  const std::string users = read_file(passwd_);
  const std::vector<wrong_path> cases = {
      {"a file of another program (mode 0644)",
       [&](const std::string &d) {
         write_file(d + "/passwd-copy", users, 0644);
         return d + "/passwd-copy";
       },
       "PATH has mode 0644, not 0600: it may not be a password file, and the backend would set "
       "0600 (--force lets it)"},
      {"a file readable by the group (mode 0640)",
       [&](const std::string &d) {
         write_file(d + "/shadowish", line("alice", 2001), 0640);
         return d + "/shadowish";
       },
       "PATH has mode 0640, not 0600: it may not be a password file, and the backend would set "
       "0600 (--force lets it)"},
      {"a directory",
       [](const std::string &d) {
         mkdir((d + "/dir").c_str(), 0700);
         return d + "/dir";
       },
       "PATH is a directory, not a password file"},
      {"a FIFO",
       [](const std::string &d) {
         mkfifo((d + "/fifo").c_str(), 0600);
         return d + "/fifo";
       },
       "PATH is a FIFO, not a password file"},
      {"a character device", [](const std::string &) { return std::string("/dev/null"); },
       "PATH is a character device, not a password file"},
      {"a symbolic link to a directory",
       [](const std::string &d) {
         mkdir((d + "/target").c_str(), 0700);
         EXPECT_EQ(symlink((d + "/target").c_str(), (d + "/link").c_str()), 0);
         return d + "/link";
       },
       "PATH is a directory, not a password file"},
      {"a symbolic link to nothing",
       [](const std::string &d) {
         EXPECT_EQ(symlink((d + "/nothing").c_str(), (d + "/dangling").c_str()), 0);
         return d + "/dangling";
       },
       "PATH is a symbolic link to nothing (No such file or directory)"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"show", "alice"},
      {"add", "alice", "--no-password"},
      {"set", "alice", "--disable"},
      {"delete", "alice"},
      {"rename", "alice", "alison"},
      {"passwd", "alice", "--password-stdin"},
  };
  const std::string pw = "password\n";
  for (const auto &c : cases) {
    TempDir d;
    const std::string path = c.make(d.path());
    const std::string before = snapshot(path);
    for (const auto &cmd : commands) {
      std::vector<std::string> args = {"-f", path};
      args.insert(args.end(), cmd.begin(), cmd.end());
      result r = kovadmin(args, &pw);
      EXPECT_EQ(r.status, 1) << c.what << ", " << cmd[0] << describe(r);
      EXPECT_EQ(r.err, "kovadmin: " + cmd[0] + ": " + with_path(c.message, path) + "\n")
          << c.what << ", " << cmd[0];
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(snapshot(path), before) << c.what << ", " << cmd[0] << ": nothing changed";
    }
  }
}

// A "regular file" of a kernel interface is no password file, even with
// --force: add once wrote a line into /proc/sys/kernel/cad_pid.
TEST_F(KovadminSafetyTest, AFileOfAKernelInterfaceIsNoPasswordFile) {
  const std::pair<std::string, std::string> files[] = {{"/proc/self/comm", "proc"},
                                                       {"/sys/kernel/address_bits", "sysfs"}};
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"show", "alice"},
      {"add", "alice", "--no-password"},
      {"set", "alice", "--disable"},
      {"passwd", "alice", "--password-stdin"},
  };
  const std::string pw = "password\n";
  for (const auto &[path, kind] : files) {
    if (!kovtest::file_exists(path)) {
      continue;  // not on this system
    }
    for (const auto &cmd : commands) {
      std::vector<std::string> args = {"--force", "-f", path};
      args.insert(args.end(), cmd.begin(), cmd.end());
      result r = kovadmin(args, &pw);
      EXPECT_EQ(r.status, 1) << path << ", " << cmd[0] << describe(r);
      EXPECT_EQ(r.err, "kovadmin: " + cmd[0] + ": " + path + " is on a " + kind +
                           " file system, which stores no data: not a password file\n")
          << path << ", " << cmd[0];
      EXPECT_EQ(r.out, "");
    }
  }
}

// check on a symbolic link to nothing: init would refuse the path, so the
// message says what to do instead of pointing there.
TEST_F(KovadminSafetyTest, CheckOnASymbolicLinkToNothingSaysWhatToDo) {
  const std::string link = dir_.file("dangling"), target = dir_.file("nothing");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  result r = kovadmin({"-f", link, "check"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: check: " + link + " is a symbolic link to nothing (" + target +
                       "): point it at the password file, or remove it and run kovadmin init\n");
  EXPECT_EQ(r.out, "");
  r = kovadmin({"-f", link, "init"});
  EXPECT_NE(r.status, 0) << "init refuses the path, as the message implies: " << describe(r);
}

TEST_F(KovadminSafetyTest, AMissingFileIsCreatedOnlyByAddAndInit) {
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"list", "--json"},
      {"show", "alice"},
      {"show", "--sid", "S-1-5-21-1000-2000-3000-5002"},
      {"set", "alice", "--disable"},
      {"delete", "alice"},
      {"rename", "alice", "alison"},
      {"passwd", "alice", "--password-stdin"},
  };
  const std::string pw = "password\n";
  for (const auto &cmd : commands) {
    result r = kovadmin(cmd, &pw);
    EXPECT_EQ(r.status, 1) << cmd[0] << describe(r);
    EXPECT_EQ(r.err, "kovadmin: " + cmd[0] + ": no password file at " + kovpasswd_ +
                         " (kovadmin init creates one)\n");
    EXPECT_FALSE(kovtest::file_exists(kovpasswd_)) << cmd[0] << " created the file";
  }
  // add fails before it would create the file: no stray file either.
  result r = kovadmin({"add", "dave", "--no-password"});
  EXPECT_EQ(r.status, 4) << describe(r);
  r = kovadmin_in({"add", "alice", "--password-stdin"}, "\n");
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_FALSE(kovtest::file_exists(kovpasswd_));

  // add creates it, says so in one line, and stores the account.
  const std::string password = "password\n";
  r = kovadmin({"add", "alice", "--password-stdin"}, &password, {.umask = 0277});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: add: created the password file " + kovpasswd_ + "\n");
  EXPECT_EQ(r.out, "added alice (rid 5002)\n");
  EXPECT_EQ(kovtest::file_mode(kovpasswd_), 0600u);
  EXPECT_EQ(line_of("alice")[3], kHashOfPassword);
}

TEST_F(KovadminSafetyTest, InitCreatesAnEmptyPrivateFileAndRefusesAnyExistingPath) {
  // Whatever the umask, the new file is 0600.
  result r = kovadmin({"init"}, nullptr, {.umask = 0277});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "created the password file " + kovpasswd_ + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(kovpasswd_), "");
  EXPECT_EQ(kovtest::file_mode(kovpasswd_), 0600u);
  r = kovadmin({"list"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "RID  FLAGS  NAME  FULL NAME  DESCRIPTION\n0 accounts\n");

  add("alice", "password");
  const std::string dangling = dir_.file("dangling"), sub = dir_.file("sub");
  ASSERT_EQ(symlink(dir_.file("nothing").c_str(), dangling.c_str()), 0);
  mkdir(sub.c_str(), 0700);
  for (const std::string &path : {kovpasswd_, dangling, sub}) {
    const std::string before = snapshot(path);
    r = kovadmin({"-f", path, "init"});
    EXPECT_EQ(r.status, 5) << path << describe(r);
    EXPECT_EQ(r.err, "kovadmin: init: " + path + " exists already\n");
    EXPECT_EQ(snapshot(path), before) << path;
  }
  EXPECT_FALSE(kovtest::file_exists(dir_.file("nothing"))) << "not created through the link";

  const std::string nowhere = dir_.file("no-such-dir/kovpasswd");
  r = kovadmin({"-f", nowhere, "init"});
  EXPECT_EQ(r.status, 7) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: init: cannot create " + nowhere + ": No such file or directory\n");
}

TEST_F(KovadminSafetyTest, ASymbolicLinkToAPasswordFileIsUsed) {
  add("alice", "password");
  const std::string link = dir_.file("link");
  ASSERT_EQ(symlink(kovpasswd_.c_str(), link.c_str()), 0);
  result r = kovadmin({"-f", link, "show", "alice"});
  EXPECT_EQ(r.status, 0) << describe(r);
  r = kovadmin({"-f", link, "set", "alice", "--disable"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(line_of("alice")[4], "[DU         ]");
}

TEST_F(KovadminSafetyTest, ForceLetsAFileOfAnotherModeThroughAndAReadKeepsItsMode) {
  write_file(kovpasswd_, line("alice", 2001), 0644);
  result r = kovadmin({"show", "alice"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(kovtest::file_mode(kovpasswd_), 0644u);
  r = kovadmin({"--force", "show", "alice"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "name:                 alice\n")) << r.out;
  EXPECT_EQ(kovtest::file_mode(kovpasswd_), 0644u) << "a read changes nothing, as --help says";
}

// ------------------------------------------------------- causes, statuses

TEST_F(KovadminSafetyTest, EachCauseHasItsWordsAndItsExitStatus) {
  add("alice", "password");
  add("bob", "password");
  const std::string pw = "password\n";
  struct cause_case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the whole of standard error
  };
  const std::string miss = "\n";  // a plain miss shows no status
  const std::vector<cause_case> cases = {
      {{"show", "zed"}, 4, "kovadmin: show: no such account: zed" + miss},
      {{"delete", "zed"}, 4, "kovadmin: delete: no such account: zed" + miss},
      {{"passwd", "zed", "--password-stdin"}, 4, "kovadmin: passwd: no such account: zed" + miss},
      {{"add", "dave", "--password-stdin"}, 4, "kovadmin: add: no Unix user dave\n"},
      {{"add", "alice", "--password-stdin"},
       5,
       "kovadmin: add: alice already exists (STATUS_USER_EXISTS 0xC0000063)\n"},
      {{"rename", "alice", "bob"},
       1,
       "kovadmin: rename: no \"rename user script\" is set in " + conf_ +
           ", and the backend renames only through it; the installed script is set with "
           "\"rename user script = " KOVADMIN_RENAME_SCRIPT " %uold %unew\" (see kovadmin(8))\n"},
      {{"frobnicate"}, 2, "kovadmin: unknown command 'frobnicate' (see kovadmin --help)\n"},
      {{"-o", "no such key=1", "list"}, 3, ""},
      {{"init"}, 5, "kovadmin: init: " + kovpasswd_ + " exists already\n"},
  };
  const std::string before = file();
  for (const auto &c : cases) {
    result r = kovadmin(c.args, &pw);
    EXPECT_EQ(r.status, c.status) << c.args[0] << describe(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, c.message) << c.args[0];
    }
    EXPECT_EQ(file(), before) << c.args[0];
  }
}

TEST_F(KovadminSafetyTest, AddOfATakenNameSaysSoBeforeAskingForAPassword) {
  add("alice", "password");
  // No terminal and nothing on standard input: the old order asked first.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"add", "alice"},
        std::vector<std::string>{"add", "alice", "--password-stdin"}}) {
    result r = kovadmin(args);
    EXPECT_EQ(r.status, 5) << describe(r);
    EXPECT_EQ(r.err, "kovadmin: add: alice already exists (STATUS_USER_EXISTS 0xC0000063)\n");
  }
}

// Without a prompt the change alone refuses a taken name: what the user sees
// is what the refusal before the password said. Each name is taken by a line
// that differs from the next: the same name, another case of it (the file's
// spelling is reported), and another case whose Unix user is gone (the
// backend's line that calls the file corrupt goes to the full log only). A
// password that would be refused does not hide the taken name.
TEST_F(KovadminSafetyTest, ATakenNameWithoutPromptIsRefusedAsBeforeThePassword) {
  write_file(passwd_, read_file(passwd_) + kovtest::passwd_line("Bob", 2012), 0644);
  write_file(kovpasswd_, line("alice", 2001) + line("Bob", 2012) + line("Carol", 2013));
  struct taken_case {
    std::string name;
    std::string err;
  };
  const std::vector<taken_case> cases = {
      {"alice", "kovadmin: add: alice already exists (STATUS_USER_EXISTS 0xC0000063)\n"},
      {"bob", "kovadmin: add: Bob already exists (STATUS_USER_EXISTS 0xC0000063)\n"},
      {"carol", "kovadmin: add: Carol already exists (STATUS_USER_EXISTS 0xC0000063)\n"},
  };
  const std::string before = file();
  for (const auto &c : cases) {
    for (const char *option : {"--password-stdin", "--no-password"}) {
      for (const std::string input : {"password\n", "\n"}) {
        SCOPED_TRACE(c.name + " " + option + " input " +
                     (input.size() > 1 ? "a password" : "empty"));
        result r = kovadmin({"add", c.name, option}, &input);
        EXPECT_EQ(r.status, 5) << describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(file(), before);
      }
    }
  }
}

// A taken name that no lookup can see for a lock held too long fails as the
// add does: busy, with nothing written.
TEST_F(KovadminSafetyTest, AnAddWithoutPromptUnderALockHeldTooLongIsBusy) {
  add("alice", "password");
  started holder({KOV_HELPER(lock_holder), kovpasswd_, "w", "-1"}, {.hold_input = true});
  ASSERT_TRUE(holder.wait_for_output("ready\n"));
  const std::string before = file();
  const std::string pw = "password\n";
  for (const char *option : {"--password-stdin", "--no-password"}) {
    SCOPED_TRACE(option);
    result r = kovadmin({"add", "alice", option}, &pw);
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_EQ(file(), before);
    const auto lines = split_lines(r.err);
    ASSERT_FALSE(lines.empty()) << describe(r);
    EXPECT_TRUE(contains(lines.back(),
                         "kovadmin: add: " + kovpasswd_ +
                             " is busy: another process held its lock for 5 s; try again later ("))
        << describe(r);
  }
  EXPECT_EQ(holder.wait().status, 0);
}

TEST_F(KovadminSafetyTest, PermissionErrorsAreNamedAsSuch) {
  add("alice", "password");
  // A directory this user may not search: the path cannot even be looked at.
  const std::string closed = dir_.file("closed");
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  const std::string inside = closed + "/kovpasswd";
  write_file(inside, read_file(kovpasswd_), 0600);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
  }
  // The tests run as root: the program then runs as nobody, for whom the
  // settings must be readable and the directories searchable.
  run_options as_user;
  if (geteuid() == 0) {
    const std::string why_not = as_nobody(as_user);
    if (!why_not.empty()) {
      GTEST_SKIP() << why_not;
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(conf_.c_str(), 0644), 0);
  }
  struct perm_case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<perm_case> cases = {
      {{"-f", inside, "list"}, "kovadmin: list: cannot read " + inside + ": Permission denied\n"},
      {{"-f", inside, "delete", "alice"},
       "kovadmin: delete: cannot read " + inside + ": Permission denied\n"},
  };
  if (geteuid() == 0) {  // a file only its owner may use
    cases.push_back(
        {{"show", "alice"}, "kovadmin: show: cannot read " + kovpasswd_ + ": Permission denied\n"});
    cases.push_back({{"set", "alice", "--disable"},
                     "kovadmin: set: cannot write " + kovpasswd_ + ": Permission denied\n"});
  }
  const std::string before = file();
  for (const auto &c : cases) {
    result r = kovadmin(c.args, nullptr, as_user);
    EXPECT_EQ(r.status, 7) << c.args.back() << describe(r);
    EXPECT_EQ(r.err, c.message);
  }
  chmod(closed.c_str(), 0700);
  EXPECT_EQ(file(), before);
}

TEST_F(KovadminSafetyTest, ALockHeldTooLongIsReportedAsBusy) {
  add("alice", "password");
  // Another process holds the lock on byte 0 until its input ends, longer
  // than the backend waits.
  started holder({KOV_HELPER(lock_holder), kovpasswd_, "w", "-1"}, {.hold_input = true});
  ASSERT_TRUE(holder.wait_for_output("ready\n"));
  const std::string before = file();
  result r = kovadmin({"set", "alice", "--disable"});
  EXPECT_EQ(holder.wait().status, 0);
  EXPECT_EQ(r.status, 6) << describe(r);
  EXPECT_EQ(file(), before);
  const auto lines = split_lines(r.err);
  ASSERT_FALSE(lines.empty()) << describe(r);
  EXPECT_EQ(lines.back(), "kovadmin: set: " + kovpasswd_ +
                              " is busy: another process held its lock for 5 s; try again "
                              "later (STATUS_LOCK_NOT_GRANTED 0xC0000055)");
}

// ------------------------------------------------------- plain messages

// kovadmin's one line of the lines the lookup passed over.
std::string passed_over_line(const std::string &command, const std::string &file) {
  return "kovadmin: " + command + ": warning: the backend passed over 1 malformed line of " + file +
         ", which it reads no account from; kovadmin check names it\n";
}

TEST_F(KovadminSafetyTest, BackendMessagesStayOffTheTerminalUnlessTheFullLogIsAsked) {
  write_file(kovpasswd_, "no colon here\n" + line("alice", 2001));
  result r = kovadmin({"show", "alice"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, passed_over_line("show", kovpasswd_));

  // -d keeps the full log: a header with time, level and source, then the text.
  r = kovadmin({"-d", "0", "show", "alice"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.err, ", level 0, class 8] ")) << r.err;
  EXPECT_TRUE(contains(r.err, "\ngetkovfilepwent: malformed password entry (no :)\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "kovadmin: getkovfilepwent")) << r.err;

  // A log file gets the full log; the user still sees kovadmin's line alone.
  const std::string log = dir_.file("log");
  write_settings("log file = " + log + "\nlog level = 3\n");
  r = kovadmin({"show", "alice"});
  EXPECT_EQ(r.err, passed_over_line("show", kovpasswd_));
  EXPECT_TRUE(contains(read_file(log), "getkovfilepwent: malformed password entry (no :)"))
      << read_file(log);
  EXPECT_TRUE(contains(read_file(log), ", level 0, class 8] ")) << read_file(log);
}

TEST_F(KovadminSafetyTest, ALogFileThatCannotBeUsedKeepsTheRawLogOffTheTerminal) {
  // The log file is refused with one warning; the user still sees
  // kovadmin's line, and no raw log with headers besides it.
  write_file(kovpasswd_, "no colon here\n" + line("alice", 2001));
  const std::string fifo = dir_.file("log-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write_settings("log file = " + fifo + "\n");
  result r = kovadmin({"show", "alice"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "debug: cannot open log file " + fifo + ": not a regular file; not logging\n" +
                       passed_over_line("show", kovpasswd_));
}

TEST_F(KovadminSafetyTest, NamesAreReportedAsStoredWhenTheCaseDiffers) {
  add("alice", "password");
  struct case_case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<case_case> cases = {
      {{"passwd", "ALICE", "--password-stdin"}, "changed the password of alice\n"},
      {{"set", "Alice", "--disable"}, "flags of alice: [DU         ]\n"},
      {{"delete", "ALICE"}, "deleted alice\n"},
  };
  const std::string pw = "password\n";
  for (const auto &c : cases) {
    result r = kovadmin(c.args, &pw);
    EXPECT_EQ(r.status, 0) << c.args[0] << describe(r);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(file(), "");
}

// ------------------------------------------- accounts without Unix user

TEST_F(KovadminSafetyTest, AnAccountWhoseUnixUserIsGoneCanBeDeletedAndIsWarnedAbout) {
  add("alice", "password");
  add("bob", "password");
  add("carol", "password");
  // bob leaves the Unix users; his account stays behind.
  write_file(passwd_,
             kovtest::passwd_line("root", 0, "root") + kovtest::passwd_line("nobody", 65534) +
                 kovtest::passwd_line("alice", 2001, "Alice Liddell,Room 1") +
                 kovtest::passwd_line("carol", 2003, "Carol Danvers"),
             0644);
  const auto lines = split_lines(file());
  result r = kovadmin({"list"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "5002  [U          ]  alice")) << r.out;
  EXPECT_TRUE(contains(r.err,
                       "kovadmin: list: warning: the backend could not build 1 account whose "
                       "Unix user is missing; the list is incomplete\n"))
      << r.err;

  r = kovadmin_in({"passwd", "bob", "--password-stdin"}, "password\n");
  EXPECT_EQ(r.status, 4) << describe(r);
  EXPECT_TRUE(contains(r.err,
                       "kovadmin: passwd: the Unix user of the account bob is missing (kovadmin "
                       "delete removes the account)\n"))
      << r.err;

  r = kovadmin({"delete", "bob"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "deleted bob\n");
  EXPECT_EQ(file(), lines[0] + "\n" + lines[2] + "\n");
  r = kovadmin({"list"});
  EXPECT_EQ(r.err, "");
}

// The cause of a failure is the backend's data, not the wording of its log:
// a name that reads like an error text in the backend's message about it
// makes no cause of its own.
TEST_F(KovadminSafetyTest, TheWordsOfALogLineDecideNoExitStatus) {
  const std::vector<std::string> names = {"x Error was Permission denied",
                                          "x Error was Input/output error"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    write_file(kovpasswd_, line(name, 4000), 0600);
    result r = kovadmin({"show", name});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_TRUE(contains(r.err, "the Unix user of the account " + name +
                                    " is missing (kovadmin delete removes the account)\n"))
        << r.err;
  }
}

TEST_F(KovadminSafetyTest, DeleteSaysPlainlyThatTheUnixUserIsGone) {
  // The backend calls the file corrupt when it cannot build bob; delete knows
  // the cause and says it instead. The full log keeps the backend's line.
  const std::string users = kovtest::passwd_line("root", 0, "root") +
                            kovtest::passwd_line("alice", 2001) +
                            kovtest::passwd_line("nobody", 65534);
  const std::string note =
      "kovadmin: delete: the Unix user bob is missing; its account is deleted by name\n";
  const std::string corrupt =
      "build_sam_account: kovpasswd database is corrupt!  username bob with uid 2002 is not in "
      "unix passwd database!";
  struct gone_case {
    std::vector<std::string> args;
    bool full_log;
  };
  const std::vector<gone_case> cases = {
      {{"delete", "bob"}, false},
      {{"delete", "BOB"}, false},
      {{"-d", "0", "delete", "bob"}, true},
  };
  for (const auto &c : cases) {
    write_file(passwd_, users, 0644);
    write_file(kovpasswd_, line("alice", 2001) + line("bob", 2002));
    result r = kovadmin(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << describe(r);
    EXPECT_EQ(r.out, "deleted bob\n") << c.args[0];
    EXPECT_EQ(file(), line("alice", 2001)) << c.args[0];
    if (c.full_log) {
      EXPECT_TRUE(contains(r.err, "\n" + corrupt + "\n" + note)) << r.err;
    } else {
      EXPECT_EQ(r.err, note) << c.args[1];
    }
  }
}

// show, passwd and set of an account whose Unix user is gone say so in
// their own line only, as delete does; the full log keeps the backend's line
// that calls the file corrupt. Nothing is changed.
TEST_F(KovadminSafetyTest, LookupsSayPlainlyThatTheUnixUserIsGone) {
  write_file(passwd_, kovtest::passwd_line("alice", 2001), 0644);
  write_file(kovpasswd_, line("alice", 2001) + line("bob", 2002));
  const std::string before = file();
  const std::string corrupt =
      "build_sam_account: kovpasswd database is corrupt!  username bob with uid 2002 is not in "
      "unix passwd database!";
  struct gone_case {
    std::vector<std::string> args;
    bool full_log;
  };
  const std::vector<gone_case> cases = {
      {{"show", "bob"}, false},
      {{"passwd", "bob", "--password-stdin"}, false},
      {{"set", "bob", "--disable"}, false},
      {{"-d", "0", "show", "bob"}, true},
  };
  for (const auto &c : cases) {
    const std::string command = c.args[c.full_log ? 2 : 0];
    SCOPED_TRACE(command);
    result r = kovadmin_in(c.args, "N3w-secret\n");
    EXPECT_EQ(r.status, 4) << describe(r);
    const std::string note = "kovadmin: " + command +
                             ": the Unix user of the account bob is missing (kovadmin delete "
                             "removes the account)\n";
    if (c.full_log) {
      EXPECT_TRUE(contains(r.err, corrupt + "\n")) << r.err;
      EXPECT_TRUE(contains(r.err, note)) << r.err;
    } else {
      EXPECT_EQ(r.err, note);
    }
    EXPECT_EQ(file(), before);
  }
}

// ------------------------------------------------------------- signals

TEST_F(KovadminSafetyTest, AnEndingSignalWaitsUntilTheRenameIsDone) {
  // A rename script that says when it runs and takes a while: the signal
  // arrives while the backend is in the middle of the rename.
  const std::string marker = dir_.file("script-started");
  const std::string script = dir_.file("slow-rename.sh");
  write_file(script,
             "#!/bin/sh\n: > '" + marker + "'\nsleep 0.5\nexec /bin/sh '" + KOV_SOURCE_DIR +
                 "/demo/rename-user.sh' \"$@\"\n",
             0755);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    write_settings("rename user script = /bin/sh '" + script + "' '" + passwd_ + "' %uold %unew\n");
    write_file(passwd_, kovtest::passwd_line("alice", 2001) + kovtest::passwd_line("carol", 2003),
               0644);
    write_file(kovpasswd_, line("alice", 2001) + line("carol", 2003));
    unlink(marker.c_str());
    started run(argv_of({"rename", "carol", "carla"}), {});
    for (int i = 0; i < 500 && !kovtest::file_exists(marker); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(kovtest::file_exists(marker)) << "the script never ran";
    kill(run.pid(), sig);
    result r = run.wait();
    EXPECT_EQ(r.status, 128 + sig) << sig << describe(r);
    EXPECT_TRUE(contains(r.out, "\nrenamed carol to carla\n")) << sig << describe(r);
    // The whole rename happened: the account and its Unix user agree.
    EXPECT_EQ(split_lines(file()).size(), 2u) << file();
    EXPECT_FALSE(line_of("carla").empty()) << file();
    EXPECT_TRUE(line_of("carol").empty()) << file();
    EXPECT_TRUE(contains(read_file(passwd_), "\ncarla:x:2003:")) << sig;
  }
}

}  // namespace
