// Account records, the Unix user index and the framework's method tables,
// slot calls and search objects.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::SamuPtr;

// The conversion to std::string copies the characters before the local buffer goes out of scope,
// so the returned text can outlive it.
std::string sid_text(const struct dom_sid *sid) {
  struct dom_sid_buf buf;
  return dom_sid_str_buf(sid, &buf);
}

// Pins what an untouched record reads as. Texts are empty strings rather than null, while the two
// password hashes are null, so callers can print a text without a check but must test a hash
// before using it.
TEST(SamuTest, NewRecordIsEmptyWithDefaultStates) {
  SamuPtr s;
  ASSERT_NE(s.get(), nullptr);
  EXPECT_STREQ(nestmem_get_name(s.get()), "struct samu");
  EXPECT_STREQ(pdb_get_username(s), "");
  EXPECT_STREQ(pdb_get_fullname(s), "");
  EXPECT_STREQ(pdb_get_acct_desc(s), "");
  EXPECT_EQ(pdb_get_lanman_passwd(s), nullptr);
  EXPECT_EQ(pdb_get_nt_passwd(s), nullptr);
  EXPECT_EQ(pdb_get_acct_ctrl(s), 0u);
  EXPECT_EQ(pdb_get_pass_last_set_time(s), 0);
  EXPECT_EQ(sid_text(pdb_get_user_sid(s)), "S-0-0");
  EXPECT_EQ(pdb_get_user_rid(s), 0u);
  // Runs over the enumerators from PDB_USERNAME up to but not including PDB_COUNT, so a newly
  // added element that starts in another state fails here, with its number printed.
  for (int e = PDB_USERNAME; e < PDB_COUNT; e++) {
    EXPECT_EQ(pdb_get_init_flags(s, static_cast<enum pdb_elements>(e)), PDB_DEFAULT) << e;
  }
}

