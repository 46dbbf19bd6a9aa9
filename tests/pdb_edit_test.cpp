// The whole-file methods through the loaded module: copy_file gives the
// file's bytes, install_file replaces the file by the bytes of an edited
// copy's descriptor only while the file still holds the bytes the edit
// started from, and a failure at any step leaves the file as it was.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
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

// install_file on descriptors of the files at the two paths, opened here.
NTSTATUS install(struct pdb_methods *m, const std::string &edited, const std::string &original) {
  int e = open(edited.c_str(), O_RDONLY | O_CLOEXEC);
  int o = open(original.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(e, 0) << edited;
  EXPECT_GE(o, 0) << original;
  NTSTATUS st = pdb_call_install_file(m, e, o);
  close(e);
  close(o);
  return st;
}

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
  EXPECT_EQ(install(b.methods(), edited(), original()), STATUS_SUCCESS);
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
    EXPECT_EQ(install(b.methods(), edited(), original()), STATUS_FILE_INVALID) << c.name;
    EXPECT_EQ(read_file(kovfile()), c.now) << c.name;
    struct stat after;
    ASSERT_EQ(stat(kovfile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_TRUE(others().empty()) << c.name;
  }
}

// Only a descriptor of a regular file is read: a FIFO or a terminal could
// make the install wait for ever under the exclusive lock.
TEST_F(WholeFileTest, DescriptorsOfAnythingButARegularFileChangeNothing) {
  write_file(kovfile(), kAlice);
  write_file(original(), kAlice);
  write_file(edited(), kBob);
  ASSERT_EQ(mkfifo(td.file("fifo").c_str(), 0600), 0);
  int fifo = open(td.file("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int dir = open(td.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int e = open(edited().c_str(), O_RDONLY | O_CLOEXEC);
  int o = open(original().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  ASSERT_GE(dir, 0);
  kovtest::Backend b(kovfile());
  const struct {
    const char *name;
    int edited, original;
  } cases[] = {
      {"no edited copy", -1, o},    {"no original", e, -1},         {"a FIFO edited", fifo, o},
      {"a FIFO original", e, fifo}, {"a directory edited", dir, o},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(pdb_call_install_file(b.methods(), c.edited, c.original), STATUS_INVALID_PARAMETER)
        << c.name;
    EXPECT_EQ(read_file(kovfile()), kAlice) << c.name;
  }
  for (int fd : {fifo, dir, e, o}) close(fd);
  unlink(td.file("fifo").c_str());
  EXPECT_TRUE(others().empty());
}

// The bytes installed are those of the descriptor from its first byte,
// whatever its offset, and whatever the path it was opened from names by
// then; a sealed memfd is a regular file as any other.
TEST_F(WholeFileTest, TheDescriptorsBytesAreInstalledNotThePaths) {
  write_file(kovfile(), kAlice);
  write_file(original(), kAlice);
  write_file(edited(), kBob);
  int e = open(edited().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(e, 0);
  ASSERT_EQ(lseek(e, 7, SEEK_SET), 7);
  // The path now names other bytes.
  write_file(td.file("later"), "garbage\n");
  ASSERT_EQ(rename(td.file("later").c_str(), edited().c_str()), 0);
  int o = memfd_create("original", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(o, 0);
  ASSERT_EQ(write(o, kAlice.data(), kAlice.size()), static_cast<ssize_t>(kAlice.size()));
  ASSERT_EQ(fcntl(o, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), 0);
  kovtest::Backend b(kovfile());
  EXPECT_EQ(pdb_call_install_file(b.methods(), e, o), STATUS_SUCCESS);
  EXPECT_EQ(read_file(kovfile()), kBob);
  EXPECT_EQ(lseek(e, 0, SEEK_CUR), 7) << "the caller's offset moved";
  close(e);
  close(o);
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
  EXPECT_EQ(install(b.methods(), edited(), original()), STATUS_FILE_INVALID);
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
  EXPECT_EQ(install(b.methods(), edited(), original()), STATUS_LOCK_NOT_GRANTED);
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
  NTSTATUS got = install(b.methods(), edited(), original());
  EXPECT_EQ(got, STATUS_IO_DEVICE_ERROR) << fault;
  EXPECT_EQ(read_file(kovfile()), kAlice + kBob) << fault;
  ASSERT_EQ(stat(kovfile().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << fault;
  EXPECT_TRUE(others().empty()) << fault;
}

}  // namespace
