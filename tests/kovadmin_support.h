// The harness of the kovadmin tests: the built program run as a second
// process (with pipes for its input and outputs, in a session of its own so
// that it has no controlling terminal), and a fixture with a settings file, a
// passwd(5) file and a password file in a temporary directory.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kovtest.h"

#ifndef KOVADMIN_PATH
#error "the tests of kovadmin need the kovadmin target"
#endif

extern char **environ;

namespace kovadmin_test {

using kovtest::read_file;
using kovtest::split_lines;
using kovtest::TempDir;
using kovtest::write_file;

// NT hashes computed independently (MD4 of the UTF-16LE text).
constexpr const char *kHashOfPassword = "8846F7EAEE8FB117AD06BDD830B7586C";  // "password"

struct result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline void write_fully(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the program stopped reading: what it read is what counts
    }
    done += static_cast<size_t>(n);
  }
}

// How to run a program besides its arguments.
struct run_options {
  const std::string *input = nullptr;  // standard input (null: /dev/null)
  uid_t uid = static_cast<uid_t>(-1);  // run as this user (the tests run as root)
  int umask = -1;                      // the umask to run with (-1: the test's)
  bool hold_input = false;             // standard input a pipe left open until wait()
};

// A program started in a new session; wait() collects its outputs and status.
class started {
 public:
  started(const std::vector<std::string> &argv, const run_options &o) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      if (o.input != nullptr || o.hold_input) {
        dup2(in[0], 0);
      } else {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
      }
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (o.umask >= 0) {
        umask(static_cast<mode_t>(o.umask));
      }
      if (o.uid != static_cast<uid_t>(-1) &&
          (setgroups(0, nullptr) != 0 || setgid(o.uid) != 0 || setuid(o.uid) != 0)) {
        _exit(126);
      }
      kovtest::exec_or_exit(argv);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (o.input != nullptr) {
      write_fully(in[1], *o.input);
    }
    if (o.hold_input) {
      input_ = in[1];
    } else {
      close(in[1]);
    }
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  started(const started &) = delete;
  started &operator=(const started &) = delete;
  ~started() {
    if (pid_ > 0) {
      wait();
    }
  }

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds `want`; false at its end.
  bool wait_for_output(const std::string &want) {
    while (early_out_.find(want) == std::string::npos) {
      char buf[256];
      ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      early_out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  result wait() {
    if (input_ >= 0) {
      close(input_);
      input_ = -1;
    }
    result r;
    r.out = early_out_;
    struct pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          dest[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_fds--;
        }
      }
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  int input_ = -1;
  std::string early_out_;
};

// Runs `argv` with `input` on standard input (null: /dev/null) in a new
// session, so that it has no controlling terminal.
inline result run_program(const std::vector<std::string> &argv, const std::string *input,
                          run_options o = {}) {
  o.input = input;
  return started(argv, o).wait();
}

inline std::string describe(const result &r) {
  return "exit " + std::to_string(r.status) + "\n--- stdout:\n" + r.out + "--- stderr:\n" + r.err;
}

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

inline std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The fields of a line of the password file.
inline std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> f;
  std::string cur;
  for (char c : line) {
    if (c == ':') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  f.push_back(cur);
  return f;
}

// Whether every directory on the way to `path` may be searched by a user that
// is neither its owner nor in its group (nobody, say); else the first that
// may not, in *closed.
inline bool searchable_by_others(const std::string &path, std::string *closed) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string dir = end == std::string::npos ? path : path.substr(0, end);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      *closed = dir;
      return false;
    }
    if (end == std::string::npos) return true;
  }
}

// kovadmin, its host library and its module copied once per test program into
// a directory below /tmp that any user can reach: the build tree itself may lie
// where another user cannot go (a checkout in root's mode-0700 home, or below
// a mktemp -d directory). Removed by the process that made it.
struct program_copy {
  std::string dir, program, module;
  std::string why_not;  // why there is none (then the rest is empty)
  pid_t owner = -1;
  ~program_copy() {
    if (!dir.empty() && getpid() == owner) {
      for (const auto &f : {program, module, dir + "/" + KOVHOST_SONAME}) unlink(f.c_str());
      rmdir(dir.c_str());
    }
  }
};

