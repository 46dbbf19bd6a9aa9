// Adding, updating and deleting accounts through the loaded module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kovtest.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::read_file;
using kovtest::write_file;

// Placeholder for a hash that is not set. It has 32 characters, as many as the hex digits of a
// 16-byte hash, so the field keeps its width whether or not there is a hash.
const std::string kNoHash = std::string(32, 'X');

// Gives each test its own directory with a passwd file of four Unix users. The account file
// kovpasswd is not written here, so a test that skips write_file starts without one.
class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(td.file("passwd"), kovtest::passwd_line("alice", 1000, "Alice Liddell") +
                                      kovtest::passwd_line("bob", 1001) +
                                      kovtest::passwd_line("carol", 1002, "Carol,room 4") +
                                      kovtest::passwd_line("dave", 1003));
    kovtest::reset_settings({{"unix passwd file", td.file("passwd")}});
    // Drops Unix users remembered from an earlier test, so that lookups go to the passwd file just
    // written.
    unix_users_flush_cache();
  }
  // The settings outlive the fixture object, so the path into this test's directory must not be
  // left for the next test.
  void TearDown() override { kovtest::reset_settings(); }

  std::string kovfile() const { return td.file("kovpasswd"); }

  // An account filled from the Unix user `name`, with the given hashes
  // (null: none), flags and last-change time.
  void make_account(struct samu *acct, const char *name, const uint8_t *lm, const uint8_t *nt,
                    uint32_t flags, time_t lct) {
    struct passwd *pw = Get_Pwnam_alloc(nullptr, name);
    // A failed ASSERT leaves only this helper, not the test that called it. The test is still
    // marked as failed, but it goes on with a partly filled account.
    ASSERT_NE(pw, nullptr) << name;
    ASSERT_EQ(samu_set_unix(acct, pw), STATUS_SUCCESS);
    // The record was allocated under a null parent, so nothing else frees it. The account is used
    // long after this, so it must not depend on pw.
    nestmem_free(pw);
    ASSERT_TRUE(pdb_set_lanman_passwd(acct, lm, PDB_SET));
    ASSERT_TRUE(pdb_set_nt_passwd(acct, nt, PDB_SET));
    ASSERT_TRUE(pdb_set_acct_ctrl(acct, flags, PDB_SET));
    ASSERT_TRUE(pdb_set_pass_last_set_time(acct, lct, PDB_SET));
  }

  kovtest::TempDir td;
};

// A hash of 16 equal bytes, easy to match with its text in the file: Bytes16(0xA1) must appear
// there as hex32(0xA1).
struct Bytes16 {
  uint8_t b[16];
  explicit Bytes16(uint8_t v) { memset(b, v, sizeof b); }
};

// ---- add ----

TEST_F(ChangeTest, AddAppendsTheAccountAsAFullLine) {
  // The comment line and alice's record must both come through the add byte for byte, which is why
  // the whole content is compared below.
  const std::string before = "# accounts\n" + kov_line("alice", 1000, hex32(0x11), hex32(0x22));
  write_file(kovfile(), before);
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  Bytes16 lm(0xA1), nt(0xB2);
  // The two flags become the letters U and X, padded with blanks to 11 characters, and the time
  // becomes the eight hex digits 5F5E1000.
  make_account(acct, "bob", lm.b, nt.b, ACB_NORMAL | ACB_PWNOEXP, 0x5F5E1000);

  EXPECT_EQ(pdb_call_add_sam_account(be.methods(), acct), STATUS_SUCCESS);
  EXPECT_EQ(read_file(kovfile()),
            before + kov_line("bob", 1001, hex32(0xA1), hex32(0xB2), "UX         ", "5F5E1000"));
}

TEST_F(ChangeTest, AddWithoutHashesWritesPlaceholders) {
  // No file is written first, so the add meets a path that does not exist.
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  make_account(acct, "carol", nullptr, nullptr, ACB_NORMAL | ACB_DISABLED, 0);

  EXPECT_EQ(pdb_call_add_sam_account(be.methods(), acct), STATUS_SUCCESS);
  // The missing file is created and the record is its only line.
  EXPECT_EQ(read_file(kovfile()), kov_line("carol", 1002, kNoHash, kNoHash, "DU         "));
  // The file holds password hashes, so a newly created one may be readable and writable by its
  // owner only.
  EXPECT_EQ(kovtest::file_mode(kovfile()), 0600u);
}

TEST_F(ChangeTest, AddOfAnExistingNameIsRefusedAndLeavesTheFile) {
  const std::string before = kov_line("alice", 1000, hex32(0x11), hex32(0x22)) +
                             kov_line("bob", 1001, hex32(0x33), kNoHash, "UD         ");
  write_file(kovfile(), before);
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  Bytes16 lm(0xA1), nt(0xB2);
  make_account(acct, "bob", lm.b, nt.b, ACB_NORMAL, 42);

  EXPECT_EQ(pdb_call_add_sam_account(be.methods(), acct), STATUS_USER_EXISTS);
  EXPECT_EQ(read_file(kovfile()), before);
  struct pdb_failure f;
  pdb_call_last_failure(be.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_EXISTS);
  ASSERT_NE(f.account, nullptr);
  EXPECT_STREQ(f.account, "bob");
  ASSERT_NE(f.operation, nullptr);
  EXPECT_STREQ(f.operation, "add_kovfilepwd_entry");
}

