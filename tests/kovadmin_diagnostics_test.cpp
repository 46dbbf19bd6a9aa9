// What a user reads when something goes wrong: one line per problem, in
// kovadmin's words, naming the file and the cause, and nothing of the
// backend's own log on the terminal unless -d asks for it. The backend's
// lines are not lost: they go to the log file when one is set, else to the
// system log. Each case runs against real files and, for a held lock, a real
// second process (tests/helpers/lock_holder.cpp).
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;
using kovtest::hex32;
using kovtest::kov_line;

// A header of the full log, as -d writes it on standard error: the proof that
// the backend's own lines are there, whatever their words.
constexpr const char *kLogHeader = ", class 8] ";

enum class Setup {
  kNone,
  kLockHeld,         // a second process holds the password file's lock
  kUsersUnreadable,  // the Unix user database is a directory
  kMalformedLine,    // the password file's first line has no ':'
  kMissingFile,      // no password file at the path
  kDirectoryAsFile,  // -f names a directory
  kNoPermission,     // run as nobody: the root-owned 0600 file cannot be read
};

struct ProblemCase {
  const char *name;
  Setup setup;
  std::vector<std::string> args;
  int status;
  // Parts of the one line: the cause, in kovadmin's words (the path of the
  // file the problem is about is checked besides).
  std::vector<std::string> says;
  bool backend_speaks;  // the backend logs a line of it at level 0 (seen with -d 1)
};

void PrintTo(const ProblemCase &c, std::ostream *os) { *os << c.name; }

const ProblemCase kProblemCases[] = {
    {"busy",
     Setup::kLockHeld,
     {"set", "alice", "--disable"},
     6,
     {"kovadmin: set: ", " is busy: another process held its lock for ", "; try again later"},
     true},
    {"unix_users_unreadable",
     Setup::kUsersUnreadable,
     {"show", "alice"},
     7,
     {"kovadmin: show: cannot read the Unix user database ", ": Is a directory"},
     true},
    {"malformed_line_list",
     Setup::kMalformedLine,
     {"list"},
     0,
     {"kovadmin: list: warning: the backend passed over 1 malformed line of ",
      "; kovadmin check names it"},
     true},
    {"malformed_line_show",
     Setup::kMalformedLine,
     {"show", "alice"},
     0,
     {"kovadmin: show: warning: the backend passed over 1 malformed line of ",
      "; kovadmin check names it"},
     true},
    {"malformed_line_passwd",
     Setup::kMalformedLine,
     {"passwd", "alice", "--password-stdin"},
     0,
     {"kovadmin: passwd: warning: the backend passed over 1 malformed line of "},
     true},
    {"missing_file",
     Setup::kMissingFile,
     {"show", "alice"},
     1,
     {"kovadmin: show: no password file at ", "(kovadmin init creates one)"},
     false},
    {"directory_as_file",
     Setup::kDirectoryAsFile,
     {"list"},
     1,
     {"kovadmin: list: ", " is a directory, not a password file"},
     false},
    {"no_permission",
     Setup::kNoPermission,
     {"show", "alice"},
     7,
     {"kovadmin: show: cannot read ", ": Permission denied"},
     false},
};

