// What the backend says of the lines of other accounts, through the loaded
// module: a lookup decodes only the line it answers with, so the flaws of
// the fields of other accounts' lines (an LM hash that is not hexadecimal)
// are not logged by it; the check of the file and the listing, which read
// every line, report them.
#include <gtest/gtest.h>

#include <string>

#include "kovtest.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::LogCapture;

const std::string kNotHex(32, 'Q');

std::string non_hex_message(const std::string &name) {
  return "getkovfilepwent: Malformed Lanman password entry for user " + name + " (non hex chars)\n";
}

class OtherLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kovtest::write_file(dir.file("passwd"),
                        kovtest::passwd_line("alice", 1001) + kovtest::passwd_line("bob", 1002) +
                            kovtest::passwd_line("carol", 1003),
                        0644);
    kovtest::reset_settings({{"unix passwd file", dir.file("passwd")}});
    unix_users_flush_cache();
    // bob's line has the full form, with an LM field that is not hexadecimal.
    kovtest::write_file(kovfile(), kov_line("alice", 1001, hex32(0x11), hex32(0x12)) +
                                       kov_line("bob", 1002, kNotHex, hex32(0x22)) +
                                       kov_line("carol", 1003, hex32(0x31), hex32(0x32)));
  }
  void TearDown() override { kovtest::reset_settings(); }
  std::string kovfile() const { return dir.file("kovpasswd"); }
  kovtest::TempDir dir;
};

bool mentions(const LogCapture &log, const std::string &part) {
  return log.count_containing(part) > 0;
}

TEST_F(OtherLinesTest, ALookupDoesNotReportOtherAccountsLines) {
  kovtest::Backend b(kovfile());
  struct dom_sid sid;
  ASSERT_TRUE(sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(1003)));
  const struct {
    const char *name;
    bool by_sid;
  } lookups[] = {{"alice", false}, {"carol", false}, {"carol", true}};
  for (const auto &c : lookups) {
    SCOPED_TRACE(std::string(c.name) + (c.by_sid ? " by SID" : " by name"));
    LogCapture log(10);
    kovtest::SamuPtr acct;
    NTSTATUS st = c.by_sid ? pdb_call_getsampwsid(b.methods(), acct, &sid)
                           : pdb_call_getsampwnam(b.methods(), acct, c.name);
    ASSERT_EQ(st, STATUS_SUCCESS) << nt_errstr(st);
    EXPECT_STREQ(pdb_get_username(acct), c.name);
    EXPECT_FALSE(mentions(log, "bob")) << log.dump();
  }
  // Its own line it reports.
  LogCapture log(10);
  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(b.methods(), acct, "bob"), STATUS_SUCCESS);
  EXPECT_EQ(pdb_get_lanman_passwd(acct), nullptr);
  EXPECT_TRUE(log.has(non_hex_message("bob"), 0)) << log.dump();
}

TEST_F(OtherLinesTest, TheCheckAndTheListingReportThem) {
  kovtest::Backend b(kovfile());
  struct Seen {
    std::string name;
    pdb_line_kind kind;
    std::string loss;
  };
  std::vector<Seen> seen;
  auto collect = [](const pdb_line_report *l, void *arg) {
    static_cast<std::vector<Seen> *>(arg)->push_back(
        {l->name != nullptr ? l->name : "", l->kind, l->loss != nullptr ? l->loss : ""});
    return true;
  };
  ASSERT_EQ(pdb_call_check_file(b.methods(), collect, &seen), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].name, "bob");
  EXPECT_EQ(seen[1].kind, PDB_LINE_ACCOUNT);
  EXPECT_EQ(seen[1].loss, "the LM hash is not hexadecimal: no LM hash is read");
  EXPECT_EQ(seen[0].loss, "");
  EXPECT_EQ(seen[2].loss, "");

  // The listing decodes every line, and logs bob's as the reader does.
  LogCapture log(10);
  struct pdb_search *search = pdb_call_search_users(b.methods(), nullptr, 0);
  ASSERT_NE(search, nullptr);
  std::vector<std::string> names;
  struct samr_displayentry e;
  while (search->next_entry(search, &e) && names.size() < 10) {
    names.push_back(e.account_name);
  }
  pdb_search_destroy(search);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(log.count(non_hex_message("bob"), 0), 1) << log.dump();
}

}  // namespace
