// A change whose success line cannot be written (standard output on a full
// disk, or a pipe whose reader has gone) has still been made: kovadmin says
// so and exits 0, so that no caller takes it for a change not made. A
// command that changes nothing still fails with "cannot write the output"
// (and a closed pipe still ends it by SIGPIPE, as `list | head` expects).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

enum class Sink { kFullDisk, kClosedPipe };

struct SinkRun {
  int status;  // the exit status, or 128 + the signal
  std::string err;
};

class KovadminUnwrittenOutputTest : public KovadminTest {
 protected:
  // kovadmin ARGS with standard output on `sink`, standard input `input`.
  SinkRun run_into(Sink sink, const std::vector<std::string> &args, const std::string &input) {
    const std::string err_path = dir_.file("stderr");
    int pipe_fds[2] = {-1, -1};
    if (sink == Sink::kClosedPipe) {
      EXPECT_EQ(pipe(pipe_fds), 0);
      close(pipe_fds[0]);  // no reader
    }
    const std::string in_path = dir_.file("stdin");
    write_file(in_path, input);
    std::vector<std::string> argv = argv_of(args);
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, SIG_DFL);
      int out = sink == Sink::kFullDisk ? open("/dev/full", O_WRONLY) : pipe_fds[1];
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open(in_path.c_str(), O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0) {
        _exit(120);
      }
      std::vector<char *> v;
      for (std::string &a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    if (pipe_fds[1] >= 0) {
      close(pipe_fds[1]);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file(err_path)};
  }
};

struct ChangeCase {
  const char *what;
  std::vector<std::string> args;
  std::string input;
  std::string command;
};

TEST_F(KovadminUnwrittenOutputTest, AChangeMadeSaysSoWhateverItsOutputMeets) {
  const std::vector<ChangeCase> cases = {
      {"add", {"add", "--password-stdin", "carol"}, "password\n", "add"},
      {"passwd", {"passwd", "--password-stdin", "alice"}, "other\n", "passwd"},
      {"set", {"set", "bob", "--disable"}, "", "set"},
      {"delete", {"delete", "bob"}, "", "delete"},
  };
  for (Sink sink : {Sink::kFullDisk, Sink::kClosedPipe}) {
    for (const ChangeCase &c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (sink == Sink::kFullDisk ? ", full disk" : ", closed pipe"));
      unlink(kovpasswd_.c_str());  // a fresh file for each case
      ASSERT_EQ(kovadmin({"init"}).status, 0);
      add("alice", "password");
      add("bob", "password");
      const std::string before = file();
      SinkRun r = run_into(sink, c.args, c.input);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("kovadmin: " + c.command +
                           ": done, and the change is made, but the line that says so could "
                           "not be written to standard output: "),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("cannot write the output"), std::string::npos) << r.err;
      EXPECT_NE(file(), before) << "the change is in the file";
    }
  }
}

TEST_F(KovadminUnwrittenOutputTest, ACommandThatChangesNothingFails) {
  add("alice", "password");
  SinkRun r = run_into(Sink::kFullDisk, {"list"}, "");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("kovadmin: cannot write the output: "), std::string::npos) << r.err;
}

}  // namespace
