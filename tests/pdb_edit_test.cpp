// The whole-file methods through the loaded module: copy_file gives the
// file's bytes, install_file replaces the file by an edited copy only while
// the file still holds the bytes the edit started from, and a failure at any
// step leaves the file as it was.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovtest.h"
#include "lock_probe.h"

namespace {

using kovtest::file_exists;
using kovtest::hex32;
using kovtest::kov_line;
using kovtest::read_file;
using kovtest::write_file;

const std::string kAlice = kov_line("alice", 1000, hex32(0x11), hex32(0x22));
const std::string kBob = kov_line("bob", 1001, hex32(0x33), std::string(32, 'X'));

class WholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::load_module_once(); }
  std::string kovfile() const { return td.file("kovpasswd"); }
  std::string original() const { return td.file("original"); }
  std::string edited() const { return td.file("edited"); }
  // Nothing but the three files: no replacement left behind.
  std::vector<std::string> others() const {
    std::vector<std::string> left;
    DIR *d = opendir(td.path().c_str());
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "kovpasswd" && n != "original" && n != "edited") {
        left.push_back(n);
      }
    }
    if (d != nullptr) closedir(d);
    return left;
  }
  kovtest::TempDir td;
};

TEST_F(WholeFileTest, TheCopyIsTheFileByteForByte) {
  // Lines the reader skips or cuts, a NUL byte, no newline at the end.
  const std::string odd = kAlice + "# comment\n" + std::string(600, 'y') + "\n" +
                          std::string("nul\0byte\n", 9) + kBob + "last";
  write_file(kovfile(), odd);
  kovtest::Backend b(kovfile());
  int fd = open(original().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pdb_call_copy_file(b.methods(), fd), STATUS_SUCCESS);
  close(fd);
  EXPECT_EQ(read_file(original()), odd);
  EXPECT_EQ(pdb_call_copy_file(b.methods(), -1), STATUS_INVALID_PARAMETER);
}

