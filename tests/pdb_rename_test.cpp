// Renaming accounts through the loaded module, with real rename-user scripts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::file_exists;
using kovtest::hex32;
using kovtest::kov_line;
using kovtest::read_file;
using kovtest::write_file;

const std::string kAlice =
    kov_line("alice", 1000, hex32(0x11), hex32(0x22), "UX         ", "5F5E1000");
const std::string kBob = kov_line("bob", 1001, hex32(0x33), std::string(32, 'X'));

class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(td.file("passwd"), kovtest::passwd_line("alice", 1000, "Alice") +
                                      kovtest::passwd_line("bob", 1001) +
                                      kovtest::passwd_line("ws1$", 1005));
    write_file(kovfile(), kAlice + kBob);
    // Records its arguments, one a line after their count, and the password
    // file as it finds it; renames the Unix user RENAME_OLD to RENAME_NEW
    // when they are set, as a real script does; with DROP_NEW_LINE removes
    // the line of RENAME_NEW from the password file, with DROP_OLD_LINE that
    // of RENAME_OLD (a program that ignores the rename's marks, while the
    // script runs); with WIDE_FLAGS gives the line of RENAME_OLD a flags
    // field of 12 letters; and exits with the status in EXIT_WITH (0 when
    // unset).
    const std::string pw = "'" + td.file("passwd") + "'", kov = "'" + kovfile() + "'";
    write_script("record.sh",
                 "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                 "done; } > '" +
                     td.file("args") + "'\ncp " + kov + " '" + td.file("seen") +
                     "'\n"
                     "if [ -n \"$RENAME_NEW\" ]; then\n"
                     "  awk -F: -v o=\"$RENAME_OLD\" -v n=\"$RENAME_NEW\" "
                     "'BEGIN { OFS = \":\" } $1 == o { $1 = n } { print }' " +
                     pw + " > " + pw + ".new && mv " + pw + ".new " + pw +
                     "\n"
                     "fi\n"
                     "if [ -n \"$DROP_NEW_LINE\" ]; then\n"
                     "  awk -F: -v n=\"$RENAME_NEW\" '$1 != n' " +
                     kov + " > " + kov + ".new && cat " + kov + ".new > " + kov +
                     "\n"
                     "fi\n"
                     "if [ -n \"$DROP_OLD_LINE\" ]; then\n"
                     "  awk -F: -v o=\"$RENAME_OLD\" '$1 != o' " +
                     kov + " > " + kov + ".new && cat " + kov + ".new > " + kov +
                     "\n"
                     "fi\n"
                     "if [ -n \"$WIDE_FLAGS\" ]; then\n"
                     "  awk -F: -v o=\"$RENAME_OLD\" 'BEGIN { OFS = \":\" } "
                     "$1 == o { $5 = \"[DHNTUMIWSXLE]\" } { print }' " +
                     kov + " > " + kov + ".new && cat " + kov + ".new > " + kov +
                     "\n"
                     "fi\n"
                     "exit \"${EXIT_WITH:-0}\"\n");
    write_script("fail.sh", "printf '%s\\n' \"$@\" > '" + td.file("args") + "'\ncp " + kov + " '" +
                                td.file("seen") + "'\nexit 3\n");
    write_script("marker.sh", ": > '" + td.file("marker") + "'\n");
    use_script("");
  }
  void TearDown() override { kovtest::reset_settings(); }

  std::string kovfile() const { return td.file("kovpasswd"); }
  std::string script(const std::string &name) const { return td.file(name); }

  void write_script(const std::string &name, const std::string &body) {
    write_file(td.file(name), "#!/bin/sh\n" + body, 0700);
  }
  // The settings with `command` as the rename user script (empty: none).
  void use_script(const std::string &command) {
    std::vector<std::pair<std::string, std::string>> s = {{"unix passwd file", td.file("passwd")}};
    if (!command.empty()) {
      s.emplace_back("rename user script", command);
    }
    kovtest::reset_settings(s);
    unix_users_flush_cache();
  }
  // Looks `oldname` up and renames it to `newname`.
  NTSTATUS rename(kovtest::Backend &be, const char *oldname, const std::string &newname) {
    kovtest::SamuPtr acct;
    EXPECT_EQ(pdb_call_getsampwnam(be.methods(), acct, oldname), STATUS_SUCCESS) << oldname;
    NTSTATUS st = pdb_call_rename_sam_account(be.methods(), acct, newname.c_str());
    // The old account record is not changed by the rename.
    EXPECT_STREQ(pdb_get_username(acct), oldname);
    return st;
  }

  kovtest::TempDir td;
};

TEST_F(RenameTest, WithoutAScriptNothingHappens) {
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "alice"), STATUS_SUCCESS);

  kovtest::LogCapture log(10);
  EXPECT_EQ(pdb_call_rename_sam_account(be.methods(), acct, "alicia"), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  EXPECT_EQ(read_file(kovfile()), kAlice + kBob);
  struct pdb_rename_outcome outcome;
  ASSERT_EQ(pdb_call_last_rename(be.methods(), &outcome), STATUS_SUCCESS);
  EXPECT_EQ(outcome.refused, PDB_RENAME_NO_SCRIPT);
  EXPECT_EQ(outcome.interim_line, PDB_STEP_NOT_REACHED);
  EXPECT_EQ(outcome.state, PDB_RENAME_UNTOUCHED);
}

