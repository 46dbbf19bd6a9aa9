// Opening, locking and closing the password file, against real files and a
// real second process (tests/helpers/lock_holder, or a forked probe).

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kovpasswd_store.h"
#include "kovtest.h"
#include "lock_probe.h"
#include "stdio_oracle.h"
#include "reliability_support.h"
#include "store_record.h"

using kovtest::LogCapture;
using kovtest::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time cannot distort a measured wait. The
// result keeps fractions: a hold of 300 ms comes out near 0.3, which the bounds in the tests rely
// on.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both hash values are fixed, so the same name and uid give the same text again. Tests use this to
// compare a file's contents with a second call instead of keeping a copy.
std::string sample_line(const std::string &name, unsigned uid) {
  return kovtest::kov_line(name, uid, kovtest::hex32(0x11), kovtest::hex32(0x22));
}

// The lock_holder helper as a child process, and the probe of what another
// process sees on byte 0.
using Holder = kovtest::LockHolder;
using kovtest::lock_seen_by_other_process;

// Returned as a string because strerror may reuse its buffer on a later call; a copy stays valid
// while a longer expected message is built around it.
std::string err_text(int e) { return strerror(e); }

// The open as a backend method runs it, so that what it records of a failure
// is in rec->last_failure afterwards.
FILE *open_recorded(kovpasswd_privates *rec, const std::string &p, pwf_access_type type,
                    int *depth) {
  return kovtest::as_a_call(rec, [&] { return startkovfilepwent(p.c_str(), type, depth); });
}

// The failure recorded: its cause and errno, in the step `operation`.
void expect_failure(const kovpasswd_privates &rec, enum pdb_cause cause, int err,
                    const char *operation) {
  EXPECT_EQ(rec.last_failure.cause, cause);
  EXPECT_EQ(rec.last_failure.unix_error, err) << strerror(rec.last_failure.unix_error);
  ASSERT_NE(rec.last_failure.operation, nullptr);
  EXPECT_STREQ(rec.last_failure.operation, operation);
}

// How many descriptors this process has open.
size_t open_descriptors() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) {
      n++;
    }
    closedir(d);
  }
  return n;
}

// Whether `fp` is open on the file now at `p` (and not on one replaced).
bool open_on(FILE *fp, const std::string &p) {
  struct stat at_path, opened;
  return stat(p.c_str(), &at_path) == 0 && fstat(fileno(fp), &opened) == 0 &&
         at_path.st_dev == opened.st_dev && at_path.st_ino == opened.st_ino;
}

// The framework builds a new fixture for each test, so each one works in its own directory and no
// file or lock of an earlier test is at its path.
class StoreLock : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::reset_settings(); }
  TempDir dir;
  // Must stay declared after dir: members are initialized in declaration order, and this
  // initializer already calls dir.file.
  std::string path = dir.file("kovpasswd");
};

// ---- empty path, missing files, modes ----

TEST_F(StoreLock, EmptyPathFailsAndChangesNothing) {
  for (pwf_access_type type : {PWF_READ, PWF_UPDATE, PWF_CREATE}) {
    LogCapture log;
    kovpasswd_privates rec{};
    int depth = 0;
    errno = 12345;
    EXPECT_EQ(open_recorded(&rec, "", type, &depth), nullptr) << type;
    EXPECT_EQ(errno, ENOENT) << "no file set is a file not found, whatever errno held";
    EXPECT_EQ(depth, 0);
    expect_failure(rec, PDB_CAUSE_NOT_FOUND, ENOENT, "startkovfilepwent");
    ASSERT_EQ(log.entries().size(), 1u) << log.dump();
    EXPECT_EQ(log.entries()[0].text, "startkovfilepwent: No KOV password file set\n");
    EXPECT_EQ(log.entries()[0].level, 0);
  }
  int depth = 3;
  EXPECT_EQ(startkovfilepwent("", PWF_READ, &depth), nullptr);
  EXPECT_EQ(depth, 3);
}

// Only a change creates a missing file (a read fails on it: SessionTest's
// KindsOnAMissingFile).
TEST_F(StoreLock, MissingFileIsCreatedEmptyWithMode0600ByTheAdd) {
  for (pwf_access_type type : {PWF_ADD}) {
    std::string p = dir.file("missing" + std::to_string(type));
    umask(022);
    LogCapture log;
    int depth = 0;
    FILE *fp = startkovfilepwent(p.c_str(), type, &depth);
    ASSERT_NE(fp, nullptr) << log.dump();
    EXPECT_EQ(depth, 1);
    EXPECT_TRUE(kovtest::file_exists(p));
    EXPECT_EQ(kovtest::file_mode(p), 0600u);
    EXPECT_TRUE(log.has(
        "startkovfilepwent_internal: file " + p + " did not exist. File successfully created.\n",
        0))
        << log.dump();

    kovpasswd_privates state{};
    EXPECT_EQ(getkovfilepwent(&state, fp), nullptr) << "an empty file has no records";
    endkovfilepwent(fp, &depth);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(kovtest::read_file(p), "");
  }
}

