// User enumeration through the loaded module and the host's search object.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::read_file;
using kovtest::write_file;

struct Row {
  uint32_t idx;
  uint32_t rid;
  uint32_t acct_flags;
  std::string account_name;
  std::string fullname;
  std::string description;
};

// A search object released at scope end (by the host's destroy, which calls
// search_end first).
struct SearchPtr {
  explicit SearchPtr(struct pdb_search *s) : p(s) {}
  ~SearchPtr() {
    if (p != nullptr) {
      pdb_search_destroy(p);
    }
  }
  SearchPtr(const SearchPtr &) = delete;
  SearchPtr &operator=(const SearchPtr &) = delete;
  struct pdb_search *operator->() const {
    return p;
  }
  struct pdb_search *p;
};

std::vector<Row> fetch_all(struct pdb_search *search) {
  std::vector<Row> rows;
  struct samr_displayentry e;
  while (search->next_entry(search, &e)) {
    rows.push_back(Row{e.idx, e.rid, e.acct_flags, e.account_name, e.fullname, e.description});
    if (rows.size() > 1000) {  // no test file holds that many: the search never ends
      ADD_FAILURE() << "next_entry keeps giving rows";
      break;
    }
  }
  return rows;
}

std::vector<std::string> names_of(const std::vector<Row> &rows) {
  std::vector<std::string> names;
  for (const auto &r : rows) {
    names.push_back(r.account_name);
  }
  return names;
}

// Messages of `text` at `level` logged from the function `func`.
int count_from(const kovtest::LogCapture &log, const std::string &text, int level,
               const std::string &func) {
  int n = 0;
  for (const auto &e : log.entries()) {
    n += e.text == text && e.level == level && e.func == func;
  }
  return n;
}

// What the backend recorded of its last call.
struct pdb_failure last_failure_of(const kovtest::Backend &b) {
  struct pdb_failure f;
  pdb_call_last_failure(b.methods(), &f);
  return f;
}

uint32_t rid_of_uid(uint32_t uid) { return algorithmic_pdb_uid_to_user_rid(uid); }

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(td.file("passwd"), kovtest::passwd_line("alice", 1000, "Alice Liddell") +
                                      kovtest::passwd_line("bob", 1001) +
                                      kovtest::passwd_line("carol", 1002, "Carol Ann,room 4") +
                                      kovtest::passwd_line("ws1$", 1005));
    kovtest::reset_settings({{"unix passwd file", td.file("passwd")}});
    unix_users_flush_cache();
  }
  void TearDown() override { kovtest::reset_settings(); }

  std::string kovfile() const { return td.file("kovpasswd"); }

  // Every kind of line: a comment, a duplicate name, a malformed line, a
  // machine account, several flag sets.
  void write_mixed_file() {
    write_file(kovfile(), "# accounts\n" + kov_line("alice", 1000, hex32(0x11), hex32(0x12)) +
                              kov_line("ws1$", 1005, hex32(0x21), hex32(0x22), "W          ") +
                              kov_line("bob", 1001, hex32(0x31), hex32(0x32), "UX         ") +
                              "no colon here\n" + "\n" +
                              kov_line("alice", 1000, hex32(0x41), hex32(0x42), "DU         ") +
                              kov_line("carol", 1002, hex32(0x51), hex32(0x52), "UL         "));
  }

  kovtest::TempDir td;
};