TEST_F(ChangeTest, AddOfAnAccountWithANonUserRidFailsInTheConversion) {
  const std::string before = kov_line("alice", 1000, hex32(0x11), hex32(0x22));
  write_file(kovfile(), before);
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  Bytes16 lm(0xA1), nt(0xB2);
  make_account(acct, "bob", lm.b, nt.b, ACB_NORMAL, 0);
  struct dom_sid sid;
  // User RIDs are 1000 + 2 * uid and therefore even. This SID replaces the valid one that
  // make_account derived from bob's uid 1001, which had the RID 3002.
  ASSERT_TRUE(sid_compose(&sid, get_global_sam_sid(), 1001));  // odd: a group RID
  ASSERT_TRUE(pdb_set_user_sid(acct, &sid, PDB_SET));

  // Captures up to level 10, so that debug messages would also count against the single entry
  // expected below.
  kovtest::LogCapture log(10);
  EXPECT_EQ(pdb_call_add_sam_account(be.methods(), acct), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(read_file(kovfile()), before);
  // Only the conversion speaks; the method adds nothing of its own.
  ASSERT_EQ(log.entries().size(), 1u) << log.dump();
  EXPECT_EQ(log.entries()[0].text,
            "build_sam_pass: Failing attempt to store user with non-uid based user RID. \n");
}

// ---- update ----

TEST_F(ChangeTest, UpdateOfAMissingAccountFailsAndAddsNothing) {
  const std::string before = kov_line("alice", 1000, hex32(0x11), hex32(0x22));
  write_file(kovfile(), before);
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  Bytes16 lm(0xA1), nt(0xB2);
  // bob exists as a Unix user and converts without trouble, so the failure can only come from his
  // missing line in the file.
  make_account(acct, "bob", lm.b, nt.b, ACB_NORMAL, 7);

  kovtest::LogCapture log(0);
  EXPECT_EQ(pdb_call_update_sam_account(be.methods(), acct), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(read_file(kovfile()), before);
  EXPECT_EQ(log.count("kovpasswd_update_sam_account: mod_kovfilepwd_entry failed!\n", 0), 1)
      << log.dump();
  for (const auto &e : log.entries()) {
    // Other functions may log during the call too, so the function name is checked only for
    // messages with this prefix.
    if (e.text.starts_with("kovpasswd_update_sam_account:")) {
      EXPECT_EQ(e.func, "kovpasswd_update_sam_account");
    }
  }
}

TEST_F(ChangeTest, UpdateRewritesOnlyTheAccountsFields) {
  // A comment, a blank line and a record on either side of bob's line show that the rewrite
  // touches nothing around it.
  const std::string head = "# kept as it is\n" + kov_line("alice", 1000, hex32(0x11), hex32(0x22));
  const std::string tail = "\n" + kov_line("carol", 1002, hex32(0x44), hex32(0x55));
  const std::string before =
      head + kov_line("bob", 1001, hex32(0x33), kNoHash, "U          ", "00000001") + tail;
  write_file(kovfile(), before);
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  // Starts from the stored record, so the name and the SID that lead back to bob's line are those
  // of the lookup.
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "bob"), STATUS_SUCCESS);
  Bytes16 lm(0xC3), nt(0xD4);
  ASSERT_TRUE(pdb_set_lanman_passwd(acct, lm.b, PDB_CHANGED));
  ASSERT_TRUE(pdb_set_nt_passwd(acct, nt.b, PDB_CHANGED));
  ASSERT_TRUE(pdb_set_acct_ctrl(acct, ACB_NORMAL | ACB_AUTOLOCK, PDB_CHANGED));
  ASSERT_TRUE(pdb_set_pass_last_set_time(acct, 0x6A0B1C2D, PDB_CHANGED));

  EXPECT_EQ(pdb_call_update_sam_account(be.methods(), acct), STATUS_SUCCESS);
  const std::string after =
      head + kov_line("bob", 1001, hex32(0xC3), hex32(0xD4), "UL         ", "6A0B1C2D") + tail;
  // The changed fields have fixed widths: 32 characters for each hash, 11 for the flags and 8 for
  // the time. Even the step from placeholder to real NT hash keeps the length, so carol's line
  // stays at its offset.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(read_file(kovfile()), after);
}

TEST_F(ChangeTest, UpdateOfAnAccountThatCannotBeConvertedLogsAndFails) {
  const std::string before = kov_line("bob", 1001, hex32(0x33), hex32(0x44));
  write_file(kovfile(), before);
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "bob"), STATUS_SUCCESS);
  struct dom_sid sid;
  // The lowest user RID is 1000, for uid 0, so 999 maps to no uid.
  ASSERT_TRUE(sid_compose(&sid, get_global_sam_sid(), 999));  // below the mapped range
  ASSERT_TRUE(pdb_set_user_sid(acct, &sid, PDB_CHANGED));

  kovtest::LogCapture log(0);
  EXPECT_EQ(pdb_call_update_sam_account(be.methods(), acct), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(read_file(kovfile()), before);
  EXPECT_EQ(log.count("kovpasswd_update_sam_account: build_kov_pass failed!\n", 0), 1)
      << log.dump();
  // The conversion fails first, so the step that changes the entry is never reached and must not
  // be reported.
  EXPECT_EQ(log.count_containing("mod_kovfilepwd_entry"), 0) << log.dump();
}