TEST_F(StoreLock, EveryChangeSetsMode0600AndAReadLeavesTheMode) {
  struct Case {
    pwf_access_type type;
    mode_t after;
  };
  for (const Case &c : {Case{PWF_READ, 0644}, Case{PWF_UPDATE, 0600}}) {
    kovtest::write_file(path, sample_line("bob", 1000), 0644);
    ASSERT_EQ(kovtest::file_mode(path), 0644u);
    int depth = 0;
    FILE *fp = startkovfilepwent(path.c_str(), c.type, &depth);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(kovtest::file_mode(path), c.after) << "type " << c.type;
    endkovfilepwent(fp, &depth);
    EXPECT_EQ(kovtest::read_file(path), sample_line("bob", 1000)) << "contents untouched";
  }
}

TEST_F(StoreLock, CreateMakesANewEmptyFileLockedExclusively) {
  umask(022);
  LogCapture log;
  int depth = 0;
  FILE *fp = startkovfilepwent(path.c_str(), PWF_CREATE, &depth);
  ASSERT_NE(fp, nullptr) << log.dump();
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(kovtest::file_mode(path), 0600u);
  // Asked from another process because a record lock never conflicts with the process that owns
  // it; a query from here would report the byte as free.
  EXPECT_EQ(lock_seen_by_other_process(path), F_WRLCK);
  ASSERT_GT(fputs("written:1:\n", fp), 0) << "the stream is writable";
  // The text is compared only after this call, since stdio may keep it in the stream's buffer
  // until the close.
  endkovfilepwent(fp, &depth);
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(kovtest::read_file(path), "written:1:\n");
  EXPECT_EQ(lock_seen_by_other_process(path), F_UNLCK);
}

TEST_F(StoreLock, CreateOnAnExistingFileFailsAndLeavesItUntouched) {
  const std::string content = sample_line("bob", 1000);
  kovtest::write_file(path, content, 0640);
  LogCapture log;
  kovpasswd_privates rec{};
  int depth = 0;
  errno = 0;
  EXPECT_EQ(open_recorded(&rec, path, PWF_CREATE, &depth), nullptr);
  EXPECT_EQ(errno, EEXIST) << "as the last exclusive create left it";
  EXPECT_EQ(depth, 0);
  expect_failure(rec, kov_cause_of_errno(EEXIST), EEXIST, "startkovfilepwent_internal");
  ASSERT_EQ(log.entries().size(), 1u) << log.dump();
  EXPECT_EQ(log.entries()[0].text,
            "startkovfilepwent_internal: too many race conditions creating file " + path + "\n");
  EXPECT_EQ(log.entries()[0].level, 0);
  EXPECT_EQ(kovtest::read_file(path), content);
  EXPECT_EQ(kovtest::file_mode(path), 0640u) << "not even the mode changes";
}

// A failed open leaves errno as the step that failed set it, through all the
// logging and cleanup that follow.
TEST_F(StoreLock, FailedOpenLeavesErrnoOfTheFailedStep) {
  kovtest::write_file(dir.file("plain"), "x\n");
  mkdir(dir.file("subdir").c_str(), 0700);
  struct Case {
    std::string path;
    pwf_access_type type;
    int expected_errno;
    std::string expected_message;
  };
  const std::string nodir = dir.file("no/such/dir/kovpasswd");
  const std::string notdir = dir.file("plain/kovpasswd");
  const std::string isdir = dir.file("subdir");
  const Case cases[] = {
      {nodir, PWF_READ, ENOENT,
       "startkovfilepwent_internal: unable to open file " + nodir +
           ". Error was: " + err_text(ENOENT) + "\n"},
      {nodir, PWF_ADD, ENOENT,
       "startkovfilepwent_internal: file " + nodir +
           " did not exist. Couldn't create new one. Error was: " + err_text(ENOENT)},
      {nodir, PWF_UPDATE, ENOENT,
       "startkovfilepwent_internal: unable to open file " + nodir +
           ". Error was: " + err_text(ENOENT) + "\n"},
      {nodir, PWF_CREATE, ENOENT,
       "startkovfilepwent_internal: too many race conditions creating file " + nodir + "\n"},
      {notdir, PWF_READ, ENOTDIR,
       "startkovfilepwent_internal: unable to open file " + notdir +
           ". Error was: " + err_text(ENOTDIR) + "\n"},
      {isdir, PWF_UPDATE, EISDIR,
       "startkovfilepwent_internal: unable to open file " + isdir +
           ". Error was: " + err_text(EISDIR) + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " type " + std::to_string(c.type));
    LogCapture log;
    int depth = 0;
    errno = 0;
    EXPECT_EQ(startkovfilepwent(c.path.c_str(), c.type, &depth), nullptr);
    EXPECT_EQ(errno, c.expected_errno) << strerror(errno);
    EXPECT_EQ(depth, 0);
    EXPECT_TRUE(log.has(c.expected_message, 0)) << log.dump();
    EXPECT_EQ(log.count_containing("successfully created"), 0);
  }
  EXPECT_EQ(kovtest::read_file(dir.file("plain")), "x\n");
}