// A rename refused before anything changes says why as data: no script set,
// a name the script would not take as it is, a name no Unix user can carry.
TEST_F(RenameTest, ARefusedRenameRecordsItsCause) {
  struct Case {
    const char *why;
    bool script;
    const char *newname;
    NTSTATUS status;
    enum pdb_rename_refusal refused;
  };
  const Case cases[] = {
      {"no script set", false, "alicia", STATUS_UNSUCCESSFUL, PDB_RENAME_NO_SCRIPT},
      {"a name the script would not take", true, "al ice", STATUS_INVALID_ACCOUNT_NAME,
       PDB_RENAME_NAME_ALTERED},
      {"a name no Unix user carries", true, "-rf", STATUS_INVALID_ACCOUNT_NAME,
       PDB_RENAME_NOT_A_UNIX_NAME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    use_script(c.script ? script("marker.sh") + " %uold %unew" : "");
    kovtest::Backend be(kovfile());
    EXPECT_EQ(rename(be, "alice", c.newname), c.status);
    struct pdb_failure f;
    pdb_call_last_failure(be.methods(), &f);
    EXPECT_EQ(f.cause, PDB_CAUSE_REFUSED);
    struct pdb_rename_outcome outcome;
    ASSERT_EQ(pdb_call_last_rename(be.methods(), &outcome), STATUS_SUCCESS);
    EXPECT_EQ(outcome.refused, c.refused);
    EXPECT_EQ(outcome.interim_line, PDB_STEP_NOT_REACHED);
    EXPECT_EQ(outcome.script, PDB_STEP_NOT_REACHED);
    EXPECT_EQ(outcome.state, PDB_RENAME_UNTOUCHED);
    EXPECT_EQ(read_file(kovfile()), kAlice + kBob);
    EXPECT_FALSE(file_exists(td.file("marker"))) << "the script ran";
  }
}

// The outcome belongs to the instance and to its last rename: none before the
// first, each rename's own after it, and the cause the caller reads stays
// that of the rename's steps, whatever the look at the file afterwards meets.
TEST_F(RenameTest, TheOutcomeIsTheInstancesLastRename) {
  use_script(script("fail.sh") + " %unew %uold");
  kovtest::Backend be(kovfile()), other(kovfile());
  ASSERT_TRUE(pdb_offers(be.methods(), PDB_SLOT_LAST_RENAME));
  struct pdb_rename_outcome o;
  EXPECT_EQ(pdb_call_last_rename(be.methods(), &o), STATUS_NOT_FOUND);

  EXPECT_EQ(rename(be, "alice", "alicia"), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(pdb_call_last_rename(be.methods(), &o), STATUS_SUCCESS);
  EXPECT_EQ(o.script, PDB_STEP_FAILED);
  EXPECT_EQ(o.script_result, 3);
  EXPECT_EQ(o.roll_back, PDB_STEP_DONE);
  EXPECT_EQ(o.state, PDB_RENAME_UNTOUCHED);
  struct pdb_failure f;
  pdb_call_last_failure(be.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_OTHER);
  EXPECT_STREQ(f.operation, "kovpasswd_rename_sam_account");
  EXPECT_EQ(pdb_call_last_rename(other.methods(), &o), STATUS_NOT_FOUND);

  // A later call of another method leaves the outcome as it was.
  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "bob"), STATUS_SUCCESS);
  ASSERT_EQ(pdb_call_last_rename(be.methods(), &o), STATUS_SUCCESS);
  EXPECT_EQ(o.script, PDB_STEP_FAILED);

  use_script("");
  EXPECT_EQ(rename(be, "alice", "alicia"), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(pdb_call_last_rename(be.methods(), &o), STATUS_SUCCESS);
  EXPECT_EQ(o.refused, PDB_RENAME_NO_SCRIPT);
  EXPECT_EQ(o.script, PDB_STEP_NOT_REACHED);
}

// What the look after a failed rename cannot learn is unknown, not absent;
// and what it meets is neither the rename's cause nor a failed Unix user
// lookup left for the caller.
TEST_F(RenameTest, ALookThatFailsLeavesTheFactUnknownAndTheCauseAlone) {
  write_script("unreadable.sh",
               "rm -f '" + td.file("passwd") + "' && mkdir '" + td.file("passwd") + "'\nexit 3\n");
  use_script(script("unreadable.sh") + " %unew %uold");
  kovtest::Backend be(kovfile());
  EXPECT_EQ(rename(be, "alice", "alicia"), STATUS_UNSUCCESSFUL);
  struct pdb_rename_outcome o;
  ASSERT_EQ(pdb_call_last_rename(be.methods(), &o), STATUS_SUCCESS);
  EXPECT_EQ(o.roll_back, PDB_STEP_DONE);
  EXPECT_EQ(o.facts.old_line, PDB_PRESENCE_PRESENT);
  EXPECT_EQ(o.facts.new_line, PDB_PRESENCE_ABSENT);
  EXPECT_EQ(o.facts.old_user, PDB_PRESENCE_UNKNOWN);
  EXPECT_EQ(o.facts.new_user, PDB_PRESENCE_UNKNOWN);
  EXPECT_EQ(o.state, PDB_RENAME_UNKNOWN);
  struct pdb_failure f;
  pdb_call_last_failure(be.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_OTHER);
  EXPECT_STREQ(f.operation, "kovpasswd_rename_sam_account");
  EXPECT_EQ(unix_users_last_failure(), nullptr);
  EXPECT_EQ(read_file(kovfile()), kAlice + kBob);
}

// Records the debug log and runs a check when a given message is written.
class LogWatch {
 public:
  explicit LogWatch(std::vector<std::pair<std::string, std::function<void()>>> hooks = {})
      : hooks_(std::move(hooks)), saved_level_(debuglevel_get_class(DBGC_PASSDB)) {
    debuglevel_set_class(DBGC_PASSDB, 10);
    debug_set_sink(&LogWatch::sink, this);
  }
  ~LogWatch() {
    debug_set_sink(nullptr, nullptr);
    debuglevel_set_class(DBGC_PASSDB, saved_level_);
  }
  LogWatch(const LogWatch &) = delete;
  LogWatch &operator=(const LogWatch &) = delete;

  // Messages of exactly `text` at `level` from `func` (empty: any function).
  int count(const std::string &text, int level, const std::string &func) const {
    int n = 0;
    for (const auto &e : entries_) {
      n += e.text == text && e.level == level && (func.empty() || e.func == func);
    }
    return n;
  }
  // Messages containing `part` (at `level`, when >= 0).
  int count_containing(const std::string &part, int level = -1) const {
    int n = 0;
    for (const auto &e : entries_) {
      n += e.text.find(part) != std::string::npos && (level < 0 || e.level == level);
    }
    return n;
  }
  std::string dump() const {
    std::string out;
    for (const auto &e : entries_) {
      out += "[" + std::to_string(e.level) + " " + e.func + "] " + e.text;
    }
    return out;
  }

 private:
  struct Entry {
    int level;
    std::string func;
    std::string text;
  };
  static void sink(int level, int, const char *, const char *func, const char *text, void *priv) {
    auto *self = static_cast<LogWatch *>(priv);
    self->entries_.push_back(Entry{level, func != nullptr ? func : "", text});
    for (auto &[t, fn] : self->hooks_) {
      if (t == text) {
        fn();
      }
    }
  }
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;
  std::vector<Entry> entries_;
  int saved_level_;
};

// ---- the outcomes of a rename, one table ----
//
// Every case runs one rename of a looked-up account with a real script and
// checks the status, the file afterwards, what the script got (or that it
// did not run) and the file as the script found it, the logged command with
// its result and level, and the outcome the backend gives of it: which steps
// it took and the state the file and the Unix users are left in. record.sh
// renames the Unix user as a real script does; fail.sh does not. In the
// texts, "@/" stands for the test's directory.

enum class Fault { kNone, kRename };  // kRename: every replacement of the file fails

// The outcome a case expects: its refusal, its steps, the state it leaves.
struct Steps {
  enum pdb_rename_refusal refused;
  enum pdb_rename_step interim_line;
  enum pdb_rename_step script;
  enum pdb_rename_step last_step;
  enum pdb_rename_step roll_back;
  enum pdb_rename_state state;
};

constexpr enum pdb_rename_step kNo = PDB_STEP_NOT_REACHED;
constexpr enum pdb_rename_step kDid = PDB_STEP_DONE;
constexpr enum pdb_rename_step kFailed = PDB_STEP_FAILED;
constexpr Steps kRenamed = {PDB_RENAME_NOT_REFUSED, kDid, kDid, kDid, kNo, PDB_RENAME_DONE};
constexpr Steps kRolledBack = {PDB_RENAME_NOT_REFUSED, kDid, kFailed, kNo, kDid,
                               PDB_RENAME_UNTOUCHED};
constexpr Steps kAppendFailed = {PDB_RENAME_NOT_REFUSED, kFailed, kNo, kNo, kNo,
                                 PDB_RENAME_UNTOUCHED};
constexpr Steps refused_for(enum pdb_rename_refusal why) {
  return {why, kNo, kNo, kNo, kNo, PDB_RENAME_UNTOUCHED};
}

struct RenameCase {
  const char *label;
  std::string command;  // the rename user script setting
  std::string before;   // the password file before
  const char *oldname;
  std::string newname;
  NTSTATUS status;
  std::string after;      // the password file afterwards
  const char *args;       // what record.sh or fail.sh wrote; null: the script did not run
  std::string ran;        // the command as logged; empty: nothing logged
  int result;             // what the command gave
  Steps steps;            // the outcome the backend gives
  std::string complaint;  // a level-0 message expected besides; empty: none
  Fault fault;
};

std::string with_names(const std::string &name, const std::string &old_line) {
  // old_line with its name replaced: a line of the same account under `name`.
  return name + old_line.substr(old_line.find(':'));
}

const std::string kAlicia = with_names("alicia", kAlice);
const std::string kWs1 = kov_line("ws1$", 1005, hex32(0x55), hex32(0x66), "W          ");
const std::string kBoB = kov_line("bo b", 1001, hex32(0x77), hex32(0x88));

// The end of the message that refuses a name reaching the script as `as`
// (the log may escape control characters of the name itself).
std::string refused(const std::string &as) {
  return "' would reach the rename user script as '" + as + "': rename refused.\n";
}

// The log says what a step met, and nothing of what the file or the Unix
// users hold afterwards: that is looked up once, for the outcome.
std::string both_kept(const char *oldname, const std::string &newname) {
  return std::string("The Unix user ") + oldname + " was renamed to " + newname +
         ", but the line of " + oldname + " could not be removed.\n";
}

std::string new_line_gone(const char *oldname, const std::string &newname) {
  return std::string("The Unix user ") + oldname + " was renamed to " + newname +
         ", but the line of " + newname + " was gone.\n";
}

std::string old_line_gone(const char *oldname, const std::string &newname) {
  return std::string("The Unix user ") + oldname + " was renamed to " + newname +
         ", but the line of " + oldname + " was gone, so the line of " + newname +
         " was removed too.\n";
}

std::string rollback_kept(const char *oldname, const std::string &newname) {
  return std::string("The rename of ") + oldname + " to " + newname + " failed, and the line of " +
         newname + " could not be removed again.\n";
}

RenameCase done(const char *label, const std::string &command, const std::string &newname,
                const char *args, const std::string &ran) {
  return {label,
          command,
          kAlice + kBob,
          "alice",
          newname,
          STATUS_SUCCESS,
          kBob + with_names(newname, kAlice),
          args,
          ran,
          0,
          kRenamed,
          "",
          Fault::kNone};
}

RenameCase untouched(const char *label, const std::string &newname, NTSTATUS status,
                     const std::string &complaint, const Steps &steps) {
  return {label,
          "@/record.sh %unew %uold",
          kAlice + kBob,
          "alice",
          newname,
          status,
          kAlice + kBob,
          nullptr,
          "",
          0,
          steps,
          complaint,
          Fault::kNone};
}

// A new name that the append refuses: nothing changes.
RenameCase not_appended(const char *label, const std::string &newname, NTSTATUS status) {
  return untouched(label, newname, status, "", kAppendFailed);
}

// A new name that would reach the script as `as`: refused, nothing changes.
RenameCase changed_on_the_way(const char *label, const std::string &newname,
                              const std::string &as) {
  return untouched(label, newname, STATUS_INVALID_ACCOUNT_NAME, refused(as),
                   refused_for(PDB_RENAME_NAME_ALTERED));
}

// A new name that no Unix user can have: refused, nothing changes, with a
// message that names it as the log writes it (`logged`).
RenameCase not_a_unix_user_name(const char *label, const std::string &newname,
                                const std::string &logged) {
  return untouched(label, newname, STATUS_INVALID_ACCOUNT_NAME,
                   "The new name '" + logged + "' cannot be the name of a Unix user",
                   refused_for(PDB_RENAME_NOT_A_UNIX_NAME));
}

const RenameCase kRenameCases[] = {
    done("ScriptThatSucceedsLeavesOnlyTheNewName", "@/record.sh %unew %uold", "alicia",
         "2\nalicia\nalice\n", "@/record.sh alicia alice"),
    done("PlaceholdersMayStandAnywhereAndMoreThanOnce",
         "@/record.sh --to=%unew --from %uold again:%unew", "alicia",
         "4\n--to=alicia\n--from\nalice\nagain:alicia\n",
         "@/record.sh --to=alicia --from alice again:alicia"),
    {"MachineAccountKeepsItsTrailingDollar", "@/record.sh %unew %uold", kAlice + kWs1, "ws1$",
     "ws2$", STATUS_SUCCESS, kAlice + with_names("ws2$", kWs1), "2\nws2$\nws1$\n",
     "@/record.sh ws2$ ws1$", 0, kRenamed, "", Fault::kNone},
    done("CharactersTheShellLeavesAloneArriveAsTheyAre", "@/record.sh %unew %uold",
         "keep.these_-+@,=%^", "2\nkeep.these_-+@,=%^\nalice\n",
         "@/record.sh keep.these_-+@,=%^ alice"),
    // Both placeholders are replaced in one pass: an inserted name is never
    // searched again.
    done("APlaceholderInTheNewNameStaysText", "@/record.sh %unew %uold", "x%unewy",
         "2\nx%unewy\nalice\n", "@/record.sh x%unewy alice"),
    done("TheOldPlaceholderInTheNewNameStaysText", "@/record.sh %unew %uold", "x%uoldy",
         "2\nx%uoldy\nalice\n", "@/record.sh x%uoldy alice"),

    {"ScriptThatFailsIsRolledBack", "@/fail.sh %unew %uold", kAlice + kBob, "alice", "alicia",
     STATUS_UNSUCCESSFUL, kAlice + kBob, "alicia\nalice\n", "@/fail.sh alicia alice", 3,
     kRolledBack, "", Fault::kNone},
    // It renamed the Unix user before it failed: the interim line goes, and
    // the outcome says that the Unix user has the new name now.
    {"ScriptThatExitsNonZeroIsRolledBack", "EXIT_WITH=9 @/record.sh %unew", kAlice + kBob, "alice",
     "alicia", STATUS_UNSUCCESSFUL, kAlice + kBob, "1\nalicia\n", "EXIT_WITH=9 @/record.sh alicia",
     9, Steps{PDB_RENAME_NOT_REFUSED, kDid, kFailed, kNo, kDid, PDB_RENAME_USER_RENAMED_ONLY}, "",
     Fault::kNone},
    {"MissingScriptIsRolledBack", "@/no-such-script %unew %uold", kAlice + kBob, "alice", "alicia",
     STATUS_UNSUCCESSFUL, kAlice + kBob, nullptr, "@/no-such-script alicia alice", 127, kRolledBack,
     "", Fault::kNone},

    not_appended("ToANameThatHasALine", "bob", STATUS_USER_EXISTS),
    not_appended("ToANameThatHasALineOnlyWithoutRegardToCase", "BOB", STATUS_USER_EXISTS),
    not_appended("ToItsOwnName", "alice", STATUS_USER_EXISTS),
    not_appended("ToANameWithAColon", "bad:name", STATUS_INVALID_ACCOUNT_NAME),
    not_appended("ToAColon", ":", STATUS_INVALID_ACCOUNT_NAME),
    changed_on_the_way("ToACommentName", "#x", "x"),
    changed_on_the_way("ToANameWithANewline", "a\nb", "ab"),
    changed_on_the_way("ToANameEndingInANewline", "ab\n", "ab"),

    // A name that the shell-safe substitution would change reaches the script
    // as another name than the file's: refused before anything changes.
    changed_on_the_way("ToANameWithABlank", "rob ert", "robert"),
    changed_on_the_way("ToANameWithAQuote", "o'brien", "obrien"),
    changed_on_the_way("ToANameWithACommandSubstitution", "x$(touch @/pwned);y", "xtouch@/pwnedy"),
    changed_on_the_way("ToANameWithBackquotes", "a`touch @/pwned`b", "atouch@/pwnedb"),
    changed_on_the_way("ToANameWithOperators", "a&&touch @/pwned&", "atouch@/pwned"),
    changed_on_the_way("ToANameWithARedirection", "a>@/pwned", "a@/pwned"),
    changed_on_the_way("ToANameWithGlobsAndExpansions", "$HOME*?[x]{y}~!#", "HOMExy"),
    changed_on_the_way("ToANameWithATab", "a b\tc", "abc"),
    {"FromANameWithABlank", "@/record.sh %unew %uold", kBoB + kBob, "bo b", "robert",
     STATUS_INVALID_ACCOUNT_NAME, kBoB + kBob, nullptr, "", 0, refused_for(PDB_RENAME_NAME_ALTERED),
     refused("bob"), Fault::kNone},
    {"MachineAccountInAQuotedTemplate", "@/record.sh '%unew' '%uold'", kAlice + kWs1, "ws1$",
     "ws2$", STATUS_INVALID_ACCOUNT_NAME, kAlice + kWs1, nullptr, "", 0,
     refused_for(PDB_RENAME_NAME_ALTERED), refused("ws2"), Fault::kNone},
    // A new name that the script would take for an option or a path, or that
    // no Unix user can have: refused before anything changes.
    not_a_unix_user_name("ToAnEmptyName", "", ""),
    not_a_unix_user_name("ToADot", ".", "."),
    not_a_unix_user_name("ToTwoDots", "..", ".."),
    not_a_unix_user_name("ToAnOption", "-rf", "-rf"),
    not_a_unix_user_name("ToALongOption", "--help", "--help"),
    not_a_unix_user_name("ToAPathUpwards", "../../etc/evil", "../../etc/evil"),
    not_a_unix_user_name("ToAnAbsolutePath", "/etc/shadow", "/etc/shadow"),
    not_a_unix_user_name("ToANameWithASlash", "al/ice", "al/ice"),
    not_a_unix_user_name("ToANameWithAC1Control", "al\xc2\x9bice", "al\\u009bice"),
    not_a_unix_user_name("ToANameWithARawC1Byte", "al\x9bice", "al\\x9bice"),
    // Format characters reorder or hide text where the name is shown.
    not_a_unix_user_name("ToANameWithARightToLeftOverride", "al\xe2\x80\xaeice", "al\\u202eice"),
    not_a_unix_user_name("ToANameWithAZeroWidthSpace", "al\xe2\x80\x8bice", "al\\u200bice"),
    changed_on_the_way("ToANameWithADelete", "al\x7fice", "alice"),
    done("ANameMayHoldADashOrDotsAfterItsStart", "@/record.sh %unew %uold", "a-l.i..ce",
         "2\na-l.i..ce\nalice\n", "@/record.sh a-l.i..ce alice"),
    // A name only has to reach the script where the script takes it.
    {"OnlyThePlaceholdersInTheScriptCount", "@/record.sh %unew", kBoB + kBob, "bo b", "robert",
     STATUS_SUCCESS, kBob + with_names("robert", kBoB), "1\nrobert\n", "@/record.sh robert", 0,
     kRenamed, "", Fault::kNone},

    // The Unix user has its new name, so the new line stays; the failed
    // removal of the old one is the rename's failure, and says so.
    {"FailedRemovalOfTheOldLineIsReported", "@/record.sh %unew %uold", kAlice + kBob, "alice",
     "alicia", STATUS_UNSUCCESSFUL, kAlice + kBob + kAlicia, "2\nalicia\nalice\n",
     "@/record.sh alicia alice", 0,
     Steps{PDB_RENAME_NOT_REFUSED, kDid, kDid, kFailed, kNo, PDB_RENAME_OLD_LINE_LEFT},
     both_kept("alice", "alicia"), Fault::kRename},
    // Someone removed the new line while the script ran: the old line stays,
    // and only renaming the Unix user back undoes the rename.
    {"NewLineRemovedWhileTheScriptRan", "DROP_NEW_LINE=1 @/record.sh %unew %uold", kAlice + kBob,
     "alice", "alicia", STATUS_UNSUCCESSFUL, kAlice + kBob, "2\nalicia\nalice\n",
     "DROP_NEW_LINE=1 @/record.sh alicia alice", 0,
     Steps{PDB_RENAME_NOT_REFUSED, kDid, kDid, PDB_STEP_LINE_GONE, kNo,
           PDB_RENAME_USER_RENAMED_ONLY},
     new_line_gone("alice", "alicia"), Fault::kNone},
    // A program that ignores the marks deleted the old line while the script
    // ran: the deleted account does not come back under its new name.
    {"OldLineRemovedWhileTheScriptRan", "DROP_OLD_LINE=1 @/record.sh %unew %uold", kAlice + kBob,
     "alice", "alicia", STATUS_UNSUCCESSFUL, kBob, "2\nalicia\nalice\n",
     "DROP_OLD_LINE=1 @/record.sh alicia alice", 0,
     Steps{PDB_RENAME_NOT_REFUSED, kDid, kDid, PDB_STEP_OLD_LINE_GONE, kNo, PDB_RENAME_OTHER},
     old_line_gone("alice", "alicia"), Fault::kNone},
    // The old line got flags that no flags field of the line writer holds:
    // the last step fails rather than write a line without them.
    {"CarriedFlagsThatDoNotFitFailTheLastStep", "WIDE_FLAGS=1 @/record.sh %unew %uold",
     kAlice + kBob, "alice", "alicia", STATUS_UNSUCCESSFUL,
     kov_line("alice", 1000, hex32(0x11), hex32(0x22), "DHNTUMIWSXLE", "5F5E1000") + kBob + kAlicia,
     "2\nalicia\nalice\n", "WIDE_FLAGS=1 @/record.sh alicia alice", 0,
     Steps{PDB_RENAME_NOT_REFUSED, kDid, kDid, kFailed, kNo, PDB_RENAME_OLD_LINE_LEFT},
     "account flags 0x0fff of user alice do not fit the flags field", Fault::kNone},
    {"FailedRollBackIsLogged", "@/fail.sh %unew %uold", kAlice + kBob, "alice", "alicia",
     STATUS_UNSUCCESSFUL, kAlice + kBob + kAlicia, "alicia\nalice\n", "@/fail.sh alicia alice", 3,
     Steps{PDB_RENAME_NOT_REFUSED, kDid, kFailed, kNo, kFailed, PDB_RENAME_INTERIM_LEFT},
     rollback_kept("alice", "alicia"), Fault::kRename},
};

void PrintTo(const RenameCase &c, std::ostream *os) { *os << c.label; }

class RenameOutcomeTest : public RenameTest, public ::testing::WithParamInterface<RenameCase> {
 protected:
  std::string expand(std::string text) const {
    for (size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at)) {
      text.replace(at, 2, td.path() + "/");
      at += td.path().size() + 1;
    }
    return text;
  }
  void TearDown() override {
    unsetenv("RENAME_OLD");
    unsetenv("RENAME_NEW");
    RenameTest::TearDown();
  }
};

