// Account lookups by name and by SID, through the loaded module's method table,
// against real kovpasswd files and a Unix user database given by the
// "unix passwd file" setting.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::LogCapture;
using kovtest::SamuPtr;

// Log text that marks the moment the password file is closed. The ordering tests look it up with
// index_of, which compares whole entries, so the newline at the end is part of the match.
constexpr const char *kClosed = "endkovfilepwent_internal: closed password file.\n";

// Unix users of every test. alice has a GECOS field with more than the name.
std::string unix_users() {
  // The GECOS text has commas so that the full name can be told from the whole field: the lookup
  // must give "Alice Liddell", the part before the first comma. carol has a Unix user here
  // although the fixture holds no valid line for her, and gast is the user that SetUp names as the
  // guest account.
  return kovtest::passwd_line("alice", 1001, "Alice Liddell,Room 1,,") +
         kovtest::passwd_line("bob", 1002) + kovtest::passwd_line("bobby", 1005, "Bobby") +
         kovtest::passwd_line("carol", 1004) + kovtest::passwd_line("gast", 999, "Guest");
}

// A missing hash becomes the six characters "(null)", which can never equal a 16-byte hash, so
// null and present hashes compare as different without a null check in the tests. The explicit
// length 16 keeps zero bytes inside a hash.
std::string hash_bytes(const uint8_t *h) {
  return h == nullptr ? std::string("(null)") : std::string(reinterpret_cast<const char *>(h), 16);
}
std::string bytes16(unsigned char b) { return std::string(16, static_cast<char>(b)); }

// Returns a std::string because the text is written with the help of a local buffer: the copy is
// made before buf goes out of scope, so callers may keep the result.
std::string sid_text(const struct dom_sid *sid) {
  struct dom_sid_buf buf;
  return dom_sid_str_buf(sid, &buf);
}

// Puts one RID below the domain's own SID. EXPECT_TRUE is used since the ASSERT macros of
// GoogleTest return without a value and do not compile in a function that returns one.
struct dom_sid domain_sid_with(uint32_t rid) {
  struct dom_sid sid;
  EXPECT_TRUE(sid_compose(&sid, get_global_sam_sid(), rid));
  return sid;
}

// What the backend recorded of its last call.
struct pdb_failure last_failure_of(const kovtest::Backend &b) {
  struct pdb_failure f;
  pdb_call_last_failure(b.methods(), &f);
  return f;
}

// Index of the first log entry with exactly this text, or -1.
int index_of(const LogCapture &log, const std::string &text) {
  const auto &e = log.entries();
  for (size_t i = 0; i < e.size(); i++) {
    if (e[i].text == text) {
      return static_cast<int>(i);
    }
  }
  // Callers must check for -1 before they compare positions or index the entries: -1 is smaller
  // than any real position, so an absent message would otherwise pass as one that came early.
  return -1;
}

