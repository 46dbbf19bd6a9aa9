// An append that loses the race for the file five times in a row: another
// process replaces the password file by a rename each time the append has
// opened it and waits for its lock. The append gives up; it must say so with
// a failure that names the cause, and must not take the exhausted open for a
// missing file (an errno of ENOENT left over from before the call), try to
// create the existing file exclusively, and report a name collision.
#include <fcntl.h>

#include <cerrno>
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
using kovtest::TempDir;
using kovtest::write_file;

bool lock_byte0(int fd) { return kovtest::lock_byte0(fd, F_WRLCK); }

// In a child: lock the file at `pw`, say so, then five times put a new
// locked file in its place and let go of the old one, each after a pause in
// which the waiting append has reopened the path.
pid_t start_replacer(const std::string &pw, int ready_fd) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  int held = open(pw.c_str(), O_RDWR);
  if (held < 0 || !lock_byte0(held) || write(ready_fd, "r", 1) != 1) {
    _exit(3);
  }
  for (int round = 1; round <= 5; round++) {
    usleep(150000);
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
  usleep(150000);
  close(held);
  _exit(0);
}

TEST(ReliabilityRace, AppendThatLosesTheRaceFiveTimesIsNotAMissingFile) {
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
  ASSERT_EQ(pipe(ready), 0);
  pid_t replacer = start_replacer(pw, ready[1]);
  close(ready[1]);
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  close(ready[0]);

  kovtest::LogCapture log(0);
  errno = ENOENT;  // left over from anything the host did before the call
  NTSTATUS st = pdb_call_add_sam_account(be.methods(), s);
  int status = reltest::wait_bounded(replacer, 10);
  ASSERT_TRUE(reltest::exited_ok(status)) << "replacer " << status;

  EXPECT_TRUE(
      log.has("startkovfilepwent_internal: too many race conditions opening file " + pw + "\n"))
      << log.dump();
  EXPECT_NE(st, STATUS_SUCCESS);
  EXPECT_NE(st, STATUS_OBJECT_NAME_COLLISION) << "the existing file was taken for a missing one";
  EXPECT_EQ(log.count_containing("creating file"), 0) << log.dump();
  EXPECT_EQ(read_file(pw), kov_line("round5", 105, hex32(1), hex32(2)));
}

}  // namespace
