// Conversion between the host's account records and file lines, seen through
// the loaded module: accounts go into the file with add_sam_account and
// update_sam_account, and come back out with the lookups.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::LogCapture;
using kovtest::SamuPtr;

const std::string kNoHash(32, 'X');
// Used for a missing hash when the account needs no password: 11 characters and 21 X make up the
// same 32 as a hash.
const std::string kNoPassword = "NO PASSWORD" + std::string(21, 'X');
// The text says build_sam_pass, while the log header names build_kov_pass, as the count_from
// checks below require. The blank before the newline belongs to the message, since texts are
// compared exactly.
const std::string kNonUserRid =
    "build_sam_pass: Failing attempt to store user with non-uid based user RID. \n";

// One byte repeated 16 times, the binary form of hex32(b). An empty vector, by contrast, stands
// for no hash in set_secrets.
std::vector<uint8_t> bytes16(uint8_t b) { return std::vector<uint8_t>(16, b); }

// Entries of `text` at level 0 whose header names `func`.
int count_from(const LogCapture &log, const std::string &text, const std::string &func) {
  // LogCapture's count is given only text and level; this one also ties the message to the
  // function that logged it.
  int n = 0;
  for (const auto &e : log.entries()) {
    n += e.text == text && e.level == 0 && e.func == func;
  }
  return n;
}

// The last call failed on the Unix user database, with `err`, in the step
// `operation`: not on an account taken for one without a Unix user, nor on a
// guest account taken for one that does not exist.
void expect_unix_users_failure(const kovtest::Backend &b, int err, const char *operation) {
  struct pdb_failure f;
  pdb_call_last_failure(b.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_UNIX_USERS);
  EXPECT_EQ(f.unix_error, err);
  ASSERT_NE(f.operation, nullptr);
  EXPECT_STREQ(f.operation, operation);
  EXPECT_EQ(f.unbuildable, 0u);
}

struct dom_sid domain_sid_with(uint32_t rid) {
  struct dom_sid sid;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(sid_compose(&sid, get_global_sam_sid(), rid));
  return sid;
}

// The account the host makes for a Unix user: user name and user SID set.
void fill_from_unix(struct samu *acct, const char *name) {
  struct passwd *pw = Get_Pwnam_alloc(nullptr, name);
  ASSERT_NE(pw, nullptr) << name;
  EXPECT_EQ(samu_set_unix(acct, pw), STATUS_SUCCESS);
  nestmem_free(pw);
}

// An account that has a name and, unless `sid_state` is PDB_DEFAULT, a user SID of `rid`.
void fill_named(struct samu *acct, const char *name, uint32_t rid, enum pdb_value_state sid_state) {
  ASSERT_TRUE(pdb_set_username(acct, name, PDB_SET));
  // With PDB_DEFAULT the rid argument is ignored and no SID is set, so the account keeps the state
  // it was created with.
  if (sid_state != PDB_DEFAULT) {
    struct dom_sid sid = domain_sid_with(rid);
    ASSERT_TRUE(pdb_set_user_sid(acct, &sid, sid_state));
  }
}

void set_secrets(struct samu *acct, const std::vector<uint8_t> &lm, const std::vector<uint8_t> &nt,
                 uint32_t flags, time_t last_set) {
  // An empty vector's data() need not be null, so the missing hash is passed on as an explicit
  // null pointer.
  ASSERT_TRUE(pdb_set_lanman_passwd(acct, lm.empty() ? nullptr : lm.data(), PDB_SET));
  ASSERT_TRUE(pdb_set_nt_passwd(acct, nt.empty() ? nullptr : nt.data(), PDB_SET));
  ASSERT_TRUE(pdb_set_acct_ctrl(acct, flags, PDB_SET));
  ASSERT_TRUE(pdb_set_pass_last_set_time(acct, last_set, PDB_SET));
}

