// Deleting a record: the rewritten file, the temporary file beside it, and
// every failure that must leave the password file as it was.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kovpasswd_store.h"
#include "kovpasswd_store_replace.h"
#include "kovtest.h"
#include "store_record.h"

namespace {

using kovtest::as_a_call;
using kovtest::kov_line;
using kovtest::LogCapture;
using kovtest::read_file;
using kovtest::TempDir;
using kovtest::write_file;

const std::string kLm = kovtest::hex32(0x11);
const std::string kNt = kovtest::hex32(0x22);

ino_t inode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The deletion of `name` as the backend's method runs it, so that what it
// records of a failure is in state->last_failure afterwards.
bool delete_entry(kovpasswd_privates *state, const char *name) {
  return as_a_call(state, [&] { return del_kovfilepwd_entry(state, name); });
}

// The failure the last deletion recorded: its cause and errno, in the
// deletion's own step.
void expect_failure(const kovpasswd_privates &state, enum pdb_cause cause, int err) {
  EXPECT_EQ(state.last_failure.cause, cause);
  EXPECT_EQ(state.last_failure.unix_error, err) << strerror(state.last_failure.unix_error);
  ASSERT_NE(state.last_failure.operation, nullptr);
  EXPECT_STREQ(state.last_failure.operation, "del_kovfilepwd_entry");
}

class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&state_, 0, sizeof(state_));
    char real[PATH_MAX];
    dir_path_ = realpath(dir_.path().c_str(), real) != nullptr ? real : dir_.path();
    path_ = dir_path_ + "/kovpasswd";
    temp_ = path_ + kovtest::kCopySuffix;
    state_.kovpasswd_file = path_.c_str();
  }
  void TearDown() override {
    EXPECT_EQ(state_.pw_file_lock_depth, 0);
    nestmem_tos_free();
  }

  TempDir dir_;
  std::string dir_path_;
  std::string path_;
  std::string temp_;
  kovpasswd_privates state_;
};

// A name that is not in the file: true, and the file comes out as it was,
// comments, blank and malformed lines, older forms and all.
TEST_F(DeleteTest, MissingNameKeepsTheFileByteForByte) {
  const std::string lower_lm = "0123456789abcdef0123456789abcdef";
  const std::string before = "# accounts\n\nalice:0007:" + lower_lm + ":" + kNt +
                             ":[U          ]:lct-0000abcd:\n"
                             "no colon here\n"
                             "carol:1002:" +
                             kLm + ":" + kNt +
                             ":\n"
                             "bad:x:1\n"
                             "dave$:1003:NO PASSWORDXXXXXXXXXXXXXXXXXXXXX:" +
                             kNt + ":\n";
  write_file(path_, before);
  EXPECT_TRUE(delete_entry(&state_, "bob"));
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(state_.last_failure.cause, PDB_CAUSE_NONE);
  EXPECT_TRUE(kovtest::copies_beside(path_).empty());
}

// Each line below stands between two records that stay; the deletion of
// "bob" copies it byte for byte, or, when the reader reads it as a record of
// bob, leaves the whole line out. The reader's message for a line it skips
// stays in the log. A line without a final newline is the file's last.
struct LineCase {
  const char *what;
  std::string line;
  bool kept;
  std::string message;  // a level-0 message the reader logs for it, or ""
};

std::vector<LineCase> line_cases() {
  const std::string lm_lower = "0123456789abcdef0123456789abcdef";
  const std::string long_name(200, 'n');  // the line is longer than the reader's 255 characters
  const std::string tail_junk = ":" + std::string(300, 'j');
  auto unended = [](const std::string &line) { return line.substr(0, line.size() - 1); };
  const std::string bob = kov_line("bob", 1000, kLm, kNt);
  const std::string bob_long = unended(bob) + tail_junk + "\n";
  return {
      {"comment", "# the accounts of the lab\n", true, ""},
      {"blank line", "\n", true, ""},
      {"no colon", "no colon here\n", true, "getkovfilepwent: malformed password entry (no :)\n"},
      {"uid not a number", "bad:x:1\n", true,
       "getkovfilepwent: malformed password entry for user bad (uid not number)\n"},
      {"malformed line of the name", "bob:1000:short\n", true,
       "getkovfilepwent: malformed password entry for user bob (passwd too short)\n"},
      {"negative uid of the name", "bob:-1:" + kLm + ":" + kNt + ":\n", true,
       "getkovfilepwent: user name bob has a negative uid.\n"},
      {"lower-case hexadecimal",
       "dora:0007:" + lm_lower + ":" + kNt + ":[U          ]:lct-0000abcd:\n", true, ""},
      {"old form", "olga:1005:" + kLm + ":" + kNt + ":\n", true, ""},
      {"longer than the reader's view",
       kov_line(long_name, 1006, kLm, kNt, "DU         ", "12345678"), true, ""},
      {"trailing text past the view", unended(kov_line("tom", 1007, kLm, kNt)) + tail_junk + "\n",
       true, ""},
      {"more than 11 flags", "fred:1008:" + kLm + ":" + kNt + ":[DUXHLNTMIWS]:LCT-12345678:\n",
       true, ""},
      {"carriage return", unended(kov_line("cris", 1009, kLm, kNt)) + "\r\n", true, ""},
      {"NUL byte", std::string("nul\0byte:1010:\n", 15), true, ""},
      {"a long comment", "#" + std::string(100000, 'c') + "\n", true, ""},
      {"last line without newline",
       "zed:1011:" + kLm + ":" + kNt + ":[U          ]:LCT-00000000:", true, ""},
      {"record of the name", bob, false, ""},
      {"record of the name in capitals", kov_line("BOB", 1000, kLm, kNt), false, ""},
      {"old form of the name", "bob:01000:" + kLm + ":\n", false, ""},
      {"record of the name past the view", bob_long, false, ""},
      {"record of the name without newline", unended(bob), false, ""},
  };
}

