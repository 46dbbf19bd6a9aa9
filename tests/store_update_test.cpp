// Changing a record in place: which stretch of the matched line is rewritten
// for each form, the refusals that leave the file as it was, and a file that
// another process replaces while the update waits for its lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kovpasswd_store.h"
#include "kovtest.h"
#include "lock_probe.h"

namespace {

using kovtest::LogCapture;
using kovtest::read_file;
using kovtest::TempDir;
using kovtest::write_file;

const std::string kLm = kovtest::hex32(0x11);
const std::string kNt = kovtest::hex32(0x22);
const unsigned char kNewLm[16] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                  0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
const unsigned char kNewNt[16] = {0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB,
                                  0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB};
// What the update writes for the record of new_record(): the hashes alone
// (66 bytes), or the full form (93 bytes) with the flags U and X.
const std::string kHashes = kovtest::hex32(0xAA) + ":" + kovtest::hex32(0xBB) + ":";
std::string full_text(const std::string &lct) { return kHashes + "[UX         ]:LCT-" + lct + ":"; }

// The line "bob:1000:" and the two old hash fields with their ':'.
const std::string kHead = "bob:1000:" + kLm + ":" + kNt + ":";

kov_passwd new_record(const char *name, time_t when = 0x12345678, uint16_t flags = 0x0210) {
  kov_passwd r{};
  r.kov_userid = 4242;  // never written: the uid field stays as it is
  r.kov_name = name;
  r.kov_passwd = kNewLm;
  r.kov_nt_passwd = kNewNt;
  r.acct_ctrl = flags;
  r.pass_last_set_time = when;
  return r;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&state_, 0, sizeof(state_));
    path_ = dir_.file("kovpasswd");
    state_.kovpasswd_file = path_.c_str();
  }
  void TearDown() override { nestmem_tos_free(); }

  TempDir dir_;
  std::string path_;
  kovpasswd_privates state_;
};

// `before` with `text` written over it at `offset`: the length stays.
std::string overwritten(std::string before, size_t offset, const std::string &text) {
  return before.replace(offset, text.size(), text);
}

constexpr size_t kNothing = std::string::npos;

struct FormCase {
  const char *what;
  std::string before;
  size_t offset;        // where the text is written (kNothing: the file stays as it was)
  std::string text;     // what is written there
  std::string message;  // a level-0 message expected (empty: none)
  time_t when = 0x12345678;
  std::string name = "bob";
};