// ---- delete ----

TEST_F(ChangeTest, DeleteOfAMissingAccountSucceeds) {
  write_file(kovfile(), "# comment\n" + kov_line("alice", 1000, hex32(0x11), hex32(0x22)));
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  make_account(acct, "bob", nullptr, nullptr, ACB_NORMAL, 0);

  // Success here means that the name is not in the file afterwards, whether or not it was there
  // before.
  EXPECT_EQ(pdb_call_delete_sam_account(be.methods(), acct), STATUS_SUCCESS);
  // The file is rewritten all the same, every line as it was.
  EXPECT_EQ(read_file(kovfile()),
            "# comment\n" + kov_line("alice", 1000, hex32(0x11), hex32(0x22)));
}

TEST_F(ChangeTest, DeleteRemovesEveryLineOfTheNameAndKeepsTheOthers) {
  const std::string alice = kov_line("alice", 1000, hex32(0x11), hex32(0x22));
  const std::string carol =
      kov_line("carol", 1002, hex32(0x44), kNoHash, "UX         ", "0000ABCD");
  write_file(kovfile(), kov_line("bob", 1001, hex32(0x33), hex32(0x34)) + alice +
                            kov_line("bob", 1001, hex32(0x35), hex32(0x36)) + carol);
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "bob"), STATUS_SUCCESS);

  EXPECT_EQ(pdb_call_delete_sam_account(be.methods(), acct), STATUS_SUCCESS);
  EXPECT_EQ(read_file(kovfile()), alice + carol);

  // And the account is gone for the lookups.
  kovtest::SamuPtr again;
  EXPECT_EQ(pdb_call_getsampwnam(be.methods(), again, "bob"), STATUS_UNSUCCESSFUL);
}

// A copy that an earlier version left at "<file>.<pid>", with this very
// pid, no longer stands in the deletion's way, and is not the deletion's to
// remove.
TEST_F(ChangeTest, DeleteBesideALeftoverWithItsOwnPidSucceedsAndLeavesIt) {
  const std::string alice = kov_line("alice", 1000, hex32(0x11), hex32(0x22));
  write_file(kovfile(), alice + kov_line("bob", 1001, hex32(0x33), hex32(0x34)));
  // The module is loaded into this process, so getpid gives the same pid that the module's own
  // code would see.
  const std::string leftover = kovfile() + "." + std::to_string(getpid());
  write_file(leftover, "left over\n");
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "bob"), STATUS_SUCCESS);

  EXPECT_EQ(pdb_call_delete_sam_account(be.methods(), acct), STATUS_SUCCESS);
  EXPECT_EQ(read_file(kovfile()), alice);
  EXPECT_EQ(read_file(leftover), "left over\n");
}

// Add, update and delete in a row keep the file readable by the lookups.
TEST_F(ChangeTest, AddUpdateDeleteRoundTrip) {
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  Bytes16 lm(0x01), nt(0x02);
  make_account(acct, "dave", lm.b, nt.b, ACB_NORMAL, 100);
  ASSERT_EQ(pdb_call_add_sam_account(be.methods(), acct), STATUS_SUCCESS);

  // A fresh account object, so the values checked next come from the file and not from what was
  // set on acct.
  kovtest::SamuPtr found;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), found, "dave"), STATUS_SUCCESS);
  ASSERT_NE(pdb_get_nt_passwd(found), nullptr);
  EXPECT_EQ(memcmp(pdb_get_nt_passwd(found), nt.b, 16), 0);
  EXPECT_EQ(pdb_get_pass_last_set_time(found), 100);

  Bytes16 nt2(0x03);
  // Only the NT hash and the time change; the other fields go back as the lookup delivered them.
  ASSERT_TRUE(pdb_set_nt_passwd(found, nt2.b, PDB_CHANGED));
  ASSERT_TRUE(pdb_set_pass_last_set_time(found, 200, PDB_CHANGED));
  ASSERT_EQ(pdb_call_update_sam_account(be.methods(), found), STATUS_SUCCESS);

  kovtest::SamuPtr updated;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), updated, "dave"), STATUS_SUCCESS);
  ASSERT_NE(pdb_get_nt_passwd(updated), nullptr);
  EXPECT_EQ(memcmp(pdb_get_nt_passwd(updated), nt2.b, 16), 0);
  EXPECT_EQ(pdb_get_pass_last_set_time(updated), 200);

  ASSERT_EQ(pdb_call_delete_sam_account(be.methods(), updated), STATUS_SUCCESS);
  // dave's was the only record, so its deletion leaves no content at all.
  EXPECT_EQ(read_file(kovfile()), "");
}

}  // namespace
