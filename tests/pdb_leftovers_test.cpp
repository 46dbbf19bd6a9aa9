// The files a killed change left beside the password file, through the
// loaded module: its replacement copies and the pid-named copies of earlier
// versions (not certain: they may be backups made by hand), beside the file
// that a symbolic link at the path names; a copy that a change holds locked
// is in use and not reported; nothing is removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kovtest.h"
#include "lock_probe.h"

namespace {

using kovtest::write_file;

using Seen = std::vector<std::pair<std::string, bool>>;  // path, certain

bool collect(const pdb_leftover *l, void *arg) {
  static_cast<Seen *>(arg)->emplace_back(l->path, l->certain);
  return true;
}

class PdbLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::reset_settings(); }
  Seen leftovers(const std::string &location, NTSTATUS expect = STATUS_SUCCESS) {
    kovtest::Backend b(location);
    Seen seen;
    EXPECT_EQ(pdb_call_leftover_files(b.methods(), collect, &seen), expect);
    std::sort(seen.begin(), seen.end());
    return seen;
  }
  kovtest::TempDir dir;
};

TEST_F(PdbLeftoversTest, CopiesBesideTheFileAreNamedAndLeftAlone) {
  const std::string pw = dir.file("kovpasswd");
  write_file(pw, "");
  const char *names[] = {
      "kovpasswd.kovcopy-0123456789ab",  // a copy: certain
      "kovpasswd.4242",                  // an earlier version's copy, or a backup
      "kovpasswd.kovcopy-0123456789AB",  // not a copy's name: upper case
      "kovpasswd.kovcopy-0123",          // too few digits
      "kovpasswd.old",                   // someone's backup
      "other.kovcopy-0123456789ab",      // another file's
  };
  for (const char *n : names) {
    write_file(dir.file(n), "x");
  }
  Seen expected = {{dir.file("kovpasswd.4242"), false},
                   {dir.file("kovpasswd.kovcopy-0123456789ab"), true}};
  EXPECT_EQ(leftovers(pw), expected);
  for (const char *n : names) {
    EXPECT_EQ(access(dir.file(n).c_str(), F_OK), 0) << n << " is left where it is";
  }
}

TEST_F(PdbLeftoversTest, BesideTheFileALinkNames) {
  const std::string real = dir.file("real");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  write_file(real + "/kovpasswd", "");
  write_file(real + "/kovpasswd.kovcopy-00000000abcd", "x");
  write_file(dir.file("link.kovcopy-00000000abcd"), "x");  // beside the link: not its copy
  ASSERT_EQ(symlink((real + "/kovpasswd").c_str(), dir.file("link").c_str()), 0);
  Seen expected = {{real + "/kovpasswd.kovcopy-00000000abcd", true}};
  EXPECT_EQ(leftovers(dir.file("link")), expected);
}

TEST_F(PdbLeftoversTest, ACopyInUseIsNotALeftover) {
  const std::string pw = dir.file("kovpasswd");
  write_file(pw, "");
  const std::string copy = pw + ".kovcopy-0123456789ab";
  write_file(copy, "x");
  kovtest::LockHolder holder(copy, "w", -1);
  ASSERT_TRUE(holder.wait_ready());
  EXPECT_EQ(leftovers(pw), Seen{});
  holder.release();
  EXPECT_EQ(holder.wait_exit(), 0);
  EXPECT_EQ(leftovers(pw), (Seen{{copy, true}}));
}

TEST_F(PdbLeftoversTest, AMissingFileIsAFailureWithItsCause) {
  kovtest::Backend b(dir.file("none"));
  Seen seen;
  EXPECT_NE(pdb_call_leftover_files(b.methods(), collect, &seen), STATUS_SUCCESS);
  struct pdb_failure f;
  pdb_call_last_failure(b.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_NOT_FOUND);
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(access(dir.file("none").c_str(), F_OK), 0) << "nothing is created";
}

}  // namespace
