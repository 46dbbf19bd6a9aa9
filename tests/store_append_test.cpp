// Appending a record: the duplicate scan, the new last line, records the
// format cannot carry, and a failing write cut back to the old length.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kovpasswd_store.h"
#include "kovtest.h"
#include "lock_probe.h"
#include "stdio_oracle.h"
#include "store_record.h"

namespace {

using kovtest::kov_line;
using kovtest::LogCapture;
using kovtest::read_file;
using kovtest::TempDir;
using kovtest::write_file;

const std::string kLm = kovtest::hex32(0x11);
const std::string kNt = kovtest::hex32(0x22);
const unsigned char kLmBytes[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
const unsigned char kNtBytes[16] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                    0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};

std::string without_final_newline(std::string line) {
  line.pop_back();
  return line;
}

class AppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&state_, 0, sizeof(state_));
    path_ = dir_.file("kovpasswd");
    state_.kovpasswd_file = path_.c_str();
  }
  void TearDown() override {
    EXPECT_EQ(state_.pw_file_lock_depth, 0);
    nestmem_tos_free();
  }

  // A record with both hashes, normal-user flags and a last-change time.
  static kov_passwd record(const char *name, uint32_t uid) {
    kov_passwd r{};
    r.kov_userid = uid;
    r.kov_name = name;
    r.kov_passwd = kLmBytes;
    r.kov_nt_passwd = kNtBytes;
    r.acct_ctrl = 0x0010;
    r.pass_last_set_time = 0x5F5E1000;
    return r;
  }
  // The line that the writer makes for record(name, uid).
  static std::string line_of(const char *name, uint32_t uid) {
    return kov_line(name, uid, kLm, kNt, "U          ", "5F5E1000");
  }

  TempDir dir_;
  std::string path_;
  kovpasswd_privates state_;
};

TEST_F(AppendTest, DuplicateIsRefusedAndNamedAsTheFileSpellsIt) {
  const std::string before =
      "# accounts\n" + kov_line("Bob", 1000, kLm, kNt) + kov_line("carol", 1001, kLm, kNt);
  write_file(path_, before);
  LogCapture log;
  kov_passwd r = record("bob", 2000);
  EXPECT_EQ(add_kovfilepwd_entry(&state_, &r), STATUS_USER_EXISTS);
  EXPECT_EQ(read_file(path_), before);
  EXPECT_TRUE(log.has("add_kovfilepwd_entry: entry with name Bob already exists\n", 0))
      << log.dump();
}

// The name appears, but not on a line that the reader accepts as a record:
// the new record is appended after the file's last byte.
TEST_F(AppendTest, NameOnlyOnCommentOrMalformedLineIsAppended) {
  const std::vector<std::string> files = {
      "#" + kov_line("bob", 1000, kLm, kNt),           // comment
      "bob\n",                                         // no ':'
      "bob:-5:" + kLm + ":" + kNt + ":\n",             // negative uid
      "bob:x12:" + kLm + ":" + kNt + ":\n",            // uid not a number
      "bob:12x:" + kLm + ":" + kNt + ":\n",            // no ':' after the uid
      "bob:1000:short\n",                              // LM field too short
      "bob:1000:" + kLm + "X" + kNt + ":\n",           // no ':' after the LM field
      "# only\n\n# comments and a blank line\n",       // no records at all
      kov_line("alice", 999, kLm, kNt) + "# bob\n\n",  // another record, comments after
  };
  for (const std::string &before : files) {
    SCOPED_TRACE(before);
    write_file(path_, before);
    kov_passwd r = record("bob", 1000);
    EXPECT_EQ(add_kovfilepwd_entry(&state_, &r), STATUS_SUCCESS);
    EXPECT_EQ(read_file(path_), before + line_of("bob", 1000));
  }
}

TEST_F(AppendTest, MissingFileIsCreatedWithTheOneLine) {
  kov_passwd r = record("bob", 1000);
  EXPECT_EQ(add_kovfilepwd_entry(&state_, &r), STATUS_SUCCESS);
  EXPECT_EQ(read_file(path_), line_of("bob", 1000));
  EXPECT_EQ(kovtest::file_mode(path_), 0600u);
}

