// The store's session and the replacement's copy, driven directly on real
// files, with a second process looking at the lock on byte 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kovpasswd_store.h"
#include "kovpasswd_store_replace.h"
#include "kovpasswd_store_session.h"
#include "kovtest.h"
#include "lock_probe.h"
#include "nestmem.h"

namespace {

using kovtest::file_exists;
using kovtest::lock_seen_by_other_process;
using kovtest::read_file;
using kovtest::TempDir;
using kovtest::write_file;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::reset_settings(); }
  void TearDown() override { nestmem_tos_free(); }  // what a commit put on the stack of frames
  TempDir dir;
  std::string path = dir.file("kovpasswd");
  int depth = 0;
};

// Each kind on a missing file: only the changes create it (a read fails and
// leaves the path empty), and which lock each holds.
TEST_F(SessionTest, KindsOnAMissingFile) {
  struct Case {
    const char *what;
    pwf_access_type kind;
    bool opens;
    int lock_seen;
  } cases[] = {
      {"read", PWF_READ, false, F_UNLCK},
      {"update", PWF_UPDATE, false, F_UNLCK},
      {"create", PWF_CREATE, true, F_WRLCK},
      {"in place", PWF_UPDATE_IN_PLACE, false, F_UNLCK},
      {"add", PWF_ADD, true, F_WRLCK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    kovtest::LogCapture log;
    {
      StoreSession file(&depth);
      EXPECT_EQ(file.open(path.c_str(), c.kind), c.opens) << log.dump();
      EXPECT_EQ(file.stream() != nullptr, c.opens);
      EXPECT_EQ(file.error(), c.opens ? 0 : ENOENT);
      EXPECT_EQ(file_exists(path), c.opens) << "only the add and the create make the file";
      if (c.opens) {
        EXPECT_EQ(depth, 1);
        EXPECT_EQ(kovtest::file_mode(path), 0600u);
        EXPECT_EQ(lock_seen_by_other_process(path), c.lock_seen);
      }
      file.close();
      file.close();  // harmless twice
      EXPECT_EQ(depth, 0);
    }
    if (c.opens) {
      EXPECT_EQ(lock_seen_by_other_process(path), F_UNLCK);
    }
  }
}

// A refused open takes no lock level and leaves what is at the path alone.
TEST_F(SessionTest, RefusedOpens) {
  kovtest::LogCapture log;
  write_file(path, "kept\n");
  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  struct Case {
    const char *what;
    const std::string &at;
    pwf_access_type kind;
    int error;
  } cases[] = {
      {"exclusive create of an existing file", path, PWF_CREATE, EEXIST},
      {"directory, read", sub, PWF_READ, EISDIR},
      {"directory, update", sub, PWF_UPDATE, EISDIR},
      {"directory, in place", sub, PWF_UPDATE_IN_PLACE, EISDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StoreSession file(&depth);
    EXPECT_FALSE(file.open(c.at.c_str(), c.kind));
    EXPECT_EQ(file.error(), c.error);
    EXPECT_EQ(file.stream(), nullptr);
    EXPECT_EQ(depth, 0);
  }
  EXPECT_EQ(read_file(path), "kept\n");
}

// A "regular file" of a kernel interface stores nothing: a line written to
// /proc/sys/kernel/hostname sets the host name. Every kind of open refuses
// it with EINVAL and says what it is; nothing there is touched.
TEST_F(SessionTest, AFileOfAKernelInterfaceIsRefused) {
  const std::pair<std::string, std::string> files[] = {{"/proc/self/comm", "proc"},
                                                       {"/sys/kernel/address_bits", "sysfs"}};
  for (const auto &[at, kind] : files) {
    if (!file_exists(at)) {
      continue;  // not on this system
    }
    for (pwf_access_type how : {PWF_READ, PWF_UPDATE, PWF_UPDATE_IN_PLACE}) {
      SCOPED_TRACE(at + " " + std::to_string(how));
      kovtest::LogCapture log;
      StoreSession file(&depth);
      EXPECT_FALSE(file.open(at.c_str(), how));
      EXPECT_EQ(file.error(), EINVAL);
      EXPECT_EQ(depth, 0);
      EXPECT_EQ(
          log.count_containing(at + " is on a " + kind + " file system, which stores no data\n"), 1)
          << log.dump();
    }
  }
}

// release() hands the stream and its lock level over; endkovfilepwent, or a
// session that adopts the stream, gives both back.
TEST_F(SessionTest, ReleaseAndAdoptCarryTheLockLevel) {
  kovtest::LogCapture log;
  write_file(path, "");
  FILE *fp = nullptr;
  {
    StoreSession file(&depth);
    ASSERT_TRUE(file.open(path.c_str(), PWF_UPDATE));
    fp = file.release();
    EXPECT_EQ(file.stream(), nullptr);
  }
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(lock_seen_by_other_process(path), F_WRLCK) << "still held after the session ended";
  {
    StoreSession file(&depth);
    file.adopt(fp);
  }
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(lock_seen_by_other_process(path), F_UNLCK);
}

// An in-place session reads through a buffer of its own, so its stream is
// never handed out: release() is a bug, which a debug build stops at; a
// release build closes the session and gives null.
TEST_F(SessionTest, InPlaceStreamIsNotHandedOut) {
  kovtest::LogCapture log;
  write_file(path, "");
  StoreSession file(&depth);
  ASSERT_TRUE(file.open(path.c_str(), PWF_UPDATE_IN_PLACE));
#ifdef NDEBUG
  EXPECT_EQ(file.release(), nullptr);
  EXPECT_EQ(errno, EINVAL);
#else
  EXPECT_DEATH(file.release(), "PWF_UPDATE_IN_PLACE");
  file.close();
#endif
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(lock_seen_by_other_process(path), F_UNLCK);
}

// Holds a replacement of the file at `path`, in its public life cycle: room
// first, then the hold beside the file that `file` has open for a change.
bool hold_replacement(FileReplacement *replacement, StoreSession *file, const std::string &path) {
  return replacement->reserve() && file->open(path.c_str(), PWF_UPDATE) &&
         replacement->hold_beside(path.c_str(), file->fd());
}

// The replacement's life cycle: a commit puts the copy in the target's place;
// anything else leaves the target as it was and removes the copy.
TEST_F(SessionTest, ReplacementCommitsOrRollsBack) {
  kovtest::LogCapture log;
  struct Case {
    const char *what;
    bool commit;
    bool explicit_rollback;
  } cases[] = {
      {"commit", true, false}, {"scope end", false, false}, {"rollback, twice", false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, "old\n");
    std::string copy;
    {
      FileReplacement replacement("del_kovfilepwd_entry");
      StoreSession file(&depth);  // after the replacement: closed before it
      ASSERT_TRUE(hold_replacement(&replacement, &file, path)) << log.dump();
      copy = replacement.path();
      EXPECT_EQ(copy.rfind(path + ".kovcopy-", 0), 0u) << copy;
      EXPECT_EQ(kovtest::file_mode(copy), 0600u) << "the copy is private from the start";
      EXPECT_EQ(lock_seen_by_other_process(copy), F_WRLCK) << "the copy is locked while written";
      ASSERT_GE(fputs("new\n", replacement.stream()), 0);
      if (c.commit) {
        EXPECT_TRUE(replacement.commit());
        EXPECT_EQ(lock_seen_by_other_process(path), F_WRLCK) << "locked until closed";
      }
      if (c.explicit_rollback) {
        replacement.rollback();
        replacement.rollback();
      }
    }
    EXPECT_EQ(read_file(path), c.commit ? "new\n" : "old\n");
    EXPECT_FALSE(file_exists(copy));
    EXPECT_EQ(lock_seen_by_other_process(path), F_UNLCK);
    EXPECT_EQ(depth, 0);
  }
}

// Whatever replaced the copy at its path before the commit (a planted link)
// is not ours: the commit fails, renames nothing and leaves it alone.
TEST_F(SessionTest, ReplacementLeavesWhatReplacedItsCopyAlone) {
  kovtest::LogCapture log;
  write_file(path, "old\n");
  std::string elsewhere = dir.file("elsewhere");
  write_file(elsewhere, "other\n");
  std::string copy;
  {
    FileReplacement replacement("del_kovfilepwd_entry");
    StoreSession file(&depth);
    ASSERT_TRUE(hold_replacement(&replacement, &file, path)) << log.dump();
    copy = replacement.path();
    ASSERT_EQ(rename(copy.c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), copy.c_str()), 0);
    ASSERT_GE(fputs("new\n", replacement.stream()), 0);
    EXPECT_FALSE(replacement.commit());
    EXPECT_EQ(errno, EEXIST);
  }
  struct stat st;
  EXPECT_EQ(lstat(copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(elsewhere), "other\n");
  EXPECT_EQ(read_file(path), "old\n");
}

}  // namespace