// Sets up a database with alice as an ordinary user and gast as the guest account. Other names in
// the tests, such as carol or erin, have no Unix user, which shows that the conversion to a line
// works from the SID and not from the name.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kovtest::write_file(dir.file("passwd"),
                        kovtest::passwd_line("alice", 1001, "Alice Liddell") +
                            kovtest::passwd_line("gast", 999, "Guest"),
                        0644);
    configure("gast");
  }
  void TearDown() override { kovtest::reset_settings(); }
  // Passes the passwd path along with the guest name each time, so a test can switch the guest
  // account and keep its user database.
  void configure(const std::string &guest) {
    kovtest::reset_settings({{"unix passwd file", dir.file("passwd")}, {"guest account", guest}});
  }

  kovtest::TempDir dir;
};

// ---- account -> file line (add) ----

TEST_F(ConvertTest, AddWritesTheConvertedRecord) {
  // 1000 + 2 * 4242 = 9484. No Unix user has the uid 4242, so the file line can only get it by
  // reversing this formula.
  const uint32_t rid_4242 = algorithmic_pdb_uid_to_user_rid(4242);
  struct Case {
    const char *what;
    // A std::function, because one of the builders captures rid_4242 and the others capture
    // nothing.
    std::function<void(struct samu *)> build;
    std::string line;  // the one line the file must hold afterwards
  } cases[] = {
      {"Unix user: uid from the SID's RID",
       [](struct samu *a) {
         // alice's uid 1001 gives her the RID 3002, and the conversion goes back from there: (3002
         // - 1000) / 2 = 1001.
         fill_from_unix(a, "alice");
         set_secrets(a, bytes16(0x11), bytes16(0x22), ACB_NORMAL | ACB_PWNOEXP, 0x5F5E1000);
       },
       kov_line("alice", 1001, hex32(0x11), hex32(0x22), "UX         ", "5F5E1000")},
      {"user SID in its default state: uid 0",
       [](struct samu *a) {
         // The 0 passed as RID is not used. The uid 0 in the expected line is what the conversion
         // writes when the SID was never set.
         fill_named(a, "carol", 0, PDB_DEFAULT);
         set_secrets(a, bytes16(0x33), bytes16(0x44), ACB_NORMAL, 7);
       },
       kov_line("carol", 0, hex32(0x33), hex32(0x44), "U          ", "00000007")},
      {"user SID changed: uid from its RID",
       [rid_4242](struct samu *a) {
         fill_named(a, "dave", rid_4242, PDB_CHANGED);
         set_secrets(a, bytes16(0x55), bytes16(0x66), ACB_NORMAL, 0);
       },
       kov_line("dave", 4242, hex32(0x55), hex32(0x66), "U          ", "00000000")},
      {"RID 501: the guest account's uid",
       [](struct samu *a) {
         // RID 501 does not follow the formula. Its uid comes from the Unix user named in the
         // guest account setting, here gast with 999, while the line keeps the account's own name,
         // visitor.
         fill_named(a, "visitor", DOMAIN_USER_RID_GUEST, PDB_SET);
         set_secrets(a, bytes16(0x77), bytes16(0x88), ACB_NORMAL | ACB_DISABLED, 0x10);
       },
       kov_line("visitor", 999, hex32(0x77), hex32(0x88), "DU         ", "00000010")},
      {"flags above 16 bits are dropped",
       [](struct samu *a) {
         // 0x00050000 sets two bits above the low 16. Neither leaves a letter in the flags field,
         // which shows U alone.
         fill_from_unix(a, "alice");
         set_secrets(a, bytes16(0x11), bytes16(0x22), 0x00050000 | ACB_NORMAL, 1);
       },
       kov_line("alice", 1001, hex32(0x11), hex32(0x22), "U          ", "00000001")},
      {"no hashes: placeholders",
       [](struct samu *a) {
         fill_from_unix(a, "alice");
         set_secrets(a, {}, {}, ACB_NORMAL, 2);
       },
       kov_line("alice", 1001, kNoHash, kNoHash, "U          ", "00000002")},
      {"no hashes, no password required",
       [](struct samu *a) {
         // ACB_PWNOTREQ has two effects: the letter N in the flags, and the other placeholder in
         // both hash fields.
         fill_from_unix(a, "alice");
         set_secrets(a, {}, {}, ACB_NORMAL | ACB_PWNOTREQ, 3);
       },
       kov_line("alice", 1001, kNoPassword, kNoPassword, "NU         ", "00000003")},
      {"only an NT hash",
       [](struct samu *a) {
         // Each hash field is filled on its own, so a placeholder can stand next to a real hash.
         fill_from_unix(a, "alice");
         set_secrets(a, {}, bytes16(0xAB), ACB_NORMAL, 4);
       },
       kov_line("alice", 1001, kNoHash, hex32(0xAB), "U          ", "00000004")},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new path for each case, so that the add starts without a file and the expected line is the
    // whole content.
    std::string path = dir.file("kovpasswd." + std::to_string(n++));
    kovtest::Backend b(path);
    SamuPtr acct;
    c.build(acct);
    LogCapture log;
    ASSERT_EQ(pdb_call_add_sam_account(b.methods(), acct), STATUS_SUCCESS) << log.dump();
    EXPECT_EQ(kovtest::read_file(path), c.line);
  }
}

