// Operating-system services of the host: running commands, signals, stat.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kovtest.h"

namespace {

// Reads until end of file or an error and does not tell the two apart, so a failed read shows up
// as short text.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(KovrunTest, ExitStatusOfTheCommand) {
  struct Case {
    const char *cmd;
    int status;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"false", 1},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
      {"/no/such/program", 127},  // the shell runs, the program does not: a failure
      {"exit 255", 255},
  };
  for (const auto &c : cases) {
    // A shell killed by a signal gives 128 plus the signal number, so KILL (9) is 137. That keeps
    // it apart from -1, which means that nothing ran.
    EXPECT_EQ(kovrun(c.cmd, nullptr, nullptr), c.status) << c.cmd;
  }
}

TEST(KovrunTest, ACommandThatCannotStartIsMinusOne) {
  // One argument longer than the kernel takes: the exec itself fails.
  std::string huge = "true " + std::string(300 * 1024, 'x');
  errno = 0;
  EXPECT_EQ(kovrun(huge.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(errno, E2BIG);
  errno = 0;
  EXPECT_EQ(kovrun(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(KovrunTest, OutputAndEnvironment) {
  int fd = -1;
  ASSERT_EQ(kovrun("echo hello; echo not captured >&2", &fd, nullptr), 0);
  ASSERT_GE(fd, 0);
  // The descriptor is handed over at the start of the output, and the line sent to standard error
  // is not in it.
  EXPECT_EQ(read_all(fd), "hello\n");
  close(fd);

  // More than a pipe holds: the command is not blocked by an unread pipe.
  ASSERT_EQ(kovrun("head -c 1000000 /dev/zero", &fd, nullptr), 0);
  EXPECT_EQ(read_all(fd).size(), 1000000u);
  close(fd);

  char env0[] = "KOV_TEST_VALUE=from env";
  // The list ends with a null pointer, which is how its length is known.
  char *env[] = {env0, nullptr};
  ASSERT_EQ(kovrun("printf %s \"$KOV_TEST_VALUE\"", &fd, env), 0);
  EXPECT_EQ(read_all(fd), "from env");
  close(fd);

  // The failing status still comes back; so does the output.
  ASSERT_EQ(kovrun("echo partial; exit 4", &fd, nullptr), 4);
  EXPECT_EQ(read_all(fd), "partial\n");
  close(fd);
}

TEST(KovrunTest, WaitSurvivesSignalsOfTheCaller) {
  // The handler does nothing, but it must be there: by default SIGALRM ends the process.
  auto old = CatchSignal(SIGALRM, [](int) {});
  struct itimerval t = {};
  t.it_value.tv_usec = 20 * 1000;
  // Repeats every 20 ms, so about ten signals fall into the 0.2 second sleep, and a wait that gave
  // up on the first would lose the status 5.
  t.it_interval.tv_usec = 20 * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
  int status = kovrun("sleep 0.2; exit 5", nullptr, nullptr);
  struct itimerval off = {};
  // Stop the timer before the old handler returns, or a late alarm could meet the default action.
  setitimer(ITIMER_REAL, &off, nullptr);
  CatchSignal(SIGALRM, old);
  EXPECT_EQ(status, 5);
}

// The type a signal handler may write while the main code reads it.
volatile sig_atomic_t g_caught = 0;
void on_alarm(int) { g_caught = g_caught + 1; }

TEST(CatchSignalTest, InterruptsABlockingReadAndGivesThePreviousHandler) {
  kov_sighandler_t before = CatchSignal(SIGALRM, on_alarm);
  EXPECT_NE(before, SIG_ERR);
  // Installing a handler returns the one it replaces, here the same function.
  EXPECT_EQ(CatchSignal(SIGALRM, on_alarm), on_alarm);

  int p[2];
  ASSERT_EQ(pipe(p), 0);  // the write end stays open: the read would block
  struct itimerval t = {};
  t.it_value.tv_usec = 50 * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
  char c;
  errno = 0;
  ssize_t n = read(p[0], &c, 1);
  // Saved at once, because later calls may change errno.
  int err = errno;
  EXPECT_EQ(n, -1);
  // The read must fail with EINTR instead of being restarted, since callers rely on a signal to
  // end a blocking call.
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(g_caught, 1);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(CatchSignal(SIGALRM, before), on_alarm);
  EXPECT_EQ(CatchSignal(-1, on_alarm), SIG_ERR);
}

TEST(StatTest, PathAndDescriptorAgree) {
  kovtest::TempDir dir;
  const std::string path = dir.file("f");
  kovtest::write_file(path, "12345", 0640);
  struct stat_ex by_path, by_fd;
  ASSERT_EQ(sys_stat(path.c_str(), &by_path, false), 0);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_fstat(fd, &by_fd, false), 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(by_path.st_ex_ino, st.st_ino);
  EXPECT_EQ(by_fd.st_ex_ino, st.st_ino);
  EXPECT_EQ(by_path.st_ex_dev, st.st_dev);
  EXPECT_EQ(by_path.st_ex_size, 5);
  // The mask removes the file type bits and leaves only the permissions.
  EXPECT_EQ(by_path.st_ex_mode & 07777, 0640u);
  EXPECT_EQ(by_path.st_ex_mtime.tv_nsec, st.st_mtim.tv_nsec);

  errno = 0;
  EXPECT_EQ(sys_stat(dir.file("missing").c_str(), &by_path, false), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(sys_fstat(-1, &by_fd, false), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(NscdFlushTest, IsHarmlessAndDropsTheUserIndex) {
  kovtest::TempDir dir;
  kovtest::write_file(dir.file("passwd"), kovtest::passwd_line("alice", 1001));
  kovtest::reset_settings({{"unix passwd file", dir.file("passwd")}});
  struct passwd *pw = Get_Pwnam_alloc(nullptr, "alice");
  ASSERT_NE(pw, nullptr);
  nestmem_free(pw);
  kov_nscd_flush_user_cache();
  // The lookup after the flush has to read the file again and find the same user.
  pw = Get_Pwnam_alloc(nullptr, "alice");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, 1001u);
  nestmem_free(pw);
  // The setting names a file inside dir, so it is reset before dir goes out of scope.
  kovtest::reset_settings();
}

}  // namespace