TEST_F(DeleteTest, LinesThatAreNoRecordOfTheNameStayByteForByte) {
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  const std::string carol = kov_line("carol", 1002, kLm, kNt);
  for (const LineCase &c : line_cases()) {
    SCOPED_TRACE(c.what);
    bool last = c.line.back() != '\n';
    const std::string kept = c.kept ? c.line : "";
    write_file(path_, last ? alice + carol + c.line : alice + c.line + carol);
    LogCapture log;
    EXPECT_TRUE(del_kovfilepwd_entry(&state_, "bob"));
    EXPECT_EQ(read_file(path_), last ? alice + carol + kept : alice + kept + carol);
    if (!c.message.empty()) {
      EXPECT_TRUE(log.has(c.message, 0)) << log.dump();
    }
    EXPECT_TRUE(kovtest::copies_beside(path_).empty());
    nestmem_tos_free();
  }
}

TEST_F(DeleteTest, EveryLineOfTheNameIsDropped) {
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  const std::string carol = kov_line("carol", 1002, kLm, kNt);
  write_file(path_, kov_line("bob", 1000, kLm, kNt) + alice + kov_line("BOB", 1003, kLm, kNt) +
                        carol + "bob:1004:" + kLm + ":\n");
  EXPECT_TRUE(delete_entry(&state_, "bob"));
  EXPECT_EQ(read_file(path_), alice + carol);
  EXPECT_EQ(state_.last_failure.cause, PDB_CAUSE_NONE);
}

// A deletion creates no file: a wrong path leaves nothing behind, and the
// failure says the file is missing.
TEST_F(DeleteTest, AMissingFileIsNotCreatedAndFailsTheDeletion) {
  EXPECT_FALSE(delete_entry(&state_, "bob"));
  EXPECT_EQ(state_.last_failure.cause, PDB_CAUSE_NOT_FOUND);
  EXPECT_EQ(state_.last_failure.unix_error, ENOENT);
  EXPECT_FALSE(kovtest::file_exists(path_));
  EXPECT_TRUE(kovtest::copies_beside(path_).empty());
}

// The password file is replaced by a new file of mode 0600, whatever the
// old one had.
TEST_F(DeleteTest, NewFileReplacesTheOldWithMode0600) {
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  write_file(path_, alice + kov_line("bob", 1000, kLm, kNt), 0644);
  ASSERT_EQ(link(path_.c_str(), (dir_path_ + "/old").c_str()), 0);
  ino_t before = inode_of(path_);
  EXPECT_TRUE(del_kovfilepwd_entry(&state_, "bob"));
  EXPECT_NE(inode_of(path_), before);
  EXPECT_EQ(kovtest::file_mode(path_), 0600u);
  EXPECT_EQ(read_file(path_), alice);
  EXPECT_EQ(read_file(dir_path_ + "/old"), alice + kov_line("bob", 1000, kLm, kNt))
      << "the old file itself is not changed";
}

// Memory running out: without the temporary path nothing is opened and
// nothing is logged; at any later allocation the deletion either fails with
// the password file untouched or completes.
TEST_F(DeleteTest, AllocationFailuresLeaveTheOldOrTheNewFile) {
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  const std::string before = alice + kov_line("bob", 1000, kLm, kNt);
  write_file(path_, before);
  {
    LogCapture log;
    nestmem_fail_after(0);
    EXPECT_FALSE(del_kovfilepwd_entry(&state_, "bob"));
    nestmem_fail_after(-1);
    EXPECT_TRUE(log.entries().empty()) << log.dump();
    EXPECT_EQ(read_file(path_), before);
  }
  for (long n = 1; n < 20; n++) {
    SCOPED_TRACE(n);
    write_file(path_, before);
    nestmem_fail_after(n);
    bool ok = del_kovfilepwd_entry(&state_, "bob");
    nestmem_fail_after(-1);
    nestmem_tos_free();
    EXPECT_EQ(read_file(path_), ok ? alice : before);
    EXPECT_TRUE(kovtest::copies_beside(path_).empty());
    EXPECT_EQ(state_.pw_file_lock_depth, 0);
  }
}