TEST_F(ConvertTest, AddRefusesAccountsWithoutAUidAndLeavesNoFile) {
  // In each case the SID is set but yields no uid. The odd RID is 3002 + 1 = 3003, and the last
  // case has a guest setting that names no Unix user.
  struct Case {
    const char *what;
    const char *guest;
    uint32_t rid;
    std::string message;  // at level 0
  } cases[] = {
      {"odd RID", "gast", algorithmic_pdb_uid_to_user_rid(1001) + 1, kNonUserRid},
      {"administrator RID", "gast", DOMAIN_USER_RID_ADMIN, kNonUserRid},
      {"RID 501, guest account without Unix user", "nosuch", DOMAIN_USER_RID_GUEST,
       "Could not find guest account via Get_Pwnam_alloc()! (nosuch)\n"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the add, because the guest account is looked up during the conversion.
    configure(c.guest);
    std::string path = dir.file("refused." + std::to_string(n++));
    kovtest::Backend b(path);
    SamuPtr acct;
    fill_named(acct, "erin", c.rid, PDB_SET);
    set_secrets(acct, bytes16(0x11), bytes16(0x22), ACB_NORMAL, 0);
    LogCapture log;
    EXPECT_EQ(pdb_call_add_sam_account(b.methods(), acct), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log.count(c.message, 0), 1) << log.dump();
    // The second count adds the function name: the message must come from the conversion itself
    // and not from the method that called it.
    EXPECT_EQ(count_from(log, c.message, "build_kov_pass"), 1) << log.dump();
    // The conversion runs before the file is touched, so a refused account must not even leave an
    // empty file. The separate path for each case keeps this check independent of the others.
    EXPECT_FALSE(kovtest::file_exists(path));
  }
}

// A Unix uid above 2147483147 has no user RID of its own: 1000 + 2 * uid
// wraps in 32 bits, so the account built from such a user carries the RID of
// a small uid (2147484648 that of uid 1000) and would be stored under that
// uid. The add refuses it before the file is opened; also the guest account.
TEST_F(ConvertTest, AddRefusesAUidWithoutARidOfItsOwn) {
  // The users lie around the limit. For edge, 1000 + 2 * 2147483147 = 4294967294, the largest even
  // number in 32 bits. For over, one uid higher, the sum is 4294967296 and wraps to 0.
  kovtest::write_file(dir.file("passwd"),
                      kovtest::passwd_line("alice", 1001, "Alice Liddell") +
                          kovtest::passwd_line("wrap", 2147484648u) +
                          kovtest::passwd_line("over", 2147483148u) +
                          kovtest::passwd_line("edge", 2147483147u) +
                          kovtest::passwd_line("biggast", 4294967295u, "Guest"),
                      0644);
  // The passwd file was rewritten under the path that SetUp already configured, so users
  // remembered from the old content must be dropped.
  unix_users_flush_cache();
  struct Case {
    const char *name;
    const char *guest;  // the guest account setting
    bool guest_rid;     // the account has the guest RID 501
    NTSTATUS status;
    const char *message;  // at level 0; null: none
  } cases[] = {
      {"wrap", "gast", false, STATUS_INVALID_PARAMETER,
       "The uid 2147484648 of wrap is above 2147483147 and has no user RID of its own: the "
       "account is refused.\n"},
      {"over", "gast", false, STATUS_INVALID_PARAMETER,
       "The uid 2147483148 of over is above 2147483147 and has no user RID of its own: the "
       "account is refused.\n"},
      {"biggast", "biggast", true, STATUS_INVALID_PARAMETER,
       "The uid 4294967295 of biggast is above 2147483147 and has no user RID of its own: the "
       "account is refused.\n"},
      {"edge", "gast", false, STATUS_SUCCESS, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.guest);
    std::string path = dir.file(std::string("kov.") + c.name);
    kovtest::Backend b(path);
    SamuPtr acct;
    if (c.guest_rid) {
      // With the guest RID the uid comes from the looked-up Unix user and not from the formula, so
      // the limit has to hold on that path as well.
      fill_named(acct, c.name, DOMAIN_USER_RID_GUEST, PDB_SET);
    } else {
      fill_from_unix(acct, c.name);
    }
    set_secrets(acct, bytes16(0x11), bytes16(0x22), ACB_NORMAL, 0);
    LogCapture log;
    EXPECT_EQ(pdb_call_add_sam_account(b.methods(), acct), c.status) << log.dump();
    if (c.message == nullptr) {
      // edge is the highest uid accepted, and its line must carry that uid unchanged.
      EXPECT_EQ(kovtest::read_file(path),
                kov_line(c.name, 2147483147u, hex32(0x11), hex32(0x22), "U          "));
      continue;
    }
    EXPECT_EQ(log.count(c.message, 0), 1) << log.dump();
    EXPECT_FALSE(kovtest::file_exists(path));
    // The update of such an account fails as well and changes nothing.
    EXPECT_EQ(pdb_call_update_sam_account(b.methods(), acct), STATUS_UNSUCCESSFUL);
    // The update was given a path without a file, and its failure must not create one.
    EXPECT_FALSE(kovtest::file_exists(path));
  }
}

TEST_F(ConvertTest, AddWithoutAccountRecordFailsQuietly) {
  std::string path = dir.file("kovpasswd");
  kovtest::Backend b(path);
  LogCapture log;
  // Calls the method pointer itself instead of pdb_call_add_sam_account, so that the null account
  // goes straight to the method.
  EXPECT_EQ(b->add_sam_account(b.methods(), nullptr), STATUS_UNSUCCESSFUL);
  nestmem_tos_free();
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  EXPECT_FALSE(kovtest::file_exists(path));
}

// ---- account -> file line -> account ----

TEST_F(ConvertTest, AddedAccountReadsBackWithTheSameValues) {
  std::string path = dir.file("kovpasswd");
  kovtest::Backend b(path);
  SamuPtr in;
  fill_from_unix(in, "alice");
  // 0x00100000 lies above the 16 bits that are stored, so the flags read back below differ from
  // those set here.
  set_secrets(in, bytes16(0x11), bytes16(0x22), 0x00100000 | ACB_NORMAL | ACB_PWNOEXP, 0x5F5E1000);
  ASSERT_EQ(pdb_call_add_sam_account(b.methods(), in), STATUS_SUCCESS);

  SamuPtr out;
  ASSERT_EQ(pdb_call_getsampwnam(b.methods(), out, "alice"), STATUS_SUCCESS);
  EXPECT_STREQ(pdb_get_username(out), "alice");
  // The file line has no field for the full name. It comes from alice's passwd entry, so a lookup
  // needs both the account file and the Unix user database.
  EXPECT_STREQ(pdb_get_fullname(out), "Alice Liddell");
  // The file stores the uid 1001 and not the RID, so the lookup has to compute 3002 again.
  EXPECT_EQ(pdb_get_user_rid(out), pdb_get_user_rid(in));
  ASSERT_NE(pdb_get_lanman_passwd(out), nullptr);
  ASSERT_NE(pdb_get_nt_passwd(out), nullptr);
  // The getter returns a bare pointer without a length; a hash is always 16 bytes.
  EXPECT_EQ(std::vector<uint8_t>(pdb_get_lanman_passwd(out), pdb_get_lanman_passwd(out) + 16),
            bytes16(0x11));
  EXPECT_EQ(std::vector<uint8_t>(pdb_get_nt_passwd(out), pdb_get_nt_passwd(out) + 16),
            bytes16(0x22));
  // Only the low 16 bits of the flags are kept.
  EXPECT_EQ(pdb_get_acct_ctrl(out), static_cast<uint32_t>(ACB_NORMAL | ACB_PWNOEXP));
  EXPECT_EQ(pdb_get_pass_last_set_time(out), static_cast<time_t>(0x5F5E1000));
  // The line holds a single time. The time from which the password may be changed is derived from
  // it, and comes out equal here.
  EXPECT_EQ(pdb_get_pass_can_change_time(out), static_cast<time_t>(0x5F5E1000));

  // The guest account stored under RID 501 is found again by that RID.
  SamuPtr guest;
  // gast is stored with uid 999, whose RID by the formula would be 1000 + 2 * 999 = 2998. The
  // lookup by 501 must still lead to this line.
  fill_named(guest, "gast", DOMAIN_USER_RID_GUEST, PDB_SET);
  set_secrets(guest, {}, bytes16(0x99), ACB_NORMAL, 5);
  ASSERT_EQ(pdb_call_add_sam_account(b.methods(), guest), STATUS_SUCCESS);
  struct dom_sid guest_sid = domain_sid_with(DOMAIN_USER_RID_GUEST);
  SamuPtr found;
  ASSERT_EQ(pdb_call_getsampwsid(b.methods(), found, &guest_sid), STATUS_SUCCESS);
  EXPECT_STREQ(pdb_get_username(found), "gast");
  // The 32 X in the LM field come back as a null pointer and not as 16 bytes.
  EXPECT_EQ(pdb_get_lanman_passwd(found), nullptr);
  EXPECT_EQ(pdb_get_pass_last_set_time(found), 5);
}

// ---- account -> file line (update) ----

TEST_F(ConvertTest, UpdateRewritesTheLineFromTheConvertedRecord) {
  std::string path = dir.file("kovpasswd");
  const std::string other = kov_line("gast", 999, hex32(0x01), hex32(0x02));
  kovtest::write_file(path, kov_line("alice", 1001, hex32(0x11), hex32(0x22)) + other);
  kovtest::Backend b(path);
  SamuPtr acct;
  fill_from_unix(acct, "alice");
  // The account is built anew and not looked up first, so no field is carried over from the old
  // line. Without an NT hash, the stored hex32(0x22) must give way to the placeholder.
  set_secrets(acct, bytes16(0x33), {}, 0x00020000 | ACB_NORMAL | ACB_PWNOEXP, 0x12345678);
  LogCapture log;

  ASSERT_EQ(pdb_call_update_sam_account(b.methods(), acct), STATUS_SUCCESS) << log.dump();
  EXPECT_EQ(kovtest::read_file(path),
            kov_line("alice", 1001, hex32(0x33), kNoHash, "UX         ", "12345678") + other);
}

TEST_F(ConvertTest, UpdateRefusesAccountsWithoutAUidAndLeavesTheFile) {
  std::string path = dir.file("kovpasswd");
  // erin has a line in the file, so the update cannot fail for want of an entry; only the
  // conversion is left to refuse it.
  const std::string content = kov_line("erin", 1001, hex32(0x11), hex32(0x22));
  struct Case {
    const char *what;
    const char *guest;
    uint32_t rid;
    std::string message;
  } cases[] = {
      {"odd RID", "gast", algorithmic_pdb_uid_to_user_rid(1001) + 1, kNonUserRid},
      {"RID 501, guest account without Unix user", "nosuch", DOMAIN_USER_RID_GUEST,
       "Could not find guest account via Get_Pwnam_alloc()! (nosuch)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.guest);
    // Written afresh for each case, so that one case cannot affect the comparison in the next.
    kovtest::write_file(path, content);
    kovtest::Backend b(path);
    SamuPtr acct;
    fill_named(acct, "erin", c.rid, PDB_SET);
    set_secrets(acct, bytes16(0x33), bytes16(0x44), ACB_NORMAL, 9);
    LogCapture log;
    EXPECT_EQ(pdb_call_update_sam_account(b.methods(), acct), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log.count(c.message, 0), 1) << log.dump();
    EXPECT_EQ(count_from(log, c.message, "build_kov_pass"), 1) << log.dump();
    // A failed update logs two messages: the cause, from the conversion, and then this one, from
    // the update method.
    EXPECT_EQ(log.count("kovpasswd_update_sam_account: build_kov_pass failed!\n", 0), 1)
        << log.dump();
    EXPECT_EQ(kovtest::read_file(path), content);
  }
}

// ---- a Unix user database that cannot be read ----

// Neither direction takes a Unix user that could not be looked up for one
// that is missing: the guest account's uid is not known, and an account is
// not "without Unix user". Each fails with a level-0 message naming the
// database and the error, under the conversion's name, and records the Unix
// user database as the cause.
TEST_F(ConvertTest, AUnixUserDatabaseThatCannotBeReadFailsBothDirections) {
  struct Database {
    const char *what;
    std::string path;
    NTSTATUS status;
    int err;
  };
  const std::vector<Database> databases = {
      {"missing", dir.file("nonexistent"), STATUS_NO_SUCH_FILE, ENOENT},
      {"a directory", dir.path(), STATUS_FILE_IS_A_DIRECTORY, EISDIR},
      {"EIO at offset 0", "/proc/self/mem", STATUS_IO_DEVICE_ERROR, EIO},
  };
  const std::string path = dir.file("kovpasswd");
  const std::string content = kov_line("alice", 1001, hex32(0x11), hex32(0x22));
  for (const auto &d : databases) {
    SCOPED_TRACE(d.what);
    kovtest::write_file(path, content);
    kovtest::reset_settings({{"unix passwd file", d.path}, {"guest account", "gast"}});
    unix_users_flush_cache();
    kovtest::Backend b(path);
    const std::string cannot =
        ": cannot read the Unix user database " + d.path + ": " + strerror(d.err) + "\n";

    SamuPtr guest;
    fill_named(guest, "gast", DOMAIN_USER_RID_GUEST, PDB_SET);
    LogCapture log;
    EXPECT_EQ(pdb_call_add_sam_account(b.methods(), guest), d.status);
    EXPECT_EQ(count_from(log, "build_kov_pass: cannot look up the Unix user gast" + cannot,
                         "build_kov_pass"),
              1)
        << log.dump();
    expect_unix_users_failure(b, d.err, "build_kov_pass");
    EXPECT_EQ(kovtest::read_file(path), content);

    log.clear();
    SamuPtr by_name;
    EXPECT_EQ(pdb_call_getsampwnam(b.methods(), by_name, "alice"), d.status);
    expect_unix_users_failure(b, d.err, "build_sam_account");
    SamuPtr by_sid;
    struct dom_sid sid = domain_sid_with(algorithmic_pdb_uid_to_user_rid(1001));
    EXPECT_EQ(pdb_call_getsampwsid(b.methods(), by_sid, &sid), d.status);
    expect_unix_users_failure(b, d.err, "build_sam_account");
    EXPECT_EQ(count_from(log, "build_sam_account: cannot look up the Unix user alice" + cannot,
                         "build_sam_account"),
              2)
        << log.dump();
  }
}

}  // namespace
