// What the backend can store, asked through the loaded module before a
// change: the store's own rules, in its own words; the parts not given are
// not judged, and a name without its uid is judged by its characters alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

struct StorableCase {
  const char *name;
  struct pdb_storable what;
  const char *reason;  // null: storable
};

TEST(PdbStorable, TheBackendSaysWhatItCannotStore) {
  kovtest::reset_settings();
  kovtest::Backend b(nullptr);
  const std::string n158(158, 'n');
  const StorableCase cases[] = {
      {"PlainName", {"alice", false, 0, false, 0}, nullptr},
      {"EmptyName", {"", false, 0, false, 0}, "empty user name"},
      {"Colon", {"al:ice", false, 0, false, 0}, "user name contains ':'"},
      {"LineBreak", {"al\nice", false, 0, false, 0}, "user name contains a line break"},
      {"LeadingHash", {"#alice", false, 0, false, 0}, "user name begins with '#'"},
      // 158 characters and a 4-digit uid: one more than the line holds.
      {"LongNameWithItsUid",
       {n158.c_str(), true, 2004, false, 0},
       "user name and uid too long for a line"},
      {"LongNameWithoutUid", {n158.c_str(), false, 0, false, 0}, nullptr},
      {"LongNameShortUid", {n158.c_str(), true, 7, false, 0}, nullptr},
      {"ElevenFlags", {nullptr, false, 0, true, 0x07FF}, nullptr},
      {"TwelveFlags",
       {nullptr, false, 0, true, 0xFFFF},
       "account flags do not fit the flags field"},
      // The file keeps the low 16 bits; those are judged.
      {"HighFlagsDropped", {nullptr, false, 0, true, 0x10010}, nullptr},
      {"HighFlagsAndTwelveBelow",
       {nullptr, false, 0, true, 0x10FFF},
       "account flags do not fit the flags field"},
      {"NameJudgedFirst", {"a:b", false, 0, true, 0x10010}, "user name contains ':'"},
      {"NothingGiven", {nullptr, false, 0, false, 0}, nullptr},
  };
  for (const StorableCase &c : cases) {
    SCOPED_TRACE(c.name);
    const char *why = pdb_call_unstorable_reason(b.methods(), &c.what);
    if (c.reason == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, c.reason);
    }
  }
  EXPECT_EQ(pdb_call_unstorable_reason(b.methods(), nullptr), nullptr);
}

