// Changing a record in place: which stretch of the matched line is rewritten
// for each form, which fields of it for each set of changed fields (also with
// two processes changing one account at once), the refusals that leave the
// file as it was, and a file that another process replaces while the update
// waits for its lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kovadmin_support.h"
#include "kovpasswd_store.h"
#include "kovtest.h"
#include "lock_probe.h"
#include "stdio_oracle.h"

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

// What the update makes of a line of bob that cannot take the record of
// new_record() in place: the whole line in full form, by replacement.
const std::string kRewritten = "bob:1000:" + full_text("12345678") + "\n";
constexpr size_t kReplaced = std::string::npos - 1;
// kRewritten with `kept`, the old line's bytes after its fields, after the
// new fields.
std::string keeping(const std::string &kept) {
  return "bob:1000:" + full_text("12345678") + kept + "\n";
}

struct FormCase {
  const char *what;
  std::string before;
  size_t offset;        // where the text is written (kNothing: the file stays as it was;
                        // kReplaced: the file becomes `text`, by replacement)
  std::string text;     // what is written there
  std::string message;  // a level-0 message expected (empty: none)
  time_t when = 0x12345678;
  std::string name = "bob";
};

TEST_F(UpdateTest, FormsInPlaceByReplacementAndRefusals) {
  const std::string full = kovtest::kov_line("bob", 1000, kLm, kNt);  // 103 bytes
  const std::string alice = kovtest::kov_line("alice", 1001, kLm, kNt);
  const std::string long_other =
      "carol:1002:" + kLm + ":" + kNt + ":" + std::string(230, 'z') + "\n";
  const std::string name154(154, 'l');  // with ":1000:" L is 160, the most for the full form
  const std::string name155(155, 'l');
  const std::string tail(40, 't');
  const std::string long154 = kovtest::kov_line(name154, 1000, kLm, kNt);
  const std::string long155 = kovtest::kov_line(name155, 1000, kLm, kNt);
  const std::string uid_not_number =
      "mod_kovfilepwd_entry: malformed password entry for user bob (uid not number)\n";
  const std::string too_short =
      "mod_kovfilepwd_entry: malformed password entry for user bob (passwd too short)\n";
  const std::string no_terminating =
      "mod_kovfilepwd_entry: malformed password entry for user bob (no terminating :)\n";
  // Without its newline: the text after the fields follows.
  const std::string rewritten155 = name155 + ":1000:" + full_text("12345678");

  std::vector<FormCase> cases = {
      {"full form: 93 bytes at offset 9", full, 9, full_text("12345678"), ""},
      {"full form after other lines", "# c\n\n" + alice + full, 5 + alice.size() + 9,
       full_text("12345678"), ""},
      {"name matched without regard to case", "BOB:1000:" + full.substr(9), 9,
       full_text("12345678"), ""},
      {"time above 32 bits: its low 32 bits", full, 9, full_text("ABCDEF01"), "", 0x1ABCDEF01},
      {"time 0: eight zeros", alice + full, alice.size() + 9, full_text("00000000"), "", 0},
      {"old form, line ends after the NT field", kHead + "\n", kReplaced, kRewritten, ""},
      {"old form, other text after the NT field: kept after the new fields",
       kHead + "no flags here\n", kReplaced, keeping("no flags here"), ""},
      {"old form, the last line without a newline", kHead, kReplaced, kRewritten, ""},
      // Lines that cannot take the flags and the time in place: the line is
      // rewritten in full form, so that neither is lost.
      {"flags of 10 characters", kHead + "[U         ]:LCT-00000000:\n", kReplaced, kRewritten, ""},
      {"flags of 12 characters", kHead + "[U           ]:LCT-00000000:\n", kReplaced, kRewritten,
       ""},
      {"a '[' ending the line", kHead + "[\n", kReplaced, kRewritten, ""},
      {"no time field", kHead + "[U          ]:\n", kReplaced, kRewritten, ""},
      {"no ':' after the flags", kHead + "[U          ]\n", kReplaced, kRewritten, ""},
      // A time field the reader does not take is no field: its bytes are kept.
      {"seven time digits: kept after the new time", kHead + "[U          ]:LCT-1234567:\n",
       kReplaced, keeping("LCT-1234567:"), ""},
      {"not the LCT- marker: kept after the new time", kHead + "[U          ]:XYZ-12345678:\n",
       kReplaced, keeping("XYZ-12345678:"), ""},
      {"non-hex among the time digits: kept after the new time",
       kHead + "[U          ]:LCT-1234G678:\n", kReplaced, keeping("LCT-1234G678:"), ""},
      {"lct- in lower case is written back upper case", kHead + "[U          ]:lct-0000abcd:\n", 9,
       full_text("12345678"), ""},
      {"the eight digits not followed by ':': what follows them is kept",
       kHead + "[U          ]:LCT-12345678Xmore\n", kReplaced, keeping("Xmore"), ""},
      {"full form as the last line without a newline", alice + full.substr(0, full.size() - 1),
       alice.size() + 9, full_text("12345678"), ""},
      {"a NUL byte in a line before does not hide its newline", std::string("z\0junk\n", 7) + full,
       7 + 9, full_text("12345678"), ""},
      {"a NUL byte in a line of the same name before", std::string("bob\0:1\n", 7) + full, 7 + 9,
       full_text("12345678"), ""},
      {"a long line of another user before", long_other + full, long_other.size() + 9,
       full_text("12345678"), ""},
      {"long line, L = 160: full form", long154.substr(0, long154.size() - 1) + tail + "\n", 160,
       full_text("12345678"), "", 0x12345678, name154},
      {"long line, L = 161: flags and time beyond the update's view, the text after them kept",
       long155.substr(0, long155.size() - 1) + tail + "\n", kReplaced, rewritten155 + tail + "\n",
       "", 0x12345678, name155},
      {"first line of the name malformed, second well formed", "bob:x1000:" + full.substr(9) + full,
       10 + full.size() - 9 + 9, full_text("12345678"), uid_not_number},
      {"negative uid", "bob:-5:" + full.substr(9), kNothing, "", uid_not_number},
      {"no ':' after the uid", "bob:12x:" + full.substr(9), kNothing, "",
       "mod_kovfilepwd_entry: malformed password entry for user bob (no : after uid)\n"},
      {"LM field too short", "bob:1000:0123\n", kNothing, "", too_short},
      {"no ':' after the LM field", "bob:1000:" + kLm + "X" + kNt + ":\n", kNothing, "",
       no_terminating},
      {"NT field too short", "bob:1000:" + kLm + ":0123\n", kReplaced, kRewritten, ""},
      {"no ':' after the NT field", "bob:1000:" + kLm + ":" + kNt + "X[U          ]:\n", kReplaced,
       kRewritten, ""},
  };
  for (const FormCase &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, c.before);
    struct stat before_st, after_st;
    ASSERT_EQ(stat(path_.c_str(), &before_st), 0);
    LogCapture log;
    kov_passwd r = new_record(c.name.c_str(), c.when);
    bool ok = mod_kovfilepwd_entry(&state_, &r);
    std::string after = read_file(path_);
    ASSERT_EQ(stat(path_.c_str(), &after_st), 0);
    if (c.offset == kReplaced) {
      EXPECT_TRUE(ok) << log.dump();
      EXPECT_EQ(after, c.text);
      EXPECT_NE(after_st.st_ino, before_st.st_ino) << "a replacement puts a new file at the path";
      continue;
    }
    EXPECT_EQ(after_st.st_ino, before_st.st_ino) << "a change in place keeps the file";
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
    EXPECT_EQ(state_.pw_file_lock_depth, 0);
  }
}