TEST_F(UpdateTest, FormsAndRefusals) {
  const std::string full = kovtest::kov_line("bob", 1000, kLm, kNt);  // 103 bytes
  const std::string alice = kovtest::kov_line("alice", 1001, kLm, kNt);
  const std::string long_other =
      "carol:1002:" + kLm + ":" + kNt + ":" + std::string(230, 'z') + "\n";
  const std::string name154(154, 'l');  // with ":1000:" L is 160, the most for the full form
  const std::string name155(155, 'l');
  const std::string tail(40, 't');
  const std::string long154 = kovtest::kov_line(name154, 1000, kLm, kNt);
  const std::string long155 = kovtest::kov_line(name155, 1000, kLm, kNt);
  const std::string refused_old =
      "mod_kovfilepwd_entry:  Using old kovpasswd format for user bob. "
      "This is no longer supported.!\n";
  const std::string uid_not_number =
      "mod_kovfilepwd_entry: malformed password entry for user bob (uid not number)\n";
  const std::string too_short =
      "mod_kovfilepwd_entry: malformed password entry for user bob (passwd too short)\n";
  const std::string no_terminating =
      "mod_kovfilepwd_entry: malformed password entry for user bob (no terminating :)\n";
  const std::string check_failed =
      "mod_kovfilepwd_entry: check on passwd file " + path_ + " failed.\n";

  std::vector<FormCase> cases = {
      {"full form: 93 bytes at offset 9", full, 9, full_text("12345678"), ""},
      {"full form after other lines", "# c\n\n" + alice + full, 5 + alice.size() + 9,
       full_text("12345678"), ""},
      {"name matched without regard to case", "BOB:1000:" + full.substr(9), 9,
       full_text("12345678"), ""},
      {"time above 32 bits: its low 32 bits", full, 9, full_text("ABCDEF01"), "", 0x1ABCDEF01},
      {"time 0: eight zeros", alice + full, alice.size() + 9, full_text("00000000"), "", 0},
      {"hashes only, line ends after the NT field", kHead + "\n", 9, kHashes, ""},
      {"hashes only, other text after the NT field", kHead + "no flags here\n", 9, kHashes, ""},
      {"hashes only, the last line without a newline", kHead, 9, kHashes, ""},
      {"flags of 10 characters", kHead + "[U         ]:LCT-00000000:\n", kNothing, "", refused_old},
      {"flags of 12 characters", kHead + "[U           ]:LCT-00000000:\n", kNothing, "",
       refused_old},
      {"a '[' ending the line", kHead + "[\n", kNothing, "", refused_old},
      {"no time field", kHead + "[U          ]:\n", 9, kHashes, ""},
      {"no ':' after the flags", kHead + "[U          ]\n", 9, kHashes, ""},
      {"seven time digits", kHead + "[U          ]:LCT-1234567:\n", 9, kHashes, ""},
      {"not the LCT- marker", kHead + "[U          ]:XYZ-12345678:\n", 9, kHashes, ""},
      {"non-hex among the time digits", kHead + "[U          ]:LCT-1234G678:\n", 9, kHashes, ""},
      {"lct- in lower case is written back upper case", kHead + "[U          ]:lct-0000abcd:\n", 9,
       full_text("12345678"), ""},
      {"the eight digits not followed by ':'", kHead + "[U          ]:LCT-12345678Xmore\n",
       kNothing, "", check_failed},
      {"full form as the last line without a newline", alice + full.substr(0, full.size() - 1),
       alice.size() + 9, kHashes, ""},
      {"a NUL byte in a line before does not hide its newline", std::string("z\0junk\n", 7) + full,
       7 + 9, full_text("12345678"), ""},
      {"a NUL byte in a line of the same name before", std::string("bob\0:1\n", 7) + full, 7 + 9,
       full_text("12345678"), ""},
      {"a long line of another user before", long_other + full, long_other.size() + 9,
       full_text("12345678"), ""},
      {"long line, L = 160: full form", long154.substr(0, long154.size() - 1) + tail + "\n", 160,
       full_text("12345678"), "", 0x12345678, name154},
      {"long line, L = 161: hashes only", long155.substr(0, long155.size() - 1) + tail + "\n", 161,
       kHashes, "", 0x12345678, name155},
      {"first line of the name malformed, second well formed", "bob:x1000:" + full.substr(9) + full,
       kNothing, "", uid_not_number},
      {"negative uid", "bob:-5:" + full.substr(9), kNothing, "", uid_not_number},
      {"no ':' after the uid", "bob:12x:" + full.substr(9), kNothing, "",
       "mod_kovfilepwd_entry: malformed password entry for user bob (no : after uid)\n"},
      {"LM field too short", "bob:1000:0123\n", kNothing, "", too_short},
      {"no ':' after the LM field", "bob:1000:" + kLm + "X" + kNt + ":\n", kNothing, "",
       no_terminating},
      {"NT field too short", "bob:1000:" + kLm + ":0123\n", kNothing, "", too_short},
      {"no ':' after the NT field", "bob:1000:" + kLm + ":" + kNt + "X[U          ]:\n", kNothing,
       "", no_terminating},
  };
  for (const FormCase &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, c.before);
    LogCapture log;
    kov_passwd r = new_record(c.name.c_str(), c.when);
    bool ok = mod_kovfilepwd_entry(&state_, &r);
    std::string after = read_file(path_);
    EXPECT_EQ(after.size(), c.before.size());
    if (c.offset == kNothing) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(after, c.before);
    } else {
      EXPECT_TRUE(ok) << log.dump();
      EXPECT_EQ(after, overwritten(c.before, c.offset, c.text));
    }
    if (!c.message.empty()) {
      EXPECT_TRUE(log.has(c.message, 0)) << log.dump();
    }
    if (c.message == refused_old) {
      EXPECT_TRUE(log.has("mod_kovfilepwd_entry:  No changes made, failing.!\n", 0));
    }
    EXPECT_EQ(state_.pw_file_lock_depth, 0);
  }
}

// The flags 0xFFFF do not fit the 11 characters of the field; writing the
// full form would shift the time. The update of a full-form line is then
// refused, while a line without a flags field still gets its hashes.
TEST_F(UpdateTest, FlagsThatDoNotFitTheFieldAreNotWritten) {
  const std::string full = kovtest::kov_line("bob", 1000, kLm, kNt);
  write_file(path_, full);
  LogCapture log;
  kov_passwd r = new_record("bob", 0x12345678, 0xFFFF);
  EXPECT_FALSE(mod_kovfilepwd_entry(&state_, &r));
  EXPECT_EQ(read_file(path_), full);
  EXPECT_TRUE(
      log.has("mod_kovfilepwd_entry: account flags 0xffff of user bob do not fit the "
              "flags field. No changes made, failing.\n",
              0))
      << log.dump();

  write_file(path_, kHead + "\n");
  EXPECT_TRUE(mod_kovfilepwd_entry(&state_, &r));
  EXPECT_EQ(read_file(path_), "bob:1000:" + kHashes + "\n");
}

