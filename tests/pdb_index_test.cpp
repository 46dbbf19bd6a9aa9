// The index a backend instance keeps of the file, through the loaded module:
// the descriptor it keeps of the file takes none of the process's locks
// when it closes; a file made shorter, replaced or grown is seen; a read
// error at a line the index names is a read error, never an absence.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kovtest.h"
#include "lock_probe.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;

// Long enough for the file system's change time of the file to tell a later
// write from the last one the index saw.
void let_the_change_time_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kovtest::write_file(td.file("passwd"), kovtest::passwd_line("alice", 1000) +
                                               kovtest::passwd_line("bob", 1001) +
                                               kovtest::passwd_line("carol", 1002));
    kovtest::reset_settings({{"unix passwd file", td.file("passwd")}});
    unix_users_flush_cache();
  }
  void TearDown() override { kovtest::reset_settings(); }
  std::string path() const { return td.file("kovpasswd"); }

  NTSTATUS lookup(const kovtest::Backend &b, const char *name, std::string *nt = nullptr) {
    kovtest::SamuPtr acct;
    NTSTATUS st = pdb_call_getsampwnam(b.methods(), acct, name);
    if (st == STATUS_SUCCESS && nt != nullptr) {
      const uint8_t *h = pdb_get_nt_passwd(acct);
      *nt = h != nullptr ? std::string(reinterpret_cast<const char *>(h), 16) : "";
    }
    return st;
  }

  kovtest::TempDir td;
};