// True when another process can take the exclusive lock on the file's first
// byte at once, that is when this process holds no lock on the file.
bool other_process_can_lock(const std::string &path) {
  // The test needs a second process because fcntl record locks belong to a process: a lock never
  // conflicts with another request of its owner. A child does not inherit its parent's locks, so
  // it sees them as a stranger would.
  pid_t pid = fork();
  if (pid == 0) {
    // Opened in the child on purpose. When a process closes any descriptor of a file, it loses all
    // its record locks on that file, so opening and closing it in the parent could drop the very
    // lock being looked for.
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
      // _exit leaves without running exit handlers or flushing the stdio buffers copied from the
      // parent, which would otherwise repeat the test program's output.
      _exit(2);
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // F_SETLK does not wait: a conflicting lock makes it fail at once and the child exits with 1.
    // A lock that is granted disappears with the child, so the probe leaves nothing behind.
    _exit(fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "fork/waitpid: " << strerror(errno);
    return false;
  }
  // Only a normal exit with 0 counts as lockable. A file that could not be opened (2), a lock that
  // was refused (1) and a child killed by a signal all give false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every field a lookup fills, for comparing two filled accounts.
void expect_same_account(struct samu *a, struct samu *b) {
  // EXPECT_STREQ compares the characters and takes two null pointers as equal, so a field that is
  // unset in both accounts passes and one that is unset in only one fails.
  EXPECT_STREQ(pdb_get_username(a), pdb_get_username(b));
  EXPECT_STREQ(pdb_get_fullname(a), pdb_get_fullname(b));
  EXPECT_STREQ(pdb_get_acct_desc(a), pdb_get_acct_desc(b));
  EXPECT_EQ(hash_bytes(pdb_get_lanman_passwd(a)), hash_bytes(pdb_get_lanman_passwd(b)));
  EXPECT_EQ(hash_bytes(pdb_get_nt_passwd(a)), hash_bytes(pdb_get_nt_passwd(b)));
  EXPECT_EQ(pdb_get_acct_ctrl(a), pdb_get_acct_ctrl(b));
  EXPECT_EQ(pdb_get_pass_last_set_time(a), pdb_get_pass_last_set_time(b));
  EXPECT_EQ(pdb_get_pass_can_change_time(a), pdb_get_pass_can_change_time(b));
  EXPECT_EQ(sid_text(pdb_get_user_sid(a)), sid_text(pdb_get_user_sid(b)));
  EXPECT_EQ(pdb_get_unix_uid(a), pdb_get_unix_uid(b));
}

// Gives each test its own directory with a Unix user database and settings that point to it. The
// password file itself is not written, so a test can also check whether a lookup creates it.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kovtest::write_file(dir.file("passwd"), unix_users(), 0644);
    configure("gast");
  }
  void TearDown() override { kovtest::reset_settings(); }

  // Both settings go into the one call, so a test that changes the guest account still has the
  // Unix users of its own directory.
  void configure(const std::string &guest) {
    kovtest::reset_settings({{"unix passwd file", dir.file("passwd")}, {"guest account", guest}});
  }
  std::string kov_path() const { return dir.file("kovpasswd"); }
  void write_kov(const std::string &content) { kovtest::write_file(kov_path(), content); }
  // The lookups run on a copy in the test's directory, so the shared fixture is never opened or
  // locked by the module.
  void copy_fixture(const std::string &name) {
    write_kov(kovtest::read_file(std::string(KOV_FIXTURE_DIR) + "/lookup/" + name));
  }

  kovtest::TempDir dir;
};

// ---- by name ----

TEST_F(LookupTest, NameFoundFillsEveryFieldFromLineAndUnixUser) {
  write_kov(kov_line("bob", 1002, hex32(0x55), hex32(0x66)) +
            kov_line("alice", 1001, hex32(0x11), hex32(0x22), "UX         ", "5F5E1000"));
  kovtest::Backend b(kov_path());
  SamuPtr acct;
  LogCapture log;

  ASSERT_EQ(pdb_call_getsampwnam(b.methods(), acct, "alice"), STATUS_SUCCESS) << log.dump();

  EXPECT_STREQ(pdb_get_username(acct), "alice");
  EXPECT_STREQ(pdb_get_fullname(acct), "Alice Liddell");
  EXPECT_EQ(hash_bytes(pdb_get_lanman_passwd(acct)), bytes16(0x11));
  EXPECT_EQ(hash_bytes(pdb_get_nt_passwd(acct)), bytes16(0x22));
  EXPECT_EQ(pdb_get_acct_ctrl(acct), static_cast<uint32_t>(ACB_NORMAL | ACB_PWNOEXP));
  EXPECT_EQ(pdb_get_pass_last_set_time(acct), static_cast<time_t>(0x5F5E1000));
  EXPECT_EQ(pdb_get_pass_can_change_time(acct), static_cast<time_t>(0x5F5E1000));
  EXPECT_EQ(pdb_get_unix_uid(acct), 1001u);
  EXPECT_EQ(pdb_get_user_rid(acct), algorithmic_pdb_uid_to_user_rid(1001));
  for (auto field :
       {PDB_NTPASSWD, PDB_LMPASSWD, PDB_ACCTCTRL, PDB_PASSLASTSET, PDB_CANCHANGETIME}) {
    EXPECT_EQ(pdb_get_init_flags(acct, field), PDB_SET) << field;
  }

  EXPECT_EQ(last_failure_of(b).cause, PDB_CAUSE_NONE);
  // Hashes are secrets: no message carries them.
  EXPECT_EQ(log.count_containing(hex32(0x11)), 0) << log.dump();
  EXPECT_EQ(log.count_containing(hex32(0x22)), 0) << log.dump();
  EXPECT_TRUE(other_process_can_lock(kov_path()));
}