// Only a regular file is a password file. A directory or a FIFO named by a
// wrong path is refused at once: neither its mode is changed nor is anything
// created in it, and no open waits for a FIFO's writer. Each open runs in a
// child with a bound, so a regression shows as a failure, not a hung suite.
TEST_F(StoreLock, OnlyARegularFileIsOpened) {
  struct Case {
    const char *what;
    int (*make)(const char *);
    int expected_errno;
  };
  const Case cases[] = {
      {"directory", [](const char *p) { return mkdir(p, 0755); }, EISDIR},
      {"fifo", [](const char *p) { return mkfifo(p, 0644); }, EINVAL},
  };
  for (const Case &c : cases) {
    for (pwf_access_type type : {PWF_READ, PWF_UPDATE}) {
      SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(type));
      std::string p = dir.file(std::string(c.what) + std::to_string(type));
      ASSERT_EQ(c.make(p.c_str()), 0);
      chmod(p.c_str(), 0755);
      pid_t pid = fork();
      if (pid == 0) {
        alarm(3);  // default action: a hung open kills the child
        int code = 0;
        {
          LogCapture log;
          kovpasswd_privates rec{};
          int depth = 0;
          errno = 0;
          FILE *fp = open_recorded(&rec, p, type, &depth);
          int e = errno;
          if (fp != nullptr) code |= 1;
          if (e != c.expected_errno) code |= 2;
          if (depth != 0) code |= 4;
          if (rec.last_failure.cause != kov_cause_of_errno(c.expected_errno) ||
              rec.last_failure.unix_error != c.expected_errno ||
              rec.last_failure.operation == nullptr ||
              strcmp(rec.last_failure.operation, "startkovfilepwent_internal") != 0) {
            code |= 8;
          }
        }
        _exit(code);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status)) << "the open hung (status " << status << ")";
      EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 opened, 2 errno, 4 counter, 8 record";
      EXPECT_EQ(kovtest::file_mode(p), 0755u) << "the mode was changed";
      struct stat st;
      ASSERT_EQ(lstat(p.c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_nlink, 2u) << "something was created inside";
      }
    }
  }
}

// A process that does not own the file cannot change its mode, and so
// cannot open it at all, for reading neither.
TEST_F(StoreLock, NonOwnerCannotOpenTheFile) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a file that another user may read but not chmod";
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  kovtest::write_file(path, sample_line("bob", 1000), 0666);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(10);
    }
    int code = 0;
    {
      LogCapture log;
      kovpasswd_privates rec{};
      int depth = 0;
      errno = 0;
      FILE *fp = open_recorded(&rec, path, PWF_UPDATE, &depth);
      int e = errno;
      if (fp != nullptr) code |= 1;
      if (e != EPERM) code |= 2;
      if (depth != 0) code |= 4;
      if (rec.last_failure.cause != PDB_CAUSE_PERMISSION || rec.last_failure.unix_error != EPERM ||
          rec.last_failure.operation == nullptr ||
          strcmp(rec.last_failure.operation, "startkovfilepwent_internal") != 0) {
        code |= 8;
      }
      if (lock_seen_by_other_process(path) != F_UNLCK) code |= 16;
      // Inside an outer lock the failed open gives back only its own level.
      int outer = 2;
      if (startkovfilepwent(path.c_str(), PWF_UPDATE, &outer) != nullptr || outer != 2) {
        code |= 32;
      }
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "bits: 1 opened, 2 errno, 4 counter, 8 record, 16 lock kept, 32 outer counter";
  EXPECT_EQ(kovtest::file_mode(path), 0666u);
}

// On a read-only mount a file that is already 0600 is read as usual; only
// the changes fail, as they cannot open the file for writing. The mount is a
// read-only bind mount of the test directory in a mount namespace of a child.
TEST_F(StoreLock, ReadOnlyMountAllowsLookupsOfA0600File) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a mount namespace";
  }
  kovtest::write_file(path, sample_line("bob", 1000), 0600);
  struct Case {
    pwf_access_type type;
    bool opens;
    int expected_errno;
  };
  const Case cases[] = {{PWF_READ, true, 0}, {PWF_UPDATE, false, EROFS}};
  pid_t pid = fork();
  if (pid == 0) {
    const char *d = dir.path().c_str();
    // The order matters. Making the mounts private first keeps the bind mount from spreading to
    // the parent's namespace. Read-only takes a second call, because the first bind ignores that
    // flag. Nothing is unmounted, as the namespace goes away with the child.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(d, d, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, d, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      // The two case bits can only add up to 0 through 3, so 77 cannot be confused with a failed
      // case and lets the parent skip the test.
      _exit(77);
    }
    int code = 0;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
      LogCapture log;
      int depth = 0;
      errno = 0;
      FILE *fp = startkovfilepwent(path.c_str(), cases[i].type, &depth);
      int e = errno;
      kovpasswd_privates state{};
      kov_passwd *pw = fp != nullptr ? getkovfilepwent(&state, fp) : nullptr;
      // The lookup has to deliver the record, not just a stream; the change has to fail with the
      // expected errno, not just fail.
      bool ok = cases[i].opens ? (pw != nullptr && strcmp(pw->kov_name, "bob") == 0)
                               : (fp == nullptr && e == cases[i].expected_errno);
      // A successful open leaves the counter at 1 and a failed one at 0. If only the change went
      // wrong, i is 1 and the exit status becomes 2.
      if (!ok || depth != (cases[i].opens ? 1 : 0)) {
        code |= 1 << i;
      }
      // Called in both cases: with the null stream of a failed open it does nothing and leaves the
      // counter alone.
      endkovfilepwent(fp, &depth);
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no read-only bind mount here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit i: case i (0 the lookup, 1 the change) went wrong";
  EXPECT_EQ(kovtest::read_file(path), sample_line("bob", 1000));
}