class KovadminOneLinePerProblem : public KovadminTest,
                                  public ::testing::WithParamInterface<ProblemCase> {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    write_file(kovpasswd_, kov_line("alice", 2001, std::string(32, 'X'), hex32(0x22)));
  }

  // Prepares the case; the path the line must name, or empty to skip.
  std::string prepare(const ProblemCase &c, run_options *o, std::vector<std::string> *args,
                      std::string *skip) {
    *args = c.args;
    switch (c.setup) {
      case Setup::kUsersUnreadable: {
        const std::string users = dir_.file("users.d");
        EXPECT_EQ(mkdir(users.c_str(), 0755), 0);
        args->insert(args->begin(), {"-o", "unix passwd file=" + users});
        return users;
      }
      case Setup::kMalformedLine:
        write_file(kovpasswd_, "no colon here\n" + file());
        return kovpasswd_;
      case Setup::kMissingFile:
        unlink(kovpasswd_.c_str());
        return kovpasswd_;
      case Setup::kDirectoryAsFile: {
        const std::string d = dir_.file("a-directory");
        EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
        args->insert(args->begin(), {"-f", d});
        return d;
      }
      case Setup::kNoPermission:
        if (geteuid() != 0) {
          *skip = "needs root to run kovadmin as another user";
          return "";
        }
        *skip = as_nobody(*o);
        chmod(dir_.path().c_str(), 0755);
        chmod(conf_.c_str(), 0644);  // the settings are readable, the password file is not
        return kovpasswd_;
      case Setup::kLockHeld:
      case Setup::kNone:
        break;
    }
    return kovpasswd_;
  }

  result run(const ProblemCase &c, const std::vector<std::string> &args, run_options o) {
    const std::string input = "new password\n";
    o.input = &input;
    if (c.setup != Setup::kLockHeld) {
      return kovadmin(args, &input, o);
    }
    started holder({KOV_HELPER(lock_holder), kovpasswd_, "w", "-1"}, {.hold_input = true});
    EXPECT_TRUE(holder.wait_for_output("ready\n"));
    result r = kovadmin(args, &input, o);
    EXPECT_EQ(holder.wait().status, 0);
    return r;
  }
};

TEST_P(KovadminOneLinePerProblem, WithoutDebugOneLineNamingTheFileAndTheCause) {
  const ProblemCase &c = GetParam();
  run_options o;
  std::vector<std::string> args;
  std::string skip;
  const std::string path = prepare(c, &o, &args, &skip);
  if (!skip.empty()) {
    GTEST_SKIP() << skip;
  }
  result r = run(c, args, o);
  EXPECT_EQ(r.status, c.status) << describe(r);
  const std::vector<std::string> lines = split_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << describe(r);
  EXPECT_TRUE(contains(lines[0], path)) << lines[0];
  for (const std::string &part : c.says) {
    EXPECT_TRUE(contains(lines[0], part)) << lines[0];
  }
  EXPECT_FALSE(contains(r.err, kLogHeader)) << r.err;
}

TEST_P(KovadminOneLinePerProblem, WithDebugTheBackendsLinesToo) {
  const ProblemCase &c = GetParam();
  run_options o;
  std::vector<std::string> args;
  std::string skip;
  const std::string path = prepare(c, &o, &args, &skip);
  if (!skip.empty()) {
    GTEST_SKIP() << skip;
  }
  args.insert(args.begin(), {"-d", "1"});
  result r = run(c, args, o);
  EXPECT_EQ(r.status, c.status) << describe(r);
  // kovadmin's own line is there as without -d ...
  EXPECT_TRUE(contains(r.err, c.says[0])) << r.err;
  // ... and the backend's full log beside it, when it had something to say.
  EXPECT_EQ(contains(r.err, kLogHeader), c.backend_speaks) << r.err;
  EXPECT_EQ(contains(r.err, ", level 0, class 8] "), c.backend_speaks) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Problems, KovadminOneLinePerProblem, ::testing::ValuesIn(kProblemCases),
                         [](const auto &info) { return std::string(info.param.name); });

class KovadminBackendLog : public KovadminTest {};