// Each setter takes a value together with a state, and the two are read back separately. The
// username alone gets PDB_CHANGED while the others get PDB_SET, which shows that states are kept
// per element.
TEST(SamuTest, SettersStoreValuesAndTheirStates) {
  SamuPtr s;
  const uint8_t lm[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t nt[16];
  memset(nt, 0xAA, sizeof nt);
  struct dom_sid sid;
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1234", &sid));
  ASSERT_TRUE(pdb_set_username(s, "bob", PDB_CHANGED));
  ASSERT_TRUE(pdb_set_fullname(s, "Bob B", PDB_SET));
  ASSERT_TRUE(pdb_set_acct_desc(s, "desc", PDB_SET));
  ASSERT_TRUE(pdb_set_lanman_passwd(s, lm, PDB_SET));
  ASSERT_TRUE(pdb_set_nt_passwd(s, nt, PDB_SET));
  ASSERT_TRUE(pdb_set_acct_ctrl(s, ACB_NORMAL | ACB_PWNOEXP, PDB_SET));
  ASSERT_TRUE(pdb_set_pass_last_set_time(s, 1234567, PDB_SET));
  ASSERT_TRUE(pdb_set_pass_can_change_time(s, 7654321, PDB_SET));
  ASSERT_TRUE(pdb_set_user_sid(s, &sid, PDB_SET));
  ASSERT_TRUE(pdb_set_unix_uid(s, 4242, PDB_SET));
  memset(nt, 0, sizeof nt);  // the record keeps its own copy

  EXPECT_STREQ(pdb_get_username(s), "bob");
  EXPECT_EQ(pdb_get_init_flags(s, PDB_USERNAME), PDB_CHANGED);
  EXPECT_STREQ(pdb_get_fullname(s), "Bob B");
  EXPECT_STREQ(pdb_get_acct_desc(s), "desc");
  ASSERT_NE(pdb_get_lanman_passwd(s), nullptr);
  EXPECT_EQ(memcmp(pdb_get_lanman_passwd(s), lm, 16), 0);
  ASSERT_NE(pdb_get_nt_passwd(s), nullptr);
  EXPECT_EQ(pdb_get_nt_passwd(s)[15], 0xAA);
  EXPECT_EQ(pdb_get_acct_ctrl(s), ACB_NORMAL | ACB_PWNOEXP);
  EXPECT_EQ(pdb_get_pass_last_set_time(s), 1234567);
  EXPECT_EQ(pdb_get_pass_can_change_time(s), 7654321);
  // The rid is never set directly: it is the last part of the SID given above, so
  // S-1-5-21-1-2-3-1234 yields 1234.
  EXPECT_EQ(pdb_get_user_rid(s), 1234u);
  EXPECT_EQ(pdb_get_unix_uid(s), 4242u);
  const enum pdb_elements set_ones[] = {PDB_FULLNAME,      PDB_ACCTDESC, PDB_LMPASSWD,
                                        PDB_NTPASSWD,      PDB_ACCTCTRL, PDB_PASSLASTSET,
                                        PDB_CANCHANGETIME, PDB_UNIXUID,  PDB_USERSID};
  for (auto e : set_ones) {
    EXPECT_EQ(pdb_get_init_flags(s, e), PDB_SET) << e;
  }

  // A null hash clears the field; setting a text from itself is safe.
  ASSERT_TRUE(pdb_set_nt_passwd(s, nullptr, PDB_CHANGED));
  EXPECT_EQ(pdb_get_nt_passwd(s), nullptr);
  EXPECT_EQ(pdb_get_init_flags(s, PDB_NTPASSWD), PDB_CHANGED);
  // The argument points into the very text being replaced, so a setter that released the old
  // string before copying the new one would read freed memory.
  ASSERT_TRUE(pdb_set_username(s, pdb_get_username(s), PDB_SET));
  EXPECT_STREQ(pdb_get_username(s), "bob");
  // Texts are children of the record, replaced without leaving the old ones.
  EXPECT_EQ(nestmem_total_blocks(s.get()), 4u);
}

// The full name is the gecos text up to its first comma; when that part is empty, or gecos is
// null, the username stands in. The SID is the configured domain SID with a rid appended, here 2 *
// 1001 + 1000 = 3002, so changing that formula would give existing users other SIDs.
TEST(SamuTest, SetUnixTakesNameUidSidAndFullName) {
  kovtest::reset_settings({{"domain sid", "S-1-5-21-11-22-33"}});
  struct Case {
    const char *gecos;
    const char *fullname;
  } cases[] = {
      {"Alice Smith,Room 1,555-1234,", "Alice Smith"},
      {"Alice Smith", "Alice Smith"},
      {"", "alice"},
      {",Room 1", "alice"},
      {nullptr, "alice"},
  };
  for (const auto &c : cases) {
    SamuPtr s;
    // Zeroing first leaves the fields that are not assigned below as null or 0 instead of stack
    // garbage.
    struct passwd pw = {};
    pw.pw_name = const_cast<char *>("alice");
    pw.pw_uid = 1001;
    pw.pw_gecos = const_cast<char *>(c.gecos);
    ASSERT_EQ(samu_set_unix(s, &pw), STATUS_SUCCESS);
    EXPECT_STREQ(pdb_get_username(s), "alice");
    EXPECT_STREQ(pdb_get_fullname(s), c.fullname) << (c.gecos ? c.gecos : "(null)");
    EXPECT_STREQ(pdb_get_acct_desc(s), "");
    EXPECT_EQ(pdb_get_unix_uid(s), 1001u);
    EXPECT_EQ(sid_text(pdb_get_user_sid(s)), "S-1-5-21-11-22-33-3002");
    EXPECT_EQ(pdb_get_user_rid(s), 3002u);
    EXPECT_EQ(pdb_get_init_flags(s, PDB_USERSID), PDB_SET);
    EXPECT_EQ(pdb_get_init_flags(s, PDB_USERNAME), PDB_SET);
    EXPECT_EQ(pdb_get_init_flags(s, PDB_FULLNAME), PDB_SET);
  }
  SamuPtr s;
  EXPECT_EQ(samu_set_unix(s, nullptr), STATUS_INVALID_PARAMETER);
  // Settings are shared by the whole test program, so the domain SID given above has to be dropped
  // before another test runs.
  kovtest::reset_settings();
}

TEST(SamuTest, CopyIsDeepAndCarriesTheStates) {
  SamuPtr dst;
  // The target starts with a username of its own so that the copy has something to replace.
  ASSERT_TRUE(pdb_set_username(dst, "old", PDB_SET));
  // Held as a plain pointer because it must be freed halfway through the test, before the copy is
  // read.
  struct samu *src = samu_new(nullptr);
  const uint8_t nt[16] = {9};
  ASSERT_TRUE(pdb_set_username(src, "carol", PDB_CHANGED));
  ASSERT_TRUE(pdb_set_nt_passwd(src, nt, PDB_SET));
  ASSERT_TRUE(pdb_set_acct_ctrl(src, ACB_WSTRUST, PDB_SET));
  ASSERT_TRUE(pdb_copy_sam_account(dst, src));
  nestmem_free(src);  // the copy shares nothing with the source
  EXPECT_STREQ(pdb_get_username(dst), "carol");
  EXPECT_EQ(pdb_get_init_flags(dst, PDB_USERNAME), PDB_CHANGED);
  ASSERT_NE(pdb_get_nt_passwd(dst), nullptr);
  EXPECT_EQ(pdb_get_nt_passwd(dst)[0], 9);
  EXPECT_EQ(pdb_get_lanman_passwd(dst), nullptr);
  EXPECT_EQ(pdb_get_acct_ctrl(dst), static_cast<uint32_t>(ACB_WSTRUST));
  EXPECT_EQ(pdb_get_init_flags(dst, PDB_FULLNAME), PDB_DEFAULT);
  // Two blocks are the record and "carol". The earlier "old" is gone, and the full name, never set
  // in the source, got no block.
  EXPECT_EQ(nestmem_total_blocks(dst.get()), 2u);

  // Out of memory: false, and the target is as it was.
  SamuPtr other;
  ASSERT_TRUE(pdb_set_username(other, "dave", PDB_SET));
  // Zero makes the next allocation fail, and -1 turns the failing off again. The source is filled
  // beforehand, so the copy itself is what runs out of memory.
  nestmem_fail_after(0);
  EXPECT_FALSE(pdb_copy_sam_account(dst, other));
  nestmem_fail_after(-1);
  EXPECT_STREQ(pdb_get_username(dst), "carol");
}

// Points the user lookup at a passwd file in a temporary directory. Only the path is set up; each
// test writes the file itself before its first lookup.
class UnixUsersTest : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::reset_settings({{"unix passwd file", dir.file("passwd")}}); }
  void TearDown() override {
    // The index outlives a single lookup, so it is dropped here to keep one test's users from
    // reaching the next.
    unix_users_flush_cache();
    kovtest::reset_settings();
  }
  // The uid of `name`, or -1 when there is no such user.
  long uid_of(const char *name) {
    // A null context makes the entry a top-level block owned by this helper, hence the explicit
    // free once the uid has been read out.
    struct passwd *pw = Get_Pwnam_alloc(nullptr, name);
    if (pw == nullptr) {
      return -1;
    }
    long uid = pw->pw_uid;
    nestmem_free(pw);
    return uid;
  }
  kovtest::TempDir dir;
};

