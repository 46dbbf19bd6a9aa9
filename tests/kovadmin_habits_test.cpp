// What users of the peer tools expect of the built kovadmin: options after
// the command, a line shown instead of written (add --print), the password's
// age, flags added and removed one by one, and a verify that says when a
// right password would still not let the account log in.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

class KovadminHabits : public KovadminTest {
 protected:
  // Gives the line of `name` the last-change time `when`.
  void set_last_change(const std::string &name, time_t when) {
    std::string text;
    for (const auto &line : split_lines(read_file(kovpasswd_))) {
      std::string l = line;
      if (fields(l)[0] == name) {
        const size_t at = l.find(":LCT-");
        char hex[16];
        snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(when));
        l.replace(at + 5, 8, hex);
      }
      text += l + "\n";
    }
    write_file(kovpasswd_, text);
  }
};

// kovadmin's options after the command, as the command's help shows them.
TEST_F(KovadminHabits, KovadminsOptionsMayFollowTheCommand) {
  add("alice", "password");
  const std::string other = dir_.file("other");
  const std::string other_conf = dir_.file("other.conf");
  write_file(other_conf, "kov passwd file = " + other + "\nunix passwd file = " + passwd_ + "\n" +
                             audit_.audit_setting());
  ASSERT_EQ(kovadmin({"-f", other, "init"}).status, 0);
  const std::string listed = kovadmin({"list", "--json"}).out;
  struct option_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;  // "*": the JSON listing of the file
    std::string err;
  };
  const std::vector<option_case> cases = {
      {"QuietAfterCheck", {"check", "-q"}, 0, "", ""},
      {"QuietAfterAnOption", {"list", "--json", "-q"}, 0, "*", ""},
      {"QuietBefore", {"-q", "list", "--json"}, 0, "*", ""},
      {"LongQuietAfterTheOperand", {"set", "alice", "--enable", "--quiet"}, 0, "", ""},
      {"FileAfterTheCommand", {"list", "--names", "-f", other}, 0, "", ""},
      {"SettingsAfterTheCommandWin", {"list", "--names", "-s", other_conf}, 0, "", ""},
      {"OptionAfterTheCommand", {"list", "--names", "-o", "kov passwd file=" + other}, 0, "", ""},
      {"DebugLevelAfterTheCommandIsChecked",
       {"list", "-d", "11"},
       2,
       "",
       "kovadmin: list: -d needs a log level from 0 to 10, not '11'\n"},
      {"DoubleDashEndsTheOptions",
       {"show", "--", "-q"},
       4,
       "",
       "kovadmin: show: no such account: -q\n"},
      {"UnknownOptionNamesTheCommand",
       {"check", "-x"},
       2,
       "",
       "kovadmin: check: unknown option '-x' (see kovadmin check --help)\n"},
      {"AGlobalOptionIsNoCommandOption",
       {"list", "--update"},
       2,
       "",
       "kovadmin: list: unknown option '--update' (see kovadmin list --help)\n"},
  };
  for (const auto &c : cases) {
    result r = kovadmin(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << describe(r);
    EXPECT_EQ(r.out, c.out == "*" ? listed : c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // The file is unchanged by all of them: set --enable of an enabled account
  // writes the same flags.
  EXPECT_EQ(line_of("alice")[4], "[U          ]");
}

TEST_F(KovadminHabits, EveryCommandsHelpSaysThatOptionsMayFollowIt) {
  for (const char *c : {"list", "show", "add", "set", "verify", "check", "import", "edit"}) {
    result r = run_program({KOVADMIN_PATH, c, "--help"}, nullptr);
    ASSERT_EQ(r.status, 0) << c << describe(r);
    const std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(first.substr(first.size() - 12), " [OPTION]...") << first;
    EXPECT_TRUE(contains(r.out, "may\ncome before or after the command; \"--\" ends the options."))
        << r.out;
  }
}

// add --print: the backend's line, its hash fields as X's, nothing written.
TEST_F(KovadminHabits, AddPrintShowsTheLineAndWritesNothing) {
  // Records that cannot be sent are told on standard error: a record
  // attempted would show there.
  use_audit_socket(dir_.file("nobody-listens.sock"));
  const std::string x32(32, 'X');
  const std::string pw = "password\n";
  const std::string bad = "pass\xFFword\n";
  struct print_case {
    const char *name;
    std::vector<std::string> args;
    const std::string *input;
    int status;
    std::string line;  // the line up to its last-change field
    std::string err;
  };
  const std::vector<print_case> cases = {
      {"Password",
       {"add", "alice", "--password-stdin", "--print"},
       &pw,
       0,
       "alice:2001:" + x32 + ":" + x32 + ":[U          ]:LCT-",
       "kovadmin: add: nothing written (--print); the hash fields are shown as X's\n"},
      {"ShortOptionAndFlags",
       {"add", "-n", "bob", "--password-stdin", "--flags", "UX"},
       &pw,
       0,
       "bob:2002:" + x32 + ":" + x32 + ":[UX         ]:LCT-",
       "kovadmin: add: nothing written (--print); the hash fields are shown as X's\n"},
      {"NoPassword",
       {"-q", "add", "carol", "--no-password", "-n"},
       nullptr,
       0,
       "carol:2003:NO PASSWORDXXXXXXXXXXXXXXXXXXXXX:NO PASSWORDXXXXXXXXXXXXXXXXXXXXX:[NU         "
       "]:LCT-",
       ""},
      {"NoUnixUser",
       {"add", "zed", "--password-stdin", "-n"},
       &pw,
       4,
       "",
       "kovadmin: add: no Unix user zed\n"},
      {"BadPassword",
       {"add", "alice", "--password-stdin", "-n"},
       &bad,
       1,
       "",
       "kovadmin: add: the password is not valid UTF-8\n"},
  };
  for (const auto &c : cases) {
    result r = kovadmin(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << describe(r);
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.line.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
    } else {
      EXPECT_EQ(r.out.substr(0, c.line.size()), c.line) << c.name;
      EXPECT_EQ(r.out.size(), c.line.size() + 10) << c.name << ": 8 digits, ':', newline";
    }
    EXPECT_FALSE(kovtest::file_exists(kovpasswd_)) << c.name << ": no file created";
  }
  EXPECT_FALSE(contains(outputs_, kHashOfPassword));

  // With a file: a taken name is refused as add refuses it, and the file is
  // left as it was; the line shown is the one add then writes.
  add("alice", "password");
  const std::string before = file();
  result r = kovadmin_in({"add", "alice", "--password-stdin", "--print"}, pw);
  EXPECT_EQ(r.status, 5) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: add: alice already exists (STATUS_USER_EXISTS 0xC0000063)\n");
  r = kovadmin_in({"add", "bob", "--password-stdin", "--print"}, pw);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(file(), before);
  const std::vector<std::string> shown = fields(r.out.substr(0, r.out.size() - 1));
  add("bob", "password");
  std::vector<std::string> written = line_of("bob");
  ASSERT_EQ(shown.size(), written.size()) << r.out;
  for (size_t i = 0; i < shown.size(); i++) {
    if (i == 3) {
      EXPECT_EQ(shown[i], x32) << "the NT hash field, hidden";
    } else if (i != 5) {  // the last-change time may be a second later
      EXPECT_EQ(shown[i], written[i]) << "field " << i;
    }
  }
  EXPECT_FALSE(contains(outputs_, kHashOfPassword));
}

// The line is made by the backend in a scratch directory that goes with it;
// without one, --print fails and nothing is written either.
TEST_F(KovadminHabits, AddPrintLeavesNoScratchAndFailsWithoutOne) {
  const std::string tmp = dir_.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  struct scratch_case {
    std::string tmpdir;
    int status;
    std::string err;
  };
  const std::vector<scratch_case> cases = {
      {tmp, 0, ""},
      {dir_.file("missing"), 1,
       "kovadmin: add: cannot make the line to print: no scratch directory: No such file or "
       "directory\n"},
  };
  const std::string pw = "password\n";
  for (const auto &c : cases) {
    std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + c.tmpdir};
    for (const std::string &a : argv_of({"-q", "add", "alice", "--password-stdin", "-n"})) {
      argv.push_back(a);
    }
    result r = run_program(argv, &pw);
    EXPECT_EQ(r.status, c.status) << c.tmpdir << describe(r);
    EXPECT_EQ(r.err, c.err) << c.tmpdir;
    EXPECT_EQ(r.out.empty(), c.status != 0) << c.tmpdir;
    EXPECT_FALSE(kovtest::file_exists(kovpasswd_));
  }
  DIR *d = opendir(tmp.c_str());
  ASSERT_NE(d, nullptr);
  size_t entries = 0;
  while (readdir(d) != nullptr) entries++;
  closedir(d);
  EXPECT_EQ(entries, 2u) << "only . and .. are left in " << tmp;
}

// The password's age: whole days; a time of 0 is "never set", a time in the
// future has no age; --older-than lists the old and the never set.
TEST_F(KovadminHabits, PasswordAgeAndOlderThan) {
  for (const char *name : {"alice", "bob", "carol"}) {
    add(name, "password");
  }
  ASSERT_EQ(kovadmin({"add", "root", "--no-password"}).status, 0);
  const time_t now = time(nullptr);
  set_last_change("alice", now - 10 * 86400 - 60);
  set_last_change("bob", now - 40 * 86400 - 60);
  set_last_change("carol", 0);
  set_last_change("root", now + 5 * 86400);

  struct age_case {
    const char *name;
    std::string table;  // the "password age:" cell of show
    std::string json;   // show --json's password_age_days
  };
  const std::vector<age_case> ages = {
      {"alice", "10 days", "10"},
      {"bob", "40 days", "40"},
      {"carol", "never set", "null"},
      {"root", "unknown: the last change is in the future", "null"},
  };
  for (const auto &a : ages) {
    result r = kovadmin({"show", a.name});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "\npassword age:         " + a.table + "\n")) << r.out;
    r = kovadmin({"show", a.name, "--json"});
    EXPECT_EQ(
        python("import json,sys\nd = json.load(sys.stdin)\n"
               "print('null' if d['password_age_days'] is None else d['password_age_days'])\n",
               r.out),
        a.json + "\n");
  }

  result r = kovadmin({"list", "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(python("import json,sys\n"
                   "for x in json.load(sys.stdin): print(x['name'], x['password_age_days'])\n",
                   r.out),
            "alice 10\nbob 40\ncarol None\nroot None\n");

  const std::string future =
      "kovadmin: list: warning: 1 account has a password last-change time in the future (the "
      "clock or the file is wrong); --older-than does not list them\n";
  struct older_case {
    std::string days;
    std::string names;
  };
  const std::vector<older_case> older = {
      {"0", "alice\nbob\ncarol\n"}, {"9", "alice\nbob\ncarol\n"}, {"10", "alice\nbob\ncarol\n"},
      {"11", "bob\ncarol\n"},       {"40", "bob\ncarol\n"},       {"41", "carol\n"},
      {"100000", "carol\n"},
  };
  for (const auto &o : older) {
    r = kovadmin({"list", "--names", "--older-than", o.days});
    EXPECT_EQ(r.status, 0) << o.days << describe(r);
    EXPECT_EQ(r.out, o.names) << o.days;
    EXPECT_EQ(r.err, future) << o.days;
  }
  r = kovadmin({"list", "--older-than", "30"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "\n2 accounts\n")) << r.out;
  for (const std::string bad : {"-1", "x", "", "1.5", "100001", "99999999999999999999"}) {
    r = kovadmin({"list", "--older-than", bad});
    EXPECT_EQ(r.status, 2) << bad << describe(r);
    EXPECT_EQ(r.err, "kovadmin: list: --older-than needs a number of days, not '" + bad +
                         "' (see kovadmin list --help)\n");
  }
}

