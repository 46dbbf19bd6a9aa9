// Small process helpers shared by the reliability tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovtest.h"

namespace reltest {

// Starts `argv` with its standard output and error going to `out_path`
// (truncated) and with `env` added to the environment. Returns the pid.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &out_path,
                   const std::vector<std::string> &env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    for (const auto &e : env) {
      putenv(const_cast<char *>(e.c_str()));
    }
    kovtest::exec_or_exit(argv);
  }
  return pid;
}

// Waits for `pid` at most `seconds`; kills it when it takes longer. Returns
// the wait status, or -1 when it had to be killed.
inline int wait_bounded(pid_t pid, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return status;
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
}

// The number after " key=" in a helper's summary line (0 when absent).
inline long summary_number(const std::string &out, const std::string &key) {
  size_t at = out.find(" " + key + "=");
  return at == std::string::npos ? 0 : strtol(out.c_str() + at + key.size() + 2, nullptr, 10);
}

inline bool exited_ok(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace reltest