// Ownership is a chain: the context holds the entry and the entry holds its strings. A caller
// therefore keeps the entry as long as the context lives and must not use any of its strings after
// that.
TEST_F(UnixUsersTest, EntryIsACopyUnderTheContext) {
  kovtest::write_file(dir.file("passwd"), "alice:x:1001:100:Alice A,,,:/home/alice:/bin/bash\n");
  void *ctx = nestmem_zero(nullptr, 0, "ctx");
  struct passwd *pw = Get_Pwnam_alloc(ctx, "alice");
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(nestmem_get_name(pw), "struct passwd");
  EXPECT_EQ(nestmem_parent(pw), ctx);
  EXPECT_EQ(nestmem_parent(pw->pw_name), pw);
  EXPECT_STREQ(pw->pw_name, "alice");
  EXPECT_STREQ(pw->pw_passwd, "x");
  EXPECT_EQ(pw->pw_uid, 1001u);
  EXPECT_EQ(pw->pw_gid, 100u);
  EXPECT_STREQ(pw->pw_gecos, "Alice A,,,");
  EXPECT_STREQ(pw->pw_dir, "/home/alice");
  EXPECT_STREQ(pw->pw_shell, "/bin/bash");
  nestmem_free(ctx);
  EXPECT_EQ(uid_of("nobody-here"), -1);
  EXPECT_EQ(uid_of(""), -1);
  EXPECT_EQ(uid_of("ALICE"), -1) << "Unix names are exact";
}