// set --flags +L-D: letters added and removed, the others kept; a refusal
// changes nothing.
TEST_F(KovadminHabits, SetFlagsAddsAndRemovesLetters) {
  add("alice", "password");
  struct flags_case {
    std::vector<std::string> args;
    int status;
    std::string field;  // the flags field afterwards
    std::string err;
  };
  const std::string see = " (see kovadmin set --help)\n";
  const std::vector<flags_case> cases = {
      {{"--flags", "+L"}, 0, "[UL         ]", ""},
      {{"--flags", "-L"}, 0, "[U          ]", ""},
      {{"--flags", "-L"}, 0, "[U          ]", ""},
      {{"--flags", "+DX"}, 0, "[DUX        ]", ""},
      {{"--flags", "+L-D"}, 0, "[UXL        ]", ""},
      {{"--flags=-X+D", "--enable"}, 0, "[UL         ]", ""},
      {{"--flags", "-L", "--disable"}, 0, "[DU         ]", ""},
      {{"--flags", "+Q"},
       2,
       "[DU         ]",
       "kovadmin: set: invalid flags '+Q': no flag letter 'Q'" + see},
      {{"--flags", "+L-Dq"},
       2,
       "[DU         ]",
       "kovadmin: set: invalid flags '+L-Dq': no flag letter 'q'" + see},
      {{"--flags", "+L-L"},
       2,
       "[DU         ]",
       "kovadmin: set: invalid flags '+L-L': 'L' both added and removed" + see},
      {{"--flags", "+"},
       2,
       "[DU         ]",
       "kovadmin: set: invalid flags '+': a sign without a letter" + see},
      {{"--flags", "+-D"},
       2,
       "[DU         ]",
       "kovadmin: set: invalid flags '+-D': a '-' follows a sign without a letter" + see},
      {{"--flags", "U"}, 0, "[U          ]", ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"set", "alice"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string before = file();
    result r = kovadmin(args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << describe(r);
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(line_of("alice")[4], c.field) << c.args[1];
    if (c.status != 0) {
      EXPECT_EQ(file(), before) << "a refusal changes nothing";
    }
  }
  // Only set changes some flags: add and list take all of them.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"list", "--flags", "+D"},
                                               {"add", "bob", "--no-password", "--flags", "-D"}}) {
    result r = kovadmin(args);
    EXPECT_EQ(r.status, 2) << args[0] << describe(r);
    EXPECT_EQ(r.err, "kovadmin: " + args[0] + ": invalid flags '" + args.back() +
                         "': only set adds (+) or removes (-) flags; give all of them (see "
                         "kovadmin " +
                         args[0] + " --help)\n");
  }
  EXPECT_TRUE(line_of("bob").empty());
}