// ---- the locks themselves ----

TEST_F(StoreLock, ReadTakesASharedLockAndChangesAnExclusiveOne) {
  kovtest::write_file(path, sample_line("bob", 1000));
  struct Case {
    pwf_access_type type;
    int seen;
  };
  for (const Case &c : {Case{PWF_READ, F_RDLCK}, Case{PWF_UPDATE, F_WRLCK}}) {
    int depth = 0;
    FILE *fp = startkovfilepwent(path.c_str(), c.type, &depth);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(lock_seen_by_other_process(path), c.seen) << "type " << c.type;
    endkovfilepwent(fp, &depth);
    EXPECT_EQ(depth, 0);
    // Checked in each pass, so that the next type starts from a free file and cannot be judged by
    // a lock left over from this one.
    EXPECT_EQ(lock_seen_by_other_process(path), F_UNLCK);
  }
}

// Eight processes read a large file through the module back to back, so
// that at any moment some of them hold the shared lock. A change still gets
// the file, each time, well within its bound: readers that come after it wait
// at the turnstile until it is done.
TEST_F(StoreLock, ChangesGetTheFileWhileEightProcessesReadContinuously) {
  constexpr int kScanners = 8;
  constexpr int kChanges = 8;
  std::string text;
  // The file is this long so that one scan takes a while and the scans of eight processes overlap.
  // With a short file there would be gaps in which a change could get in even without a turnstile.
  for (unsigned i = 0; i < 100000; i++) {
    text += sample_line("user" + std::to_string(i), 10000 + i);
  }
  kovtest::write_file(path, text);
  const std::string stop = dir.file("stop");
  std::vector<pid_t> scanners;
  for (int i = 0; i < kScanners; i++) {
    scanners.push_back(reltest::spawn({KOV_HELPER(rel_worker), "scan", path, stop},
                                      dir.file("scan" + std::to_string(i) + ".out")));
  }
  // Polls for the first shared lock, with sleeps of at most 500 times 2 ms, about one second in
  // all. Running out is not an error here; readers that never read are caught by their output at
  // the end.
  for (int i = 0; i < 500 && lock_seen_by_other_process(path) != F_RDLCK; i++) {
    usleep(2000);
  }
  usleep(200000);  // all of them scanning by now

  double longest = 0;
  int granted = 0;
  for (int i = 0; i < kChanges; i++) {
    LogCapture log;
    int depth = 0;
    auto start = Clock::now();
    FILE *fp = startkovfilepwent(path.c_str(), PWF_UPDATE, &depth);
    longest = std::max(longest, seconds_since(start));
    // A recorded failure and a break, not an assertion: returning from here would skip the stop
    // file and leave eight readers running.
    if (fp == nullptr) {
      ADD_FAILURE() << "change " << i << " did not get the file: " << log.dump();
      break;
    }
    granted++;
    endkovfilepwent(fp, &depth);
    // The pause lets the waiting readers back in, so the next change again meets a file that is
    // held by readers.
    usleep(20000);
  }
  // Must come before the waits below, since the scanners go on reading until this file appears.
  kovtest::write_file(stop, "");
  for (int i = 0; i < kScanners; i++) {
    int status = reltest::wait_bounded(scanners[i], 20);
    std::string out = kovtest::read_file(dir.file("scan" + std::to_string(i) + ".out"));
    EXPECT_TRUE(reltest::exited_ok(status)) << out;
    // The readers must make progress too: a turnstile that favoured changes so far that a reader
    // never finished a scan would be as wrong as one that starved changes.
    EXPECT_EQ(out.find("scans=0 "), std::string::npos) << "a reader never read: " << out;
  }
  printf("readers=%d changes granted=%d of %d, longest wait %.3f s\n", kScanners, granted, kChanges,
         longest);
  EXPECT_EQ(granted, kChanges);
}

// Byte 1 is the turnstile in front of byte 0: a change holds it exclusively
// for as long as it holds the file, a reader only passes it and holds
// nothing there once it has the file.
TEST_F(StoreLock, OnlyAChangeHoldsTheTurnstile) {
  kovtest::write_file(path, sample_line("bob", 1000));
  struct Case {
    pwf_access_type type;
    int turnstile;
  };
  for (const Case &c : {Case{PWF_READ, F_UNLCK}, Case{PWF_UPDATE, F_WRLCK}}) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    int depth = 0;
    FILE *fp = startkovfilepwent(path.c_str(), c.type, &depth);
    ASSERT_NE(fp, nullptr);
    // The second argument picks the byte to probe. It is asked while the stream is open, as both
    // kinds of open leave byte 1 free after the close.
    EXPECT_EQ(lock_seen_by_other_process(path, 1), c.turnstile);
    endkovfilepwent(fp, &depth);
    // If byte 1 stayed locked, later readers would be stopped at the turnstile although byte 0
    // looks free, so both bytes are checked after the close.
    EXPECT_EQ(lock_seen_by_other_process(path, 1), F_UNLCK) << "given back with the lock";
    EXPECT_EQ(lock_seen_by_other_process(path, 0), F_UNLCK);
  }
}

