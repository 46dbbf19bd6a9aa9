// The backend's file itself through the loaded module: create_file makes it
// empty, private and exclusively (whatever stands at the path stays as it
// is), and copy_place names the directory where a change's copy will go,
// that of the file a symbolic link names, with whether this process may
// write there; describe_file says what is at the path, opening nothing.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// What stands at the path, as the module tells it: the kind, and for a
// regular file its mode and the file system that stores no data.
TEST_F(FileMethodsTest, DescribeTellsWhatIsAtThePath) {
  kovtest::write_file(dir.file("regular"), "", 0640);
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink("regular", dir.file("link").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  dir.file("sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    pdb_file_kind kind;
    int unix_error;
    uint32_t mode;
    const char *no_data_fs;
  };
  const std::vector<Case> cases = {
      {dir.file("missing"), PDB_FILE_MISSING, 0, 0, nullptr},
      {dir.file("regular"), PDB_FILE_REGULAR, 0, 0640, nullptr},
      {dir.file("link"), PDB_FILE_REGULAR, 0, 0640, nullptr},
      {dir.file("dir"), PDB_FILE_DIRECTORY, 0, 0, nullptr},
      {dir.file("fifo"), PDB_FILE_FIFO, 0, 0, nullptr},
      {dir.file("sock"), PDB_FILE_SOCKET, 0, 0, nullptr},
      {dir.file("dangling"), PDB_FILE_DANGLING_LINK, ENOENT, 0, nullptr},
      {dir.file("regular/below"), PDB_FILE_UNKNOWN, ENOTDIR, 0, nullptr},
      {"/dev/null", PDB_FILE_CHAR_DEVICE, 0, 0, nullptr},
      {"/proc/self/status", PDB_FILE_REGULAR, 0, 0444, "proc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    kovtest::Backend b(c.path);
    struct pdb_file_facts f;
    ASSERT_EQ(pdb_call_describe_file(b.methods(), &f), STATUS_SUCCESS);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.unix_error, c.unix_error) << strerror(f.unix_error);
    EXPECT_EQ(f.mode, c.mode);
    EXPECT_STREQ(f.no_data_fs, c.no_data_fs);
    EXPECT_EQ(f.read_error, 0);
  }
  close(sock);
  EXPECT_EQ(kovtest::file_mode(dir.file("regular")), 0640u) << "nothing is changed";
  EXPECT_FALSE(kovtest::file_exists(dir.file("missing"))) << "nothing is created";
}

// What another user may do with the file, judged as the kernel will judge
// the call's open.
TEST_F(FileMethodsTest, DescribeTellsWhatThisProcessMayDo) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as another user";
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  struct Case {
    mode_t mode;
    int read_error, write_error;
  };
  for (const Case &c : {Case{0600, EACCES, EACCES}, Case{0644, 0, EACCES}, Case{0666, 0, 0}}) {
    SCOPED_TRACE(c.mode);
    kovtest::write_file(path, "", c.mode);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    kovtest::Backend b(path);
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(10);
      }
      struct pdb_file_facts f;
      int code = 0;
      if (pdb_call_describe_file(b.methods(), &f) != STATUS_SUCCESS) code |= 1;
      if (f.read_error != c.read_error) code |= 2;
      if (f.write_error != c.write_error) code |= 4;
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 status, 2 read, 4 write";
  }
}

// Looking opens nothing: a lock this process holds on the file (as a host's
// other thread may, in the middle of a call) outlives the look, where the
// close of any descriptor of the file would drop it.
TEST_F(FileMethodsTest, DescribeKeepsTheLocksOfTheProcess) {
  kovtest::write_file(path, "", 0600);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  kovtest::Backend b(path);
  struct pdb_file_facts f;
  ASSERT_EQ(pdb_call_describe_file(b.methods(), &f), STATUS_SUCCESS);
  EXPECT_EQ(f.kind, PDB_FILE_REGULAR);
  pid_t pid = fork();
  if (pid == 0) {
    int own = open(path.c_str(), O_RDWR);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    _exit(own >= 0 && fcntl(own, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was dropped";
  close(fd);
}

TEST_F(FileMethodsTest, DescribeWithoutAPathIsAFailure) {
  kovtest::Backend b("");
  LogCapture log(0);
  struct pdb_file_facts f;
  EXPECT_EQ(pdb_call_describe_file(b.methods(), &f), STATUS_NO_SUCH_FILE);
  EXPECT_EQ(failure_of(b).cause, PDB_CAUSE_NOT_FOUND);
  EXPECT_EQ(f.kind, PDB_FILE_UNKNOWN);
}

}  // namespace