// The flags 0xFFFF do not fit the 11 characters of the field; writing the
// full form would shift the time. The update is then refused, of a line
// without a flags field too: its hashes alone would store the change only in
// part.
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
  EXPECT_FALSE(mod_kovfilepwd_entry(&state_, &r));
  EXPECT_EQ(read_file(path_), kHead + "\n");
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
// Waits until `pid` is seen waiting for the lock of the file now at `path`:
// a change that waits holds that file's turnstile (byte 1) while it tries
// byte 0 again and again, so its lock on byte 1 of the file's inode is the
// sign, in /proc/locks ("N: POSIX ADVISORY WRITE PID MAJ:MIN:INODE START END").
bool wait_for_lock_waiter(pid_t pid, const std::string &path) {
  for (int i = 0; i < 3000; i++) {
    struct stat st;
    FILE *f = stat(path.c_str(), &st) == 0 ? fopen("/proc/locks", "r") : nullptr;
    if (f == nullptr) {
      return false;
    }
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f) != nullptr) {
      int holder = 0;
      unsigned long inode = 0;
      long long start = -1;
      found =
          sscanf(line, "%*d: POSIX %*s %*s %d %*x:%*x:%lu %lld", &holder, &inode, &start) == 3 &&
          holder == pid && inode == st.st_ino && start == 1;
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
  } cases[] = {{1, true}, {4, true}, {5, true}};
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
        if (!wait_for_lock_waiter(parent, path_)) {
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
    int status = wait_for_lock_waiter(parent, path_) ? 0 : 2;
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

// Only the fields the record does not keep get new text; the kept ones are
// copied from the line as the file holds it at the time of the write, also
// when the record carries other (older) values for them.
TEST_F(UpdateTest, KeptFieldsStayAsTheFileHoldsThem) {
  const std::string lm = kovtest::hex32(0xAA), nt = kovtest::hex32(0xBB);
  const std::string old_lm = kLm, old_nt = kNt;
  const std::string full = kovtest::kov_line("bob", 1000, kLm, kNt, "DU         ", "0000ABCD");
  const std::string old_form = kHead + "\n";
  const std::string no_time = kHead + "[DU         ]:\n";
  struct Case {
    const char *what;
    uint8_t keep;
    std::string before;
    std::string after;
  } cases[] = {
      {"everything", 0, full, "bob:1000:" + full_text("12345678") + "\n"},
      {"a new password: hashes and time, the flags stay", kKeepFlags, full,
       "bob:1000:" + kHashes + "[DU         ]:LCT-12345678:\n"},
      {"new flags: the hashes and the time stay", kKeepLm | kKeepNt | kKeepTime, full,
       "bob:1000:" + old_lm + ":" + old_nt + ":[UX         ]:LCT-0000ABCD:\n"},
      {"the NT hash alone", kKeepLm | kKeepFlags | kKeepTime, full,
       "bob:1000:" + old_lm + ":" + nt + ":[DU         ]:LCT-0000ABCD:\n"},
      {"the time alone", kKeepLm | kKeepNt | kKeepFlags, full,
       "bob:1000:" + old_lm + ":" + old_nt + ":[DU         ]:LCT-12345678:\n"},
      {"nothing", kKeepLm | kKeepNt | kKeepFlags | kKeepTime, full, full},
      // Lines without room for what changed: the full form, by replacement,
      // the kept fields as the reader reads them (the old form: no flags but
      // U, time 0).
      {"old form, a new password: the hashes and the time", kKeepFlags, old_form,
       "bob:1000:" + kHashes + "[U          ]:LCT-12345678:\n"},
      {"old form, new flags", kKeepLm | kKeepNt | kKeepTime, old_form,
       "bob:1000:" + old_lm + ":" + old_nt + ":[UX         ]:LCT-00000000:\n"},
      {"old form, the hashes alone: in place", kKeepFlags | kKeepTime, old_form,
       "bob:1000:" + kHashes + "\n"},
      {"no time field, a new password", kKeepFlags, no_time,
       "bob:1000:" + kHashes + "[DU         ]:LCT-12345678:\n"},
      {"no time field, new flags", kKeepLm | kKeepNt | kKeepTime, no_time,
       "bob:1000:" + old_lm + ":" + old_nt + ":[UX         ]:LCT-00000000:\n"},
      {"no time field, the hashes alone", kKeepFlags | kKeepTime, no_time,
       "bob:1000:" + kHashes + "[DU         ]:\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, c.before);
    LogCapture log;
    kov_passwd r = new_record("bob");
    r.kov_keep = c.keep;
    bool ok = mod_kovfilepwd_entry(&state_, &r);
    EXPECT_TRUE(ok) << log.dump();
    EXPECT_EQ(read_file(path_), c.after);
  }
}

// Kept flags decide how a hash without a value is written: "NO PASSWORD"
// when the line's own flags say no password is needed.
TEST_F(UpdateTest, AHashWithoutValueIsWrittenAsTheKeptFlagsSay) {
  write_file(path_, kovtest::kov_line("bob", 1000, kLm, kNt, "NU         ", "00000001"));
  kov_passwd r = new_record("bob", 0x12345678, 0x0010);
  r.kov_passwd = nullptr;
  r.kov_keep = kKeepNt | kKeepFlags | kKeepTime;
  ASSERT_TRUE(mod_kovfilepwd_entry(&state_, &r));
  EXPECT_EQ(read_file(path_), "bob:1000:NO PASSWORD" + std::string(21, 'X') + ":" + kNt +
                                  ":[NU         ]:LCT-00000001:\n");
}

// A malformed line of the name in front of its record does not take the
// update: the line that lookups read does.
TEST_F(UpdateTest, TheLineChangedIsTheLineTheReaderTakes) {
  const std::string full = kovtest::kov_line("bob", 1000, kLm, kNt);
  const std::string body = full.substr(std::string("bob:1000").size());
  const std::string cases[] = {
      "bob:4294967296" + body,  // uid beyond 32 bits
      "bob:-1" + body,          // negative uid
      "bob:1000:" + kLm.substr(0, 20) + "\n",
      "bob:1000:" + kLm + "X" + kNt + ":\n",
      "bob\n",
  };
  for (const std::string &bad : cases) {
    SCOPED_TRACE(bad);
    write_file(path_, bad + full);
    kov_passwd r = new_record("bob");
    EXPECT_TRUE(mod_kovfilepwd_entry(&state_, &r));
    EXPECT_EQ(read_file(path_), bad + "bob:1000:" + full_text("12345678") + "\n");
    FILE *fp = fopen(path_.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    kovpasswd_privates reader{};
    kov_passwd *got = getkovfilepwnam(&reader, fp, "bob");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->pass_last_set_time, 0x12345678);
    fclose(fp);
  }
}

// Up to 158 characters of name and uid the full update goes in place (the
// file keeps its inode); 159 to 161, which the append stores too, lie past
// the update's view and take it by replacement. One character more is
// refused by the append, and such a line made by hand takes a change of its
// flags by replacement, in full form.
TEST_F(UpdateTest, WhatTheAppendStoresTakesAFullUpdateInPlaceOrByReplacement) {
  struct Case {
    size_t name_and_uid;  // with the uid 1000
    bool in_place;
  } cases[] = {{158, true}, {159, false}, {161, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name_and_uid);
    const std::string name(c.name_and_uid - 4, 'n');
    unlink(path_.c_str());
    kov_passwd add = new_record(name.c_str());
    add.kov_userid = 1000;
    ASSERT_EQ(add_kovfilepwd_entry(&state_, &add), STATUS_SUCCESS);
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    kov_passwd r = new_record(name.c_str(), 0x0BADCAFE, 0x0011);
    ASSERT_TRUE(mod_kovfilepwd_entry(&state_, &r));
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.in_place);
    FILE *fp = fopen(path_.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    kov_passwd *got = getkovfilepwent(&state_, fp);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got->kov_name), name);
    EXPECT_EQ(got->acct_ctrl, 0x0011);
    EXPECT_EQ(got->pass_last_set_time, 0x0BADCAFE);
    fclose(fp);
  }

  const std::string name162(158, 'n');
  kov_passwd longer = new_record(name162.c_str());
  longer.kov_userid = 1000;
  EXPECT_EQ(add_kovfilepwd_entry(&state_, &longer), STATUS_INVALID_ACCOUNT_NAME);
  const std::string by_hand = kovtest::kov_line(name162, 1000, kLm, kNt);
  write_file(path_, by_hand);
  kov_passwd flags_only = new_record(name162.c_str());
  flags_only.kov_keep = kKeepLm | kKeepNt | kKeepTime;
  EXPECT_TRUE(mod_kovfilepwd_entry(&state_, &flags_only));
  EXPECT_EQ(read_file(path_), kovtest::kov_line(name162, 1000, kLm, kNt, "UX         "));
}