TEST_F(WholeFileTest, AnUnchangedFileIsReplacedByTheEdit) {
  write_file(kovfile(), kAlice + kBob);
  write_file(original(), kAlice + kBob);
  const std::string edit = kBob + "# pasted back\n" + std::string(400, 'z');
  write_file(edited(), edit);
  // The file belongs to a service's user: the replacement keeps the owner.
  ASSERT_EQ(chown(kovfile().c_str(), 1234, 5678), 0);
  kovtest::Backend b(kovfile());
  EXPECT_EQ(pdb_call_install_file(b.methods(), edited().c_str(), original().c_str()),
            STATUS_SUCCESS);
  EXPECT_EQ(read_file(kovfile()), edit);
  struct stat st;
  ASSERT_EQ(stat(kovfile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(others().empty());
  // The caller's copies are read, never changed.
  EXPECT_EQ(read_file(original()), kAlice + kBob);
  EXPECT_EQ(read_file(edited()), edit);
}

// What the file holds when the install comes, against the bytes the edit
// started from: any difference refuses it.
struct changed_case {
  const char *name;
  std::string now;
};

TEST_F(WholeFileTest, AFileThatChangedIsLeftAlone) {
  const std::string was = kAlice + kBob;
  std::string one_byte = was;
  one_byte[one_byte.size() - 3] = 'F';  // in place: same size, same inode
  const std::vector<changed_case> cases = {
      {"a byte changed in place", one_byte},
      {"a line added", was + kov_line("carol", 1002, hex32(0x44), hex32(0x55))},
      {"the last byte gone", was.substr(0, was.size() - 1)},
      {"emptied", ""},
  };
  for (const auto &c : cases) {
    write_file(kovfile(), c.now);
    write_file(original(), was);
    write_file(edited(), kBob);
    struct stat before;
    ASSERT_EQ(stat(kovfile().c_str(), &before), 0);
    kovtest::Backend b(kovfile());
    EXPECT_EQ(pdb_call_install_file(b.methods(), edited().c_str(), original().c_str()),
              STATUS_FILE_INVALID)
        << c.name;
    EXPECT_EQ(read_file(kovfile()), c.now) << c.name;
    struct stat after;
    ASSERT_EQ(stat(kovfile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_TRUE(others().empty()) << c.name;
  }
}

TEST_F(WholeFileTest, CopiesThatCannotBeReadChangeNothing) {
  write_file(kovfile(), kAlice);
  write_file(original(), kAlice);
  ASSERT_EQ(symlink(original().c_str(), td.file("link").c_str()), 0);
  kovtest::Backend b(kovfile());
  const std::string missing = td.file("missing");
  const std::string link = td.file("link");
  EXPECT_EQ(pdb_call_install_file(b.methods(), missing.c_str(), original().c_str()),
            STATUS_NO_SUCH_FILE);
  EXPECT_EQ(pdb_call_install_file(b.methods(), link.c_str(), original().c_str()),
            STATUS_OBJECT_PATH_NOT_FOUND)
      << "a link is not followed";
  EXPECT_EQ(pdb_call_install_file(b.methods(), "", original().c_str()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(pdb_call_install_file(b.methods(), edited().c_str(), nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(read_file(kovfile()), kAlice);
  unlink(link.c_str());
  EXPECT_TRUE(others().empty());
}

TEST_F(WholeFileTest, TheInstallWaitsForAWriterAndSeesItsChange) {
  write_file(kovfile(), kAlice);
  write_file(original(), kAlice);
  write_file(edited(), kBob);
  kovtest::Backend b(kovfile());
  // A writer holds the lock and then changes the file before it lets go;
  // the install, which waited, finds the change.
  kovtest::LockHolder writer(kovfile(), "w", 300, 1);
  ASSERT_TRUE(writer.wait_ready());
  EXPECT_EQ(pdb_call_install_file(b.methods(), edited().c_str(), original().c_str()),
            STATUS_FILE_INVALID);
  EXPECT_EQ(writer.wait_exit(), 0);
  EXPECT_NE(read_file(kovfile()), kBob);
}

// The cause of a failure is data for the caller: a missing file (which the
// copy does not create) and a lock held past the bound.
TEST_F(WholeFileTest, TheCauseOfAFailureIsKept) {
  {
    kovtest::Backend b(kovfile());
    int fd = open(original().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pdb_call_copy_file(b.methods(), fd), STATUS_NO_SUCH_FILE);
    close(fd);
    struct pdb_failure f;
    pdb_call_last_failure(b.methods(), &f);
    EXPECT_EQ(f.cause, PDB_CAUSE_NOT_FOUND);
    EXPECT_FALSE(file_exists(kovfile())) << "the copy created the file";
  }
  write_file(kovfile(), kAlice);
  write_file(original(), kAlice);
  write_file(edited(), kBob);
  kovtest::Backend b(kovfile());
  kovtest::LockHolder writer(kovfile(), "w", -1);
  ASSERT_TRUE(writer.wait_ready());
  EXPECT_EQ(pdb_call_install_file(b.methods(), edited().c_str(), original().c_str()),
            STATUS_LOCK_NOT_GRANTED);
  struct pdb_failure f;
  pdb_call_last_failure(b.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_BUSY);
  writer.release();
  EXPECT_EQ(read_file(kovfile()), kAlice);
  EXPECT_TRUE(others().empty());
}

// ---- failures injected with the fault shim, in a new process of this program ----

void rerun_with_shim(const std::vector<std::string> &faults) {
  std::vector<std::string> env = faults;
  env.push_back("CHANGES_SHIM_CHILD=1");
  kovtest::rerun_current_test(KOV_HELPER(changes_fault_shim), env);
}

bool in_shim_child(const std::string &dir) {
  if (getenv("CHANGES_SHIM_CHILD") == nullptr) {
    return false;
  }
  EXPECT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  setenv("CHANGES_FAULT_DIR", dir.c_str(), 1);
  return true;
}

// Each step of the replacement failing: the rename, the sync of the copy,
TEST_F(WholeFileTest, AFailedStepOfTheInstallLeavesTheFile) {
  const char *fault = getenv("WHOLE_FAULT");
  if (!in_shim_child(td.path())) {
    for (const char *f : {"CHANGES_FAULT_RENAME=5", "CHANGES_FAULT_FSYNC=file"}) {
      rerun_with_shim({f, std::string("WHOLE_FAULT=") + f});
    }
    return;
  }
  write_file(kovfile(), kAlice + kBob);
  write_file(original(), kAlice + kBob);
  write_file(edited(), kBob);
  struct stat st;
  ASSERT_EQ(stat(kovfile().c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  kovtest::Backend b(kovfile());
  NTSTATUS got = pdb_call_install_file(b.methods(), edited().c_str(), original().c_str());
  EXPECT_EQ(got, STATUS_IO_DEVICE_ERROR) << fault;
  EXPECT_EQ(read_file(kovfile()), kAlice + kBob) << fault;
  ASSERT_EQ(stat(kovfile().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << fault;
  EXPECT_TRUE(others().empty()) << fault;
}

}  // namespace