TEST_F(StoreLock, SharedLockDoesNotBlockAnotherReader) {
  kovtest::write_file(path, sample_line("bob", 1000));
  Holder holder(path, "r", -1);
  ASSERT_TRUE(holder.wait_ready());
  LogCapture log;
  kovpasswd_privates rec{};
  int depth = 0;
  FILE *fp = open_recorded(&rec, path, PWF_READ, &depth);
  ASSERT_NE(fp, nullptr) << log.dump();
  EXPECT_EQ(rec.last_failure.cause, PDB_CAUSE_NONE) << "no lock request failed";
  kovpasswd_privates state{};
  kov_passwd *pw = getkovfilepwent(&state, fp);
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->kov_name, "bob");
  endkovfilepwent(fp, &depth);
  holder.release();
  EXPECT_EQ(holder.wait_exit(), 0);
}

// A holder that gives the lock up after a short hold: the open waits for it.
TEST_F(StoreLock, OpenWaitsForAConflictingHolder) {
  struct Case {
    const char *holder_mode;
    pwf_access_type type;
  };
  // The pairs that conflict. The fourth, a reader against a reader, does not, and the test above
  // covers it.
  for (const Case &c : {Case{"w", PWF_READ}, Case{"w", PWF_UPDATE}, Case{"r", PWF_UPDATE}}) {
    SCOPED_TRACE(std::string("holder ") + c.holder_mode + ", type " + std::to_string(c.type));
    kovtest::write_file(path, sample_line("bob", 1000));
    Holder holder(path, c.holder_mode, 300);
    ASSERT_TRUE(holder.wait_ready());
    auto start = Clock::now();
    int depth = 0;
    FILE *fp = startkovfilepwent(path.c_str(), c.type, &depth);
    double waited = seconds_since(start);
    ASSERT_NE(fp, nullptr);
    // The limit is below the hold of 300 ms because the clock starts only after the helper has
    // reported ready, when part of its hold may already be over.
    EXPECT_GE(waited, 0.2) << "the open did not wait for the holder";
    EXPECT_EQ(depth, 1);
    endkovfilepwent(fp, &depth);
    EXPECT_EQ(holder.wait_exit(), 0);
  }
}

// The three-argument form that SA_SIGINFO calls for; like the plain marker it is there only to be
// recognized by its address.
void marker_action(int, siginfo_t *, void *) {}

