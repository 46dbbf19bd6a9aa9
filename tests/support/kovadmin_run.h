// Running the built kovadmin as a second process, for the tests of its
// commands: a settings file, a passwd(5) file and a password file in a
// temporary directory; the program's exit status, standard output and
// standard error as a user or a script sees them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kovtest.h"

#ifndef KOVADMIN_PATH
#error "the tests of kovadmin need the kovadmin target"
#endif

namespace kovtest {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string describe(const RunResult &r) {
  return "exit " + std::to_string(r.status) + "\n--- stdout:\n" + r.out + "--- stderr:\n" + r.err;
}

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

inline void write_fully(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program stopped reading: what it read is what counts
    done += static_cast<size_t>(n);
  }
}

// Reads `fds[0]` and `fds[1]` to their ends into `*a` and `*b`.
inline void drain_two(int fd_a, std::string *a, int fd_b, std::string *b) {
  struct pollfd fds[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
  std::string *dest[2] = {a, b};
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
}

// Starts `argv` in a new session (no controlling terminal) with `env`
// ("NAME=value") in this environment; its standard input, output and
// error are pipes whose other ends are returned. Without `with_input`, standard
// input is /dev/null and `*in` is -1.
inline pid_t start_program(const std::vector<std::string> &argv, bool with_input,
                           const std::vector<std::string> &env, int *in, int *out, int *err) {
  int pin[2] = {-1, -1}, pout[2], perr[2];
  if (with_input) {
    EXPECT_EQ(pipe2(pin, O_CLOEXEC), 0);
  }
  EXPECT_EQ(pipe2(pout, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(perr, O_CLOEXEC), 0);
  // Each entry of `env` replaces the variable of its name.
  std::vector<std::string> envs;
  for (char **e = environ; *e != nullptr; e++) {
    std::string var(*e);
    bool replaced = false;
    for (const auto &v : env) {
      replaced = replaced || var.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
    }
    if (!replaced) envs.push_back(var);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int stdin_fd = with_input ? pin[0] : open("/dev/null", O_RDONLY);
    dup2(stdin_fd, 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    std::vector<char *> args, envp;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (with_input) close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  *in = pin[1];
  *out = pout[0];
  *err = perr[0];
  return pid;
}

inline int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs `argv` with `input` on standard input (null: /dev/null).
inline RunResult run_program(const std::vector<std::string> &argv, const std::string *input,
                             const std::vector<std::string> &env = {}) {
  int in, out, err;
  pid_t pid = start_program(argv, input != nullptr, env, &in, &out, &err);
  signal(SIGPIPE, SIG_IGN);
  if (input != nullptr) {
    write_fully(in, *input);
    close(in);
  }
  RunResult r;
  drain_two(out, &r.out, err, &r.err);
  r.status = wait_status(pid);
  return r;
}

// A temporary directory with a settings file naming a password file and a
// passwd(5) file of Unix users (root, nobody, alice, bob, carol), and
// kovadmin run against them.
class KovadminFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    passwd_ = dir_.file("passwd");
    kovpasswd_ = dir_.file("kovpasswd");
    conf_ = dir_.file("kovadmin.conf");
    write_passwd(passwd_line("root", 0, "root") + passwd_line("nobody", 65534) +
                 passwd_line("alice", 2001, "Alice Liddell") + passwd_line("bob", 2002) +
                 passwd_line("carol", 2003));
    write_settings("");
  }
  void write_passwd(const std::string &lines) { write_file(passwd_, lines, 0644); }
  void write_settings(const std::string &extra) {
    write_file(conf_, "kov passwd file = " + kovpasswd_ + "\nunix passwd file = " + passwd_ +
                          "\ndomain sid = S-1-5-21-1000-2000-3000\nguest account = nobody\n" +
                          extra);
  }
  // kovadmin -s SETTINGS ARGS..., with `input` on standard input.
  RunResult kovadmin(const std::vector<std::string> &args, const std::string *input = nullptr) {
    std::vector<std::string> argv = {KOVADMIN_PATH, "-s", conf_};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv, input, env_);
    outputs_ += r.out + r.err;
    return r;
  }
  RunResult kovadmin_in(const std::vector<std::string> &args, const std::string &input) {
    return kovadmin(args, &input);
  }
  void add(const std::string &name, const std::string &password) {
    RunResult r = kovadmin_in({"add", name, "--password-stdin"}, password + "\n");
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  std::string file() const { return file_exists(kovpasswd_) ? read_file(kovpasswd_) : ""; }

  TempDir dir_;
  std::string passwd_, kovpasswd_, conf_;
  std::vector<std::string> env_;  // added to kovadmin's environment
  std::string outputs_;           // everything every run printed
};

}  // namespace kovtest