TEST_F(AppendTest, OpenFailureIsReported) {
  std::string missing_dir = dir_.file("no/such/dir/kovpasswd");
  state_.kovpasswd_file = missing_dir.c_str();
  LogCapture log;
  kov_passwd r = record("bob", 1000);
  EXPECT_EQ(add_kovfilepwd_entry(&state_, &r), STATUS_NO_SUCH_FILE);
  EXPECT_TRUE(log.has("add_kovfilepwd_entry: unable to open file.\n", 0)) << log.dump();
}

// With no file set the open says so once: there is no file to create, so
// the append does not try again to create one.
TEST_F(AppendTest, NoFileSetIsSaidOnce) {
  state_.kovpasswd_file = "";
  LogCapture log;
  kov_passwd r = record("bob", 1000);
  EXPECT_EQ(add_kovfilepwd_entry(&state_, &r), STATUS_NO_SUCH_FILE);
  EXPECT_EQ(log.count_containing("No KOV password file set\n"), 1) << log.dump();
  EXPECT_TRUE(log.has("add_kovfilepwd_entry: unable to open file.\n", 0)) << log.dump();
}

// A hand-edited file without a final newline: the new line must not join
// the last line, or both records would be lost.
TEST_F(AppendTest, FileWithoutFinalNewlineGetsOneBeforeTheNewLine) {
  const std::string before =
      "# hand edited\n" + without_final_newline(kov_line("alice", 999, kLm, kNt));
  write_file(path_, before);
  kov_passwd r = record("bob", 1000);
  ASSERT_EQ(add_kovfilepwd_entry(&state_, &r), STATUS_SUCCESS);
  EXPECT_EQ(read_file(path_), before + "\n" + line_of("bob", 1000));

  FILE *fp = fopen(path_.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  std::vector<std::string> names;
  std::vector<uint32_t> uids;
  while (kov_passwd *pwd = getkovfilepwent(&state_, fp)) {
    names.push_back(pwd->kov_name);
    uids.push_back(pwd->kov_userid);
  }
  fclose(fp);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(uids, (std::vector<uint32_t>{999, 1000}));
}

// Records that would not read back as written are refused before the file is
// touched; a missing file is not even created.
TEST_F(AppendTest, RecordsTheFormatCannotCarryAreRefused) {
  const std::string name161(157, 'n');  // with the uid 1000: 161 characters, the most that fits
  const std::string name162(158, 'n');
  const std::string name163(159, 'n');
  const std::string flags_reason = "account flags do not fit the flags field";
  struct Case {
    std::string name;
    uint32_t uid;
    std::string shown;  // the name as the message prints it
    std::string reason;
    uint16_t flags = 0x0010;
    NTSTATUS status = STATUS_INVALID_ACCOUNT_NAME;
  } cases[] = {
      {"bo:b", 1000, "bo:b", "user name contains ':'"},
      {"bo\nb", 1000, "bo\\nb", "user name contains a line break"},
      {"bob\r", 1000, "bob\\r", "user name contains a line break"},
      {"#bob", 1000, "#bob", "user name begins with '#'"},
      {name162, 1000, name162, "user name and uid too long for a line"},
      {name163, 1000, name163, "user name and uid too long for a line"},
      {std::string(152, 'n'), 4294967295u, std::string(152, 'n'),
       "user name and uid too long for a line"},
      {"bob", 1000, "bob", flags_reason, 0x0FFF, STATUS_INVALID_PARAMETER},  // twelve flags
      {"bob", 1000, "bob", flags_reason, 0xFFFF, STATUS_INVALID_PARAMETER},
  };
  const std::string before = kov_line("alice", 999, kLm, kNt);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown + " " + std::to_string(c.flags));
    for (bool exists : {true, false}) {
      if (exists) {
        write_file(path_, before);
      } else {
        unlink(path_.c_str());
      }
      LogCapture log;
      kov_passwd r = record(c.name.c_str(), c.uid);
      r.acct_ctrl = c.flags;
      EXPECT_EQ(add_kovfilepwd_entry(&state_, &r), c.status);
      EXPECT_TRUE(log.has(
          "add_kovfilepwd_entry: refusing entry for user " + c.shown + ": " + c.reason + "\n", 0))
          << log.dump();
      // The refusal is one log line: no line break of the name gets through.
      for (const auto &e : log.entries()) {
        EXPECT_EQ(e.text.find('\n'), e.text.size() - 1) << e.text;
        EXPECT_EQ(e.text.find('\r'), std::string::npos) << e.text;
      }
      if (exists) {
        EXPECT_EQ(read_file(path_), before);
      } else {
        EXPECT_FALSE(kovtest::file_exists(path_));
      }
    }
  }

  // The longest name that fits is stored and reads back whole.
  write_file(path_, before);
  kov_passwd r = record(name161.c_str(), 1000);
  EXPECT_EQ(add_kovfilepwd_entry(&state_, &r), STATUS_SUCCESS);
  FILE *fp = fopen(path_.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  ASSERT_NE(getkovfilepwent(&state_, fp), nullptr);
  kov_passwd *pwd = getkovfilepwent(&state_, fp);
  ASSERT_NE(pwd, nullptr);
  EXPECT_EQ(std::string(pwd->kov_name), name161);
  EXPECT_EQ(pwd->pass_last_set_time, 0x5F5E1000);
  fclose(fp);
}