TEST_F(UpdateTest, EmptyPathMissingFileAndMissingName) {
  kov_passwd r = new_record("bob");
  {
    std::string empty;
    state_.kovpasswd_file = empty.c_str();
    LogCapture log;
    EXPECT_FALSE(mod_kovfilepwd_entry(&state_, &r));
    EXPECT_TRUE(log.has("No KOV password file set\n", 0)) << log.dump();
    state_.kovpasswd_file = path_.c_str();
  }
  {
    LogCapture log;
    EXPECT_FALSE(mod_kovfilepwd_entry(&state_, &r));
    EXPECT_TRUE(log.has("mod_kovfilepwd_entry: unable to open file " + path_ + "\n", 0));
    EXPECT_FALSE(kovtest::file_exists(path_)) << "the update must not create the file";
  }
  {
    const std::string before = "# none\n" + kovtest::kov_line("alice", 1001, kLm, kNt) +
                               "bobby:1002:" + kLm + ":" + kNt + ":\n";
    write_file(path_, before);
    LogCapture log;
    EXPECT_FALSE(mod_kovfilepwd_entry(&state_, &r));
    EXPECT_EQ(read_file(path_), before);
    EXPECT_EQ(state_.pw_file_lock_depth, 0);
    const std::string missing =
        "Cannot update entry for user bob, as they don't exist in the kovpasswd file!\n";
    int eof_at = -1;
    int missing_at = -1;
    for (size_t i = 0; i < log.entries().size(); i++) {
      const auto &e = log.entries()[i];
      if (e.text == "mod_kovfilepwd_entry: end of file reached\n" && e.level == 4) {
        eof_at = static_cast<int>(i);
      }
      if (e.text == missing && e.level == 2) {
        missing_at = static_cast<int>(i);
      }
    }
    EXPECT_GE(eof_at, 0) << log.dump();
    EXPECT_GT(missing_at, eof_at) << log.dump();
  }
}

// With the counter at 1 the lock is already held through this backend, so no
// lock request is made: another process's lock does not delay the update.
TEST_F(UpdateTest, CounterAboveZeroMakesNoLockRequest) {
  const std::string full = kovtest::kov_line("bob", 1000, kLm, kNt);
  write_file(path_, full);
  kovtest::LockHolder holder(path_, "w", -1);
  ASSERT_TRUE(holder.wait_ready());
  state_.pw_file_lock_depth = 1;
  kov_passwd r = new_record("bob");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(mod_kovfilepwd_entry(&state_, &r));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(4)) << "the update waited for a lock";
  EXPECT_EQ(state_.pw_file_lock_depth, 1);
  holder.release();
  holder.wait_exit();
  EXPECT_EQ(read_file(path_), overwritten(full, 9, full_text("12345678")));
}

// True once /proc/locks shows `pid` waiting for a lock (at most 3 seconds).
bool wait_for_lock_waiter(pid_t pid) {
  for (int i = 0; i < 3000; i++) {
    FILE *f = fopen("/proc/locks", "r");
    if (f == nullptr) {
      return false;
    }
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f) != nullptr) {
      const char *arrow = strstr(line, "->");
      int waiter = 0;
      found =
          arrow != nullptr && sscanf(arrow + 2, "%*s %*s %*s %d", &waiter) == 1 && waiter == pid;
    }
    fclose(f);
    if (found) {
      return true;
    }
    usleep(1000);
  }
  return false;
}

bool lock_fd(int fd) { return kovtest::lock_byte0(fd, F_WRLCK, false); }