// What a host keeps of SIGALRM for itself: its timer, its action and its
// signal mask, set up before a backend call and compared after it. The
// backend may touch none of them.
class HostAlarmState {
 public:
  HostAlarmState() {
    struct sigaction mine;
    memset(&mine, 0, sizeof(mine));
    mine.sa_sigaction = marker_action;
    mine.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&mine.sa_mask);
    sigaddset(&mine.sa_mask, SIGUSR1);
    sigaddset(&mine.sa_mask, SIGTERM);
    sigaction(SIGALRM, &mine, &saved_action_);
    sigaction(SIGALRM, nullptr, &installed_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &saved_mask_);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
    struct itimerval timer = {{7, 0}, {100, 0}};  // 100 s, then every 7 s
    setitimer(ITIMER_REAL, &timer, &saved_timer_);
  }
  ~HostAlarmState() {
    setitimer(ITIMER_REAL, &saved_timer_, nullptr);
    sigaction(SIGALRM, &saved_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  // The timer still runs as the host set it, `elapsed` seconds later; the
  // action and the mask are the host's, flags and all.
  void expect_intact(double elapsed, const char *when) const {
    struct itimerval now;
    ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
    EXPECT_EQ(now.it_interval.tv_sec, 7) << when << ": the timer's interval";
    double left = static_cast<double>(now.it_value.tv_sec) + now.it_value.tv_usec / 1e6;
    EXPECT_GT(left, 100.0 - elapsed - 1.0) << when << ": the timer was reset or disarmed";
    EXPECT_LE(left, 100.0) << when;
    struct sigaction act;
    ASSERT_EQ(sigaction(SIGALRM, nullptr, &act), 0);
    EXPECT_EQ(act.sa_sigaction, marker_action) << when;
    EXPECT_EQ(act.sa_flags, installed_.sa_flags) << when;
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    for (int sig = 1; sig < NSIG; sig++) {
      EXPECT_EQ(sigismember(&act.sa_mask, sig), sigismember(&installed_.sa_mask, sig))
          << when << ": signal " << sig << " in the action's mask";
      EXPECT_EQ(sigismember(&mask, sig), sigismember(&mask_, sig))
          << when << ": signal " << sig << " in the thread's mask";
    }
  }

 private:
  struct sigaction saved_action_;
  struct sigaction installed_;
  sigset_t saved_mask_;
  sigset_t mask_;
  struct itimerval saved_timer_;
};

// The one long wait of the suite: a holder past the 5-second bound, while
// the calling thread blocks SIGALRM and the host's own timer runs. The wait
// ends at the bound all the same, as a refused lock (EAGAIN), and leaves the
// host's timer, action and mask as they were.
TEST_F(StoreLock, LockHeldPastFiveSecondsFailsTheOpenWithTheHostsAlarmUntouched) {
  kovtest::write_file(path, sample_line("bob", 1000));
  Holder holder(path, "w", -1);
  ASSERT_TRUE(holder.wait_ready());
  HostAlarmState host;
  LogCapture log;
  kovpasswd_privates rec{};
  int depth = 0;
  auto start = Clock::now();
  errno = 0;
  FILE *fp = open_recorded(&rec, path, PWF_READ, &depth);
  int saved_errno = errno;
  double waited = seconds_since(start);
  host.expect_intact(waited, "after the timed-out wait");
  holder.release();

  EXPECT_EQ(fp, nullptr);
  EXPECT_GE(waited, 4.5);
  EXPECT_LT(waited, 30.0) << "the bound holds with SIGALRM blocked";
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(saved_errno, EAGAIN) << "a refused lock, as the last request left it";
  expect_failure(rec, PDB_CAUSE_BUSY, EAGAIN, "do_file_lock");

  const std::vector<std::pair<int, std::string>> expected = {
      {10, "startkovfilepwent_internal: opening file " + path + "\n"},
      {0, "do_file_lock: failed to lock file.\n"},
      {10, "pw_file_lock: locking file failed, error = " + err_text(EAGAIN) + ".\n"},
      {0, "startkovfilepwent_internal: unable to lock file " + path + ". Error was " +
              err_text(EAGAIN) + "\n"},
  };
  ASSERT_EQ(log.entries().size(), expected.size()) << log.dump();
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(log.entries()[i].level, expected[i].first) << i;
    EXPECT_EQ(log.entries()[i].text, expected[i].second) << i;
  }
  EXPECT_EQ(holder.wait_exit(), 0);
}

// A request granted at once and one that had to wait leave the host's timer,
// SIGALRM action and signal mask as they were, after the lock and after the
// unlock.
TEST_F(StoreLock, LockRequestsLeaveTheHostsAlarmUntouched) {
  kovtest::write_file(path, sample_line("bob", 1000));
  struct Case {
    pwf_access_type type;
    int hold_ms;  // a conflicting holder for that long first (0: none)
  };
  for (const Case &c :
       {Case{PWF_READ, 0}, Case{PWF_UPDATE, 0}, Case{PWF_READ, 200}, Case{PWF_UPDATE, 200}}) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", holder " + std::to_string(c.hold_ms));
    std::unique_ptr<Holder> holder;
    if (c.hold_ms > 0) {
      holder = std::make_unique<Holder>(path, "w", c.hold_ms);
      ASSERT_TRUE(holder->wait_ready());
    }
    HostAlarmState host;
    auto start = Clock::now();
    int depth = 0;
    FILE *fp = startkovfilepwent(path.c_str(), c.type, &depth);
    ASSERT_NE(fp, nullptr);
    host.expect_intact(seconds_since(start), "after the lock request");
    endkovfilepwent(fp, &depth);
    host.expect_intact(seconds_since(start), "after the unlock request");
    if (holder) {
      EXPECT_EQ(holder->wait_exit(), 0);
    }
  }
}

// At depth 1 the holder already has the lock: opening makes no request, so an
// exclusive lock of another process does not make it wait.
TEST_F(StoreLock, NestedOpenMakesNoLockRequest) {
  kovtest::write_file(path, sample_line("bob", 1000));
  Holder holder(path, "w", -1);
  ASSERT_TRUE(holder.wait_ready());
  for (pwf_access_type type : {PWF_READ, PWF_UPDATE}) {
    LogCapture log;
    kovpasswd_privates rec{};
    const size_t fds = open_descriptors();
    int depth = 1;
    auto start = Clock::now();
    FILE *fp = open_recorded(&rec, path, type, &depth);
    ASSERT_NE(fp, nullptr) << log.dump();
    // A request against the holder's lock would have failed, and said so.
    EXPECT_EQ(rec.last_failure.cause, PDB_CAUSE_NONE) << log.dump();
    EXPECT_LT(seconds_since(start), 4.0) << "it waited for a lock it must not ask for";
    EXPECT_EQ(depth, 2);
    kovpasswd_privates state{};
    ASSERT_NE(getkovfilepwent(&state, fp), nullptr);
    endkovfilepwent(fp, &depth);
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(open_descriptors(), fds) << "the close at depth 2 left the file open";
  }
  holder.release();
  EXPECT_EQ(holder.wait_exit(), 0);
}

