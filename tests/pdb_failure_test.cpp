// Why a call of the backend failed, as data: through the loaded module, each
// method's failure leaves its cause (and the errno, the step, the account it
// is about) for the host's last_failure, whatever the log says about it; the
// next call starts afresh.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kovtest.h"
#include "lock_probe.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::write_file;

class PdbFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("passwd"), kovtest::passwd_line("alice", 1001));
    kovtest::reset_settings({{"unix passwd file", dir.file("passwd")}});
    path = dir.file("kovpasswd");
    write_file(path, kov_line("ghost", 1500, hex32(1), hex32(2)) +
                         kov_line("alice", 1001, hex32(1), hex32(2)) +
                         kov_line("spook", 1501, hex32(1), hex32(2)));
  }
  void TearDown() override { kovtest::reset_settings(); }

  static struct pdb_failure failure_of(const kovtest::Backend &b) {
    struct pdb_failure f;
    pdb_call_last_failure(b.methods(), &f);
    return f;
  }

  kovtest::TempDir dir;
  std::string path;
};

TEST_F(PdbFailureTest, AnAccountWithoutUnixUserIsNamedAndCounted) {
  kovtest::Backend b(path);
  kovtest::SamuPtr user;
  EXPECT_NE(pdb_call_getsampwnam(b.methods(), user, "ghost"), STATUS_SUCCESS);
  struct pdb_failure f = failure_of(b);
  EXPECT_EQ(f.cause, PDB_CAUSE_NO_UNIX_USER);
  ASSERT_NE(f.account, nullptr);
  EXPECT_STREQ(f.account, "ghost");
  EXPECT_EQ(f.unbuildable, 1u);

  // A listing passes over both, and says so, though it succeeds.
  struct pdb_search *search = pdb_call_search_users(b.methods(), nullptr, 0);
  ASSERT_NE(search, nullptr);
  pdb_search_destroy(search);
  f = failure_of(b);
  EXPECT_EQ(f.cause, PDB_CAUSE_NO_UNIX_USER);
  EXPECT_EQ(f.unbuildable, 2u);
  ASSERT_NE(f.account, nullptr);
  EXPECT_STREQ(f.account, "spook");  // the last of them

  // The next call starts afresh.
  kovtest::SamuPtr alice;
  EXPECT_EQ(pdb_call_getsampwnam(b.methods(), alice, "alice"), STATUS_SUCCESS);
  f = failure_of(b);
  EXPECT_EQ(f.cause, PDB_CAUSE_NONE);
  EXPECT_EQ(f.account, nullptr);
  EXPECT_EQ(f.unbuildable, 0u);
}

TEST_F(PdbFailureTest, AFileThatCannotBeOpenedGivesItsCause) {
  struct Case {
    const char *name;
    std::string location;
    enum pdb_cause cause;
    int unix_error;
  } cases[] = {
      {"NoFileSet", "", PDB_CAUSE_NOT_FOUND, ENOENT},
      {"ADirectory", dir.path(), PDB_CAUSE_NOT_REGULAR, EISDIR},
      {"NoDirectory", dir.file("none") + "/kovpasswd", PDB_CAUSE_NOT_FOUND, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kovtest::Backend b(c.location);
    kovtest::SamuPtr user;
    EXPECT_NE(pdb_call_getsampwnam(b.methods(), user, "alice"), STATUS_SUCCESS);
    struct pdb_failure f = failure_of(b);
    EXPECT_EQ(f.cause, c.cause);
    EXPECT_EQ(f.unix_error, c.unix_error);
    EXPECT_NE(f.operation, nullptr);
  }
}

TEST_F(PdbFailureTest, ANameThatIsTakenIsExists) {
  kovtest::Backend b(path);
  kovtest::SamuPtr alice;
  ASSERT_EQ(pdb_call_getsampwnam(b.methods(), alice, "alice"), STATUS_SUCCESS);
  EXPECT_EQ(pdb_call_add_sam_account(b.methods(), alice), STATUS_USER_EXISTS);
  EXPECT_EQ(failure_of(b).cause, PDB_CAUSE_EXISTS);
}

// The taken name is the account the cause is about, as the file spells it
// (the add asked for another case of it).
TEST_F(PdbFailureTest, ATakenNameIsNamedAsTheFileHasIt) {
  kovtest::Backend b(path);
  kovtest::SamuPtr alice;
  ASSERT_EQ(pdb_call_getsampwnam(b.methods(), alice, "alice"), STATUS_SUCCESS);
  ASSERT_TRUE(pdb_set_username(alice, "ALICE", PDB_CHANGED));
  EXPECT_EQ(pdb_call_add_sam_account(b.methods(), alice), STATUS_USER_EXISTS);
  struct pdb_failure f = failure_of(b);
  EXPECT_EQ(f.cause, PDB_CAUSE_EXISTS);
  ASSERT_NE(f.account, nullptr);
  EXPECT_STREQ(f.account, "alice");
}

// Two instances: the failure of one is not the other's.
TEST_F(PdbFailureTest, EachInstanceKeepsItsOwn) {
  kovtest::Backend good(path);
  kovtest::Backend bad(dir.path());
  kovtest::SamuPtr a, b;
  EXPECT_NE(pdb_call_getsampwnam(bad.methods(), a, "alice"), STATUS_SUCCESS);
  EXPECT_EQ(pdb_call_getsampwnam(good.methods(), b, "alice"), STATUS_SUCCESS);
  EXPECT_EQ(failure_of(bad).cause, PDB_CAUSE_NOT_REGULAR);
  EXPECT_EQ(failure_of(good).cause, PDB_CAUSE_NONE);
}

TEST_F(PdbFailureTest, ALockHeldPastTheBoundIsBusy) {
  kovtest::LockHolder holder(path, "w", -1);
  ASSERT_TRUE(holder.wait_ready());
  kovtest::Backend b(path);
  kovtest::SamuPtr user;
  EXPECT_NE(pdb_call_getsampwnam(b.methods(), user, "alice"), STATUS_SUCCESS);
  struct pdb_failure f = failure_of(b);
  EXPECT_EQ(f.cause, PDB_CAUSE_BUSY);
  ASSERT_NE(f.operation, nullptr);
  EXPECT_STREQ(f.operation, "do_file_lock");
  holder.release();
}

}  // namespace