// The facts a state stands for, as far as it fixes them.
void expect_facts_of(const struct pdb_rename_outcome &o) {
  const auto P = PDB_PRESENCE_PRESENT, A = PDB_PRESENCE_ABSENT;
  const struct pdb_rename_facts &f = o.facts;
  switch (o.state) {
    case PDB_RENAME_DONE:
      EXPECT_TRUE(f.old_line == A && f.new_line == P && f.old_user == A && f.new_user == P);
      break;
    case PDB_RENAME_OLD_LINE_LEFT:
      EXPECT_TRUE(f.old_line == P && f.new_line == P && f.old_user == A && f.new_user == P);
      break;
    case PDB_RENAME_INTERIM_LEFT:
      EXPECT_TRUE(f.old_line == P && f.new_line == P && f.old_user == P && f.new_user == A);
      break;
    case PDB_RENAME_USER_RENAMED_ONLY:
      EXPECT_TRUE(f.old_line == P && f.new_line == A && f.old_user == A && f.new_user == P);
      break;
    case PDB_RENAME_UNTOUCHED:
      // Looked at only when an interim line was written.
      if (o.interim_line == PDB_STEP_DONE) {
        EXPECT_TRUE(f.old_line == P && f.new_line == A && f.old_user == P);
      } else {
        EXPECT_TRUE(f.old_line == PDB_PRESENCE_UNKNOWN && f.new_user == PDB_PRESENCE_UNKNOWN);
      }
      break;
    case PDB_RENAME_OTHER:
      // Only an old line that went while the script ran: no line is left.
      EXPECT_EQ(o.last_step, PDB_STEP_OLD_LINE_GONE);
      EXPECT_TRUE(f.old_line == A && f.new_line == A && f.old_user == A && f.new_user == P);
      break;
    default:
      ADD_FAILURE() << "no case leaves state " << o.state;
  }
}

