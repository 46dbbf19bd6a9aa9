// An append that loses the race for the file until its bound is over:
// another process replaces the password file by a rename each time the
// append has opened it and waits for its lock, for longer than the 5 seconds
// an open may take. The append gives up; it must say so with a failure that
// names the cause, and must not take the exhausted open for a missing file
// (an errno of ENOENT left over from before the call), try to create the
// existing file exclusively, and report a name collision.
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "kovtest.h"
#include "lock_probe.h"
#include "reliability_support.h"

namespace {

using kovtest::Backend;
using kovtest::hex32;
using kovtest::kov_line;
using kovtest::passwd_line;
using kovtest::read_file;
using kovtest::SamuPtr;
using kovtest::split_lines;
using kovtest::TempDir;
using kovtest::write_file;

bool lock_byte0(int fd) { return kovtest::lock_byte0(fd, F_WRLCK); }

constexpr int kRounds = 40;  // 6 seconds of replacements

// In a child: lock the file at `pw`, say so, then kRounds times put a new
// locked file in its place and let go of the old one, each after a pause in
// which the waiting append has reopened the path. Ends early when the pipe
// `stop` is closed.
pid_t start_replacer(const std::string &pw, int ready_fd, const int stop[2]) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  close(stop[1]);
  int held = open(pw.c_str(), O_RDWR);
  if (held < 0 || !lock_byte0(held) || write(ready_fd, "r", 1) != 1) {
    _exit(3);
  }
  for (int round = 1; round <= kRounds; round++) {
    struct pollfd told = {stop[0], POLLIN, 0};
    if (poll(&told, 1, 150) != 0) {
      break;
    }
    std::string tmp = pw + ".replacement";
    std::string text = kov_line("round" + std::to_string(round), 100 + round, hex32(1), hex32(2));
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        !lock_byte0(fd) || rename(tmp.c_str(), pw.c_str()) != 0) {
      _exit(4);
    }
    close(held);  // the append now gets the old file and finds it replaced
    held = fd;
  }
  close(held);
  _exit(0);
}

TEST(ReliabilityRace, AppendThatLosesTheRaceUntilItsBoundIsNotAMissingFile) {
  TempDir dir;
  const std::string pw = dir.file("kovpasswd");
  write_file(dir.file("passwd"), passwd_line("newbie", 4001), 0644);
  kovtest::reset_settings({{"unix passwd file", dir.file("passwd")}});
  write_file(pw, kov_line("round0", 100, hex32(1), hex32(2)));

  Backend be(pw);
  SamuPtr s;
  struct passwd *p = Get_Pwnam_alloc(nullptr, "newbie");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(samu_set_unix(s, p), STATUS_SUCCESS);
  nestmem_free(p);

  int ready[2];
  int stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t replacer = start_replacer(pw, ready[1], stop);
  close(ready[1]);
  close(stop[0]);
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  close(ready[0]);

  kovtest::LogCapture log(0);
  errno = ENOENT;  // left over from anything the host did before the call
  auto start = std::chrono::steady_clock::now();
  NTSTATUS st = pdb_call_add_sam_account(be.methods(), s);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(stop[1]);
  int status = reltest::wait_bounded(replacer, 10);
  ASSERT_TRUE(reltest::exited_ok(status)) << "replacer " << status;

  EXPECT_TRUE(
      log.has("startkovfilepwent_internal: too many race conditions opening file " + pw + "\n"))
      << log.dump();
  EXPECT_NE(st, STATUS_SUCCESS);
  EXPECT_GE(waited, 4.5) << "the append gave up before its bound";
  EXPECT_NE(st, STATUS_OBJECT_NAME_COLLISION) << "the existing file was taken for a missing one";
  EXPECT_EQ(log.count_containing("creating file"), 0) << log.dump();
  std::string left = read_file(pw);
  EXPECT_EQ(left.substr(0, 5), "round") << left;
  EXPECT_EQ(split_lines(left).size(), 1u) << "nothing added: " << left;
}

}  // namespace