// Neither hash field holds hex digits, and each must come out as a null pointer rather than as 16
// bytes of some value, so that a caller can tell an absent hash from a real one.
TEST_F(LookupTest, NameWithoutHashesGivesNullHashes) {
  write_kov(kov_line("alice", 1001, "NO PASSWORDXXXXXXXXXXXXXXXXXXXXX",
                     "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "NU         "));
  kovtest::Backend b(kov_path());
  SamuPtr acct;

  ASSERT_EQ(pdb_call_getsampwnam(b.methods(), acct, "alice"), STATUS_SUCCESS);
  EXPECT_EQ(pdb_get_lanman_passwd(acct), nullptr);
  EXPECT_EQ(pdb_get_nt_passwd(acct), nullptr);
  EXPECT_EQ(pdb_get_acct_ctrl(acct), static_cast<uint32_t>(ACB_NORMAL | ACB_PWNOTREQ));
  EXPECT_EQ(pdb_get_pass_last_set_time(acct), 0);
  EXPECT_EQ(pdb_get_pass_can_change_time(acct), 0);
}

// Which line a name finds in the fixture: the first valid line whose whole
// name field equals the name (the host compares names without regard to case).
TEST_F(LookupTest, NameLookupTakesFirstWholeNameMatch) {
  copy_fixture("first_match.kovpasswd");
  kovtest::Backend b(kov_path());
  struct Case {
    const char *name;
    bool found;
    const char *username;  // of the filled account
    unsigned char lm;      // hash byte of the line that must be taken
    uint32_t flags;
  } cases[] = {
      {"alice", true, "alice", 0x11, ACB_NORMAL | ACB_PWNOEXP},  // first of two lines
      {"ALICE", true, "alice", 0x11, ACB_NORMAL | ACB_PWNOEXP},
      {"bobby", true, "bobby", 0x77, ACB_NORMAL | ACB_PWNOTREQ},  // first of two lines
      {"bob", true, "bob", 0x55, ACB_NORMAL},                     // not a prefix of bobby
      {"ali", false, nullptr, 0, 0},                              // a prefix only
      {"alice2", false, nullptr, 0, 0},
      {"carol", false, nullptr, 0, 0},  // her only line is malformed
      {"", false, nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SamuPtr acct;
    LogCapture log;
    NTSTATUS st = pdb_call_getsampwnam(b.methods(), acct, c.name);
    struct pdb_failure f = last_failure_of(b);
    EXPECT_EQ(f.cause, PDB_CAUSE_NONE);
    EXPECT_EQ(f.unbuildable, 0u) << "no line of the name was found and passed over";
    if (!c.found) {
      EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(pdb_get_init_flags(acct, PDB_NTPASSWD), PDB_DEFAULT) << "the account is not filled";
      continue;
    }
    ASSERT_EQ(st, STATUS_SUCCESS) << log.dump();
    EXPECT_STREQ(pdb_get_username(acct), c.username);
    EXPECT_EQ(hash_bytes(pdb_get_lanman_passwd(acct)), bytes16(c.lm));
    EXPECT_EQ(pdb_get_acct_ctrl(acct), c.flags);
  }
}

TEST_F(LookupTest, AMissingFileIsNotCreatedAndFailsBothLookups) {
  struct Case {
    const char *what;
    bool by_sid;
  } cases[] = {{"by name", false}, {"by sid", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file(std::string("missing-") + (c.by_sid ? "sid" : "name"));
    kovtest::Backend b(path);
    SamuPtr acct;
    LogCapture log;
    struct dom_sid sid = domain_sid_with(algorithmic_pdb_uid_to_user_rid(1001));

    NTSTATUS st = c.by_sid ? pdb_call_getsampwsid(b.methods(), acct, &sid)
                           : pdb_call_getsampwnam(b.methods(), acct, "alice");
    EXPECT_EQ(st, STATUS_NO_SUCH_FILE) << nt_errstr(st);
    EXPECT_FALSE(kovtest::file_exists(path)) << "a lookup creates no file";
  }
}

// A file that cannot be opened is no file without the account: both lookups
// fail with the status of the cause they record, a missing file.
TEST_F(LookupTest, UnopenableFileFailsBothLookupsAsAMissingFile) {
  struct Case {
    const char *what;
    std::string location;
    bool by_sid;
  } cases[] = {
      {"name, no such directory", dir.file("nodir/kovpasswd"), false},
      {"sid, no such directory", dir.file("nodir/kovpasswd"), true},
      {"name, empty location", "", false},
      {"sid, empty location", "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kovtest::Backend b(c.location);
    SamuPtr acct;
    LogCapture log;
    struct dom_sid sid = domain_sid_with(algorithmic_pdb_uid_to_user_rid(1001));
    NTSTATUS st = c.by_sid ? pdb_call_getsampwsid(b.methods(), acct, &sid)
                           : pdb_call_getsampwnam(b.methods(), acct, "alice");
    EXPECT_EQ(st, STATUS_NO_SUCH_FILE) << nt_errstr(st) << log.dump();
    struct pdb_failure f = last_failure_of(b);
    EXPECT_EQ(f.cause, PDB_CAUSE_NOT_FOUND);
    EXPECT_EQ(f.unix_error, ENOENT);
    EXPECT_NE(f.operation, nullptr);
  }
}

// ---- by SID ----

TEST_F(LookupTest, SidLookupComparesRidOfEachLinesUidAndTakesFirst) {
  copy_fixture("first_match.kovpasswd");
  kovtest::Backend b(kov_path());
  struct Case {
    const char *what;
    uint32_t rid;
    bool found;
    const char *username;
    unsigned char lm;
  } cases[] = {
      {"alice's uid", algorithmic_pdb_uid_to_user_rid(1001), true, "alice", 0x11},
      {"uid 1002 on two lines", algorithmic_pdb_uid_to_user_rid(1002), true, "bob", 0x55},
      {"uid only on bobby's second line", algorithmic_pdb_uid_to_user_rid(1005), true, "bobby",
       0xAA},
      {"uid on no line", algorithmic_pdb_uid_to_user_rid(1004), false, nullptr, 0},
      {"odd RID", algorithmic_pdb_uid_to_user_rid(1001) + 1, false, nullptr, 0},
      {"administrator RID", DOMAIN_USER_RID_ADMIN, false, nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct dom_sid sid = domain_sid_with(c.rid);
    SamuPtr acct;
    LogCapture log;
    NTSTATUS st = pdb_call_getsampwsid(b.methods(), acct, &sid);
    struct pdb_failure f = last_failure_of(b);
    EXPECT_EQ(f.cause, PDB_CAUSE_NONE);
    EXPECT_EQ(f.unbuildable, 0u);
    if (!c.found) {
      EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(pdb_get_init_flags(acct, PDB_NTPASSWD), PDB_DEFAULT) << "the account is not filled";
      continue;
    }
    ASSERT_EQ(st, STATUS_SUCCESS) << log.dump();
    EXPECT_STREQ(pdb_get_username(acct), c.username);
    EXPECT_EQ(hash_bytes(pdb_get_lanman_passwd(acct)), bytes16(c.lm));
    EXPECT_EQ(sid_text(pdb_get_user_sid(acct)), sid_text(&sid));
  }
  EXPECT_TRUE(other_process_can_lock(kov_path()));
}

// The SID is checked against the domain before the file is opened. Since an open would create the
// missing file, its absence afterwards shows that none took place.
TEST_F(LookupTest, SidOutsideTheDomainDoesNotTouchTheFile) {
  kovtest::Backend b(kov_path());
  struct dom_sid other_domain;
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-9-9-9", &other_domain));
  struct dom_sid foreign, nested, bare;
  ASSERT_TRUE(sid_compose(&foreign, &other_domain, algorithmic_pdb_uid_to_user_rid(1001)));
  ASSERT_TRUE(sid_compose(&nested, get_global_sam_sid(), 7));
  // Adds a second RID below domain-7, so the last part is alice's 3002 although the SID is one
  // level too deep. A check that looked only at the last RID would accept it.
  ASSERT_TRUE(sid_compose(&nested, &nested, algorithmic_pdb_uid_to_user_rid(1001)));
  // The domain's SID with nothing below it: there is no RID to look up at all.
  bare = *get_global_sam_sid();
  struct Case {
    const char *what;
    const struct dom_sid *sid;
  } cases[] = {
      {"another domain", &foreign},
      {"two RIDs below the domain", &nested},
      {"the domain itself", &bare},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SamuPtr acct;
    LogCapture log;
    EXPECT_EQ(pdb_call_getsampwsid(b.methods(), acct, c.sid), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(kovtest::file_exists(kov_path()));
    // One entry in all means that nothing was logged about opening, closing or failing. ASSERT is
    // needed because the next check reads entry 0.
    ASSERT_EQ(log.entries().size(), 1u) << log.dump();
    EXPECT_EQ(log.entries()[0].text,
              "kovpasswd_getsampwrid: search by sid: " + sid_text(c.sid) + "\n");
  }
}

// The same, seen in the record rather than in the file's absence: a
// directory stands at the file's path, so a lookup that went to the file
// would fail as one that could not open it.
TEST_F(LookupTest, SidOutsideTheDomainNeverReachesTheFile) {
  ASSERT_EQ(mkdir(kov_path().c_str(), 0700), 0);
  kovtest::Backend b(kov_path());
  struct dom_sid other_domain, foreign;
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-9-9-9", &other_domain));
  ASSERT_TRUE(sid_compose(&foreign, &other_domain, algorithmic_pdb_uid_to_user_rid(1001)));
  const struct dom_sid *sids[] = {&foreign, get_global_sam_sid()};
  for (const struct dom_sid *sid : sids) {
    SCOPED_TRACE(sid_text(sid));
    SamuPtr acct;
    EXPECT_EQ(pdb_call_getsampwsid(b.methods(), acct, sid), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(last_failure_of(b).cause, PDB_CAUSE_NONE);
  }
  // What a lookup that reached the file gives.
  struct dom_sid ours = domain_sid_with(algorithmic_pdb_uid_to_user_rid(1001));
  SamuPtr acct;
  EXPECT_NE(pdb_call_getsampwsid(b.methods(), acct, &ours), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(last_failure_of(b).cause, PDB_CAUSE_NOT_REGULAR);
}

TEST_F(LookupTest, GuestRidGivesWhatTheNameLookupGives) {
  write_kov(kov_line("alice", 1001, hex32(0x11), hex32(0x22)) +
            kov_line("gast", 999, hex32(0x33), "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "UX         ",
                     "00ABCDEF"));
  kovtest::Backend b(kov_path());
  struct dom_sid guest = domain_sid_with(DOMAIN_USER_RID_GUEST);
  SamuPtr by_sid, by_name;
  LogCapture log;

  ASSERT_EQ(pdb_call_getsampwsid(b.methods(), by_sid, &guest), STATUS_SUCCESS) << log.dump();
  EXPECT_EQ(last_failure_of(b).cause, PDB_CAUSE_NONE);
  // The guest RID becomes a name lookup: no line's uid gives RID 501 (a
  // uid's RID is even), so only the lookup of the guest's name finds gast.

  ASSERT_EQ(pdb_call_getsampwnam(b.methods(), by_name, "gast"), STATUS_SUCCESS);
  expect_same_account(by_sid, by_name);
  EXPECT_STREQ(pdb_get_username(by_sid), "gast");
  EXPECT_EQ(hash_bytes(pdb_get_lanman_passwd(by_sid)), bytes16(0x33));
  EXPECT_EQ(pdb_get_nt_passwd(by_sid), nullptr);
  EXPECT_EQ(pdb_get_pass_last_set_time(by_sid), static_cast<time_t>(0x00ABCDEF));
}

// gast is a Unix user and is configured as guest, but that does not make up for a missing line:
// both ways of asking give the same failure.
TEST_F(LookupTest, GuestRidWithoutGuestLineFailsLikeTheNameLookup) {
  write_kov(kov_line("alice", 1001, hex32(0x11), hex32(0x22)));
  kovtest::Backend b(kov_path());
  struct dom_sid guest = domain_sid_with(DOMAIN_USER_RID_GUEST);
  SamuPtr acct;
  EXPECT_EQ(pdb_call_getsampwsid(b.methods(), acct, &guest), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(pdb_call_getsampwnam(b.methods(), acct, "gast"), STATUS_UNSUCCESSFUL);
}

TEST_F(LookupTest, GuestRidWithoutGuestAccountDoesNotOpenTheFile) {
  // Sets an empty guest account, so the guest RID has no name to turn into. The lookup must stop
  // there with its level-1 message, before the name search and before the file is opened, which
  // would create it.
  configure("");
  kovtest::Backend b(kov_path());
  struct dom_sid guest = domain_sid_with(DOMAIN_USER_RID_GUEST);
  SamuPtr acct;
  LogCapture log;

  EXPECT_EQ(pdb_call_getsampwsid(b.methods(), acct, &guest), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(log.count("Guest account not specified!\n", 1), 1) << log.dump();
  EXPECT_FALSE(kovtest::file_exists(kov_path()));
  EXPECT_EQ(log.count_containing("search by name"), 0) << log.dump();
}

// The same, seen in the record rather than in the file's absence: a
// directory stands at the file's path, so a lookup that went to the file
// would fail as one that could not open it, not as one that found nothing.
TEST_F(LookupTest, GuestRidWithoutGuestAccountNeverReachesTheFile) {
  configure("");
  ASSERT_EQ(mkdir(kov_path().c_str(), 0700), 0);
  kovtest::Backend b(kov_path());
  struct dom_sid guest = domain_sid_with(DOMAIN_USER_RID_GUEST);
  SamuPtr acct;
  EXPECT_EQ(pdb_call_getsampwsid(b.methods(), acct, &guest), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(last_failure_of(b).cause, PDB_CAUSE_NONE);
  // What a lookup that reached the file gives.
  EXPECT_NE(pdb_call_getsampwnam(b.methods(), acct, "alice"), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(last_failure_of(b).cause, PDB_CAUSE_NOT_REGULAR);
}

// ---- conversion of the matched line ----

// The name lookup converts its line after the file is closed; the SID
// lookup converts each candidate where its scan stands, before the close
// (a refused one is passed over and the scan goes on).
TEST_F(LookupTest, LineWithoutUnixUserIsFoundThenRefused) {
  write_kov(kov_line("ghost", 1500, hex32(0x11), hex32(0x22)));
  kovtest::Backend b(kov_path());
  const std::string corrupt =
      "build_sam_account: kovpasswd database is corrupt!  username ghost with uid 1500 is not in "
      "unix passwd database!\n";
  struct dom_sid sid = domain_sid_with(algorithmic_pdb_uid_to_user_rid(1500));
  struct Case {
    const char *what;
    bool by_sid;
    const char *found;
    bool converted_after_close;
  } cases[] = {
      {"by name", false, "getsampwnam (kovpasswd): found by name: ghost\n", true},
      {"by sid", true, "getsampwrid (kovpasswd): found by name: ghost\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SamuPtr acct;
    LogCapture log;
    NTSTATUS st = c.by_sid ? pdb_call_getsampwsid(b.methods(), acct, &sid)
                           : pdb_call_getsampwnam(b.methods(), acct, "ghost");
    EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
    int closed = index_of(log, kClosed);
    int found = index_of(log, c.found);
    int refused = index_of(log, corrupt);
    ASSERT_GE(closed, 0) << log.dump();
    ASSERT_GE(found, 0) << log.dump();
    ASSERT_GE(refused, 0) << log.dump();
    EXPECT_EQ(log.entries()[refused].level, 0);
    if (c.converted_after_close) {
      EXPECT_LT(closed, found);
    } else {
      EXPECT_LT(refused, closed);
    }
    EXPECT_LT(found, refused);
    struct pdb_failure f;
    pdb_call_last_failure(b.methods(), &f);
    EXPECT_EQ(f.cause, PDB_CAUSE_NO_UNIX_USER);
    EXPECT_TRUE(other_process_can_lock(kov_path()));
  }
}

TEST_F(LookupTest, UnixUserIdentityWinsOverTheLinesUid) {
  // The line says 4000, the Unix user alice has 1001.
  write_kov(kov_line("alice", 4000, hex32(0x11), hex32(0x22)));
  kovtest::Backend b(kov_path());
  const uint32_t unix_rid = algorithmic_pdb_uid_to_user_rid(1001);

  SamuPtr by_name;
  LogCapture log;
  ASSERT_EQ(pdb_call_getsampwnam(b.methods(), by_name, "alice"), STATUS_SUCCESS);
  EXPECT_EQ(pdb_get_unix_uid(by_name), 1001u);
  EXPECT_EQ(pdb_get_user_rid(by_name), unix_rid);
  struct pdb_failure f = last_failure_of(b);
  EXPECT_EQ(f.cause, PDB_CAUSE_NONE) << log.dump();
  EXPECT_EQ(f.unbuildable, 0u);

  // The SID scan matches the line's uid, but the account built from it
  // carries the Unix user's SID, not the one that was asked for: not found.
  struct dom_sid file_sid = domain_sid_with(algorithmic_pdb_uid_to_user_rid(4000));
  SamuPtr by_sid;
  EXPECT_EQ(pdb_call_getsampwsid(b.methods(), by_sid, &file_sid), STATUS_UNSUCCESSFUL);

  struct dom_sid unix_sid = domain_sid_with(unix_rid);
  SamuPtr none;
  EXPECT_EQ(pdb_call_getsampwsid(b.methods(), none, &unix_sid), STATUS_UNSUCCESSFUL);
}

// An account is found by SID only when the account built from the line
// carries that SID. A line whose uid is not its Unix user's (the uid changed
// after the line was written, or the account was stored with uid 0) is passed
// over, and the scan goes on after it.
TEST_F(LookupTest, SidLookupFindsOnlyAnAccountWithThatSid) {
  kovtest::write_file(dir.file("passwd"), unix_users() + kovtest::passwd_line("dave", 4000, "Dave"),
                      0644);
  // The Unix users are flushed because the database was rewritten after SetUp: a lookup served
  // from cached users would not know dave.
  unix_users_flush_cache();
  struct Case {
    const char *what;
    std::string file;
    uint32_t uid;          // the SID asked for is that of this uid
    const char *username;  // null: not found
  };
  // In the second case both lines match RID 9000 by their uid. The account built from alice's line
  // carries 3002 and is passed over, and dave's carries 9000 and is returned. Uid 0 stands for RID
  // 1000, but bob's account has 3004. In the last case 3002 is asked for, and the line's uid 4000
  // never matches it.
  const Case cases[] = {
      {"a stale uid only", kov_line("alice", 4000, hex32(0x11), hex32(0x22)), 4000, nullptr},
      {"a stale uid before the right line",
       kov_line("alice", 4000, hex32(0x11), hex32(0x22)) +
           kov_line("dave", 4000, hex32(0x33), hex32(0x44)),
       4000, "dave"},
      {"stored with uid 0", kov_line("bob", 0, hex32(0x55), hex32(0x66)), 0, nullptr},
      {"the Unix uid of a line with another uid", kov_line("alice", 4000, hex32(0x11), hex32(0x22)),
       1001, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_kov(c.file);
    kovtest::Backend b(kov_path());
    struct dom_sid sid = domain_sid_with(algorithmic_pdb_uid_to_user_rid(c.uid));
    SamuPtr acct;
    LogCapture log;
    NTSTATUS st = pdb_call_getsampwsid(b.methods(), acct, &sid);
    if (c.username == nullptr) {
      EXPECT_EQ(st, STATUS_UNSUCCESSFUL) << pdb_get_username(acct);
    } else {
      ASSERT_EQ(st, STATUS_SUCCESS) << log.dump();
      EXPECT_STREQ(pdb_get_username(acct), c.username);
      EXPECT_EQ(sid_text(pdb_get_user_sid(acct)), sid_text(&sid));
    }
    EXPECT_TRUE(other_process_can_lock(kov_path()));
  }
}

// A Unix uid above 2147483147 has no RID of its own: 1000 + 2 * uid wraps in
// 32 bits, and 2147484648 would get the RID of uid 1000. Such an account is
// not found by either lookup, with a level-0 message, and never stands in for
// the account that really has the RID.
TEST_F(LookupTest, AccountWhoseUidHasNoRidOfItsOwnIsNotFound) {
  kovtest::write_file(dir.file("passwd"),
                      unix_users() + kovtest::passwd_line("wrap", 2147484648u) +
                          kovtest::passwd_line("carl", 1000) +
                          kovtest::passwd_line("edge", 2147483147u),
                      0644);
  unix_users_flush_cache();
  // wrap's line stands before carl's, so a scan for RID 3000 that let the sum wrap would meet the
  // wrong account first: 1000 + 2 * 2147484648 is 4294970296, which leaves 3000 in 32 bits.
  write_kov(kov_line("wrap", 2147484648u, hex32(0x11), hex32(0x22)) +
            kov_line("carl", 1000, hex32(0x33), hex32(0x44)) +
            kov_line("edge", 2147483147u, hex32(0x55), hex32(0x66)));
  kovtest::Backend b(kov_path());
  const std::string refused =
      "The uid 2147484648 of wrap is above 2147483147 and has no user RID of its own: the "
      "account is refused.\n";
  {
    SamuPtr acct;
    LogCapture log;
    EXPECT_EQ(pdb_call_getsampwnam(b.methods(), acct, "wrap"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log.count(refused, 0), 1) << log.dump();
  }
  {
    // The RID of uid 1000 belongs to carl alone.
    struct dom_sid sid = domain_sid_with(3000);
    SamuPtr acct;
    ASSERT_EQ(pdb_call_getsampwsid(b.methods(), acct, &sid), STATUS_SUCCESS);
    EXPECT_STREQ(pdb_get_username(acct), "carl");
  }
  {
    // The largest uid with a RID of its own still works both ways.
    SamuPtr by_name, by_sid;
    ASSERT_EQ(pdb_call_getsampwnam(b.methods(), by_name, "edge"), STATUS_SUCCESS);
    // 1000 + 2 * 2147483147 is 4294967294, which still fits in 32 bits. The next uid would give
    // 4294967296 and wrap to 0, so this is the exact limit.
    EXPECT_EQ(pdb_get_user_rid(by_name), 4294967294u);
    struct dom_sid sid = domain_sid_with(4294967294u);
    ASSERT_EQ(pdb_call_getsampwsid(b.methods(), by_sid, &sid), STATUS_SUCCESS);
    EXPECT_STREQ(pdb_get_username(by_sid), "edge");
  }
}

// Memory that runs out while the Unix user is looked up is reported as what
// it is, never as a corrupt database: every allocation of a lookup is made to
// fail in turn, and each lookup either succeeds or gives STATUS_NO_MEMORY,
// with that cause recorded.
TEST_F(LookupTest, RunningOutOfMemoryIsNotACorruptDatabase) {
  write_kov(kov_line("alice", 1001, hex32(0x11), hex32(0x22)));
  kovtest::Backend b(kov_path());
  struct dom_sid sid = domain_sid_with(algorithmic_pdb_uid_to_user_rid(1001));
  for (bool by_sid : {false, true}) {
    SCOPED_TRACE(by_sid ? "by sid" : "by name");
    int no_memory = 0;
    int ok_in_a_row = 0;
    for (long n = 0; n < 200 && ok_in_a_row < 20; n++) {
      SCOPED_TRACE(n);
      SamuPtr acct;
      LogCapture log(0);
      nestmem_fail_after(n);
      NTSTATUS st = by_sid ? pdb_call_getsampwsid(b.methods(), acct, &sid)
                           : pdb_call_getsampwnam(b.methods(), acct, "alice");
      nestmem_fail_after(-1);
      EXPECT_EQ(log.count_containing("corrupt"), 0) << log.dump();
      if (st == STATUS_SUCCESS) {
        EXPECT_STREQ(pdb_get_username(acct), "alice");
        ok_in_a_row++;
        continue;
      }
      ok_in_a_row = 0;
      EXPECT_EQ(st, STATUS_NO_MEMORY) << nt_errstr(st) << log.dump();
      no_memory += st == STATUS_NO_MEMORY;
      struct pdb_failure f;
      pdb_call_last_failure(b.methods(), &f);
      EXPECT_EQ(f.cause, PDB_CAUSE_NO_MEMORY) << "the failure's cause is recorded";
      // Logged once, as what it is.
      ASSERT_EQ(log.entries().size(), 1u) << log.dump();
      EXPECT_NE(log.entries()[0].text.find("ut of memory"), std::string::npos) << log.dump();
    }
    EXPECT_EQ(ok_in_a_row, 20);
    EXPECT_GT(no_memory, 0);
  }
}

// A null record is noticed only after the search: the line is found, the file is closed, and then
// the method refuses at level 10. The lock must be gone on this path too, and the same instance
// must go on working.
TEST_F(LookupTest, NullAccountRecordIsSearchedClosedAndRefused) {
  write_kov(kov_line("alice", 1001, hex32(0x11), hex32(0x22)));
  kovtest::Backend b(kov_path());
  struct dom_sid sid = domain_sid_with(algorithmic_pdb_uid_to_user_rid(1001));
  struct Case {
    const char *what;
    bool by_sid;
    const char *found;
    const char *null_msg;
  } cases[] = {
      {"by name", false, "getsampwnam (kovpasswd): found by name: alice\n",
       "getsampwnam (kovpasswd): struct samu is NULL\n"},
      {"by sid", true, "getsampwrid (kovpasswd): found by name: alice\n",
       "getsampwrid: (kovpasswd) struct samu is NULL\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // Called through the instance's own method pointers and not through the pdb_call functions
    // that the other tests use, so the null record reaches the methods directly. The temporary
    // memory is then released by hand.
    NTSTATUS st = c.by_sid ? b->getsampwsid(b.methods(), nullptr, &sid)
                           : b->getsampwnam(b.methods(), nullptr, "alice");
    nestmem_tos_free();
    EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
    int closed = index_of(log, kClosed);
    int found = index_of(log, c.found);
    int refused = index_of(log, c.null_msg);
    ASSERT_GE(closed, 0) << log.dump();
    ASSERT_GE(found, 0) << log.dump();
    ASSERT_GE(refused, 0) << log.dump();
    EXPECT_EQ(log.entries()[refused].level, 10);
    EXPECT_LT(closed, refused);
    EXPECT_LT(found, refused);
    EXPECT_TRUE(other_process_can_lock(kov_path()));
  }
  // The instance still works afterwards.
  SamuPtr acct;
  EXPECT_EQ(pdb_call_getsampwnam(b.methods(), acct, "alice"), STATUS_SUCCESS);
}

}  // namespace