// An entry needs exactly seven fields, a name, and a numeric uid and gid. "short" has six fields,
// "long" eight, "huge" a uid beyond 32 bits, and "nogid" an empty gid. An empty gecos is accepted,
// as "good" shows. A bad line costs only itself: reading goes on with the next one.
TEST_F(UnixUsersTest, MalformedLinesAreSkipped) {
  kovtest::write_file(dir.file("passwd"),
                      "short:x:1:1:g:/h\n"
                      "long:x:2:2:g:/h:/bin/sh:extra\n"
                      "letters:x:abc:3:g:/h:/bin/sh\n"
                      "negative:x:-4:4:g:/h:/bin/sh\n"
                      "huge:x:99999999999:5:g:/h:/bin/sh\n"
                      "nogid:x:6::g:/h:/bin/sh\n"
                      ":x:7:7:g:/h:/bin/sh\n"
                      "\n"
                      "good:x:8:8::/h:/bin/sh\n"
                      "good:x:9:9::/h:/bin/sh\n"
                      "last:x:10:10:g:/h:/bin/sh");  // no final newline
  // The line with an empty name and the blank line give nothing to look up; they are covered by
  // the entries after them still being found.
  const char *skipped[] = {"short", "long", "letters", "negative", "huge", "nogid"};
  for (const char *n : skipped) {
    EXPECT_EQ(uid_of(n), -1) << n;
  }
  EXPECT_EQ(uid_of("good"), 8) << "the first entry of a name wins";
  EXPECT_EQ(uid_of("last"), 10);
}

// The order of steps matters: lookups before each change make sure an index already exists, so
// every later answer shows whether it was refreshed.
TEST_F(UnixUsersTest, IndexFollowsTheFile) {
  kovtest::write_file(dir.file("passwd"), kovtest::passwd_line("alice", 1001));
  EXPECT_EQ(uid_of("alice"), 1001);
  // This miss must not be remembered, since bob is added to the file next.
  EXPECT_EQ(uid_of("bob"), -1);

  // Rewritten in place: a new user and a changed uid.
  kovtest::write_file(dir.file("passwd"),
                      kovtest::passwd_line("alice", 2001) + kovtest::passwd_line("bob", 1002));
  EXPECT_EQ(uid_of("alice"), 2001);
  EXPECT_EQ(uid_of("bob"), 1002);

  // Rewritten in place at once with the same size: the file's times may
  // not have moved, yet the change is seen.
  for (unsigned uid = 2002; uid < 2010; uid++) {
    kovtest::write_file(dir.file("passwd"),
                        kovtest::passwd_line("alice", uid) + kovtest::passwd_line("bob", 1002));
    EXPECT_EQ(uid_of("alice"), uid);
  }

  // Replaced by a rename, same size as before.
  kovtest::write_file(dir.file("passwd.new"),
                      kovtest::passwd_line("alice", 3001) + kovtest::passwd_line("bob", 1003));
  // A rename puts a different file under the same path, so an index tied to the old file would go
  // on answering 2009 for alice.
  ASSERT_EQ(rename(dir.file("passwd.new").c_str(), dir.file("passwd").c_str()), 0);
  EXPECT_EQ(uid_of("alice"), 3001);
  EXPECT_EQ(uid_of("bob"), 1003);

  // Gone: nobody.
  ASSERT_EQ(unlink(dir.file("passwd").c_str()), 0);
  // A missing file means no users; the last good index must not go on answering.
  EXPECT_EQ(uid_of("alice"), -1);
  kovtest::write_file(dir.file("passwd"), kovtest::passwd_line("carol", 1004));
  EXPECT_EQ(uid_of("carol"), 1004);

  // Another file named by the setting is another index.
  kovtest::write_file(dir.file("passwd2"), kovtest::passwd_line("dave", 1005));
  kovtest::reset_settings({{"unix passwd file", dir.file("passwd2")}});
  EXPECT_EQ(uid_of("carol"), -1);
  EXPECT_EQ(uid_of("dave"), 1005);
}