TEST_F(SearchTest, NoFilterListsEveryRecordInFileOrder) {
  write_mixed_file();
  kovtest::Backend be(kovfile());
  SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
  ASSERT_NE(search.p, nullptr);

  const std::vector<Row> rows = fetch_all(search.p);
  const std::vector<Row> expected = {
      {0, rid_of_uid(1000), ACB_NORMAL, "alice", "Alice Liddell", ""},
      {0, rid_of_uid(1005), ACB_WSTRUST, "ws1$", "ws1$", ""},
      {0, rid_of_uid(1001), ACB_NORMAL | ACB_PWNOEXP, "bob", "bob", ""},
      {0, rid_of_uid(1000), ACB_NORMAL | ACB_DISABLED, "alice", "Alice Liddell", ""},
      {0, rid_of_uid(1002), ACB_NORMAL | ACB_AUTOLOCK, "carol", "Carol Ann", ""},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].idx, 0u);
    EXPECT_EQ(rows[i].rid, expected[i].rid);
    EXPECT_EQ(rows[i].acct_flags, expected[i].acct_flags);
    EXPECT_EQ(rows[i].account_name, expected[i].account_name);
    EXPECT_EQ(rows[i].fullname, expected[i].fullname);
    EXPECT_EQ(rows[i].description, expected[i].description);
  }
}

TEST_F(SearchTest, RidComesFromTheAccountsSid) {
  write_mixed_file();
  kovtest::Backend be(kovfile());
  SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
  ASSERT_NE(search.p, nullptr);
  for (const auto &row : fetch_all(search.p)) {
    SCOPED_TRACE(row.account_name);
    kovtest::SamuPtr acct;
    ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, row.account_name.c_str()), STATUS_SUCCESS);
    uint32_t rid = 0;
    ASSERT_TRUE(sid_peek_rid(pdb_get_user_sid(acct), &rid));
    EXPECT_EQ(row.rid, rid);
  }
}

TEST_F(SearchTest, FilterListsRecordsSharingABit) {
  write_mixed_file();
  kovtest::Backend be(kovfile());
  struct Case {
    uint32_t filter;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {ACB_WSTRUST, {"ws1$"}},
      {ACB_DISABLED, {"alice"}},
      {ACB_PWNOEXP | ACB_AUTOLOCK, {"bob", "carol"}},
      {ACB_NORMAL, {"alice", "bob", "alice", "carol"}},
      {ACB_WSTRUST | ACB_DISABLED, {"ws1$", "alice"}},
      {0x00010000u | ACB_WSTRUST, {"ws1$"}},
      {ACB_SVRTRUST, {}},
      {0x00010000u, {}},
      {0xFFFF0000u, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.filter);
    SearchPtr search(pdb_call_search_users(be.methods(), nullptr, c.filter));
    ASSERT_NE(search.p, nullptr);  // set up, even with no rows
    EXPECT_EQ(names_of(fetch_all(search.p)), c.names);
  }
}

// A record that names no account is left out, counted and named in the
// search's failure record; the accounts after it are still listed, wherever
// it stands.
TEST_F(SearchTest, RecordWithoutAUnixUserIsSkipped) {
  const std::string alice = kov_line("alice", 1000, hex32(0x11), hex32(0x12));
  const std::string bob = kov_line("bob", 1001, hex32(0x31), hex32(0x32));
  const std::string carol = kov_line("carol", 1002, hex32(0x51), hex32(0x52));
  const std::string ghost = kov_line("ghost", 1234, hex32(0x61), hex32(0x62));
  const std::vector<std::string> files = {ghost + alice + bob + carol, alice + bob + ghost + carol,
                                          alice + bob + carol + ghost,
                                          ghost + alice + bob + ghost + carol};
  for (const std::string &content : files) {
    SCOPED_TRACE(content);
    write_file(kovfile(), content);
    kovtest::Backend be(kovfile());
    SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
    ASSERT_NE(search.p, nullptr);
    const struct pdb_failure f = last_failure_of(be);
    EXPECT_EQ(names_of(fetch_all(search.p)), (std::vector<std::string>{"alice", "bob", "carol"}));
    const unsigned ghosts = static_cast<unsigned>(kovtest::split_lines(content).size()) - 3;
    EXPECT_EQ(f.cause, PDB_CAUSE_NO_UNIX_USER);
    EXPECT_EQ(f.unbuildable, ghosts);
    ASSERT_NE(f.account, nullptr);
    EXPECT_STREQ(f.account, "ghost");
  }
}