// A read error of the password file ends the reader's scan like the end of
// the file. Renaming that incomplete copy would lose every record after the
// error, so the deletion must fail and keep the file. The error is real: the
// password file is a FIFO, the copy blocks in read() once it has taken the
// records in the pipe, and a signal without restart interrupts that read.
// (When the open refuses FIFOs, this checks only that the FIFO is kept; the
// regular-file case below reaches the read error through the fault shim.)
TEST_F(DeleteTest, ReadErrorMidCopyKeepsThePasswordFile) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  int keep = open(path_.c_str(), O_RDWR | O_NONBLOCK);  // keeps the pipe's bytes alive
  ASSERT_GE(keep, 0);
  const std::string records = kov_line("alice", 1001, kLm, kNt) + kov_line("bob", 1000, kLm, kNt);
  ASSERT_EQ(write(keep, records.data(), records.size()), static_cast<ssize_t>(records.size()));
  ino_t before = inode_of(path_);

  struct sigaction sa = {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> done{false};
  pthread_t main_thread = pthread_self();
  std::thread poker([&] {
    while (!done) {
      pthread_kill(main_thread, SIGUSR1);
      usleep(20000);
    }
  });

  bool ok = delete_entry(&state_, "bob");
  done = true;
  poker.join();
  sigaction(SIGUSR1, &old, nullptr);
  close(keep);

  EXPECT_FALSE(ok);
  // The open may refuse a FIFO outright (the session's EINVAL); then the
  // read error is never reached, and the password file must come out just as
  // untouched.
  if (state_.last_failure.unix_error != EINVAL) {
    expect_failure(state_, kov_cause_of_errno(EINTR), EINTR);
  }
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the password file was replaced";
  EXPECT_EQ(st.st_ino, before);
  EXPECT_TRUE(kovtest::copies_beside(path_).empty());
}

// What an operation run in a forked child reported: how the child ended,
// the text its body returned, the failure it recorded and the texts it
// logged.
struct ChildRun {
  pid_t pid = -1;
  int status = -1;  // of waitpid
  std::string result;
  bool ok = false;  // result "1"
  int cause = -1;   // of the state's last_failure after the body
  int unix_error = -1;
  std::vector<std::string> log;
  std::string logged() const {  // for failure messages
    std::string all;
    for (const auto &t : log) {
      all += t;
    }
    return all;
  }
  bool exited_normally() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs `body` in a forked child, its log captured, and collects what it
// reported, with the failure record of `state` after it. The child may set
// limits and drop privileges freely.
ChildRun run_in_child(const std::function<std::string()> &body,
                      const kovpasswd_privates *state = nullptr) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    {
      LogCapture log;
      out = body();
      out += '\0';
      if (state != nullptr) {
        out += std::to_string(state->last_failure.cause) + " " +
               std::to_string(state->last_failure.unix_error);
      }
      out += '\0';
      for (const auto &e : log.entries()) {
        out += e.text;
        out += '\0';
      }
    }
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  run.pid = pid;
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
    in.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  waitpid(pid, &run.status, 0);
  size_t end = in.find('\0');
  if (end == std::string::npos) {
    return run;  // the child died before it could report
  }
  run.result = in.substr(0, end);
  run.ok = run.result == "1";
  size_t record_end = in.find('\0', end + 1);
  if (record_end == std::string::npos) {
    return run;
  }
  if (record_end > end + 1) {
    sscanf(in.c_str() + end + 1, "%d %d", &run.cause, &run.unix_error);
  }
  size_t start = record_end + 1;
  for (size_t i = start; i < in.size(); i++) {
    if (in[i] == '\0') {
      run.log.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  return run;
}

// Runs the deletion in a forked child whose files may not grow past
// `size_limit` bytes (SIGXFSZ ignored, so a write past it fails with EFBIG).
ChildRun delete_with_size_limit(kovpasswd_privates *state, const char *name, rlim_t size_limit) {
  ChildRun run = run_in_child(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {size_limit, size_limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        return std::string(delete_entry(state, name) ? "1" : "0");
      },
      state);
  if (run.result.empty()) {
    ADD_FAILURE() << "the child reported nothing";
  }
  return run;
}

// The copy cannot be written. With few records the bytes stay in the
// stream's buffer until the flush, which fails; with more records than the
// buffer holds the failure may show in a buffered write during the copy
// instead. Either way the temporary file is removed and the password file
// stays.
TEST_F(DeleteTest, FailedWriteOrFlushOfTheCopyKeepsThePasswordFile) {
  for (int records : {3, 30}) {
    SCOPED_TRACE(records);
    std::string before;
    for (int i = 0; i < records; i++) {
      before += kov_line("user" + std::to_string(i), 2000 + static_cast<unsigned>(i), kLm, kNt);
    }
    write_file(path_, before);
    ChildRun run = delete_with_size_limit(&state_, "user1", 10);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.cause, PDB_CAUSE_TOO_LARGE) << run.logged();
    EXPECT_EQ(run.unix_error, EFBIG);
    EXPECT_EQ(read_file(path_), before);
    EXPECT_FALSE(kovtest::file_exists(temp_));
  }
}

// ---- where the copy goes, whose it is, and limits ----

// A symlink at the path, or on a directory of it, stays as it is; the file
// it names is replaced, by a copy made beside that file.
TEST_F(DeleteTest, SymlinkAtThePathStaysAndTheFileItNamesIsReplaced) {
  const std::string real_dir = dir_path_ + "/real";
  const std::string real = real_dir + "/kovpasswd";
  ASSERT_EQ(mkdir(real_dir.c_str(), 0700), 0);
  struct Link {
    std::string at;
    std::string to;
  };
  struct Case {
    const char *what;
    std::string path;
    std::vector<Link> links;
  } cases[] = {
      {"absolute link", dir_path_ + "/link", {{dir_path_ + "/link", real}}},
      {"relative link", dir_path_ + "/link", {{dir_path_ + "/link", "real/kovpasswd"}}},
      {"chain of links",
       dir_path_ + "/link",
       {{dir_path_ + "/link", dir_path_ + "/link2"}, {dir_path_ + "/link2", "real/kovpasswd"}}},
      {"link to the directory",
       dir_path_ + "/linkdir/kovpasswd",
       {{dir_path_ + "/linkdir", "real"}}},
  };
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(real, alice + kov_line("bob", 1000, kLm, kNt));
    ino_t before = inode_of(real);
    for (const Link &l : c.links) {
      unlink(l.at.c_str());
      ASSERT_EQ(symlink(l.to.c_str(), l.at.c_str()), 0);
    }
    state_.kovpasswd_file = c.path.c_str();
    LogCapture log;
    EXPECT_TRUE(del_kovfilepwd_entry(&state_, "bob")) << log.dump();
    EXPECT_EQ(read_file(real), alice);
    EXPECT_NE(inode_of(real), before) << "the file the link names is replaced";
    for (const Link &l : c.links) {
      char target[PATH_MAX];
      ssize_t n = readlink(l.at.c_str(), target, sizeof(target));
      ASSERT_GT(n, 0) << l.at << " is no longer a symlink";
      EXPECT_EQ(std::string(target, static_cast<size_t>(n)), l.to);
    }
    EXPECT_TRUE(kovtest::copies_beside(real).empty());
    EXPECT_TRUE(kovtest::copies_beside(c.path).empty());
    for (const Link &l : c.links) {
      unlink(l.at.c_str());
    }
    nestmem_tos_free();
  }
}