// A second process holds the lock on the password file, and each time the
// update waits for it, renames a new file over the path (locked beforehand)
// and releases the old one, as a deletion does. The update must notice that
// the file it locked no longer has the name, and land in the file that the
// path names at last; after five replacements in a row it gives up.
TEST_F(UpdateTest, FileReplacedWhileWaitingForTheLock) {
  struct Case {
    int replacements;
    bool ok;
  } cases[] = {{1, true}, {4, true}, {5, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.replacements);
    auto generation = [&](int i) { return dir_.file("gen" + std::to_string(i)); };
    auto content = [](int i) {
      return "# generation " + std::to_string(i) + "\n" + kovtest::kov_line("bob", 1000, kLm, kNt);
    };
    for (int i = 0; i <= 5; i++) {
      unlink(generation(i).c_str());
    }
    write_file(path_, content(0));
    ASSERT_EQ(link(path_.c_str(), generation(0).c_str()), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t parent = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      int fd = open(path_.c_str(), O_RDWR);
      char ok = fd >= 0 && lock_fd(fd) ? 'y' : 'n';
      ssize_t ignored = write(ready[1], &ok, 1);
      (void)ignored;
      int status = 0;
      for (int i = 1; i <= c.replacements; i++) {
        if (!wait_for_lock_waiter(parent)) {
          status = 2;
        }
        std::string gen = generation(i);
        std::string text = content(i);
        int nfd = open(gen.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (nfd < 0 || write(nfd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            !lock_fd(nfd)) {
          _exit(3);
        }
        std::string staged = path_ + ".staged";
        if (link(gen.c_str(), staged.c_str()) != 0 || rename(staged.c_str(), path_.c_str()) != 0) {
          _exit(4);
        }
        close(fd);  // releases the lock on the file that no longer has the name
        fd = nfd;
      }
      close(fd);
      _exit(status);
    }
    close(ready[1]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');

    LogCapture log;
    kov_passwd r = new_record("bob");
    bool result = mod_kovfilepwd_entry(&state_, &r);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "2: the update was never seen waiting";

    EXPECT_EQ(result, c.ok) << log.dump();
    EXPECT_EQ(state_.pw_file_lock_depth, 0);
    const std::string opening = "mod_kovfilepwd_entry: opening file " + path_ + "\n";
    EXPECT_EQ(log.count(opening, 10), c.ok ? c.replacements + 1 : 5) << log.dump();
    for (int i = 0; i <= c.replacements; i++) {
      SCOPED_TRACE(i);
      bool changed = c.ok && i == c.replacements;
      std::string expected = content(i);
      if (changed) {
        expected = overwritten(expected, expected.find("bob:") + 9, full_text("12345678"));
      }
      EXPECT_EQ(read_file(generation(i)), expected);
    }
    EXPECT_EQ(read_file(path_), read_file(generation(c.replacements)));
    if (!c.ok) {
      EXPECT_TRUE(log.has(
          "mod_kovfilepwd_entry: too many race conditions opening file " + path_ + "\n", 0));
    }
  }
}

// A FIFO at the path would block the scan forever with the lock held (the
// update's stream is open for writing too, so the read never sees an end).
// The update refuses anything but a regular file, at once.
TEST_F(UpdateTest, FifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  LogCapture log;
  kov_passwd r = new_record("bob");
  EXPECT_FALSE(mod_kovfilepwd_entry(&state_, &r));
  EXPECT_TRUE(log.has("mod_kovfilepwd_entry: " + path_ + " is not a regular file\n", 0))
      << log.dump();
  EXPECT_EQ(state_.pw_file_lock_depth, 0);
  EXPECT_EQ(kovtest::file_mode(path_), 0644u);
}

// The path is removed while the update waits for the lock: there is no file
// at the path to compare with, so the update fails and changes nothing.
TEST_F(UpdateTest, PathRemovedWhileWaitingForTheLock) {
  const std::string before = kovtest::kov_line("bob", 1000, kLm, kNt);
  write_file(path_, before);
  const std::string kept = dir_.file("kept");
  ASSERT_EQ(link(path_.c_str(), kept.c_str()), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t parent = getpid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    int fd = open(path_.c_str(), O_RDWR);
    char ok = fd >= 0 && lock_fd(fd) ? 'y' : 'n';
    ssize_t ignored = write(ready[1], &ok, 1);
    (void)ignored;
    int status = wait_for_lock_waiter(parent) ? 0 : 2;
    if (unlink(path_.c_str()) != 0) {
      status = 3;
    }
    close(fd);
    _exit(status);
  }
  close(ready[1]);
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');

  LogCapture log;
  kov_passwd r = new_record("bob");
  EXPECT_FALSE(mod_kovfilepwd_entry(&state_, &r));
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "status " << wstatus;
  EXPECT_TRUE(log.has("mod_kovfilepwd_entry: unable to stat file " + path_ + ". Error was " +
                          strerror(ENOENT) + "\n",
                      0))
      << log.dump();
  EXPECT_EQ(read_file(kept), before);
  EXPECT_FALSE(kovtest::file_exists(path_));
  EXPECT_EQ(state_.pw_file_lock_depth, 0);
}

}  // namespace