TEST_F(SearchTest, FilteredOutRecordWithoutAUnixUserIsNotLookedUp) {
  write_file(kovfile(), kov_line("alice", 1000, hex32(0x11), hex32(0x12)) +
                            kov_line("ghost", 1234, hex32(0x61), hex32(0x62), "UX         ") +
                            kov_line("carol", 1002, hex32(0x51), hex32(0x52), "UL         "));
  kovtest::Backend be(kovfile());
  SearchPtr search(pdb_call_search_users(be.methods(), nullptr, ACB_NORMAL));
  ASSERT_NE(search.p, nullptr);
  // ghost matches ACB_NORMAL too: it is left out and the scan goes on ...
  EXPECT_EQ(last_failure_of(be).unbuildable, 1u);
  EXPECT_EQ(names_of(fetch_all(search.p)), (std::vector<std::string>{"alice", "carol"}));
  // ... and a filter it does not match passes over it without a lookup.
  SearchPtr locked(pdb_call_search_users(be.methods(), nullptr, ACB_AUTOLOCK));
  ASSERT_NE(locked.p, nullptr);
  const struct pdb_failure f = last_failure_of(be);
  EXPECT_EQ(f.cause, PDB_CAUSE_NONE);
  EXPECT_EQ(f.unbuildable, 0u);
  EXPECT_EQ(names_of(fetch_all(locked.p)), (std::vector<std::string>{"carol"}));
}

// A Unix uid above 2147483147 has no RID of its own (1000 + 2 * uid wraps in
// 32 bits): its account would share the RID of a small uid. It is left out
// with a level-0 message, so that no two rows share a RID.
TEST_F(SearchTest, AccountWhoseUidHasNoRidOfItsOwnIsLeftOut) {
  write_file(td.file("passwd"), kovtest::passwd_line("alice", 1000, "Alice Liddell") +
                                    kovtest::passwd_line("wrap", 2147484648u) +
                                    kovtest::passwd_line("edge", 2147483147u) +
                                    kovtest::passwd_line("over", 2147483148u));
  unix_users_flush_cache();
  write_file(kovfile(), kov_line("alice", 1000, hex32(0x11), hex32(0x12)) +
                            kov_line("wrap", 2147484648u, hex32(0x21), hex32(0x22)) +
                            kov_line("edge", 2147483147u, hex32(0x31), hex32(0x32)) +
                            kov_line("over", 2147483148u, hex32(0x41), hex32(0x42)));
  kovtest::Backend be(kovfile());
  kovtest::LogCapture log(0);
  SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
  ASSERT_NE(search.p, nullptr);
  const std::vector<Row> rows = fetch_all(search.p);
  EXPECT_EQ(names_of(rows), (std::vector<std::string>{"alice", "edge"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rid, 3000u);
  EXPECT_EQ(rows[1].rid, 4294967294u);
  for (const char *name : {"wrap", "over"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(log.count_containing(std::string("of ") + name + " is above 2147483147"), 1)
        << log.dump();
  }
  for (const auto &e : log.entries()) {
    if (e.text.find("is above") != std::string::npos) {
      EXPECT_EQ(e.level, 0);
    }
  }
}

TEST_F(SearchTest, AMissingFileIsNotCreatedAndGivesNoSearch) {
  kovtest::Backend be(kovfile());
  kovtest::LogCapture log;
  struct pdb_search *search = pdb_call_search_users(be.methods(), nullptr, 0);
  EXPECT_EQ(search, nullptr);
  if (search != nullptr) {
    pdb_search_destroy(search);
  }
  EXPECT_FALSE(kovtest::file_exists(kovfile())) << "a search creates no file";
}

TEST_F(SearchTest, FileThatCannotBeOpenedGivesNoSearch) {
  for (const std::string &location : {std::string(), td.file("no-such-dir/kovpasswd")}) {
    SCOPED_TRACE(location);
    kovtest::Backend be(location);
    struct pdb_search *search = pdb_call_search_users(be.methods(), nullptr, 0);
    EXPECT_EQ(search, nullptr);
    if (search != nullptr) {
      pdb_search_destroy(search);
    }
    const struct pdb_failure f = last_failure_of(be);
    EXPECT_EQ(f.cause, PDB_CAUSE_NOT_FOUND);
    EXPECT_EQ(f.unix_error, ENOENT);
    EXPECT_NE(f.operation, nullptr);
  }
}

TEST_F(SearchTest, FetchingPastTheEndKeepsGivingFalseSilently) {
  write_file(kovfile(), kov_line("bob", 1001, hex32(0x31), hex32(0x32)));
  kovtest::Backend be(kovfile());
  SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
  ASSERT_NE(search.p, nullptr);
  ASSERT_EQ(fetch_all(search.p).size(), 1u);

  kovtest::LogCapture log(10);
  struct samr_displayentry e;
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(search->next_entry(search.p, &e));
  }
  EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_F(SearchTest, RowsAreASnapshotOfTheFile) {
  write_file(kovfile(), kov_line("alice", 1000, hex32(0x11), hex32(0x12)));
  kovtest::Backend be(kovfile());
  SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
  ASSERT_NE(search.p, nullptr);

  kovtest::SamuPtr alice;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), alice, "alice"), STATUS_SUCCESS);
  ASSERT_EQ(pdb_call_delete_sam_account(be.methods(), alice), STATUS_SUCCESS);
  write_file(kovfile(), kov_line("carol", 1002, hex32(0x51), hex32(0x52)));

  EXPECT_EQ(names_of(fetch_all(search.p)), (std::vector<std::string>{"alice"}));
}