bool owned_by(const std::string &path, uid_t uid, gid_t gid) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_uid == uid && st.st_gid == gid;
}

constexpr uid_t kNobody = 65534;

// A root deletion of a file that a service reads as its own user leaves
// the file that user's, with its group.
TEST_F(DeleteTest, CopyGetsTheOwnerAndGroupOfTheFileItReplaces) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file away";
  }
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  struct Owner {
    uid_t uid;
    gid_t gid;
  } owners[] = {{kNobody, kNobody}, {0, kNobody}, {kNobody, 0}};
  for (const Owner &o : owners) {
    SCOPED_TRACE(std::to_string(o.uid) + ":" + std::to_string(o.gid));
    write_file(path_, alice + kov_line("bob", 1000, kLm, kNt));
    ASSERT_EQ(chown(path_.c_str(), o.uid, o.gid), 0);
    EXPECT_TRUE(del_kovfilepwd_entry(&state_, "bob"));
    EXPECT_EQ(read_file(path_), alice);
    EXPECT_TRUE(owned_by(path_, o.uid, o.gid));
    EXPECT_EQ(kovtest::file_mode(path_), 0600u);
  }
}

// A deletion that cannot give the copy the file's owner and group (here the
// owner itself, not in the file's group) fails and changes nothing.
TEST_F(DeleteTest, OwnerThatCannotBeGivenFailsTheDeletion) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to set the files up and to become another user";
  }
  const std::string before = kov_line("alice", 1001, kLm, kNt) + kov_line("bob", 1000, kLm, kNt);
  write_file(path_, before);
  ASSERT_EQ(chown(dir_path_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(path_.c_str(), kNobody, 0), 0);
  ino_t inode = inode_of(path_);
  ChildRun run = run_in_child(
      [&] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
          return std::string("could not become nobody");
        }
        return std::string(delete_entry(&state_, "bob") ? "1" : "0");
      },
      &state_);
  EXPECT_EQ(run.result, "0");
  EXPECT_EQ(run.cause, PDB_CAUSE_PERMISSION) << run.logged();
  EXPECT_EQ(run.unix_error, EPERM);
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(inode_of(path_), inode);
  EXPECT_TRUE(owned_by(path_, kNobody, 0));
  EXPECT_TRUE(kovtest::copies_beside(path_).empty());
}