// The headers of the update's messages name the update, also for the steps
// of opening the file and of the scan.
TEST_F(UpdateTest, LogHeadersNameTheUpdate) {
  kov_passwd r = new_record("bob");
  {
    LogCapture log;
    EXPECT_FALSE(mod_kovfilepwd_entry(&state_, &r));  // no file
    ASSERT_FALSE(log.entries().empty());
    for (const auto &e : log.entries()) {
      EXPECT_EQ(e.func, "mod_kovfilepwd_entry") << e.text;
    }
  }
  write_file(path_, "# c\nbob\nbob:x:\n" + kovtest::kov_line("bob", 1000, kLm, kNt));
  LogCapture log;
  EXPECT_TRUE(mod_kovfilepwd_entry(&state_, &r));
  EXPECT_TRUE(log.has("mod_kovfilepwd_entry: malformed password entry (no :)\n", 0));
  for (const auto &e : log.entries()) {
    EXPECT_EQ(e.func, "mod_kovfilepwd_entry") << e.text;
  }
}

// ---- two changes of one account, through the module and through kovadmin ----

class ConcurrentChangeTest : public kovadmin_test::KovadminTest {
 protected:
  static bool blocked_reading_input(pid_t pid) {
    std::string syscall = kovtest::read_file("/proc/" + std::to_string(pid) + "/syscall");
    return syscall.rfind("0 0x0 ", 0) == 0;  // read(0, ...)
  }
};