TEST_F(SearchTest, FetchedTextsOutliveSearchEnd) {
  write_mixed_file();
  kovtest::Backend be(kovfile());
  struct pdb_search *search = pdb_call_search_users(be.methods(), nullptr, 0);
  ASSERT_NE(search, nullptr);

  std::vector<struct samr_displayentry> fetched(3);
  for (auto &e : fetched) {
    ASSERT_TRUE(search->next_entry(search, &e));
    // Each fetch hands out copies of its own, owned by the search object.
    EXPECT_EQ(nestmem_parent(e.account_name), search);
    EXPECT_EQ(nestmem_parent(e.fullname), search);
    EXPECT_EQ(nestmem_parent(e.description), search);
  }
  struct pdb_search *empty = pdb_search_new(nullptr);
  ASSERT_NE(empty, nullptr);
  const size_t bare = nestmem_total_blocks(empty);
  pdb_search_destroy(empty);

  search->search_end(search);
  // The state, its rows and their texts are gone; the fetched copies stay.
  EXPECT_EQ(nestmem_total_blocks(search), bare + 3 * fetched.size());
  EXPECT_STREQ(fetched[0].account_name, "alice");
  EXPECT_STREQ(fetched[0].fullname, "Alice Liddell");
  EXPECT_STREQ(fetched[1].account_name, "ws1$");
  EXPECT_STREQ(fetched[2].account_name, "bob");
  EXPECT_STREQ(fetched[2].description, "");

  // The host calls search_end once; its destroy must not call it again.
  search->search_end = nullptr;
  pdb_search_destroy(search);
}