// Only the step 0 -> 1 locks and only 1 -> 0 unlocks; another process sees
// the lock held all along in between.
TEST_F(StoreLock, CounterDecidesWhenTheRealLockIsTakenAndGivenUp) {
  kovtest::write_file(path, sample_line("bob", 1000));
  // Opened for writing as well, because a write lock through fcntl is refused on a descriptor that
  // is open for reading only.
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int depth = 0;
  ASSERT_TRUE(pw_file_lock(fd, F_WRLCK, 5, &depth));
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(lock_seen_by_other_process(path), F_WRLCK);
  // The second call only counts. The two unlocks below mirror it: the first goes from 2 to 1 and
  // must leave the lock in place, the second goes from 1 to 0 and frees the file.
  ASSERT_TRUE(pw_file_lock(fd, F_WRLCK, 5, &depth));
  EXPECT_EQ(depth, 2);
  pw_file_unlock(fd, &depth);
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(lock_seen_by_other_process(path), F_WRLCK) << "released one level too early";
  pw_file_unlock(fd, &depth);
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(lock_seen_by_other_process(path), F_UNLCK);
  // One unlock too many. A counter of -1 would upset the step from 0 to 1 on which the next real
  // lock depends.
  pw_file_unlock(fd, &depth);
  EXPECT_EQ(depth, 0) << "never below 0";
  close(fd);
}

TEST_F(StoreLock, LockOnANegativeDescriptorFailsQuietly) {
  LogCapture log;
  int depth = 0;
  EXPECT_FALSE(pw_file_lock(-1, F_RDLCK, 5, &depth));
  EXPECT_EQ(depth, 0);
  depth = 2;
  // At depth 2 a good descriptor would succeed without a request, so this failure shows that the
  // descriptor is checked before the counter is looked at.
  EXPECT_FALSE(pw_file_lock(-1, F_WRLCK, 5, &depth));
  EXPECT_EQ(depth, 2);
  EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_F(StoreLock, ReleaseAtDepthOneAlwaysEndsAtZero) {
  // Even when the unlock request itself fails (a descriptor that is not open).
  LogCapture log;
  // If the counter stayed at 1 after a failed unlock, the next open would take itself for a nested
  // one and go ahead without a lock.
  int depth = 1;
  pw_file_unlock(9999, &depth);
  EXPECT_EQ(depth, 0);
  EXPECT_TRUE(
      log.has("pw_file_unlock: unlocking file failed, error = " + err_text(EBADF) + ".\n", 10))
      << log.dump();
}

TEST_F(StoreLock, CloseOfNullStreamDoesNothing) {
  LogCapture log;
  int depth = 1;
  // Callers may therefore pass the result of a failed open straight on without a check, and a
  // level held by an outer open is not lost.
  endkovfilepwent(nullptr, &depth);
  EXPECT_EQ(depth, 1);
  EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_F(StoreLock, OpenAndCloseLogTheirSteps) {
  kovtest::write_file(path, sample_line("bob", 1000));
  LogCapture log;
  int depth = 0;
  FILE *fp = startkovfilepwent(path.c_str(), PWF_UPDATE, &depth);
  ASSERT_NE(fp, nullptr);
  endkovfilepwent(fp, &depth);
  // Exactly two entries: taking and giving back a lock without trouble is not logged, so the lock
  // messages in other tests stand for failures.
  ASSERT_EQ(log.entries().size(), 2u) << log.dump();
  EXPECT_EQ(log.entries()[0].level, 10);
  EXPECT_EQ(log.entries()[0].text, "startkovfilepwent_internal: opening file " + path + "\n");
  EXPECT_EQ(log.entries()[1].level, 7);
  EXPECT_EQ(log.entries()[1].text, "endkovfilepwent_internal: closed password file.\n");
}

TEST_F(StoreLock, StreamIsFullyBufferedAndBuffersWritesUntilClose) {
  kovtest::write_file(path, "");
  int depth = 0;
  FILE *fp = startkovfilepwent(path.c_str(), PWF_UPDATE, &depth);
  ASSERT_NE(fp, nullptr);
  // A line break does not flush a fully buffered stream; a line buffered or
  // unbuffered one would have written this by now.
  ASSERT_GT(fputs("bob:1:\n", fp), 0);
  // Reads the file on its own, not through the stream, and so sees only what has really been
  // written; the line is still in the stream's buffer.
  EXPECT_EQ(kovtest::read_file(path), "");
  endkovfilepwent(fp, &depth);
  EXPECT_EQ(kovtest::read_file(path), "bob:1:\n");
}

// ---- the replaced-file check ----

TEST_F(StoreLock, UpdateOpenDetectsAFileRenamedOverThePathWhileItWaits) {
  kovtest::write_file(path, sample_line("old", 1));
  Holder holder(path, "w", 500, 1);
  ASSERT_TRUE(holder.wait_ready());
  LogCapture log;
  kovpasswd_privates rec{};
  int depth = 0;
  FILE *fp = open_recorded(&rec, path, PWF_UPDATE, &depth);
  ASSERT_NE(fp, nullptr) << log.dump();
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(rec.last_failure.cause, PDB_CAUSE_NONE);
  EXPECT_TRUE(open_on(fp, path)) << "the old file was given up for the new one";
  kovpasswd_privates state{};
  kov_passwd *pw = getkovfilepwent(&state, fp);
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->kov_name, "new1") << "the stream is on the file now at the path";
  EXPECT_EQ(lock_seen_by_other_process(path), F_WRLCK) << "and locked";
  endkovfilepwent(fp, &depth);
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(holder.wait_exit(), 0);
}

TEST_F(StoreLock, ReadOpenKeepsTheOldFileWhenItWasReplacedMeanwhile) {
  kovtest::write_file(path, sample_line("old", 1));
  Holder holder(path, "w", 500, 1);
  ASSERT_TRUE(holder.wait_ready());
  int depth = 0;
  // A rename does not touch the replaced file, which stays readable through a descriptor already
  // open. A reader can therefore keep it, while a change written there would be lost.
  FILE *fp = startkovfilepwent(path.c_str(), PWF_READ, &depth);
  ASSERT_NE(fp, nullptr);
  kovpasswd_privates state{};
  kov_passwd *pw = getkovfilepwent(&state, fp);
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->kov_name, "old") << "a reader reads the complete old contents";
  endkovfilepwent(fp, &depth);
  EXPECT_EQ(holder.wait_exit(), 0);
}