// verify judges the password first; a right one of a disabled or locked
// account exits 8, since a login with it would fail.
TEST_F(KovadminHabits, VerifyTellsADisabledOrLockedAccount) {
  add("alice", "password");
  struct verify_case {
    std::string flags;
    std::string typed;
    int status;
    std::string out;
    std::string err;
  };
  const std::string right = "password for alice is correct\n";
  const std::string wrong = "kovadmin: verify: wrong password for alice\n";
  const std::vector<verify_case> cases = {
      {"U", "password\n", 0, right, ""},
      {"U", "wrong\n", 1, "", wrong},
      {"DU", "password\n", 8, right,
       "kovadmin: verify: alice is disabled (flag D): a login would fail\n"},
      {"DU", "wrong\n", 1, "", wrong},
      {"LU", "password\n", 8, right,
       "kovadmin: verify: alice is locked (flag L): a login would fail\n"},
      {"LU", "wrong\n", 1, "", wrong},
      {"DLU", "password\n", 8, right,
       "kovadmin: verify: alice is disabled (flag D) and locked (flag L): a login would fail\n"},
      {"XU", "password\n", 0, right, ""},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(kovadmin({"set", "alice", "--flags", c.flags}).status, 0);
    const std::string before = file();
    result r = kovadmin_in({"verify", "alice", "--password-stdin"}, c.typed);
    EXPECT_EQ(r.status, c.status) << c.flags << " " << c.typed << describe(r);
    EXPECT_EQ(r.out, c.out) << c.flags;
    EXPECT_EQ(r.err, c.err) << c.flags;
    EXPECT_EQ(file(), before);
    // -q keeps the refusal, which is an error of the login to come.
    r = kovadmin_in({"verify", "alice", "--password-stdin", "-q"}, c.typed);
    EXPECT_EQ(r.status, c.status) << c.flags;
    EXPECT_EQ(r.out, "") << c.flags;
    EXPECT_EQ(r.err, c.err) << c.flags;
  }
}

}  // namespace