// A failed allocation during the set-up fails the search as a whole, with
// a level-0 message: a listing cut short would hide accounts. The failure
// points are found by sweeping until the search has run through untouched
// many times in a row.
TEST_F(SearchTest, AllocationFailureDuringSetUpFailsTheSearch) {
  write_mixed_file();
  kovtest::Backend be(kovfile());
  const std::vector<std::string> all = {"alice", "ws1$", "bob", "alice", "carol"};
  int complete_in_a_row = 0;
  int failed = 0;
  // The set-up's own messages carry the method's name in their header,
  // whichever of its steps logs them.
  int samu_new_failed = 0;
  int copy_failed = 0;
  for (long n = 0; n < 2000 && complete_in_a_row < 30; n++) {
    SCOPED_TRACE(n);
    kovtest::LogCapture log(0);
    nestmem_fail_after(n);
    SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
    nestmem_fail_after(-1);
    if (search.p == nullptr) {
      complete_in_a_row = 0;
      failed++;
      // The first allocation is the host's own search object.
      EXPECT_TRUE(n == 0 || !log.entries().empty()) << "a silent failure";
      if (n > 0) {  // else the host failed before it called the backend
        const struct pdb_failure f = last_failure_of(be);
        EXPECT_EQ(f.cause, PDB_CAUSE_NO_MEMORY) << log.dump();
        EXPECT_EQ(f.unbuildable, 0u) << "no account was taken for one without a Unix user";
      }
      const int ours = count_from(log, "samu_new failed\n", 0, "kovpasswd_search_users") +
                       count_from(log, "nestmem_strdup failed\n", 0, "kovpasswd_search_users");
      EXPECT_EQ(ours, log.count("samu_new failed\n") + log.count("nestmem_strdup failed\n"))
          << log.dump();
      samu_new_failed += count_from(log, "samu_new failed\n", 0, "kovpasswd_search_users");
      copy_failed += count_from(log, "nestmem_strdup failed\n", 0, "kovpasswd_search_users");
      continue;
    }
    EXPECT_EQ(names_of(fetch_all(search.p)), all);
    EXPECT_EQ(log.count_containing("failed"), 0) << log.dump();
    complete_in_a_row++;
  }
  EXPECT_EQ(complete_in_a_row, 30);
  EXPECT_GT(failed, 0);
  EXPECT_GT(samu_new_failed, 0);
  EXPECT_GT(copy_failed, 0);
}

TEST_F(SearchTest, FailedCopyOnFetchOffersTheSameRowAgain) {
  write_mixed_file();
  kovtest::Backend be(kovfile());
  SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
  ASSERT_NE(search.p, nullptr);
  struct samr_displayentry e;
  ASSERT_TRUE(search->next_entry(search.p, &e));
  ASSERT_STREQ(e.account_name, "alice");

  for (long n = 0; n < 3; n++) {  // each of the three copies in turn
    SCOPED_TRACE(n);
    kovtest::LogCapture log(10);
    nestmem_fail_after(n);
    EXPECT_FALSE(search->next_entry(search.p, &e));
    nestmem_fail_after(-1);
    EXPECT_EQ(count_from(log, "nestmem_strdup failed\n", 0, "kovpasswd_search_next_entry"), 1)
        << log.dump();
  }
  ASSERT_TRUE(search->next_entry(search.p, &e));
  EXPECT_STREQ(e.account_name, "ws1$");
  EXPECT_EQ(names_of(fetch_all(search.p)), (std::vector<std::string>{"bob", "alice", "carol"}));
}

