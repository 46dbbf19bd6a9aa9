// Renaming accounts through the loaded module, with real rename-user scripts.
#include <gtest/gtest.h>
#include <unistd.h>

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
    // Records its arguments, one a line after their count, and exits with
    // the status in EXIT_WITH (0 when unset).
    write_script("record.sh",
                 "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                 "done; } > '" +
                     td.file("args") +
                     "'\n"
                     "exit \"${EXIT_WITH:-0}\"\n");
    write_script("fail.sh", "printf '%s\\n' \"$@\" > '" + td.file("args") + "'\nexit 3\n");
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
}

TEST_F(RenameTest, ToANameThatHasALineIsRefusedBeforeTheScript) {
  use_script(script("marker.sh") + " %unew %uold");
  kovtest::Backend be(kovfile());
  for (const char *taken : {"bob", "alice", "BOB"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(rename(be, "alice", taken), STATUS_USER_EXISTS);
    EXPECT_EQ(read_file(kovfile()), kAlice + kBob);
    EXPECT_FALSE(file_exists(td.file("marker")));
  }
}

TEST_F(RenameTest, ToANameTheFileCannotCarryIsRefusedBeforeTheScript) {
  use_script(script("marker.sh") + " %unew %uold");
  kovtest::Backend be(kovfile());
  for (const char *bad : {"bad:name", "#x", "a\nb", "ab\n", ":"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(rename(be, "alice", bad), STATUS_INVALID_ACCOUNT_NAME);
    EXPECT_EQ(read_file(kovfile()), kAlice + kBob);
    EXPECT_FALSE(file_exists(td.file("marker")));
  }
}

TEST_F(RenameTest, ScriptThatSucceedsLeavesOnlyTheNewName) {
  const std::string command = script("record.sh") + " %unew %uold";
  use_script(command);
  kovtest::Backend be(kovfile());

  kovtest::LogCapture log(3);
  EXPECT_EQ(rename(be, "alice", "alicia"), STATUS_SUCCESS);

  // The script got the new and the old name in their places.
  EXPECT_EQ(read_file(td.file("args")), "2\nalicia\nalice\n");
  // The new line carries the old line's uid, hashes, flags and time.
  EXPECT_EQ(read_file(kovfile()),
            kBob + kov_line("alicia", 1000, hex32(0x11), hex32(0x22), "UX         ", "5F5E1000"));
  const std::string ran = "Running the command `" + script("record.sh") + " alicia alice' gave 0\n";
  EXPECT_EQ(log.count(ran, 3), 1) << log.dump();
  for (const auto &e : log.entries()) {
    if (e.text == ran) {
      EXPECT_EQ(e.func, "kovpasswd_rename_sam_account");
    }
  }
  EXPECT_EQ(log.count_containing("Running the command"), 1) << log.dump();

  kovtest::SamuPtr old_acct;
  EXPECT_EQ(pdb_call_getsampwnam(be.methods(), old_acct, "alice"), STATUS_UNSUCCESSFUL);
}

TEST_F(RenameTest, PlaceholdersMayStandAnywhereAndMoreThanOnce) {
  use_script(script("record.sh") + " --to=%unew --from %uold again:%unew");
  kovtest::Backend be(kovfile());
  EXPECT_EQ(rename(be, "alice", "alicia"), STATUS_SUCCESS);
  EXPECT_EQ(read_file(td.file("args")), "4\n--to=alicia\n--from\nalice\nagain:alicia\n");
}

TEST_F(RenameTest, MachineAccountKeepsItsTrailingDollar) {
  const std::string ws1 = kov_line("ws1$", 1005, hex32(0x55), hex32(0x66), "W          ");
  write_file(kovfile(), kAlice + ws1);
  use_script(script("record.sh") + " %unew %uold");
  kovtest::Backend be(kovfile());

  EXPECT_EQ(rename(be, "ws1$", "ws2$"), STATUS_SUCCESS);
  EXPECT_EQ(read_file(td.file("args")), "2\nws2$\nws1$\n");
  EXPECT_EQ(read_file(kovfile()),
            kAlice + kov_line("ws2$", 1005, hex32(0x55), hex32(0x66), "W          "));
}

// Names full of shell syntax reach the script as inert text, with the
// special characters removed; the new line keeps the name as given.
TEST_F(RenameTest, ShellCharactersInANameCannotChangeTheCommand) {
  use_script(script("record.sh") + " %unew %uold");
  const std::string p = td.file("pwned");
  struct Case {
    std::string newname;
    std::string arrives_as;
  };
  const std::vector<Case> cases = {
      {"x$(touch " + p + ");y", "xtouch" + p + "y"},
      {"a`touch " + p + "`b", "atouch" + p + "b"},
      {"a;touch " + p, "atouch" + p},
      {"a|touch " + p, "atouch" + p},
      {"a&&touch " + p + "&", "atouch" + p},
      {"a>" + p, "a" + p},
      {"a b\tc", "abc"},
      {"q'u\"o\\te", "quote"},
      {"$HOME*?[x]{y}~!#", "HOMExy"},
      {"keep.these_-+@,=%^/", "keep.these_-+@,=%^/"},
      {"x%unewy", "x%unewy"},  // an inserted name is not searched again
  };
  kovtest::Backend be(kovfile());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.newname);
    write_file(kovfile(), kAlice + kBob);
    EXPECT_EQ(rename(be, "alice", c.newname), STATUS_SUCCESS);
    EXPECT_EQ(read_file(td.file("args")), "2\n" + c.arrives_as + "\nalice\n");
    EXPECT_FALSE(file_exists(p));
    EXPECT_EQ(read_file(kovfile()), kBob + kov_line(c.newname, 1000, hex32(0x11), hex32(0x22),
                                                    "UX         ", "5F5E1000"));
  }
}