// A program whose standard input is a pipe the test writes when it chooses;
// its outputs go to a file. Collected by finish().
class FedProgram {
 public:
  FedProgram(const std::vector<std::string> &argv, const std::string &output) {
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(out, 2);
      kovtest::exec_or_exit(argv);
    }
    close(in[0]);
    input_ = in[1];
  }
  ~FedProgram() { finish(""); }
  FedProgram(const FedProgram &) = delete;
  FedProgram &operator=(const FedProgram &) = delete;
  pid_t pid() const { return pid_; }
  // Writes `text`, closes the input and gives the exit status.
  int finish(const std::string &text) {
    if (pid_ <= 0) return -1;
    if (!text.empty()) kovadmin_test::write_fully(input_, text);
    close(input_);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Both accounts are read before either change is written, as two processes
// do: the second update keeps what the first one wrote.
TEST_F(ConcurrentChangeTest, TwoReadersOfOneAccountKeepEachOthersChange) {
  add("alice", "password");
  kovtest::reset_settings({{"unix passwd file", passwd_}});
  kovtest::Backend be(kovpasswd_);
  kovtest::SamuPtr for_password, for_flags;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), for_password, "alice"), STATUS_SUCCESS);
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), for_flags, "alice"), STATUS_SUCCESS);
  const uint8_t hash[16] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                            0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  ASSERT_TRUE(pdb_set_nt_passwd(for_password, hash, PDB_CHANGED));
  ASSERT_TRUE(pdb_set_pass_last_set_time(for_password, 0x6A000001, PDB_CHANGED));
  ASSERT_TRUE(
      pdb_set_acct_ctrl(for_flags, pdb_get_acct_ctrl(for_flags) | ACB_DISABLED, PDB_CHANGED));

  ASSERT_EQ(pdb_call_update_sam_account(be.methods(), for_password), STATUS_SUCCESS);
  ASSERT_EQ(pdb_call_update_sam_account(be.methods(), for_flags), STATUS_SUCCESS);
  auto f = line_of("alice");
  EXPECT_EQ(f[3], kovtest::hex32(0x5A)) << "the new password stays";
  EXPECT_EQ(f[5], "LCT-6A000001");
  EXPECT_EQ(f[4], "[DU         ]") << "the disable stays";

  // And the other way round.
  kovtest::SamuPtr a, b;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), a, "alice"), STATUS_SUCCESS);
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), b, "alice"), STATUS_SUCCESS);
  ASSERT_TRUE(pdb_set_acct_ctrl(a, ACB_NORMAL, PDB_CHANGED));
  ASSERT_TRUE(pdb_set_nt_passwd(b, nullptr, PDB_CHANGED));
  ASSERT_EQ(pdb_call_update_sam_account(be.methods(), a), STATUS_SUCCESS);
  ASSERT_EQ(pdb_call_update_sam_account(be.methods(), b), STATUS_SUCCESS);
  f = line_of("alice");
  EXPECT_EQ(f[3], std::string(32, 'X'));
  EXPECT_EQ(f[4], "[U          ]");
  EXPECT_EQ(f[5], "LCT-6A000001");
}