TEST_P(RenameOutcomeTest, Outcome) {
  const RenameCase &c = GetParam();
  if (c.fault == Fault::kRename && getenv("RENAME_SHIM_CHILD") == nullptr) {
    kovtest::rerun_current_test(
        KOV_HELPER(changes_fault_shim),
        {"RENAME_SHIM_CHILD=1", "CHANGES_FAULT_RENAME=" + std::to_string(EBUSY)});
    return;
  }
  if (c.fault == Fault::kRename) {
    setenv("CHANGES_FAULT_DIR", td.path().c_str(), 1);
  }
  const std::string newname = expand(c.newname);
  write_file(td.file("passwd"),
             kovtest::passwd_line("alice", 1000, "Alice") + kovtest::passwd_line("bob", 1001) +
                 kovtest::passwd_line("ws1$", 1005) + kovtest::passwd_line("bo b", 1001));
  write_file(kovfile(), c.before);
  use_script(expand(c.command));
  // record.sh renames the Unix user of the old name, as a real script does.
  setenv("RENAME_OLD", c.oldname, 1);
  setenv("RENAME_NEW", newname.c_str(), 1);
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, c.oldname), STATUS_SUCCESS);

  const std::string ran = expand(c.ran) + "' gave " + std::to_string(c.result) + "\n";
  LogWatch watch;
  NTSTATUS st = pdb_call_rename_sam_account(be.methods(), acct, newname.c_str());
  // The old account record is not changed by the rename.
  EXPECT_STREQ(pdb_get_username(acct), c.oldname);

  EXPECT_EQ(st, c.status) << nt_errstr(st) << "\n" << watch.dump();
  EXPECT_EQ(read_file(kovfile()), expand(c.after));
  if (c.args == nullptr) {
    EXPECT_FALSE(file_exists(td.file("args"))) << "the script ran";
  } else {
    EXPECT_EQ(read_file(td.file("args")), c.args);
    // The script runs while both names stand.
    const std::string seen = read_file(td.file("seen"));
    EXPECT_EQ(seen.substr(0, c.before.size()), c.before);
    EXPECT_NE(seen.find("\n" + newname + ":"), std::string::npos) << seen;
  }
  EXPECT_FALSE(file_exists(td.file("pwned")));

  // The command is logged once, with its result; at level 0 when it failed.
  EXPECT_EQ(watch.count_containing("Running the command"), c.ran.empty() ? 0 : 1) << watch.dump();
  if (!c.ran.empty()) {
    EXPECT_EQ(watch.count("Running the command `" + ran, c.result != 0 ? 0 : 3,
                          "kovpasswd_rename_sam_account"),
              1)
        << watch.dump();
  }
  if (!c.complaint.empty()) {
    EXPECT_EQ(watch.count_containing(expand(c.complaint), 0), 1) << watch.dump();
  }

  // What the backend says it did and left.
  struct pdb_rename_outcome o;
  ASSERT_EQ(pdb_call_last_rename(be.methods(), &o), STATUS_SUCCESS);
  EXPECT_EQ(o.refused, c.steps.refused);
  EXPECT_EQ(o.interim_line, c.steps.interim_line);
  EXPECT_EQ(o.script, c.steps.script);
  if (o.script != PDB_STEP_NOT_REACHED) {
    EXPECT_EQ(o.script_result, c.result);
  }
  EXPECT_EQ(o.last_step, c.steps.last_step);
  EXPECT_EQ(o.roll_back, c.steps.roll_back);
  EXPECT_EQ(o.state, c.steps.state);
  expect_facts_of(o);

  // A removed name is gone for lookups too.
  const bool old_gone = o.last_step == PDB_STEP_DONE;
  const bool new_gone = o.roll_back == PDB_STEP_DONE;
  if (old_gone || new_gone) {
    kovtest::SamuPtr found;
    EXPECT_EQ(pdb_call_getsampwnam(be.methods(), found, old_gone ? c.oldname : newname.c_str()),
              STATUS_UNSUCCESSFUL);
  }
}