// The instance's descriptor of the indexed file is closed when the instance
// goes (a host frees a backend while another thread's backend holds a lock
// on the same file): that close may not take the lock that this process
// holds on the file through another descriptor.
TEST_F(IndexTest, FreeingAnIndexedInstanceKeepsTheLocksOfTheProcess) {
  kovtest::write_file(path(), kov_line("alice", 1000, hex32(0x11), hex32(0x12)));
  auto b = std::make_unique<kovtest::Backend>(path());
  ASSERT_EQ(lookup(*b, "alice"), STATUS_SUCCESS);  // the index and its descriptor
  int fd = open(path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  b.reset();
  EXPECT_EQ(kovtest::lock_seen_by_other_process(path()), F_WRLCK) << "the lock was dropped";
  close(fd);
}

// What another program does to the file between two lookups of one
// instance, and what the second must see.
struct FileChange {
  const char *what;
  void (*change)(const std::string &path);
  const char *name;
  NTSTATUS status;
  unsigned char nt;  // the NT hash's bytes when found
};

const std::string kAlice = kov_line("alice", 1000, hex32(0x11), hex32(0x12));
const std::string kBob = kov_line("bob", 1001, hex32(0x21), hex32(0x22));
const std::string kCarol = kov_line("carol", 1002, hex32(0x31), hex32(0x32));

TEST_F(IndexTest, AShorterAReplacedAndAGrownFileAreSeen) {
  const FileChange cases[] = {
      {"shorter in place: bob's line gone",
       [](const std::string &p) { kovtest::write_file(p, kAlice + kCarol); }, "bob",
       STATUS_UNSUCCESSFUL, 0},
      {"shorter in place: carol's line moved up",
       [](const std::string &p) { kovtest::write_file(p, kAlice + kCarol); }, "carol",
       STATUS_SUCCESS, 0x32},
      {"replaced by rename: bob's hash new",
       [](const std::string &p) {
         kovtest::write_file(p + ".new",
                             kAlice + kov_line("bob", 1001, hex32(0x21), hex32(0x99)) + kCarol);
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       "bob", STATUS_SUCCESS, 0x99},
      {"replaced by rename: bob gone",
       [](const std::string &p) {
         kovtest::write_file(p + ".new", kAlice + kCarol);
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       "bob", STATUS_UNSUCCESSFUL, 0},
      {"grown: dave appended",
       [](const std::string &p) {
         int fd = open(p.c_str(), O_WRONLY | O_APPEND);
         const std::string line = kov_line("dave", 1003, hex32(0x41), hex32(0x42));
         ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
         close(fd);
       },
       "dave", STATUS_SUCCESS, 0x42},
      {"rewritten longer in place: a line of alice's first",
       [](const std::string &p) {
         kovtest::write_file(
             p, kov_line("alice", 1000, hex32(0x11), hex32(0x77)) + kAlice + kBob + kCarol);
       },
       "alice", STATUS_SUCCESS, 0x77},
  };
  kovtest::write_file(td.file("passwd"),
                      kovtest::passwd_line("alice", 1000) + kovtest::passwd_line("bob", 1001) +
                          kovtest::passwd_line("carol", 1002) + kovtest::passwd_line("dave", 1003));
  unix_users_flush_cache();
  for (const FileChange &c : cases) {
    SCOPED_TRACE(c.what);
    kovtest::write_file(path(), kAlice + kBob + kCarol);
    let_the_change_time_settle();
    kovtest::Backend b(path());
    // Every line indexed and the index trusted at the next call.
    ASSERT_EQ(lookup(b, "nobody"), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(lookup(b, "bob"), STATUS_SUCCESS);
    c.change(path());
    std::string nt;
    EXPECT_EQ(lookup(b, c.name, &nt), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(nt, std::string(16, static_cast<char>(c.nt)));
    }
  }
}

// A read that fails at the line the index names answers as a read error.
TEST_F(IndexTest, AReadErrorAtTheIndexedLineIsAReadError) {
  if (getenv("INDEX_READ_ERROR") == nullptr) {
    kovtest::rerun_current_test(KOV_HELPER(changes_fault_shim), {"INDEX_READ_ERROR=1"});
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  kovtest::write_file(path(), kAlice + kBob + kCarol);
  let_the_change_time_settle();
  kovtest::Backend b(path());
  ASSERT_EQ(lookup(b, "nobody"), STATUS_UNSUCCESSFUL);  // every line indexed
  ASSERT_EQ(lookup(b, "carol"), STATUS_SUCCESS);
  setenv("CHANGES_FAULT_DIR", td.path().c_str(), 1);
  setenv("CHANGES_FAULT_FGETS", "1", 1);
  const NTSTATUS st = lookup(b, "carol");
  unsetenv("CHANGES_FAULT_FGETS");
  EXPECT_NE(st, STATUS_SUCCESS);
  EXPECT_NE(st, STATUS_UNSUCCESSFUL) << "a read error answered as absence";
  struct pdb_failure f;
  pdb_call_last_failure(b.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_IO);
}

// With no memory for the index, every lookup is a plain scan of the file:
// the same answers (found, not found), the malformed line reported by each.
TEST_F(IndexTest, NoMemoryForTheIndexGivesPlainScans) {
#ifdef KOVTEST_ASAN
  GTEST_SKIP() << "the sanitizer's allocator comes before the shim";
#endif
  if (getenv("INDEX_NOMEM") == nullptr) {
    kovtest::rerun_current_test(KOV_HELPER(index_nomem_shim), {"INDEX_NOMEM=1"});
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "index_nomem_shim_loaded"), nullptr) << "shim not loaded";
  kovtest::write_file(path(), kAlice + "bob:x:\n" + kBob + kCarol);
  let_the_change_time_settle();
  kovtest::Backend b(path());
  const std::string malformed =
      "getkovfilepwent: malformed password entry for user bob (uid not number)\n";
  for (int round = 0; round < 3; round++) {
    kovtest::LogCapture log(0);
    std::string nt;
    EXPECT_EQ(lookup(b, "carol", &nt), STATUS_SUCCESS);
    EXPECT_EQ(nt, std::string(16, '\x32'));
    EXPECT_EQ(lookup(b, "nobody"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log.count(malformed, 0), 2) << "not a scan at each lookup\n" << log.dump();
  }
}

// The messages of malformed lines come when the lines are indexed: once for
// many lookups, not again after the store's own change in place, again after
// another program rewrote the file.
// An instance's first lookup keeps only the line it found; the change that
// follows writes that line without a scan, but only while the file is as
// the lookup saw it: whatever another program did in between, the change
// lands on the first line of the name, as a scan finds it.
TEST_F(IndexTest, AChangeAfterTheFirstLookupWritesTheFirstLineOfTheName) {
  struct Between {
    const char *what;
    void (*change)(const std::string &path);
    bool found;  // whether bob has a line for the change
  };
  const std::string kBobFirst = kov_line("bob", 1001, hex32(0x21), hex32(0x88));
  static std::string bob_first;
  bob_first = kBobFirst;
  const Between cases[] = {
      {"nothing", [](const std::string &) {}, true},
      {"replaced by rename, a line of bob first",
       [](const std::string &p) {
         kovtest::write_file(p + ".new", bob_first + kAlice + kBob + kCarol);
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       true},
      {"rewritten in place, a line of bob first",
       [](const std::string &p) { kovtest::write_file(p, bob_first + kAlice + kBob + kCarol); },
       true},
      // Same inode, same size, the found line still bob's: only the change
      // time tells that a line of bob now lies before it.
      {"rewritten in place, same size, alice's line now one of bob",
       [](const std::string &p) {
         const std::string same = kov_line("bob", 100100, hex32(0x21), hex32(0x88));
         ASSERT_EQ(same.size(), kAlice.size());
         bob_first = same;
         kovtest::write_file(p, same + kBob + kCarol);
       },
       true},
      {"shorter in place, bob gone",
       [](const std::string &p) { kovtest::write_file(p, kAlice + kCarol); }, false},
  };
  const uint8_t h[16] = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                         0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
  for (const Between &c : cases) {
    SCOPED_TRACE(c.what);
    bob_first = kBobFirst;
    kovtest::write_file(path(), kAlice + kBob + kCarol);
    let_the_change_time_settle();
    struct stat before;
    ASSERT_EQ(stat(path().c_str(), &before), 0);
    {
      kovtest::Backend b(path());
      kovtest::SamuPtr acct;
      ASSERT_EQ(pdb_call_getsampwnam(b.methods(), acct, "bob"), STATUS_SUCCESS);
      c.change(path());
      const std::string was = kovtest::read_file(path());
      ASSERT_TRUE(pdb_set_nt_passwd(acct, h, PDB_CHANGED));
      const NTSTATUS st = pdb_call_update_sam_account(b.methods(), acct);
      if (!c.found) {
        EXPECT_NE(st, STATUS_SUCCESS);
        EXPECT_EQ(kovtest::read_file(path()), was) << "a refused change wrote the file";
        continue;
      }
      ASSERT_EQ(st, STATUS_SUCCESS);
    }
    kovtest::Backend fresh(path());
    std::string nt;
    EXPECT_EQ(lookup(fresh, "bob", &nt), STATUS_SUCCESS);
    EXPECT_EQ(nt, std::string(16, '\x5a')) << "the change missed the first line of bob";
    const std::string now = kovtest::read_file(path());
    if (now.find(kBob) != std::string::npos || now.find(bob_first) != std::string::npos) {
      // Two lines of bob: the first changed, the second as it was.
      EXPECT_EQ(now.find(bob_first), std::string::npos) << "the first line of bob kept its hash";
      EXPECT_NE(now.find(kBob), std::string::npos) << "the second line of bob was written";
    } else {
      struct stat after;
      ASSERT_EQ(stat(path().c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "not a change in place";
    }
  }
}

TEST_F(IndexTest, MalformedLinesAreReportedByTheFirstLookupAndWhenIndexed) {
  const std::string malformed =
      "getkovfilepwent: malformed password entry for user bob (uid not number)\n";
  kovtest::write_file(path(), kAlice + "bob:x:\n" + kBob + kCarol);
  let_the_change_time_settle();
  kovtest::Backend b(path());
  kovtest::LogCapture log(0);
  // The first lookup is the plain scan, which passes the line; the second
  // builds the index, which notes it; none after them.
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(lookup(b, "carol"), STATUS_SUCCESS);
    EXPECT_EQ(lookup(b, "nobody"), STATUS_UNSUCCESSFUL);
  }
  EXPECT_EQ(log.count(malformed, 0), 2) << log.dump();

  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(b.methods(), acct, "carol"), STATUS_SUCCESS);
  const uint8_t h[16] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                         0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  ASSERT_TRUE(pdb_set_nt_passwd(acct, h, PDB_CHANGED));
  ASSERT_EQ(pdb_call_update_sam_account(b.methods(), acct), STATUS_SUCCESS);
  std::string nt;
  EXPECT_EQ(lookup(b, "carol", &nt), STATUS_SUCCESS);
  EXPECT_EQ(nt, std::string(16, '\x55'));
  EXPECT_EQ(lookup(b, "nobody"), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(log.count(malformed, 0), 2) << "the own change made the index be built again\n"
                                        << log.dump();

  kovtest::write_file(path(), kAlice + "bob:x:\n" + kBob + kCarol);  // in place, by another
  EXPECT_EQ(lookup(b, "carol", &nt), STATUS_SUCCESS);
  EXPECT_EQ(nt, std::string(16, '\x32'));
  EXPECT_EQ(log.count(malformed, 0), 3) << log.dump();
}

}  // namespace