// A change that writes past RLIMIT_FSIZE: the process lives on (SIGXFSZ at
// its default action would end it), the write fails with EFBIG, the change
// cleans up and says so, and the signal mask comes back as it was (SIGXFSZ
// blocked only where the host had blocked it), with no SIGXFSZ left pending.
// The limit counts for the offset of a write, not only for a file that
// grows: an update of a line past it fails the same way, and a write across
// it (cut short by the kernel at the limit) leaves no part of its text behind.
TEST_F(DeleteTest, FileSizeLimitFailsTheChangeAndTheProcessLivesOn) {
  static const unsigned char kBytes[16] = {0x5A};
  auto deletion = [](kovpasswd_privates *s) {
    return std::string(del_kovfilepwd_entry(s, "user1") ? "1" : "0");
  };
  auto append = [](kovpasswd_privates *s) {
    kov_passwd r{};
    r.kov_name = "newbie";
    r.kov_userid = 3000;
    r.kov_passwd = kBytes;
    r.kov_nt_passwd = kBytes;
    r.acct_ctrl = 0x0010;
    return std::to_string(add_kovfilepwd_entry(s, &r));
  };
  auto update = [](const char *name) {
    return [name](kovpasswd_privates *s) {
      kov_passwd r{};
      r.kov_name = name;
      r.kov_passwd = kBytes;
      r.kov_nt_passwd = kBytes;
      r.acct_ctrl = 0x0210;
      r.pass_last_set_time = 0x12345678;
      return std::string(mod_kovfilepwd_entry(s, &r) ? "1" : "0");
    };
  };
  std::string before;
  for (unsigned i = 0; i < 30; i++) {
    before += kov_line("user" + std::to_string(i), 2000 + i, kLm, kNt);
  }
  constexpr rlim_t kLimit = 1024;  // below the file's size
  ASSERT_GT(before.find("user29:"), kLimit) << "user29's line lies past the limit";
  // 40 bytes into the LM field of user3, and 40 bytes past the end.
  const rlim_t across_user3 = before.find("user3:2003:") + strlen("user3:2003:") + 40;
  const rlim_t across_end = before.size() + 40;
  const std::string too_large = std::to_string(STATUS_FILE_TOO_LARGE);
  struct Case {
    const char *what;
    std::function<std::string(kovpasswd_privates *)> change;
    bool host_blocks;  // the host has SIGXFSZ blocked already
    std::string expected;
    rlim_t limit = kLimit;
  } cases[] = {
      {"deletion", deletion, false, "0, unblocked, none pending"},
      {"append", append, false, too_large + ", unblocked, none pending"},
      {"deletion, host blocks", deletion, true, "0, blocked, none pending"},
      {"append, host blocks", append, true, too_large + ", blocked, none pending"},
      {"append across the limit", append, false, too_large + ", unblocked, none pending",
       across_end},
      {"update past the limit", update("user29"), false, "0, unblocked, none pending"},
      {"update past the limit, host blocks", update("user29"), true, "0, blocked, none pending"},
      {"update across the limit", update("user3"), false, "0, unblocked, none pending",
       across_user3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, before);
    ChildRun run = run_in_child([&] {
      signal(SIGXFSZ, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGXFSZ);
      sigprocmask(c.host_blocks ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
      struct rlimit rl = {c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      std::string result = c.change(&state_);
      sigset_t mask;
      sigset_t pending;
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      sigpending(&pending);
      result += sigismember(&mask, SIGXFSZ) == 1 ? ", blocked" : ", unblocked";
      result += sigismember(&pending, SIGXFSZ) == 1 ? ", SIGXFSZ pending" : ", none pending";
      return result;
    });
    EXPECT_TRUE(run.exited_normally()) << "wait status " << run.status;
    EXPECT_EQ(run.result, c.expected);
    EXPECT_EQ(read_file(path_), before);
    EXPECT_TRUE(kovtest::copies_beside(path_).empty());
  }
}

// With no file set, a change fails the same way whatever errno held before.
TEST_F(DeleteTest, NoFileSetFailsAlikeWhateverErrnoHeld) {
  state_.kovpasswd_file = "";
  for (int stale : {0, EACCES, ENOENT, EFBIG, EAGAIN}) {
    SCOPED_TRACE(stale);
    LogCapture log;
    kov_passwd r{};
    r.kov_name = "newbie";
    r.kov_userid = 3000;
    r.acct_ctrl = 0x0010;
    errno = stale;
    EXPECT_EQ(add_kovfilepwd_entry(&state_, &r), STATUS_NO_SUCH_FILE);
    errno = stale;
    EXPECT_FALSE(del_kovfilepwd_entry(&state_, "bob"));
  }
}

// ---- failures injected with the fault shim, in a new process of this program ----

// Runs the current test again in a new process of this program with the
// shim preloaded and `faults` in the environment; the test body then takes
// its child branch.
void rerun_with_shim(const std::vector<std::string> &faults) {
  std::vector<std::string> env = faults;
  env.push_back("CHANGES_SHIM_CHILD=1");
  kovtest::rerun_current_test(KOV_HELPER(changes_fault_shim), env);
}

// True in the process with the shim, whose faults are then aimed at the
// files in `dir`.
bool in_shim_child(const std::string &dir) {
  if (getenv("CHANGES_SHIM_CHILD") == nullptr) {
    return false;
  }
  EXPECT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  setenv("CHANGES_FAULT_DIR", dir.c_str(), 1);
  return true;
}

TEST_F(DeleteTest, FailingRenameKeepsThePasswordFile) {
  if (!in_shim_child(dir_path_)) {
    rerun_with_shim({"CHANGES_FAULT_RENAME=" + std::to_string(EBUSY)});
    return;
  }
  const std::string before = kov_line("alice", 1001, kLm, kNt) + kov_line("bob", 1000, kLm, kNt);
  write_file(path_, before);
  ino_t inode = inode_of(path_);
  EXPECT_FALSE(del_kovfilepwd_entry(&state_, "bob"));
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(inode_of(path_), inode);
  EXPECT_TRUE(kovtest::copies_beside(path_).empty()) << "the temporary file is removed";
}

// The copy is forced to the disk before the rename; when that fails the
// copy is not put in place.
TEST_F(DeleteTest, FailingSyncOfTheCopyKeepsThePasswordFile) {
  if (!in_shim_child(dir_path_)) {
    rerun_with_shim({"CHANGES_FAULT_FSYNC=file"});
    return;
  }
  const std::string before = kov_line("alice", 1001, kLm, kNt) + kov_line("bob", 1000, kLm, kNt);
  write_file(path_, before);
  EXPECT_FALSE(delete_entry(&state_, "bob"));
  expect_failure(state_, PDB_CAUSE_IO, EIO);
  EXPECT_EQ(read_file(path_), before);
  EXPECT_TRUE(kovtest::copies_beside(path_).empty());
}

// After the rename the directory is synced, for the rename to last a power
// cut. When that sync fails, the new file is in place and read by everyone,
// but the deletion may yet be undone by a power cut: it fails, with the cause
// that says so. A file system that does not sync directories at all (EINVAL)
// lets it through.
struct DirSyncCase {
  const char *fault;  // CHANGES_FAULT_FSYNC
  bool done;
  enum pdb_cause cause;
  int err;
};
const DirSyncCase kDirSyncCases[] = {
    {"dir", false, PDB_CAUSE_NOT_DURABLE, EIO},
    {"dir:28", false, PDB_CAUSE_NOT_DURABLE, ENOSPC},
    {"dir:22", true, PDB_CAUSE_NONE, 0},
};

TEST_F(DeleteTest, FailingSyncOfTheDirectoryFailsTheDeletionAsMadeButNotDurable) {
  if (!in_shim_child(dir_path_)) {
    for (const DirSyncCase &c : kDirSyncCases) {
      SCOPED_TRACE(c.fault);
      rerun_with_shim({std::string("CHANGES_FAULT_FSYNC=") + c.fault});
    }
    return;
  }
  const char *fault = getenv("CHANGES_FAULT_FSYNC");
  const DirSyncCase *c = nullptr;
  for (const DirSyncCase &k : kDirSyncCases) {
    if (fault != nullptr && strcmp(k.fault, fault) == 0) c = &k;
  }
  ASSERT_NE(c, nullptr);
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  write_file(path_, alice + kov_line("bob", 1000, kLm, kNt));
  LogCapture log;
  EXPECT_EQ(delete_entry(&state_, "bob"), c->done);
  if (c->done) {
    EXPECT_EQ(state_.last_failure.cause, PDB_CAUSE_NONE);
  } else {
    expect_failure(state_, c->cause, c->err);
  }
  EXPECT_EQ(read_file(path_), alice) << "the change is made either way";
  EXPECT_TRUE(kovtest::copies_beside(path_).empty());
}

// The directory is opened for its sync before the rename: one that cannot
// be opened stops the deletion while nothing is changed yet (the open shim
// fails the opens of the directory's path).
TEST_F(DeleteTest, ADirectoryThatCannotBeOpenedForItsSyncStopsTheDeletionBeforeTheRename) {
  if (getenv("OPEN_ERRNO_CHILD") == nullptr) {
    kovtest::rerun_current_test(KOV_HELPER(open_errno_shim), {"OPEN_ERRNO_CHILD=1"});
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "open_errno_shim_loaded"), nullptr) << "shim not loaded";
  const std::string before = kov_line("alice", 1001, kLm, kNt) + kov_line("bob", 1000, kLm, kNt);
  write_file(path_, before);
  ino_t inode = inode_of(path_);
  setenv("OPEN_ERRNO_PATH", dir_path_.c_str(), 1);
  setenv("OPEN_ERRNO", std::to_string(EACCES).c_str(), 1);
  LogCapture log;
  EXPECT_FALSE(delete_entry(&state_, "bob"));
  unsetenv("OPEN_ERRNO");
  expect_failure(state_, PDB_CAUSE_PERMISSION, EACCES);
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(inode_of(path_), inode);
  EXPECT_TRUE(kovtest::copies_beside(path_).empty());
}

// The same for a regular file: the read fails on the third line, before
// "dave" and "erin" (the fault shim fails the third fgets on the file).
TEST_F(DeleteTest, ReadErrorMidCopyOfARegularFileKeepsIt) {
  if (!in_shim_child(dir_path_)) {
    rerun_with_shim({"CHANGES_FAULT_FGETS=3"});
    return;
  }
  const std::string before = kov_line("alice", 1001, kLm, kNt) + kov_line("bob", 1000, kLm, kNt) +
                             kov_line("carol", 1002, kLm, kNt) + kov_line("dave", 1003, kLm, kNt) +
                             kov_line("erin", 1004, kLm, kNt);
  write_file(path_, before);
  ino_t inode = inode_of(path_);
  EXPECT_FALSE(delete_entry(&state_, "bob"));
  expect_failure(state_, PDB_CAUSE_IO, EIO);
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(inode_of(path_), inode);
  EXPECT_TRUE(kovtest::copies_beside(path_).empty());
}

// Between the copy's creation and the rename, someone who can write the
// directory puts something else at the copy's path (the shim does it as the
// copy is synced): a symlink, or a file of their own. The rename would put
// that in the password file's place, so the deletion fails, the password
// file stays, and what was put there is not ours to remove.
TEST_F(DeleteTest, CopySwappedBeforeTheRenameFailsTheDeletion) {
  if (!in_shim_child(dir_path_)) {
    for (const char *kind : {"symlink", "file"}) {
      SCOPED_TRACE(kind);
      rerun_with_shim({std::string("CHANGES_FAULT_SWAP=") + kind});
    }
    return;
  }
  const bool symlinked = std::string(getenv("CHANGES_FAULT_SWAP")) == "symlink";
  const std::string before = kov_line("alice", 1001, kLm, kNt) + kov_line("bob", 1000, kLm, kNt);
  const std::string elsewhere = dir_path_ + "/elsewhere";
  write_file(path_, before);
  write_file(elsewhere, "precious\n", 0644);
  ino_t inode = inode_of(path_);
  EXPECT_FALSE(delete_entry(&state_, "bob"));
  // What stands at the copy's path is another's: the deletion's word for it.
  expect_failure(state_, PDB_CAUSE_OTHER, EEXIST);
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the password file was replaced";
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(read_file(path_), before);
  std::vector<std::string> planted = kovtest::copies_beside(path_);
  ASSERT_EQ(planted.size(), 1u) << "what was put at the copy's path is left alone";
  ASSERT_EQ(lstat(planted[0].c_str(), &st), 0);
  EXPECT_EQ(S_ISLNK(st.st_mode), symlinked);
  if (!symlinked) {
    EXPECT_EQ(read_file(planted[0]), "planted\n");
  }
  EXPECT_EQ(read_file(elsewhere), "precious\n");
}

// Anything already at the copy's first name (the shim makes the first
// draws of the random digits zeros): a leftover of a killed change, a
// symlink to another file, a dangling symlink. Nothing is written through
// it, it is not removed, and the deletion goes on under another name. Only
// when every try finds its name taken does the deletion fail, with the
// password file as it was.
TEST_F(DeleteTest, SomethingAtTheCopysNameIsLeftAloneAndAnotherNameDrawn) {
  if (!in_shim_child(dir_path_)) {
    for (const char *draws : {"1", "1000"}) {
      SCOPED_TRACE(draws);
      rerun_with_shim({std::string("CHANGES_FAULT_RANDOM=") + draws});
    }
    return;
  }
  const bool every_try = std::string(getenv("CHANGES_FAULT_RANDOM")) == "1000";
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  const std::string before = alice + kov_line("bob", 1000, kLm, kNt);
  const std::string taken = path_ + ".kovcopy-000000000000";
  const std::string other = dir_path_ + "/other";
  enum Kind { leftover, symlink_to_file, dangling_symlink };
  for (Kind kind : {leftover, symlink_to_file, dangling_symlink}) {
    SCOPED_TRACE(kind);
    unlink(taken.c_str());
    unlink(other.c_str());
    write_file(path_, before);
    if (kind == leftover) {
      write_file(taken, "leftover\n");
    } else {
      if (kind == symlink_to_file) {
        write_file(other, "precious\n", 0644);
      }
      ASSERT_EQ(symlink(other.c_str(), taken.c_str()), 0);
    }
    LogCapture log;
    EXPECT_EQ(delete_entry(&state_, "bob"), !every_try) << log.dump();
    EXPECT_EQ(read_file(path_), every_try ? before : alice);
    if (every_try) {
      expect_failure(state_, kov_cause_of_errno(EEXIST), EEXIST);
    } else {
      EXPECT_EQ(state_.last_failure.cause, PDB_CAUSE_NONE);
    }
    EXPECT_EQ(state_.pw_file_lock_depth, 0);
    struct stat st;
    ASSERT_EQ(lstat(taken.c_str(), &st), 0) << "the thing at the copy's name is kept";
    EXPECT_EQ(kovtest::copies_beside(path_), std::vector<std::string>{taken});
    if (kind == leftover) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file(taken), "leftover\n");
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    if (kind == symlink_to_file) {
      EXPECT_EQ(read_file(other), "precious\n");
      EXPECT_EQ(kovtest::file_mode(other), 0644u);
    }
    if (kind == dangling_symlink) {
      EXPECT_FALSE(kovtest::file_exists(other)) << "created through the symlink";
    }
  }
}