INSTANTIATE_TEST_SUITE_P(Rename, RenameOutcomeTest, ::testing::ValuesIn(kRenameCases),
                         [](const ::testing::TestParamInfo<RenameCase> &info) {
                           return std::string(info.param.label);
                         });

// Whatever single allocation fails, the rename ends in one of its states:
// either nothing changed and the script did not run, or the script ran and
// the new name stands. The allocation failure points are found by sweeping
// until the rename has run through untouched many times in a row (an armed
// failure that hits a harmless allocation also lets it run through).
TEST_F(RenameTest, EveryAllocationFailureEndsInAConsistentState) {
  use_script(script("record.sh") + " %unew %uold");
  kovtest::Backend be(kovfile());
  const std::string alicia =
      kov_line("alicia", 1000, hex32(0x11), hex32(0x22), "UX         ", "5F5E1000");
  int completed_in_a_row = 0;
  int no_memory = 0;
  for (long n = 0; n < 1000 && completed_in_a_row < 30; n++) {
    SCOPED_TRACE(n);
    write_file(kovfile(), kAlice + kBob);
    unlink(td.file("args").c_str());
    kovtest::SamuPtr acct;
    ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "alice"), STATUS_SUCCESS);

    kovtest::LogCapture log(3);
    nestmem_fail_after(n);
    NTSTATUS st = pdb_call_rename_sam_account(be.methods(), acct, "alicia");
    nestmem_fail_after(-1);

    const std::string after = read_file(kovfile());
    const bool ran = file_exists(td.file("args"));
    if (st == STATUS_SUCCESS) {
      EXPECT_TRUE(ran);
      EXPECT_EQ(log.count_containing("Running the command"), 1) << log.dump();
      EXPECT_EQ(after, kBob + alicia);
      completed_in_a_row++;
    } else if (ran) {
      // Only a failed removal of the old name, after the script, may leave
      // both; it is reported, naming both lines.
      completed_in_a_row = 0;
      EXPECT_EQ(st, STATUS_UNSUCCESSFUL) << nt_errstr(st);
      EXPECT_EQ(log.count_containing("Running the command"), 1) << log.dump();
      EXPECT_EQ(after, kAlice + kBob + alicia);
      struct pdb_rename_outcome o;
      ASSERT_EQ(pdb_call_last_rename(be.methods(), &o), STATUS_SUCCESS);
      EXPECT_EQ(o.last_step, PDB_STEP_FAILED);
      EXPECT_EQ(o.facts.old_line, PDB_PRESENCE_PRESENT);
      EXPECT_EQ(o.facts.new_line, PDB_PRESENCE_PRESENT);
    } else {
      completed_in_a_row = 0;
      EXPECT_TRUE(st == STATUS_NO_MEMORY || st == STATUS_UNSUCCESSFUL) << nt_errstr(st);
      EXPECT_EQ(log.count_containing("Running the command"), 0) << log.dump();
      EXPECT_EQ(after, kAlice + kBob);
      no_memory += st == STATUS_NO_MEMORY;
    }
  }
  EXPECT_EQ(completed_in_a_row, 30);
  EXPECT_GT(no_memory, 0);
}