// kovadmin passwd has read the account and waits for the password while
// kovadmin set --disable runs from start to end: both changes stay.
TEST_F(ConcurrentChangeTest, PasswdWaitingForItsPasswordKeepsASetInBetween) {
  add("alice", "old password");
  const std::string output = dir_.file("passwd.out");
  FedProgram passwd(argv_of({"passwd", "alice", "--password-stdin"}), output);
  bool blocked = false;
  for (int i = 0; i < 500 && !(blocked = blocked_reading_input(passwd.pid())); i++) {
    usleep(10000);
  }
  ASSERT_TRUE(blocked) << "kovadmin passwd did not come to read its password";
  kovadmin_test::result set = kovadmin({"set", "alice", "--disable"});
  ASSERT_EQ(set.status, 0) << kovadmin_test::describe(set);
  ASSERT_EQ(passwd.finish("password\n"), 0) << kovtest::read_file(output);
  auto f = line_of("alice");
  EXPECT_EQ(f[3], kovadmin_test::kHashOfPassword);
  EXPECT_EQ(f[4], "[DU         ]") << "the disable made meanwhile stays";
}

// Pairs of kovadmin passwd and set --disable / --enable started at once:
// every pair keeps both changes.
TEST_F(ConcurrentChangeTest, PasswdAndSetAtOnceBothStay) {
  add("alice", "password");
  const std::string passwords[2] = {"password", "secret"};
  const std::string hashes[2] = {kovadmin_test::kHashOfPassword,
                                 "878D8014606CDA29677A44EFA1353FC7"};  // "secret"
  int lost = 0;
  for (int i = 0; i < 25; i++) {
    const std::string input = passwords[i % 2] + "\n";
    bool disable = i % 2 == 0;
    kovadmin_test::run_options o;
    o.input = &input;
    kovadmin_test::started passwd(argv_of({"passwd", "alice", "--password-stdin"}), o);
    kovadmin_test::started set(argv_of({"set", "alice", disable ? "--disable" : "--enable"}), {});
    kovadmin_test::result rp = passwd.wait(), rs = set.wait();
    ASSERT_EQ(rp.status, 0) << kovadmin_test::describe(rp);
    ASSERT_EQ(rs.status, 0) << kovadmin_test::describe(rs);
    auto f = line_of("alice");
    if (f[3] != hashes[i % 2] || f[4] != (disable ? "[DU         ]" : "[U          ]")) {
      lost++;
    }
  }
  EXPECT_EQ(lost, 0) << "pairs that lost one of their two changes";
}

// passwd and set read the account once and write it once: the file is
// opened for the lookup and for the update, and not again to read back a
// line whose form says what the update wrote.
TEST_F(ConcurrentChangeTest, PasswdAndSetOpenTheFileTwice) {
  add("alice", "password");
  const std::string input = "secret\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-d", "10", "passwd", "alice", "--password-stdin"},
        std::vector<std::string>{"-d", "10", "set", "alice", "--disable"}}) {
    SCOPED_TRACE(args[2]);
    kovadmin_test::result r = kovadmin(args, &input);
    ASSERT_EQ(r.status, 0) << kovadmin_test::describe(r);
    size_t opens = 0;
    for (size_t at = r.err.find(": opening file "); at != std::string::npos;
         at = r.err.find(": opening file ", at + 1)) {
      opens++;
    }
    EXPECT_EQ(opens, 2u) << r.err;
  }
}

}  // namespace