// A log file that is set gets the backend's lines; the terminal only
// kovadmin's.
TEST_F(KovadminBackendLog, ALogFileGetsTheBackendsLines) {
  write_file(kovpasswd_,
             "no colon here\n" + kov_line("alice", 2001, std::string(32, 'X'), hex32(0x22)));
  const std::string log = dir_.file("backend.log");
  write_settings("log file = " + log + "\n");
  result r = kovadmin({"show", "alice"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(contains(read_file(log), "getkovfilepwent: malformed password entry (no :)"))
      << read_file(log);
}

// Runs `argv` in a mount namespace of its own whose /dev holds only a
// /dev/log that is `dev_log`; its standard error lands in `err_path`. The
// exit status, or 125 when no mount namespace can be made here.
int run_with_dev_log(const std::vector<std::string> &argv, const std::string &dev_log,
                     const std::string &err_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
        symlink(dev_log.c_str(), "/dev/log") != 0) {
      _exit(125);
    }
    kovtest::exec_or_exit(argv);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Without a log file the backend's level-0 lines go to the system log, with
// facility authpriv and the ident kovadmin; the audit records keep their
// own socket.
TEST_F(KovadminBackendLog, WithoutALogFileTheSystemLogGetsThem) {
  write_file(kovpasswd_,
             "no colon here\n" + kov_line("alice", 2001, std::string(32, 'X'), hex32(0x22)));
  const std::string sock = dir_.file("syslog.sock");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  const std::string err_path = dir_.file("stderr");
  int st = run_with_dev_log(argv_of({"show", "alice"}), sock, err_path);
  if (st == 125) {
    close(fd);
    GTEST_SKIP() << "no private mount namespace can be made here";
  }
  EXPECT_EQ(st, 0);
  std::vector<std::string> records;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) >= 0) {
    records.emplace_back(buf, static_cast<size_t>(n));
  }
  close(fd);
  ASSERT_EQ(records.size(), 1u);
  const std::string pri = "<" + std::to_string(LOG_AUTHPRIV | LOG_ERR) + ">";
  EXPECT_EQ(records[0].rfind(pri, 0), 0u) << records[0];
  EXPECT_TRUE(contains(records[0], " kovadmin[")) << records[0];
  EXPECT_TRUE(contains(records[0], "getkovfilepwent: malformed password entry (no :)"))
      << records[0];
  EXPECT_EQ(split_lines(read_file(err_path)).size(), 1u) << read_file(err_path);
}

// ------------------------------------------------ where audit records go

class KovadminAuditRecords : public KovadminTest {
 protected:
  // The warning's end, which names the setting.
  static constexpr const char *kNamesTheSetting =
      " (the \"audit records\" setting chooses where records go: syslog, a file, or off)";
};