// The setting is read a second time after the interim line has been added.
// When it is gone by then, or memory runs short from there on, the interim
// line is removed again and the script does not run.
TEST_F(RenameTest, TroubleAfterTheAppendRemovesTheInterimLine) {
  struct Case {
    const char *what;
    std::function<void()> act;  // run once the append has closed the file
    NTSTATUS status;
  };
  const std::vector<Case> cases = {
      {"setting cleared",
       [] {
         std::string err;
         EXPECT_TRUE(settings_set("rename user script", "", &err)) << err;
         debuglevel_set_class(DBGC_PASSDB, 10);  // a change of settings may reset it
       },
       STATUS_UNSUCCESSFUL},
      {"memory short", [] { nestmem_fail_after(0); }, STATUS_NO_MEMORY},
  };
  const std::string alicia =
      kov_line("alicia", 1000, hex32(0x11), hex32(0x22), "UX         ", "5F5E1000");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(kovfile(), kAlice + kBob);
    use_script(script("marker.sh") + " %unew %uold");
    kovtest::Backend be(kovfile());
    kovtest::SamuPtr acct;
    ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "alice"), STATUS_SUCCESS);

    // The first close of the file after which it holds the interim line is
    // the append's: the moment to act.
    bool acted = false;
    std::string file_after_append;
    NTSTATUS st;
    {
      LogWatch watch({
          {"endkovfilepwent_internal: closed password file.\n",
           [&] {
             if (!acted && read_file(kovfile()).find("\nalicia:") != std::string::npos) {
               acted = true;
               file_after_append = read_file(kovfile());
               c.act();
             }
           }},
      });
      st = pdb_call_rename_sam_account(be.methods(), acct, "alicia");
    }
    nestmem_fail_after(-1);
    EXPECT_EQ(st, c.status) << nt_errstr(st);
    EXPECT_EQ(file_after_append, kAlice + kBob + alicia);
    EXPECT_EQ(read_file(kovfile()), kAlice + kBob);
    EXPECT_FALSE(file_exists(td.file("marker")));
    // The interim line was removed again, and the script never ran.
    struct pdb_rename_outcome o;
    ASSERT_EQ(pdb_call_last_rename(be.methods(), &o), STATUS_SUCCESS);
    EXPECT_EQ(o.interim_line, PDB_STEP_DONE);
    EXPECT_EQ(o.script, PDB_STEP_NOT_REACHED);
    EXPECT_EQ(o.last_step, PDB_STEP_NOT_REACHED);
    EXPECT_EQ(o.roll_back, PDB_STEP_DONE);
    EXPECT_EQ(o.state, PDB_RENAME_UNTOUCHED);
    EXPECT_EQ(o.facts.old_line, PDB_PRESENCE_PRESENT);
    EXPECT_EQ(o.facts.new_line, PDB_PRESENCE_ABSENT);
  }
}

}  // namespace