// Looks up every 499th user from 0 to 4990, eleven in all. Each uid is 10000 plus the number in
// the name, so user4990 must give 14990 and a mix-up between entries would show.
TEST_F(UnixUsersTest, ManyUsersAreAllFound) {
  std::string content;
  for (unsigned i = 0; i < 5000; i++) {
    content += kovtest::passwd_line("user" + std::to_string(i), 10000 + i);
  }
  kovtest::write_file(dir.file("passwd"), content);
  for (unsigned i = 0; i < 5000; i += 499) {
    EXPECT_EQ(uid_of(("user" + std::to_string(i)).c_str()), 10000 + i);
  }
}

// Does not use the fixture, which would set the passwd path. The system's answer comes back as the
// same kind of named block, so callers free it the same way whichever source replied.
TEST(UnixUsersSystemTest, WithoutTheSettingTheSystemAnswers) {
  kovtest::reset_settings();
  struct passwd *pw = Get_Pwnam_alloc(nullptr, "root");
  ASSERT_NE(pw, nullptr) << "every Linux system has root";
  EXPECT_EQ(pw->pw_uid, 0u);
  EXPECT_STREQ(nestmem_get_name(pw), "struct passwd");
  nestmem_free(pw);
  EXPECT_EQ(Get_Pwnam_alloc(nullptr, "no-such-user-kovtest"), nullptr);
}

// A method table of our own, to watch what the framework does around slots.
std::vector<std::string> g_events;

// Used as a block destructor: it logs the text held in the block that is about to be released, so
// the event list shows when the block was freed.
void note(void *p) { g_events.push_back(static_cast<const char *>(p)); }

// Leaves a string on the temporary context without freeing it, and logs "call" before returning.
// Whoever cleans up that context then adds the string's own text to the log. The status is an odd
// one for a lookup, so the test can tell that it is passed through unchanged.
NTSTATUS slot_getsampwnam(struct pdb_methods *, struct samu *, const char *name) {
  char *tmp = nestmem_strdup(nestmem_tos(), name);
  nestmem_set_destructor(tmp, note);
  g_events.push_back("call");
  return STATUS_USER_EXISTS;
}

// Counts the stored number down to zero: starting from 2, it gives idx 1, then idx 0, then false.
bool search_next(struct pdb_search *s, struct samr_displayentry *e) {
  int *left = static_cast<int *>(s->private_data);
  if (*left == 0) {
    return false;
  }
  e->idx = static_cast<uint32_t>(--*left);
  return true;
}

void search_end(struct pdb_search *) { g_events.push_back("end"); }

// Refuses ACB_DISABLED before allocating or filling in anything, which gives the tests a start
// that fails.
bool slot_search(struct pdb_methods *, struct pdb_search *s, uint32_t acct_flags) {
  if (acct_flags == ACB_DISABLED) {
    return false;
  }
  // The counter is a child of the search object, so it goes away with it and search_end has
  // nothing to free.
  int *left = static_cast<int *>(nestmem_zero(s, sizeof(int), "int"));
  *left = 2;
  s->private_data = left;
  s->next_entry = search_next;
  s->search_end = search_end;
  return true;
}

void free_private(void **vp) {
  g_events.push_back("free_private_data");
  *vp = nullptr;
}