// The file's extended attributes (a security label, an ACL, a user's own
// attribute) go with it into the copy that replaces it.
TEST_F(DeleteTest, ExtendedAttributesStayWithTheFile) {
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  write_file(path_, alice + kov_line("bob", 1000, kLm, kNt));
  const char value[] = "kept across the replacement";
  if (setxattr(path_.c_str(), "user.kovtest", value, sizeof(value), 0) != 0) {
    GTEST_SKIP() << "no user attributes on this file system: " << strerror(errno);
  }
  ino_t inode = inode_of(path_);
  LogCapture log;
  ASSERT_TRUE(del_kovfilepwd_entry(&state_, "bob")) << log.dump();
  EXPECT_NE(inode_of(path_), inode);
  EXPECT_EQ(read_file(path_), alice);
  char got[64] = {};
  EXPECT_EQ(getxattr(path_.c_str(), "user.kovtest", got, sizeof(got)),
            static_cast<ssize_t>(sizeof(value)));
  EXPECT_STREQ(got, value);
}

// An attribute that the copy cannot take: a kind the file system does not
// support is left behind and the deletion goes on; any other failure fails
// the deletion, with the password file as it was and no copy left.
TEST_F(DeleteTest, AttributesTheCopyCannotTakeFailTheDeletionUnlessUnsupported) {
  if (!in_shim_child(dir_path_)) {
    for (int err : {ENOTSUP, EPERM, ENOSPC}) {
      SCOPED_TRACE(err);
      rerun_with_shim({"CHANGES_FAULT_SETXATTR=" + std::to_string(err)});
    }
    return;
  }
  const int err = atoi(getenv("CHANGES_FAULT_SETXATTR"));
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  const std::string before = alice + kov_line("bob", 1000, kLm, kNt);
  write_file(path_, before);
  const char value[] = "x";
  if (setxattr(path_.c_str(), "user.kovtest", value, sizeof(value), 0) != 0) {
    GTEST_SKIP() << "no user attributes on this file system: " << strerror(errno);
  }
  LogCapture log;
  EXPECT_EQ(delete_entry(&state_, "bob"), err == ENOTSUP) << log.dump();
  EXPECT_EQ(read_file(path_), err == ENOTSUP ? alice : before);
  if (err != ENOTSUP) {
    expect_failure(state_, kov_cause_of_errno(err), err);
  } else {
    EXPECT_EQ(state_.last_failure.cause, PDB_CAUSE_NONE);
  }
  EXPECT_TRUE(kovtest::copies_beside(path_).empty());
}