// What the backend says it can store is what its changes store, and what
// they store reads back and can be changed again: through the loaded module,
// with Unix users of the names.
class StorableAgreesWithTheChange : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::reset_settings({{"unix passwd file", dir.file("passwd")}}); }
  void TearDown() override { kovtest::reset_settings(); }

  void users(const std::vector<std::pair<std::string, unsigned>> &list) {
    std::string text;
    for (const auto &u : list) text += kovtest::passwd_line(u.first, u.second);
    kovtest::write_file(dir.file("passwd"), text, 0644);
    unix_users_flush_cache();
  }
  std::string kovfile() const { return dir.file("kovpasswd"); }

  // An account of the Unix user `name` with hashes of `fill`.
  void make_account(struct samu *acct, const std::string &name, uint8_t fill, uint32_t flags,
                    time_t lct) {
    struct passwd *pw = Get_Pwnam_alloc(nullptr, name.c_str());
    ASSERT_NE(pw, nullptr) << name;
    ASSERT_EQ(samu_set_unix(acct, pw), STATUS_SUCCESS);
    nestmem_free(pw);
    set_fields(acct, fill, flags, lct);
  }
  static void set_fields(struct samu *acct, uint8_t fill, uint32_t flags, time_t lct) {
    uint8_t lm[16], nt[16];
    memset(lm, fill, sizeof lm);
    memset(nt, fill + 1, sizeof nt);
    ASSERT_TRUE(pdb_set_lanman_passwd(acct, lm, PDB_SET));
    ASSERT_TRUE(pdb_set_nt_passwd(acct, nt, PDB_SET));
    ASSERT_TRUE(pdb_set_acct_ctrl(acct, flags, PDB_SET));
    ASSERT_TRUE(pdb_set_pass_last_set_time(acct, lct, PDB_SET));
  }
  // The account `name` as a lookup gives it has these fields.
  void expect_reads_back(struct pdb_methods *m, const std::string &name, uint8_t fill,
                         uint32_t flags, time_t lct) {
    kovtest::SamuPtr got;
    ASSERT_EQ(pdb_call_getsampwnam(m, got, name.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(std::string(pdb_get_username(got)), name);
    const uint8_t *nt = pdb_get_nt_passwd(got);
    ASSERT_NE(nt, nullptr);
    EXPECT_EQ(nt[0], static_cast<uint8_t>(fill + 1));
    EXPECT_EQ(nt[15], static_cast<uint8_t>(fill + 1));
    EXPECT_EQ(pdb_get_acct_ctrl(got), flags);
    EXPECT_EQ(pdb_get_pass_last_set_time(got), lct);
  }

  kovtest::TempDir dir;
};

// Comment lines of `n` bytes in all, so that what follows them begins at `n`.
std::string filler(size_t n) {
  std::string text;
  while (n > 0) {
    size_t len = n > 120 ? 100 : n;  // never leaves less than 2 bytes for the last line
    text += "#" + std::string(len - 2, 'f') + "\n";
    n -= len;
  }
  return text;
}

TEST_F(StorableAgreesWithTheChange, NamesUpTo161CharactersWithTheirUidAreStoredAndChanged) {
  // The reader takes 255 characters of a line: name ':' uid ':' and the
  // fields up to the last digit of the time fit for 161 characters of name
  // and uid, not for 162. Each line lies once at the file's start and once
  // so that its fields after the uid lie across the 4096-byte boundary.
  constexpr unsigned kUid = 2000;
  for (size_t name_and_uid = 158; name_and_uid <= 162; name_and_uid++) {
    const std::string name(name_and_uid - 4, 'n');
    const bool storable = name_and_uid <= 161;
    for (bool across : {false, true}) {
      SCOPED_TRACE(std::to_string(name_and_uid) + (across ? " across 4096" : " at the start"));
      users({{name, kUid}});
      const std::string before = across ? filler(4096 - 40 - (name.size() + 6)) : "";
      kovtest::write_file(kovfile(), before);
      kovtest::Backend b(kovfile());

      struct pdb_storable what = {name.c_str(), true, kUid, false, 0};
      const char *why = pdb_call_unstorable_reason(b.methods(), &what);
      EXPECT_EQ(why == nullptr, storable) << (why != nullptr ? why : "storable");

      kovtest::SamuPtr acct;
      make_account(acct, name, 0x30, ACB_NORMAL, 0x5F5E1000);
      NTSTATUS st = pdb_call_add_sam_account(b.methods(), acct);
      if (!storable) {
        EXPECT_NE(st, STATUS_SUCCESS);
        EXPECT_EQ(kovtest::read_file(kovfile()), before);
        continue;
      }
      ASSERT_EQ(st, STATUS_SUCCESS) << nt_errstr(st);
      expect_reads_back(b.methods(), name, 0x30, ACB_NORMAL, 0x5F5E1000);

      // A change of the password, the flags and the time, as a host makes it.
      kovtest::SamuPtr found;
      ASSERT_EQ(pdb_call_getsampwnam(b.methods(), found, name.c_str()), STATUS_SUCCESS);
      set_fields(found, 0x50, ACB_NORMAL | ACB_PWNOEXP, 0x6A6B6C6D);
      ASSERT_EQ(pdb_call_update_sam_account(b.methods(), found), STATUS_SUCCESS);
      expect_reads_back(b.methods(), name, 0x50, ACB_NORMAL | ACB_PWNOEXP, 0x6A6B6C6D);
      // The lines before it stay as they were.
      EXPECT_EQ(kovtest::read_file(kovfile()).compare(0, before.size(), before), 0);
    }
  }
}

TEST_F(StorableAgreesWithTheChange, FlagsAreJudgedAsAddAndUpdateStoreThem) {
  // The file keeps the low 16 bits of the host's flags: the judge, the add
  // and the update take the same bits, and what is stored reads back as
  // those bits (none reads as a normal account).
  const uint32_t flags[] = {0x00000010, 0x00010010, 0x00010000, 0x80000210, 0xFFFF0010,
                            0x000007FF, 0x00000FFF, 0x00010FFF, 0xFFFFFFFF, 0x00000000};
  users({{"bob", 1001}, {"carol", 1002}});
  for (uint32_t f : flags) {
    char trace[16];
    snprintf(trace, sizeof trace, "0x%08X", f);
    SCOPED_TRACE(trace);
    kovtest::write_file(kovfile(), "");
    kovtest::Backend b(kovfile());
    struct pdb_storable what = {nullptr, false, 0, true, f};
    const bool storable = pdb_call_unstorable_reason(b.methods(), &what) == nullptr;
    const uint32_t kept = f & 0xFFFF;
    const uint32_t read_back = kept != 0 ? kept : ACB_NORMAL;

    kovtest::SamuPtr added;
    make_account(added, "bob", 0x30, f, 1);
    EXPECT_EQ(pdb_call_add_sam_account(b.methods(), added) == STATUS_SUCCESS, storable);
    if (storable) {
      expect_reads_back(b.methods(), "bob", 0x30, read_back, 1);
    }

    kovtest::SamuPtr other;
    make_account(other, "carol", 0x30, ACB_NORMAL, 1);
    ASSERT_EQ(pdb_call_add_sam_account(b.methods(), other), STATUS_SUCCESS);
    kovtest::SamuPtr changed;
    ASSERT_EQ(pdb_call_getsampwnam(b.methods(), changed, "carol"), STATUS_SUCCESS);
    ASSERT_TRUE(pdb_set_acct_ctrl(changed, f, PDB_SET));
    EXPECT_EQ(pdb_call_update_sam_account(b.methods(), changed) == STATUS_SUCCESS, storable);
    expect_reads_back(b.methods(), "carol", 0x30, storable ? read_back : ACB_NORMAL, 1);
  }
}

}  // namespace
