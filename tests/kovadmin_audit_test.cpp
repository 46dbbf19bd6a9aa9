// The audit trail of kovadmin: every change writes one syslog record, received
// here on a socket of the test's own that the "audit socket" setting names. The
// records are checked as a syslog daemon gets them: the priority (facility
// authpriv), the ident, the fields; and never a password or a hash in them.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

#include <cctype>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using kovadmin_test::contains;
using kovadmin_test::describe;
using RunResult = kovadmin_test::result;

// The end of the warning that a record could not be kept: where to choose.
constexpr const char *kNamesTheSetting =
    " (the \"audit records\" setting chooses where records go: syslog, a file, or off)\n";
constexpr const char *kHashOfPassword = "8846F7EAEE8FB117AD06BDD830B7586C";  // "password"

// A syslog socket of the test's own: datagrams or a stream.
class SyslogSocket {
 public:
  SyslogSocket(const std::string &path, int type) : path_(path), type_(type) {
    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd_, 16), 0);
    }
  }
  ~SyslogSocket() { close(fd_); }
  // The records received since the last call (the sender has finished).
  std::vector<std::string> take() {
    std::vector<std::string> records;
    if (type_ == SOCK_DGRAM) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd_, buf, sizeof buf, 0)) >= 0) {
        records.emplace_back(buf, static_cast<size_t>(n));
      }
      return records;
    }
    int conn;
    while ((conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      std::string data;
      char buf[4096];
      ssize_t n;
      while ((n = read(conn, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      close(conn);
      EXPECT_TRUE(!data.empty() && data.back() == '\0') << "a stream record ends in a NUL";
      if (!data.empty()) records.push_back(data.substr(0, data.size() - 1));
    }
    return records;
  }

 private:
  std::string path_;
  int type_;
  int fd_;
};

// A record split into its priority and its text after "kovadmin[PID]: ".
struct Record {
  int priority = -1;
  std::string text;
};

bool all_digits(const std::string &s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "<PRI>Mmm dd hh:mm:ss kovadmin[PID]: TEXT", as syslog(3) writes it.
Record parse(const std::string &wire) {
  Record r;
  size_t close = wire.find('>');
  const std::string ident = " kovadmin[";
  size_t pid_end = wire.find("]: ");
  if (wire.empty() || wire[0] != '<' || close == std::string::npos ||
      !all_digits(wire.substr(1, close - 1)) || pid_end == std::string::npos) {
    return r;
  }
  // The time: "Dec 21 00:12:40" (day padded with a blank).
  std::string stamp = wire.substr(close + 1, 15);
  bool stamp_ok = stamp.size() == 15 && isupper(stamp[0]) && stamp[3] == ' ' && stamp[6] == ' ' &&
                  stamp[9] == ':' && stamp[12] == ':';
  size_t pid_at = close + 16 + ident.size();
  std::string pid = pid_end > pid_at ? wire.substr(pid_at, pid_end - pid_at) : "";
  if (!stamp_ok || wire.compare(close + 16, ident.size(), ident) != 0 || !all_digits(pid)) {
    return r;
  }
  r.priority = std::stoi(wire.substr(1, close - 1));
  r.text = wire.substr(pid_end + 3);
  return r;
}

constexpr int kOk = LOG_AUTHPRIV | LOG_INFO;
constexpr int kFailed = LOG_AUTHPRIV | LOG_WARNING;

class KovadminAudit : public kovadmin_test::KovadminTest {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    const std::string script = std::string(KOV_SOURCE_DIR) + "/demo/rename-user.sh";
    write_settings("rename user script = /bin/sh '" + script + "' '" + passwd_ + "' %uold %unew\n");
    use_audit_socket(log_path_);
    unsetenv("SUDO_USER");
  }
  void TearDown() override {
    unsetenv("KOVADMIN_SYSLOG_SOCKET");
    unsetenv("SUDO_USER");
  }
  // The fields every record ends with: who asked, and the file.
  std::string who(const std::string &sudo_user = "") const {
    return " uid=" + std::to_string(getuid()) +
           (sudo_user.empty() ? "" : " sudo_user=\"" + sudo_user + "\"") + " file=\"" + kovpasswd_ +
           "\"";
  }
  std::string log_path_ = dir_.file("log");
  SyslogSocket log_{log_path_, SOCK_DGRAM};
};

// " status=N (CAUSE)" of a failure, the cause as --help names it.
std::string with_status(int status) {
  static const char *const kCauses[] = {"done",
                                        "failed",
                                        "usage",
                                        "settings or module",
                                        "no such account or Unix user",
                                        "already exists",
                                        "busy",
                                        "permission or I/O error"};
  if (status == 0) return "";
  return " status=" + std::to_string(status) + " (" + kCauses[status] + ")";
}

struct audit_step {
  std::vector<std::string> args;
  std::string input;
  int status;        // the exit status, as far as this test is concerned: 0 or not
  int priority;      // -1: no record
  std::string text;  // the record up to its status
};

TEST_F(KovadminAudit, EveryChangeWritesOneRecordAndNothingElseDoes) {
  const std::vector<audit_step> steps = {
      {{"init"}, "", 0, kOk, "command=init result=ok"},
      {{"init"}, "", 5, kFailed, "command=init result=failed"},
      {{"add", "alice", "--password-stdin"},
       "password\n",
       0,
       kOk,
       "command=add account=\"alice\" result=ok"},
      {{"add", "alice", "--password-stdin"},
       "password\n",
       1,
       kFailed,
       "command=add account=\"alice\" result=failed"},
      {{"add", "zed", "--no-password"},
       "",
       1,
       kFailed,
       "command=add account=\"zed\" result=failed"},
      {{"passwd", "alice", "--password-stdin"},
       "password\n",
       0,
       kOk,
       "command=passwd account=\"alice\" result=ok"},
      {{"set", "alice", "--disable"}, "", 0, kOk, "command=set account=\"alice\" result=ok"},
      {{"add", "carol", "--no-password"}, "", 0, kOk, "command=add account=\"carol\" result=ok"},
      {{"rename", "carol", "carla"},
       "",
       0,
       kOk,
       "command=rename account=\"carol\" new_name=\"carla\" result=ok"},
      {{"delete", "carla"}, "", 0, kOk, "command=delete account=\"carla\" result=ok"},
      {{"delete", "carla"}, "", 1, kFailed, "command=delete account=\"carla\" result=failed"},
      // What only reads writes no record.
      {{"list"}, "", 0, -1, ""},
      {{"show", "alice"}, "", 0, -1, ""},
      {{"check"}, "", 0, -1, ""},
      // alice is disabled by now: a right password exits 8, and records nothing.
      {{"verify", "alice", "--password-stdin"}, "password\n", 8, -1, ""},
      {{"list", "--bogus"}, "", 2, -1, ""},
  };
  for (const auto &s : steps) {
    RunResult r = kovadmin_in(s.args, s.input);
    std::string what = s.args[0] + " " + (s.args.size() > 1 ? s.args[1] : "");
    EXPECT_EQ(r.status != 0, s.status != 0) << what << describe(r);
    std::vector<std::string> records = log_.take();
    if (s.priority < 0) {
      EXPECT_TRUE(records.empty()) << what << ": " << records[0];
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << what;
    Record rec = parse(records[0]);
    EXPECT_EQ(rec.priority, s.priority) << what << ": " << records[0];
    EXPECT_EQ(rec.text, s.text + with_status(r.status) + who()) << what;
  }
}

// An edit writes one record when it installs (or tries to): the counts of
// its lines, never a hash or a line's text. An edit that changes nothing or
// is discarded writes none.
TEST_F(KovadminAudit, AnInstalledEditWritesOneRecordWithItsLineCounts) {
  add("alice", "password");
  add("bob", "password");
  log_.take();
  const std::string script = dir_.file("editor.sh");
  struct edit_step {
    std::string sed;  // what the editor does to the copy
    int status;
    std::string text;  // the record up to its status; empty: none
  };
  const std::vector<edit_step> steps = {
      {"", 0, ""},
      {"s/^bob:/# bob:/", 0,
       "command=edit lines_added=0 lines_removed=0 lines_changed=1 result=ok"},
      {"s/^# bob:.*/# one\\n# two/", 0,
       "command=edit lines_added=1 lines_removed=0 lines_changed=1 result=ok"},
      {"$a\\\ngarbage", 1, ""},
  };
  setenv("TMPDIR", dir_.path().c_str(), 1);
  for (const auto &s : steps) {
    kovtest::write_file(script, "#!/bin/sh\nsed -i '" + s.sed + "' \"$1\"\n", 0755);
    setenv("EDITOR", script.c_str(), 1);
    RunResult r = kovadmin({"edit"});
    EXPECT_EQ(r.status, s.status) << s.sed << describe(r);
    std::vector<std::string> records = log_.take();
    if (s.text.empty()) {
      EXPECT_TRUE(records.empty()) << s.sed << ": " << records[0];
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << s.sed;
    Record rec = parse(records[0]);
    EXPECT_EQ(rec.priority, kOk) << records[0];
    EXPECT_EQ(rec.text, s.text + who()) << s.sed;
    EXPECT_FALSE(contains(records[0], kHashOfPassword));
  }
  unsetenv("EDITOR");
  unsetenv("TMPDIR");
}

TEST_F(KovadminAudit, AChangeRefusedBeforeTheBackendIsRecorded) {
  kovtest::write_file(kovpasswd_, "", 0644);  // not a password file's mode
  RunResult r = kovadmin_in({"add", "alice", "--password-stdin"}, "password\n");
  EXPECT_EQ(r.status, 1) << describe(r);
  std::vector<std::string> records = log_.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(parse(records[0]).text,
            "command=add account=\"alice\" result=failed" + with_status(1) + who());
}

TEST_F(KovadminAudit, EachImportRowWritesOneRecord) {
  add("bob", "password");
  log_.take();
  RunResult r =
      kovadmin_in({"import", "--update"}, "alice:password\nbob:password\nzed:x\nnoname\n");
  EXPECT_EQ(r.status, 1) << describe(r);
  std::vector<std::string> records = log_.take();
  const std::vector<std::pair<int, std::string>> expected = {
      {kOk, "command=import action=add account=\"alice\" result=ok"},
      {kOk, "command=import action=update account=\"bob\" result=ok"},
      {kFailed, "command=import action=add account=\"zed\" result=failed" + with_status(4)},
  };
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    Record rec = parse(records[i]);
    EXPECT_EQ(rec.priority, expected[i].first) << records[i];
    EXPECT_EQ(rec.text, expected[i].second + who()) << records[i];
  }
}

TEST_F(KovadminAudit, WhoAskedThroughSudo) {
  setenv("SUDO_USER", "admin", 1);
  add("alice", "password");
  std::vector<std::string> records = log_.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(parse(records[0]).text, "command=add account=\"alice\" result=ok" + who("admin"));
}

TEST_F(KovadminAudit, WhoAskedAsAnotherUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can run the program as another user";
  }
  // nobody runs it, in a directory, file and socket of its own.
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  log_.take();
  const uid_t nobody = 65534;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(conf_.c_str(), 0644), 0);
  ASSERT_EQ(chown(kovpasswd_.c_str(), nobody, nobody), 0);
  ASSERT_EQ(chmod(log_path_.c_str(), 0666), 0);
  const std::string sub = dir_.file("nobody");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(chown(sub.c_str(), nobody, nobody), 0);
  ASSERT_EQ(rename(kovpasswd_.c_str(), (sub + "/kovpasswd").c_str()), 0);
  const std::string input = "password\n";
  kovadmin_test::run_options by_nobody;
  const std::string why_not = as_nobody(by_nobody);
  if (!why_not.empty()) {
    GTEST_SKIP() << why_not;
  }
  RunResult r =
      kovadmin({"-f", sub + "/kovpasswd", "add", "alice", "--password-stdin"}, &input, by_nobody);
  EXPECT_EQ(r.status, 0) << describe(r);
  std::vector<std::string> records = log_.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(parse(records[0]).text,
            "command=add account=\"alice\" result=ok uid=65534 file=\"" + sub + "/kovpasswd\"");
}

TEST_F(KovadminAudit, NamesCannotForgeFieldsOrRecords) {
  setenv("SUDO_USER", "ad\"min\nx", 1);
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  log_.take();
  kovadmin_in({"import"}, "eve\" result=ok uid=\"0 \x1b[2J:password\n");
  std::vector<std::string> records = log_.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(parse(records[0]).text,
            "command=import action=add account=\"eve\\\" result=ok uid=\\\"0 \\x1B[2J\" "
            "result=failed" +
                with_status(4) + " uid=" + std::to_string(getuid()) +
                " sudo_user=\"ad\\\"min\\x0Ax\" file=\"" + kovpasswd_ + "\"");
}

TEST_F(KovadminAudit, NeverAPasswordOrAHash) {
  add("alice", "password");
  kovadmin_in({"passwd", "alice", "--password-stdin"}, "password\n");
  kovadmin_in({"import", "--update"}, "alice:password\nbob:password\n");
  std::string all;
  for (const auto &rec : log_.take()) all += rec + "\n";
  ASSERT_TRUE(contains(all, "command=import")) << all;
  for (const std::string secret : {"password\"", "=password", kHashOfPassword, "8846f7ea"}) {
    EXPECT_FALSE(contains(all, secret)) << all;
  }
}

TEST_F(KovadminAudit, AStreamSocketGetsTheSameRecords) {
  const std::string stream_path = dir_.file("stream-log");
  SyslogSocket stream(stream_path, SOCK_STREAM);
  use_audit_socket(stream_path);
  add("alice", "password");
  std::vector<std::string> records = stream.take();
  ASSERT_EQ(records.size(), 1u);
  Record rec = parse(records[0]);
  EXPECT_EQ(rec.priority, kOk) << records[0];
  EXPECT_EQ(rec.text, "command=add account=\"alice\" result=ok" + who());
}

// The trail goes where the settings say, whatever the environment of the
// command: a root command run with the asker's environment (sudo -E, a
// wrapper) cannot have its records sent elsewhere or swallowed.
TEST_F(KovadminAudit, TheEnvironmentCannotRedirectTheTrail) {
  const std::string other_path = dir_.file("other-log");
  SyslogSocket other(other_path, SOCK_DGRAM);
  setenv("KOVADMIN_SYSLOG_SOCKET", other_path.c_str(), 1);
  add("alice", "password");
  unsetenv("KOVADMIN_SYSLOG_SOCKET");
  EXPECT_TRUE(other.take().empty());
  std::vector<std::string> records = log_.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(parse(records[0]).text, "command=add account=\"alice\" result=ok" + who());
}

// A socket path that cannot be one stops kovadmin before it does anything.
TEST_F(KovadminAudit, AnAuditSocketThatCannotBeOneIsRefused) {
  for (const std::string &bad :
       std::vector<std::string>{"relative/log", "/" + std::string(120, 'a')}) {
    use_audit_socket(bad);
    RunResult r = kovadmin({"init"});
    EXPECT_EQ(r.status, 3) << bad << describe(r);
    EXPECT_TRUE(contains(r.err, "audit socket must be an absolute path")) << r.err;
    EXPECT_FALSE(kovtest::file_exists(kovpasswd_)) << bad;
  }
}

TEST_F(KovadminAudit, ANamedSocketThatTakesNoRecordIsReported) {
  use_audit_socket(dir_.file("no-such-socket"));
  RunResult r = kovadmin_in({"add", "alice", "--password-stdin"}, "password\n");
  EXPECT_EQ(r.status, 0) << "the change is made: " << describe(r);
  EXPECT_TRUE(contains(r.err, "kovadmin: audit: cannot send the record to " +
                                  dir_.file("no-such-socket") + ": No such file or directory" +
                                  kNamesTheSetting))
      << r.err;
}

// Runs `argv` with `input` in a mount namespace of its own whose /dev holds
// just a /dev/log that is `dev_log` (none when empty), its standard streams
// opened before; its standard error lands in `err_path`. The exit status,
// or 125 when no mount namespace can be made here.
int run_with_own_dev(const std::vector<std::string> &argv, const std::string &input,
                     const std::string &dev_log, const std::string &err_path) {
  int in[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 1);
    dup2(err, 2);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
        (!dev_log.empty() && symlink(dev_log.c_str(), "/dev/log") != 0)) {
      _exit(125);  // no mount namespace here
    }
    kovtest::exec_or_exit(argv);
  }
  close(in[0]);
  kovadmin_test::write_fully(in[1], input);
  close(in[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Without an "audit socket" setting the records go to /dev/log.
TEST_F(KovadminAudit, WithoutTheSettingTheRecordsGoToDevLog) {
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  log_.take();
  use_audit_socket("");
  int st = run_with_own_dev(argv_of({"add", "alice", "--password-stdin"}), "password\n", log_path_,
                            dir_.file("stderr"));
  if (st == 125) {
    GTEST_SKIP() << "no private mount namespace can be made here";
  }
  ASSERT_EQ(st, 0) << kovtest::read_file(dir_.file("stderr"));
  std::vector<std::string> records = log_.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(parse(records[0]).text, "command=add account=\"alice\" result=ok" + who());
}

// With no /dev/log (no syslog daemon) the records are lost, and the user is
// told once per command, an import of several rows too; the change is made
// and the exit status is the change's.
TEST_F(KovadminAudit, WithoutDevLogOneWarningPerCommand) {
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  use_audit_socket("");
  const std::string err_path = dir_.file("stderr");
  int st = run_with_own_dev(argv_of({"import"}), "alice:password\nbob:password\n", "", err_path);
  if (st == 125) {
    GTEST_SKIP() << "no private mount namespace can be made here";
  }
  EXPECT_EQ(st, 0);
  EXPECT_EQ(kovtest::read_file(err_path),
            "kovadmin: audit: cannot send the record to /dev/log: No such file or directory" +
                std::string(kNamesTheSetting));
  EXPECT_FALSE(line_of("alice").empty() || line_of("bob").empty()) << file();
}

// A long text is shortened, never the record: every field is there, down to
// the file, and the marker tells the text's length.
TEST_F(KovadminAudit, ALongNameIsShortenedNeverTheRecord) {
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  log_.take();
  const std::string long_name(2000, 'a');
  const std::string escaped(500, '\x1b');  // four characters each in the record
  for (const std::string &name : {long_name, escaped}) {
    // The new name is plain: one with a control character is refused before
    // anything is done, and so before any record.
    RunResult r = kovadmin({"rename", "--", name, "b" + std::string(name.size(), 'a')});
    EXPECT_EQ(r.status, 4) << describe(r);
    std::vector<std::string> records = log_.take();
    ASSERT_EQ(records.size(), 1u);
    const std::string text = parse(records[0]).text;
    EXPECT_TRUE(contains(text, "\"...(" + std::to_string(name.size()) + " bytes) new_name=\"b"))
        << text;
    EXPECT_TRUE(contains(text, "\"...(" + std::to_string(name.size() + 1) +
                                   " bytes) result=failed" + with_status(4) + who()))
        << text;
    EXPECT_LE(records[0].size(), 2048u);
  }
}

}  // namespace