inline const program_copy &copy_for_other_users() {
  static program_copy copy;
  if (!copy.dir.empty() || !copy.why_not.empty()) return copy;
  char templ[] = "/tmp/kovadmin-copy.XXXXXX";
  std::string closed;
  if (mkdtemp(templ) == nullptr) {
    copy.why_not =
        std::string("no directory below /tmp for a copy of kovadmin: ") + strerror(errno);
    return copy;
  }
  copy.dir = templ;
  copy.owner = getpid();
  chmod(copy.dir.c_str(), 0755);
  if (!searchable_by_others(copy.dir, &closed)) {
    copy.why_not = "another user cannot reach " + closed + " to run a copy of kovadmin from";
    return copy;
  }
  copy.program = copy.dir + "/kovadmin";
  copy.module = copy.dir + "/kovpasswd.so";
  write_file(copy.program, read_file(KOVADMIN_PATH), 0755);
  write_file(copy.module, read_file(KOV_MODULE_PATH), 0644);
  write_file(copy.dir + "/" + KOVHOST_SONAME, read_file(KOVHOST_LIBRARY), 0644);
  return copy;
}

// A syslog socket for the programs a test starts, so that their audit
// records have somewhere to go: a test machine may have no /dev/log, and
// kovadmin warns on standard error when a record cannot be sent. The
// settings name it ("audit socket", see audit_setting()). A thread
// takes the records as they come (the kernel queues only a few datagrams)
// and drops them; the audit tests receive theirs on sockets of their own.
class audit_sink {
 public:
  explicit audit_sink(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) {
      return;
    }
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      return;
    }
    chmod(path.c_str(), 0666);  // a program run as another user sends its records too
    reader_ = std::thread([fd = fd_] {
      char buf[4096];
      ssize_t n;
      // Records are never empty: 0 is the end, after the shutdown.
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
      }
    });
  }
  ~audit_sink() {
    if (reader_.joinable()) {
      shutdown(fd_, SHUT_RDWR);  // ends the reader's recv
      reader_.join();
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  audit_sink(const audit_sink &) = delete;
  audit_sink &operator=(const audit_sink &) = delete;

  // The settings line that sends the records here.
  std::string audit_setting() const { return "audit socket = " + path_ + "\n"; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread reader_;
};

class KovadminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    passwd_ = dir_.file("passwd");
    kovpasswd_ = dir_.file("kovpasswd");
    conf_ = dir_.file("kovadmin.conf");
    write_file(passwd_,
               kovtest::passwd_line("root", 0, "root") + kovtest::passwd_line("nobody", 65534) +
                   kovtest::passwd_line("alice", 2001, "Alice Liddell,Room 1") +
                   kovtest::passwd_line("bob", 2002, "Bob Builder") +
                   kovtest::passwd_line("carol", 2003, "Carol Danvers"),
               0644);
    write_settings("");
  }

  void write_settings(const std::string &extra) {
    settings_extra_ = extra;
    write_file(conf_, "kov passwd file = " + kovpasswd_ + "\nunix passwd file = " + passwd_ +
                          "\ndomain sid = S-1-5-21-1000-2000-3000\nguest account = nobody\n" +
                          audit_line_ + extra);
  }
  // Sends the audit records of later runs to the socket at `path`, or to
  // the default (/dev/log) when it is empty.
  void use_audit_socket(const std::string &path) {
    audit_line_ = path.empty() ? "" : "audit socket = " + path + "\n";
    write_settings(settings_extra_);
  }

  // Makes `o` run kovadmin as nobody (uid 65534), from a copy of the program
  // that user can reach, in a test directory below one it can search (the
  // test opens the directory itself to it as it needs). The empty text
  // when it can, else why not (for GTEST_SKIP).
  std::string as_nobody(run_options &o) {
    const program_copy &copy = copy_for_other_users();
    std::string closed;
    if (!copy.why_not.empty()) return copy.why_not;
    if (!searchable_by_others(dir_.path().substr(0, dir_.path().rfind('/')), &closed)) {
      return "nobody cannot reach the test directory below " + closed + " (TMPDIR)";
    }
    o.uid = 65534;
    other_user_argv_ = {"/usr/bin/env", "LD_LIBRARY_PATH=" + copy.dir, copy.program, "-m",
                        copy.module};
    return "";
  }

  // kovadmin -s SETTINGS ARGS... (as another user: the copy, with its module)
  result kovadmin(const std::vector<std::string> &args, const std::string *input = nullptr,
                  run_options o = {}) {
    std::vector<std::string> argv = argv_of(args);
    if (o.uid != static_cast<uid_t>(-1) && !other_user_argv_.empty()) {
      argv.erase(argv.begin());
      argv.insert(argv.begin(), other_user_argv_.begin(), other_user_argv_.end());
    }
    result r = run_program(argv, input, o);
    outputs_ += r.out + r.err;
    return r;
  }
  std::vector<std::string> argv_of(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {KOVADMIN_PATH, "-s", conf_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  result kovadmin_in(const std::vector<std::string> &args, const std::string &input) {
    return kovadmin(args, &input);
  }
  // kovadmin without the settings file: only the given arguments.
  result kovadmin_bare(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KOVADMIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    result r = run_program(argv, nullptr);
    outputs_ += r.out + r.err;
    return r;
  }

  void add(const std::string &name, const std::string &password) {
    result r = kovadmin_in({"add", name, "--password-stdin"}, password + "\n");
    ASSERT_EQ(r.status, 0) << describe(r);
  }

  // The line of `name` in the password file, split into its fields.
  std::vector<std::string> line_of(const std::string &name) {
    for (const auto &line : split_lines(read_file(kovpasswd_))) {
      auto f = fields(line);
      if (f[0] == name) return f;
    }
    return {};
  }
  std::string file() { return kovtest::file_exists(kovpasswd_) ? read_file(kovpasswd_) : ""; }

  // Runs python3 with `script` on `input`; its standard output.
  std::string python(const std::string &script, const std::string &input) {
    result r = run_program({"/usr/bin/env", "python3", "-c", script}, &input);
    EXPECT_EQ(r.status, 0) << "python3 failed on:\n" << input << "\n" << r.err;
    return r.out;
  }

  TempDir dir_;
  audit_sink audit_{dir_.file("audit.sock")};
  std::string audit_line_ = audit_.audit_setting();
  std::string settings_extra_;
  std::string passwd_, kovpasswd_, conf_;
  std::string outputs_;                       // everything every run printed, for the hash check
  std::vector<std::string> other_user_argv_;  // see as_nobody()
};

// What a user at a terminal saw and what the program printed elsewhere.
struct terminal_result {
  result r;
  std::string screen;  // everything the program wrote to the terminal
  bool echo_restored = false;
};

// Reads the terminal's master side until `want` has appeared in `screen` or
// the program closed the terminal.
inline bool read_screen_until(int master, std::string *screen, const std::string &want) {
  while (screen->find(want) == std::string::npos) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;  // a bound against a hang, never reached
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: the program closed its terminal
    screen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Runs `argv` with a new pseudo-terminal as its controlling terminal and
// types each answer once its prompt has appeared on the terminal.
inline terminal_result run_on_terminal(
    const std::vector<std::string> &argv,
    const std::vector<std::pair<std::string, std::string>> &answers) {
  terminal_result t;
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
    int tty = open(slave.c_str(), O_RDWR);  // the first terminal opened becomes the controlling one
    if (tty < 0) _exit(126);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(master);
    kovtest::exec_or_exit(argv);
  }
  close(out[1]);
  close(err[1]);
  for (const auto &[prompt, answer] : answers) {
    if (!read_screen_until(master, &t.screen, prompt)) break;
    write_fully(master, answer + "\n");
  }
  read_screen_until(master, &t.screen, "\x01never");  // the rest, up to the close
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

}  // namespace kovadmin_test