// The file removed while an open for a change waited: the path cannot be
// read, and the open gives up what it took.
TEST_F(StoreLock, FileRemovedWhileAnUpdateOpenWaitsFailsTheOpen) {
  kovtest::write_file(path, sample_line("old", 1));
  Holder holder(path, "w", 500, -1);
  ASSERT_TRUE(holder.wait_ready());
  kovpasswd_privates rec{};
  int depth = 0;
  errno = 0;
  FILE *fp = open_recorded(&rec, path, PWF_UPDATE, &depth);
  int saved_errno = errno;
  EXPECT_EQ(fp, nullptr);
  EXPECT_EQ(saved_errno, ENOENT);
  EXPECT_EQ(depth, 0);
  expect_failure(rec, PDB_CAUSE_NOT_FOUND, ENOENT, "startkovfilepwent_internal");
  EXPECT_FALSE(kovtest::file_exists(path)) << "the open does not create it again";
  EXPECT_EQ(holder.wait_exit(), 0);
}

// A file that keeps being replaced is followed as long as the open's bound
// lasts, however many times that is.
TEST_F(StoreLock, OpenFollowsReplacementsWithinTheBound) {
  kovtest::write_file(path, sample_line("old", 1));
  Holder holder(path, "w", 100, 8);
  ASSERT_TRUE(holder.wait_ready());
  LogCapture log;
  kovpasswd_privates rec{};
  int depth = 0;
  FILE *fp = open_recorded(&rec, path, PWF_UPDATE, &depth);
  ASSERT_NE(fp, nullptr) << log.dump();
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(rec.last_failure.cause, PDB_CAUSE_NONE) << log.dump();
  EXPECT_TRUE(open_on(fp, path)) << "the stream is on the file now at the path";
  kovpasswd_privates state{};
  kov_passwd *pw = getkovfilepwent(&state, fp);
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->kov_name, "new8") << "the stream is on the newest file";
  endkovfilepwent(fp, &depth);
  EXPECT_EQ(holder.wait_exit(), 0);
}

// Replacements that go on past the bound: the open gives up when its five
// seconds are over, says why and sets EAGAIN; it changes nothing.
TEST_F(StoreLock, ReplacementsPastTheBoundFailTheOpenWithEagain) {
  kovtest::write_file(path, sample_line("old", 1));
  Holder holder(path, "w", 200, 40);  // 8 seconds of replacements
  ASSERT_TRUE(holder.wait_ready());
  LogCapture log;
  kovpasswd_privates rec{};
  int depth = 0;
  auto start = Clock::now();
  errno = 0;
  FILE *fp = open_recorded(&rec, path, PWF_UPDATE, &depth);
  int saved_errno = errno;
  double waited = seconds_since(start);
  holder.release();
  EXPECT_EQ(fp, nullptr);
  EXPECT_EQ(saved_errno, EAGAIN) << strerror(saved_errno);
  EXPECT_EQ(depth, 0);
  EXPECT_GE(waited, 4.5) << "gave up before the bound";
  EXPECT_LT(waited, 6.5) << "waited past the bound";
  EXPECT_GT(log.count("startkovfilepwent_internal: opening file " + path + "\n", 10), 5)
      << log.dump();
  EXPECT_TRUE(log.has(
      "startkovfilepwent_internal: too many race conditions opening file " + path + "\n", 0))
      << log.dump();
  EXPECT_EQ(log.count_containing("unable to lock"), 0) << log.dump();
  // The record names the lock step whose wait the bound ended, as it does for
  // a holder that never lets go; only the log tells the two apart.
  EXPECT_EQ(rec.last_failure.cause, PDB_CAUSE_BUSY);
  EXPECT_EQ(rec.last_failure.unix_error, EAGAIN);
  EXPECT_EQ(holder.wait_exit(), 0);
  EXPECT_EQ(kovtest::read_file(path).substr(0, 3), "new") << "nothing written by the open";
}

}  // namespace
