// The backend's file itself through the loaded module: create_file makes it
// empty, private and exclusively (whatever stands at the path stays as it
// is), and copy_place names the directory where a change's copy will go,
// that of the file a symbolic link names, with whether this process may
// write there.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::LogCapture;

std::string real(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

class FileMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::reset_settings(); }
  void TearDown() override { kovtest::reset_settings(); }
  struct pdb_failure failure_of(const kovtest::Backend &b) {
    struct pdb_failure f;
    pdb_call_last_failure(b.methods(), &f);
    return f;
  }
  kovtest::TempDir dir;
  std::string path = dir.file("kovpasswd");
};

TEST_F(FileMethodsTest, CreateMakesAnEmptyPrivateFileWhateverTheUmask) {
  for (mode_t mask : {0277, 0022, 0}) {
    SCOPED_TRACE(mask);
    unlink(path.c_str());
    kovtest::Backend b(path);
    mode_t old = umask(mask);
    LogCapture log(0);
    NTSTATUS st = pdb_call_create_file(b.methods());
    umask(old);
    ASSERT_EQ(st, STATUS_SUCCESS) << nt_errstr(st) << log.dump();
    EXPECT_EQ(kovtest::read_file(path), "");
    EXPECT_EQ(kovtest::file_mode(path), 0600u);
    EXPECT_EQ(log.entries().size(), 0u) << "a success says nothing at level 0: " << log.dump();
  }
}

// Anything at the path is left as it is and fails the create with EEXIST;
// a path that cannot be made fails with its own errno.
TEST_F(FileMethodsTest, CreateIsExclusive) {
  const std::string existing = dir.file("existing"), sub = dir.file("sub"),
                    dangling = dir.file("dangling"), nothing = dir.file("nothing");
  kovtest::write_file(existing, "kept\n", 0644);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(symlink(nothing.c_str(), dangling.c_str()), 0);
  struct Case {
    const char *what;
    std::string at;
    int error;
  };
  const std::vector<Case> cases = {
      {"a file", existing, EEXIST},
      {"a directory", sub, EEXIST},
      {"a symbolic link to nothing", dangling, EEXIST},
      {"a missing directory", dir.file("no-such-dir/kovpasswd"), ENOENT},
      {"no file set", "", ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kovtest::Backend b(c.at);
    LogCapture log(0);
    NTSTATUS st = pdb_call_create_file(b.methods());
    EXPECT_NE(st, STATUS_SUCCESS);
    struct pdb_failure f = failure_of(b);
    EXPECT_EQ(f.unix_error, c.error) << strerror(f.unix_error) << log.dump();
    EXPECT_NE(f.cause, PDB_CAUSE_NONE);
  }
  EXPECT_EQ(kovtest::read_file(existing), "kept\n");
  EXPECT_EQ(kovtest::file_mode(existing), 0644u);
  EXPECT_FALSE(kovtest::file_exists(nothing)) << "not created through the link";
  struct stat st;
  ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The place is the directory of the file the path names after every link,
// where a change's copy is made.
TEST_F(FileMethodsTest, ThePlaceOfTheCopyIsBesideTheLinksTarget) {
  const std::string files = dir.file("files"), links = dir.file("links");
  ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(links.c_str(), 0700), 0);
  const std::string target = files + "/kovpasswd";
  kovtest::write_file(target, "");
  ASSERT_EQ(symlink(target.c_str(), (links + "/kovpasswd").c_str()), 0);
  ASSERT_EQ(symlink((links + "/kovpasswd").c_str(), (dir.path() + "/chain").c_str()), 0);
  for (const std::string &at : {target, links + "/kovpasswd", dir.path() + "/chain"}) {
    SCOPED_TRACE(at);
    kovtest::Backend b(at);
    struct pdb_copy_place place;
    ASSERT_EQ(pdb_call_copy_place(b.methods(), &place), STATUS_SUCCESS);
    EXPECT_EQ(std::string(place.directory), real(files));
    EXPECT_EQ(place.unix_error, 0);
  }
}

TEST_F(FileMethodsTest, APlaceThatCannotBeFoundIsAFailure) {
  struct Case {
    const char *what;
    std::string at;
    enum pdb_cause cause;
    NTSTATUS status;
  };
  const std::vector<Case> cases = {
      {"a missing file", path, PDB_CAUSE_NOT_FOUND, STATUS_NO_SUCH_FILE},
      {"no file set", "", PDB_CAUSE_NOT_FOUND, STATUS_NO_SUCH_FILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kovtest::Backend b(c.at);
    LogCapture log(0);
    struct pdb_copy_place place;
    EXPECT_EQ(pdb_call_copy_place(b.methods(), &place), c.status);
    EXPECT_EQ(failure_of(b).cause, c.cause);
    EXPECT_EQ(std::string(place.directory), "");
    EXPECT_FALSE(kovtest::file_exists(path)) << "the question creates nothing";
  }
}

// As a user who may write the file but not its directory: the place is
// named, with the errno that the create of the copy would meet.
TEST_F(FileMethodsTest, APlaceThisProcessMayNotWriteSaysWhy) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as another user";
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  kovtest::write_file(path, "", 0600);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  kovtest::Backend b(path);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(10);
    }
    struct pdb_copy_place place;
    NTSTATUS st = pdb_call_copy_place(b.methods(), &place);
    int code = 0;
    if (st != STATUS_SUCCESS) code |= 1;
    if (std::string(place.directory) != real(dir.path())) code |= 2;
    if (place.unix_error != EACCES) code |= 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 status, 2 directory, 4 errno";
}

}  // namespace