namespace {

// While a rename in another process runs its script, an update or a deletion
// of either name is refused with its cause, and the file stays as it is;
// rename_in_progress names the pair from either name. Once the rename has
// ended, nothing is in progress. (Before, both changes went through, and the
// rename's last step then overwrote the one and undid the other.)
TEST_F(RenameTest, AChangeOfEitherNameWhileTheScriptRunsIsRefusedWithItsCause) {
  const std::string waiting = td.file("waiting"), go = td.file("go");
  write_script("wait.sh",
               ": > '" + waiting + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done\n");
  use_script(script("wait.sh") + " %unew %uold");
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    kovtest::Backend be(kovfile());
    kovtest::SamuPtr acct;
    bool ok = pdb_call_getsampwnam(be.methods(), acct, "alice") == STATUS_SUCCESS &&
              pdb_call_rename_sam_account(be.methods(), acct, "alicia") == STATUS_SUCCESS;
    _exit(ok ? 0 : 1);
  }
  for (int i = 0; i < 1000 && !file_exists(waiting); i++) {
    usleep(10000);
  }
  ASSERT_TRUE(file_exists(waiting)) << "the script never ran";
  const std::string during = read_file(kovfile());
  EXPECT_EQ(during, kAlice + kBob + kAlicia);

  kovtest::Backend be(kovfile());
  for (const char *name : {"alice", "alicia"}) {
    SCOPED_TRACE(name);
    kovtest::SamuPtr acct;
    ASSERT_TRUE(pdb_set_username(acct, name, PDB_SET));
    ASSERT_TRUE(pdb_set_acct_ctrl(acct, ACB_NORMAL | ACB_DISABLED, PDB_CHANGED));
    for (bool update : {true, false}) {
      NTSTATUS st = update ? pdb_call_update_sam_account(be.methods(), acct)
                           : pdb_call_delete_sam_account(be.methods(), acct);
      EXPECT_EQ(st, STATUS_SHARING_VIOLATION) << nt_errstr(st);
      struct pdb_failure f;
      pdb_call_last_failure(be.methods(), &f);
      EXPECT_EQ(f.cause, PDB_CAUSE_RENAME_IN_PROGRESS);
      EXPECT_STREQ(f.account, name);
      EXPECT_EQ(read_file(kovfile()), during);
    }
    struct pdb_rename_in_progress progress;
    ASSERT_EQ(pdb_call_rename_in_progress(be.methods(), name, &progress), STATUS_SUCCESS);
    EXPECT_STREQ(progress.old_name, "alice");
    EXPECT_STREQ(progress.new_name, "alicia");
  }
  // bob is no part of it.
  struct pdb_rename_in_progress progress;
  EXPECT_EQ(pdb_call_rename_in_progress(be.methods(), "bob", &progress), STATUS_NOT_FOUND);

  write_file(go, "");
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  EXPECT_EQ(read_file(kovfile()), kBob + kAlicia);
  EXPECT_EQ(pdb_call_rename_in_progress(be.methods(), "alicia", &progress), STATUS_NOT_FOUND);
}

}  // namespace