TEST_F(RenameTest, ScriptThatFailsIsRolledBack) {
  struct Case {
    std::string command;
    std::string ran;   // the command after the replacements
    int result;        // what the command gave
    std::string args;  // what the script recorded (empty: it never ran)
  };
  const std::vector<Case> cases = {
      {script("fail.sh") + " %unew %uold", script("fail.sh") + " alicia alice", 3,
       "alicia\nalice\n"},
      {"EXIT_WITH=9 " + script("record.sh") + " %unew",
       "EXIT_WITH=9 " + script("record.sh") + " alicia", 9, "1\nalicia\n"},
      {td.file("no-such-script") + " %unew %uold", td.file("no-such-script") + " alicia alice", 127,
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    unlink(td.file("args").c_str());
    use_script(c.command);
    kovtest::Backend be(kovfile());

    kovtest::LogCapture log(3);
    EXPECT_EQ(rename(be, "alice", "alicia"), STATUS_UNSUCCESSFUL);
    // Only the old name is left; the rewrite keeps the lines in their order.
    EXPECT_EQ(read_file(kovfile()), kAlice + kBob);
    const std::string msg =
        "Running the command `" + c.ran + "' gave " + std::to_string(c.result) + "\n";
    EXPECT_EQ(log.count(msg, 0), 1) << log.dump();
    EXPECT_EQ(log.count_containing("Running the command"), 1) << log.dump();
    if (c.args.empty()) {
      EXPECT_FALSE(file_exists(td.file("args")));
    } else {
      EXPECT_EQ(read_file(td.file("args")), c.args);
    }

    kovtest::SamuPtr new_acct;
    EXPECT_EQ(pdb_call_getsampwnam(be.methods(), new_acct, "alicia"), STATUS_UNSUCCESSFUL);
  }
}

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
      // Only a failed removal of the old name may leave both.
      EXPECT_TRUE(after == kBob + alicia || after == kAlice + kBob + alicia) << after;
      completed_in_a_row = after == kBob + alicia ? completed_in_a_row + 1 : 0;
    } else {
      completed_in_a_row = 0;
      EXPECT_TRUE(st == STATUS_NO_MEMORY || st == STATUS_UNSUCCESSFUL) << nt_errstr(st);
      EXPECT_FALSE(ran);
      EXPECT_EQ(log.count_containing("Running the command"), 0) << log.dump();
      EXPECT_EQ(after, kAlice + kBob);
      no_memory += st == STATUS_NO_MEMORY;
    }
  }
  EXPECT_EQ(completed_in_a_row, 30);
  EXPECT_GT(no_memory, 0);
}

// ---- the order of the steps ----
//
// The host's user cache flush itself leaves no trace that a test can see here
// (the host's Unix user index also notices every change of the file by itself),
// so these tests pin down what can be seen: the script's result is logged
// while both names stand, and only then is one of them removed.