TEST_F(KovadminAuditRecords, AFileGetsOneLinePerRecordAppendedMode0600) {
  const std::string trail = dir_.file("audit.log");
  write_settings("audit records = " + trail + "\n");
  result r = kovadmin({"init"});
  ASSERT_EQ(r.status, 0) << describe(r);
  struct stat st;
  ASSERT_EQ(stat(trail.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  r = kovadmin_in({"import"}, "alice:password\nbob:password\n");
  ASSERT_EQ(r.status, 0) << describe(r);
  r = kovadmin({"delete", "ghost"});
  EXPECT_EQ(r.status, 4) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: delete: no such account: ghost\n");
  const std::vector<std::string> lines = split_lines(read_file(trail));
  ASSERT_EQ(lines.size(), 4u) << read_file(trail);
  const std::vector<std::string> says = {"command=init ",
                                         "command=import action=add account=\"alice\" result=ok",
                                         "command=import action=add account=\"bob\" result=ok",
                                         "command=delete account=\"ghost\" result=failed status=4"};
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_TRUE(contains(lines[i], " kovadmin[")) << lines[i];
    EXPECT_TRUE(contains(lines[i], says[i])) << lines[i];
    EXPECT_TRUE(contains(lines[i], "file=\"" + kovpasswd_ + "\"")) << lines[i];
    EXPECT_FALSE(contains(lines[i], kHashOfPassword)) << lines[i];
  }
  EXPECT_FALSE(contains(outputs_, kHashOfPassword));
}

// A file that cannot take the records: one warning per command, however
// many rows an import has, with the cause and the setting; the changes are
// made and the exit status is theirs. A link at the path is not followed, a
// file at the size limit (ulimit -f) fails the write with EFBIG.
TEST_F(KovadminAuditRecords, AFileThatCannotTakeThemIsOneWarningPerCommand) {
  const std::string not_a_file = dir_.file("trail.d");
  ASSERT_EQ(mkdir(not_a_file.c_str(), 0700), 0);
  const std::string link = dir_.file("trail-link");
  ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), link.c_str()), 0);
  const std::string full = dir_.file("trail-full");
  write_file(full, std::string(1024, 'x'), 0600);
  struct Case {
    std::string where;
    std::string why;
    std::string limit;  // a ulimit -f for the run, or empty
  };
  const std::vector<Case> cases = {
      {not_a_file, "Is a directory", ""},
      {link, "a symbolic link, which is not followed", ""},
      {full, strerror(EFBIG), "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    write_settings("audit records = " + c.where + "\n");
    unlink(kovpasswd_.c_str());
    ASSERT_EQ(kovadmin({"-q", "init"}).status, 0);
    const std::string trail = c.limit.empty() ? "" : read_file(c.where);  // init's record in it
    std::vector<std::string> argv = argv_of({"-q", "import"});
    if (!c.limit.empty()) {
      argv.insert(argv.begin(),
                  {"/bin/sh", "-c", "ulimit -f " + c.limit + " && exec \"$@\"", "sh"});
    }
    const std::string input = "alice:password\nbob:password\ncarol:password\n";
    result r = run_program(argv, &input);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "kovadmin: audit: cannot append the record to " + c.where + ": " + c.why +
                         kNamesTheSetting + "\n");
    EXPECT_FALSE(line_of("alice").empty() || line_of("carol").empty()) << file();
    EXPECT_FALSE(kovtest::file_exists(dir_.file("elsewhere")));
    if (!c.limit.empty()) {
      EXPECT_EQ(read_file(c.where), trail) << "no part of a record past the limit";
    }
  }
}

// Off: no record anywhere, and no warning even with no socket to send to.
TEST_F(KovadminAuditRecords, OffSendsNothingAndWarnsOfNothing) {
  use_audit_socket(dir_.file("no-such-socket"));
  write_settings("audit records = off\n");
  result r = kovadmin({"-q", "init"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  r = kovadmin_in({"-q", "import"}, "alice:password\nbob:password\n");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  r = kovadmin({"-q", "delete", "alice"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
}

// Syslog wanted but nothing listening: one warning for the whole command,
// however many rows an import has, naming the setting; the changes are made.
TEST_F(KovadminAuditRecords, SyslogAbsentIsOneWarningPerCommandNotPerRow) {
  ASSERT_EQ(kovadmin({"-q", "init"}).status, 0);
  use_audit_socket(dir_.file("no-such-socket"));
  result r = kovadmin_in({"-q", "import"}, "alice:password\nbob:password\ncarol:password\n");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: audit: cannot send the record to " + dir_.file("no-such-socket") +
                       ": No such file or directory" + kNamesTheSetting + "\n");
  EXPECT_FALSE(line_of("alice").empty() || line_of("carol").empty()) << file();
  // A command that changes nothing sends no record, and so warns of none.
  r = kovadmin({"list", "--names"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
}

TEST_F(KovadminAuditRecords, TheSettingIsShownAndABadValueRefused) {
  result r = kovadmin({"settings"});
  EXPECT_EQ(r.status, 0) << describe(r);
  bool shown = false;
  for (const std::string &l : split_lines(r.out)) {
    shown = shown || (l.rfind("audit records ", 0) == 0 && contains(l, " syslog ") &&
                      contains(l, "default"));
  }
  EXPECT_TRUE(shown) << r.out;
  for (const std::string bad : {"relative/path", "Syslog", ""}) {
    SCOPED_TRACE(bad);
    r = kovadmin({"-o", "audit records=" + bad, "list"});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_EQ(r.err,
              "kovadmin: audit records must be syslog, off or the absolute path of a file, "
              "not \"" +
                  bad + "\"\n");
  }
}

}  // namespace