// Follows a table from creation to destruction. A fresh table answers STATUS_NOT_IMPLEMENTED for
// the slots called here that were not replaced.
TEST(FrameworkTest, SlotCallsFreeTheTemporaryContext) {
  g_events.clear();
  struct pdb_methods *m = nullptr;
  ASSERT_EQ(make_pdb_method(&m), STATUS_SUCCESS);
  EXPECT_STREQ(nestmem_get_name(m), "struct pdb_methods");
  EXPECT_EQ(nestmem_parent(m), nullptr);
  m->getsampwnam = slot_getsampwnam;
  SamuPtr s;
  EXPECT_EQ(pdb_call_getsampwnam(m, s, "tmpname"), STATUS_USER_EXISTS);
  // The order is the point: the temporary string lives while the slot runs and is freed before the
  // wrapper returns. Something a slot must hand back to its caller cannot stay on that context.
  EXPECT_EQ(g_events, (std::vector<std::string>{"call", "tmpname"}));
  EXPECT_EQ(pdb_call_add_sam_account(m, s), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(pdb_call_update_sam_account(m, s), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(pdb_call_delete_sam_account(m, s), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(pdb_call_rename_sam_account(m, s, "x"), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(pdb_call_getsampwsid(m, s, get_global_sam_sid()), STATUS_NOT_IMPLEMENTED);

  m->free_private_data = free_private;
  // Any non-null pointer would do; free_private only logs and clears it, so the vector itself is
  // not freed.
  m->private_data = &g_events;
  pdb_destroy(m);
  EXPECT_EQ(g_events.back(), "free_private_data");
  pdb_destroy(nullptr);
}

TEST(FrameworkDeathTest, ATableOfAnotherTypeIsCaughtAtOnce) {
  // In this style the child process starts the test program afresh and runs only this test,
  // instead of carrying on from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct samu *s = samu_new(nullptr);
  auto *wrong = reinterpret_cast<struct pdb_methods *>(s);
  // The type is told from the block's name, so a wrong cast is stopped before a field is read
  // through it. The abort happens in a child process, which leaves s intact here for the second
  // check and the final free.
  EXPECT_DEATH(pdb_destroy(wrong), "expected \"struct pdb_methods\", found \"struct samu\"");
  EXPECT_DEATH(pdb_call_getsampwnam(wrong, s, "x"), "found \"struct samu\"");
  nestmem_free(s);
}

TEST(FrameworkTest, SearchObjectsLiveUnderTheirContext) {
  g_events.clear();
  struct pdb_methods *m = nullptr;
  ASSERT_EQ(make_pdb_method(&m), STATUS_SUCCESS);
  m->search_users = slot_search;
  void *ctx = nestmem_zero(nullptr, 0, "ctx");

  struct pdb_search *s = pdb_call_search_users(m, ctx, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(nestmem_get_name(s), "struct pdb_search");
  EXPECT_EQ(nestmem_parent(s), ctx);
  struct samr_displayentry e = {};
  EXPECT_TRUE(s->next_entry(s, &e));
  EXPECT_TRUE(s->next_entry(s, &e));
  EXPECT_FALSE(s->next_entry(s, &e));
  pdb_search_destroy(s);
  // Destroying the search calls its search_end exactly once.
  EXPECT_EQ(g_events, std::vector<std::string>{"end"});
  // Only the context itself remains, so the search object and the counter below it are both gone.
  EXPECT_EQ(nestmem_total_blocks(ctx), 1u);

  // A refused start gives null and leaves nothing behind.
  EXPECT_EQ(pdb_call_search_users(m, ctx, ACB_DISABLED), nullptr);
  EXPECT_EQ(nestmem_total_blocks(ctx), 1u);
  nestmem_fail_after(0);
  EXPECT_EQ(pdb_call_search_users(m, ctx, 0), nullptr);
  nestmem_fail_after(-1);
  // Still the single "end" from the first search: neither failed start ran search_end, so that
  // hook may count on a search that did begin.
  EXPECT_EQ(g_events.size(), 1u);

  // Freeing the context without destroying the search is no leak either.
  ASSERT_NE(pdb_call_search_users(m, ctx, 0), nullptr);
  nestmem_free(ctx);
  // The table was created without a parent, so freeing the context does not touch it and it needs
  // its own destroy.
  pdb_destroy(m);
}

}  // namespace