// A search pins the host's view of the Unix users while it builds its rows,
// so the Unix user file is checked once per search instead of once per
// record, and gives the pin back when its set-up ends: however the set-up
// ended, and while the search is still open, a replacement of the file
// shows at the next lookup.
TEST_F(SearchTest, UnixUsersArePinnedOnlyWhileASearchIsSetUp) {
  // Replaced as an administrator's tools replace it: a new file renamed over it.
  auto replace_unix_users = [this](const std::string &content) {
    write_file(td.file("passwd.new"), content);
    ASSERT_EQ(rename(td.file("passwd.new").c_str(), td.file("passwd").c_str()), 0);
  };
  const std::string users =
      kovtest::passwd_line("alice", 1000, "Alice Liddell") + kovtest::passwd_line("bob", 1001) +
      kovtest::passwd_line("carol", 1002, "Carol Ann,room 4") + kovtest::passwd_line("ws1$", 1005);
  const std::string without_bob = kovtest::passwd_line("alice", 1000, "Alice Liddell") +
                                  kovtest::passwd_line("carol", 1002, "Carol Ann,room 4") +
                                  kovtest::passwd_line("ws1$", 1005);
  struct Case {
    const char *what;
    std::function<void(kovtest::Backend &)> end;  // starts and ends one search
  };
  const std::vector<Case> cases = {
      {"ended after every row",
       [](kovtest::Backend &be) {
         SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
         ASSERT_NE(search.p, nullptr);
         fetch_all(search.p);
       }},
      {"ended before the first row",
       [](kovtest::Backend &be) {
         SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
         ASSERT_NE(search.p, nullptr);
       }},
      {"released without search_end",
       [](kovtest::Backend &be) {
         struct pdb_search *search = pdb_call_search_users(be.methods(), nullptr, 0);
         ASSERT_NE(search, nullptr);
         nestmem_free(search);
       }},
      {"failed for memory",
       [](kovtest::Backend &be) {
         nestmem_fail_after(3);
         struct pdb_search *search = pdb_call_search_users(be.methods(), nullptr, 0);
         nestmem_fail_after(-1);
         EXPECT_EQ(search, nullptr);
         pdb_search_destroy(search);
       }},
      {"failed to open the file",
       [this](kovtest::Backend &) {
         kovtest::Backend elsewhere(td.file("no-such-dir/kovpasswd"));
         EXPECT_EQ(pdb_call_search_users(elsewhere.methods(), nullptr, 0), nullptr);
       }},
  };
  write_mixed_file();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(td.file("passwd"), users);
    unix_users_flush_cache();
    kovtest::Backend be(kovfile());
    c.end(be);
    replace_unix_users(without_bob);
    kovtest::SamuPtr bob;
    EXPECT_EQ(pdb_call_getsampwnam(be.methods(), bob, "bob"), STATUS_UNSUCCESSFUL)
        << "the Unix users stayed pinned";
  }

  // While a search is open, a Unix user added since is found, one removed
  // since is gone, and the search's rows stay those of its start.
  write_file(td.file("passwd"), users);
  unix_users_flush_cache();
  write_file(kovfile(), read_file(kovfile()) + kov_line("dave", 1003, hex32(0x71), hex32(0x72)));
  kovtest::Backend be(kovfile());
  {
    SearchPtr search(pdb_call_search_users(be.methods(), nullptr, 0));
    ASSERT_NE(search.p, nullptr);
    replace_unix_users(without_bob + kovtest::passwd_line("dave", 1003));
    kovtest::SamuPtr dave;
    EXPECT_EQ(pdb_call_getsampwnam(be.methods(), dave, "dave"), STATUS_SUCCESS)
        << "the open search kept the Unix users pinned";
    kovtest::SamuPtr bob;
    EXPECT_EQ(pdb_call_getsampwnam(be.methods(), bob, "bob"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(names_of(fetch_all(search.p)),
              (std::vector<std::string>{"alice", "ws1$", "bob", "alice", "carol"}));
  }
}

TEST_F(SearchTest, SearchesAreIndependent) {
  write_mixed_file();
  kovtest::Backend be(kovfile());
  SearchPtr first(pdb_call_search_users(be.methods(), nullptr, 0));
  SearchPtr second(pdb_call_search_users(be.methods(), nullptr, ACB_WSTRUST));
  ASSERT_NE(first.p, nullptr);
  ASSERT_NE(second.p, nullptr);
  struct samr_displayentry e;
  ASSERT_TRUE(first->next_entry(first.p, &e));
  EXPECT_STREQ(e.account_name, "alice");
  EXPECT_EQ(names_of(fetch_all(second.p)), (std::vector<std::string>{"ws1$"}));
  EXPECT_EQ(names_of(fetch_all(first.p)),
            (std::vector<std::string>{"ws1$", "bob", "alice", "carol"}));
}

}  // namespace