// Watches the debug log and runs a check when a given message is written.
class LogWatch {
 public:
  explicit LogWatch(std::vector<std::pair<std::string, std::function<void()>>> hooks)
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

 private:
  static void sink(int, int, const char *, const char *, const char *text, void *priv) {
    auto *self = static_cast<LogWatch *>(priv);
    for (auto &[t, fn] : self->hooks_) {
      if (t == text) {
        fn();
      }
    }
  }
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;
  int saved_level_;
};

TEST_F(RenameTest, SuccessRemovesTheOldLineOnlyAfterTheScriptsResult) {
  use_script(script("record.sh") + " %unew %uold");
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "alice"), STATUS_SUCCESS);
  const std::string alicia =
      kov_line("alicia", 1000, hex32(0x11), hex32(0x22), "UX         ", "5F5E1000");

  std::vector<std::string> order;
  std::string file_when_logged;
  {
    LogWatch watch({
        {"Running the command `" + script("record.sh") + " alicia alice' gave 0\n",
         [&] {
           order.push_back("ran");
           file_when_logged = read_file(kovfile());
         }},
        {"del_kovfilepwd_entry: found entry with name alice - deleting it.\n",
         [&] { order.push_back("old removed"); }},
        {"del_kovfilepwd_entry: found entry with name alicia - deleting it.\n",
         [&] { order.push_back("new removed"); }},
    });
    EXPECT_EQ(pdb_call_rename_sam_account(be.methods(), acct, "alicia"), STATUS_SUCCESS);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ran", "old removed"}));
  EXPECT_EQ(file_when_logged, kAlice + kBob + alicia);  // the interim account
  EXPECT_EQ(read_file(kovfile()), kBob + alicia);
}

TEST_F(RenameTest, FailureRemovesTheNewLineOnlyAfterTheScriptsResult) {
  use_script(script("fail.sh") + " %unew %uold");
  kovtest::Backend be(kovfile());
  kovtest::SamuPtr acct;
  ASSERT_EQ(pdb_call_getsampwnam(be.methods(), acct, "alice"), STATUS_SUCCESS);

  std::vector<std::string> order;
  std::string file_when_logged;
  {
    LogWatch watch({
        {"Running the command `" + script("fail.sh") + " alicia alice' gave 3\n",
         [&] {
           order.push_back("ran");
           file_when_logged = read_file(kovfile());
         }},
        {"del_kovfilepwd_entry: found entry with name alice - deleting it.\n",
         [&] { order.push_back("old removed"); }},
        {"del_kovfilepwd_entry: found entry with name alicia - deleting it.\n",
         [&] { order.push_back("new removed"); }},
    });
    EXPECT_EQ(pdb_call_rename_sam_account(be.methods(), acct, "alicia"), STATUS_UNSUCCESSFUL);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ran", "new removed"}));
  EXPECT_EQ(file_when_logged,
            kAlice + kBob +
                kov_line("alicia", 1000, hex32(0x11), hex32(0x22), "UX         ", "5F5E1000"));
  EXPECT_EQ(read_file(kovfile()), kAlice + kBob);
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

    int closes = 0;
    std::string file_after_append;
    std::vector<std::string> removed;
    NTSTATUS st;
    {
      LogWatch watch({
          {"endkovfilepwent_internal: closed password file.\n",
           [&] {
             if (closes++ == 0) {
               file_after_append = read_file(kovfile());
               c.act();
             }
           }},
          {"del_kovfilepwd_entry: found entry with name alicia - deleting it.\n",
           [&] { removed.push_back("alicia"); }},
          {"del_kovfilepwd_entry: found entry with name alice - deleting it.\n",
           [&] { removed.push_back("alice"); }},
      });
      st = pdb_call_rename_sam_account(be.methods(), acct, "alicia");
    }
    nestmem_fail_after(-1);
    EXPECT_EQ(st, c.status) << nt_errstr(st);
    EXPECT_EQ(file_after_append, kAlice + kBob + alicia);
    EXPECT_EQ(removed, std::vector<std::string>{"alicia"});
    EXPECT_EQ(read_file(kovfile()), kAlice + kBob);
    EXPECT_FALSE(file_exists(td.file("marker")));
  }
}

}  // namespace