// A write that the system refuses part way or entirely, provoked with a file
// size limit in a child process: the file is cut back to exactly its old
// length and the status says why.
TEST_F(AppendTest, FailingWriteIsCutBackToTheOldLength) {
  const std::string with_newline = "# accounts\n" + kov_line("alice", 999, kLm, kNt);
  const std::string without_newline = without_final_newline(kov_line("alice", 999, kLm, kNt));
  struct Case {
    const char *what;
    std::string before;
    long extra;  // the size limit: the old length plus this
    NTSTATUS status;
    int wr_len;  // what the write returned, as the message gives it
  } cases[] = {
      {"short write", with_newline, 40, STATUS_FILE_TOO_LARGE, 40},
      {"short write after the added newline", without_newline, 1, STATUS_FILE_TOO_LARGE, 1},
      {"no byte written", with_newline, 0, STATUS_FILE_TOO_LARGE, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, c.before);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      signal(SIGXFSZ, SIG_IGN);
      rlim_t limit = static_cast<rlim_t>(c.before.size() + static_cast<size_t>(c.extra));
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      LogCapture log;
      kov_passwd r = record("bob", 1000);
      uint32_t result[3];
      result[0] = add_kovfilepwd_entry(&state_, &r);
      result[1] = log.count_containing("add_kovfilepwd_entry(write): " + std::to_string(c.wr_len) +
                                       " Failed to add entry for user bob to file " + path_ +
                                       ". Error was ");
      result[2] = static_cast<uint32_t>(state_.pw_file_lock_depth);
      ssize_t ignored = write(fds[1], result, sizeof(result));
      (void)ignored;
      _exit(0);
    }
    close(fds[1]);
    uint32_t result[3] = {0, 0, 99};
    ASSERT_EQ(read(fds[0], result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
    close(fds[0]);
    int wstatus;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_EQ(result[0], c.status) << nt_errstr(result[0]);
    EXPECT_EQ(result[1], 1u) << "the write failure message";
    EXPECT_EQ(result[2], 0u) << "lock depth afterwards";
    EXPECT_EQ(read_file(path_), c.before);
  }
}

// The lock is released on every way out: a second process can take it at
// once after each call.
TEST_F(AppendTest, LockIsReleasedAfterSuccessAndRefusal) {
  write_file(path_, kov_line("bob", 1000, kLm, kNt));
  kov_passwd dup = record("BOB", 1);
  kov_passwd fresh = record("carol", 1001);
  for (kov_passwd *r : {&dup, &fresh}) {
    add_kovfilepwd_entry(&state_, r);
    EXPECT_EQ(state_.pw_file_lock_depth, 0);
    int wstatus = kovtest::other_process_lock_status(path_);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "lock still held";
  }
}

// A read error during the duplicate scan: the scan has not seen the whole
// file, so the name may be there after the error; appending could give it a
// second line. The fault shim fails the third fgets on the file, before the
// line of "alice".
TEST_F(AppendTest, ReadErrorDuringTheScanAddsNothing) {
  char real[PATH_MAX];
  std::string dir = realpath(dir_.path().c_str(), real) != nullptr ? real : dir_.path();
  if (getenv("CHANGES_SHIM_CHILD") == nullptr) {
    kovtest::rerun_current_test(KOV_HELPER(changes_fault_shim),
                                {"CHANGES_SHIM_CHILD=1", "CHANGES_FAULT_FGETS=3"});
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  setenv("CHANGES_FAULT_DIR", dir.c_str(), 1);
  std::string before;
  for (int i = 0; i < 5; i++) {
    before += kov_line("filler" + std::to_string(i), 3000 + static_cast<unsigned>(i), kLm, kNt);
  }
  before += kov_line("alice", 999, kLm, kNt);
  write_file(path_, before);
  LogCapture log;
  kov_passwd r = record("alice", 999);
  EXPECT_EQ(add_kovfilepwd_entry(&state_, &r), STATUS_IO_DEVICE_ERROR);
  EXPECT_TRUE(log.has("add_kovfilepwd_entry: read error on file " + path_ +
                          ", not adding entry for user alice. Error was " + strerror(EIO) + "\n",
                      0))
      << log.dump();
  EXPECT_EQ(read_file(path_), before);
}

// A file created for a record, by the add or by create_kovfile, lasts a
// power cut only once its directory is synced. When that sync fails the file
// is there (and the add's line in it), but the call fails with the cause that
// says it may not last; a file system that does not sync directories
// (EINVAL) lets it through. The fault shim fails the directory's sync.
TEST_F(AppendTest, AFileCreatedIsSyncedWithItsDirectoryOrTheCallFails) {
  struct Case {
    const char *fault;  // CHANGES_FAULT_FSYNC
    NTSTATUS status;
    enum pdb_cause cause;
    int err;
  };
  const Case kCases[] = {
      {"dir", STATUS_IO_DEVICE_ERROR, PDB_CAUSE_NOT_DURABLE, EIO},
      {"dir:28", STATUS_DISK_FULL, PDB_CAUSE_NOT_DURABLE, ENOSPC},
      {"dir:22", STATUS_SUCCESS, PDB_CAUSE_NONE, 0},
  };
  char real[PATH_MAX];
  std::string dir = realpath(dir_.path().c_str(), real) != nullptr ? real : dir_.path();
  const char *fault = getenv("CHANGES_FAULT_FSYNC");
  if (getenv("CHANGES_SHIM_CHILD") == nullptr) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.fault);
      kovtest::rerun_current_test(
          KOV_HELPER(changes_fault_shim),
          {"CHANGES_SHIM_CHILD=1", std::string("CHANGES_FAULT_FSYNC=") + c.fault});
    }
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  setenv("CHANGES_FAULT_DIR", dir.c_str(), 1);
  const Case *c = nullptr;
  for (const Case &k : kCases) {
    if (fault != nullptr && strcmp(k.fault, fault) == 0) c = &k;
  }
  ASSERT_NE(c, nullptr);
  LogCapture log;
  {
    SCOPED_TRACE("the add");
    kov_passwd r = record("bob", 1000);
    EXPECT_EQ(kovtest::as_a_call(&state_, [&] { return add_kovfilepwd_entry(&state_, &r); }),
              c->status);
    EXPECT_EQ(state_.last_failure.cause, c->cause);
    EXPECT_EQ(state_.last_failure.unix_error, c->err);
    EXPECT_EQ(read_file(path_), line_of("bob", 1000)) << "the line is there either way";
  }
  {
    SCOPED_TRACE("create_kovfile");
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(kovtest::as_a_call(&state_, [&] { return create_kovfile(path_.c_str()); }),
              c->status);
    EXPECT_EQ(state_.last_failure.cause, c->cause);
    EXPECT_EQ(state_.last_failure.unix_error, c->err);
    EXPECT_EQ(read_file(path_), "") << "the file is there either way";
  }
}

}  // namespace