// A line far longer than anything the reader looks at is copied in pieces:
// the deletion's memory does not grow with it.
TEST_F(DeleteTest, ALongLineIsCopiedWithoutItsSizeInMemory) {
  constexpr size_t kLong = 64u << 20;
  const std::string alice = kov_line("alice", 1001, kLm, kNt);
  const std::string long_line = "carol:1002:" + std::string(kLong, 'z') + "\n";
  write_file(path_, alice + long_line + kov_line("bob", 1000, kLm, kNt));
  ChildRun run = run_in_child([&] {
    struct rusage before_use, after_use;
    getrusage(RUSAGE_SELF, &before_use);
    bool ok = del_kovfilepwd_entry(&state_, "bob");
    getrusage(RUSAGE_SELF, &after_use);
    return std::string(ok ? "1 " : "0 ") +
           std::to_string(after_use.ru_maxrss - before_use.ru_maxrss);
  });
  ASSERT_EQ(run.result.substr(0, 2), "1 ") << run.result;
  long grown_kib = atol(run.result.c_str() + 2);
  EXPECT_LT(grown_kib, 8 * 1024) << "the peak memory grew by " << grown_kib << " KiB";
  EXPECT_EQ(read_file(path_), alice + long_line);
}

// The names a copy gets, and what the store recognises as one.
TEST(CopyName, RecognisedNames) {
  struct Case {
    const char *entry;
    bool copy;
    bool pid_named;
  } cases[] = {
      {"kovpasswd.kovcopy-0123456789ab", true, false},
      {"kovpasswd.kovcopy-0123456789a", false, false},
      {"kovpasswd.kovcopy-0123456789abc", false, false},
      {"kovpasswd.kovcopy-0123456789AB", false, false},
      {"other.kovcopy-0123456789ab", false, false},
      {"kovpasswd.kovcopy-", false, false},
      {"kovpasswd", false, false},
      {"kovpasswd.4711", false, true},
      {"kovpasswd.1", false, true},
      {"kovpasswd.12345678901", false, false},
      {"kovpasswd.", false, false},
      {"kovpasswd.47a1", false, false},
      {"kovpasswd.bak", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(is_replacement_copy_of(c.entry, "kovpasswd"), c.copy);
    EXPECT_EQ(is_pid_named_copy_of(c.entry, "kovpasswd"), c.pid_named);
  }
}

}  // namespace
