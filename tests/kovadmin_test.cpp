// kovadmin end to end: the built program, run as a second process against a
// settings file, a passwd(5) file and a password file in a temporary
// directory. Outputs are checked as a user or a script sees them: exit status,
// standard output, standard error, and the password file byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

// Types `first` and `second` at the two password prompts.
terminal_result run_on_terminal(const std::vector<std::string> &argv, const std::string &first,
                                const std::string &second) {
  // The qualified name selects the support function that takes a list of prompt and answer pairs.
  // This wrapper only fixes the two prompt texts, so a change of wording in the program has to be
  // followed here and in the screen text that the terminal test compares.
  return kovadmin_test::run_on_terminal(
      argv, {{"New password: ", first}, {"Retype new password: ", second}});
}

// ---------------------------------------------------------------- help, usage

TEST_F(KovadminTest, HelpOfTheToolAndOfEveryCommand) {
  // The help is asked for without a settings file on the command line, since it has to work before
  // anything is configured.
  result r = kovadmin_bare({"--help"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "Usage: kovadmin [OPTION]... COMMAND [ARGS]")) << r.out;
  EXPECT_TRUE(contains(r.out, "Exit status:\n  0    done\n")) << r.out;
  // The help names the module that would be loaded: the one of this build.
  EXPECT_TRUE(contains(r.out, KOV_MODULE_PATH)) << r.out;
  EXPECT_EQ(r.err, "");
  for (const char *c : {"list", "show", "add", "passwd", "set", "delete", "rename", "init"}) {
    // In the general help a command stands after two spaces and is followed by a space and its
    // arguments. Only init takes none, so its word ends the line. The character after the word
    // also keeps a longer word from matching.
    EXPECT_TRUE(contains(r.out, std::string("  ") + c + (c == std::string("init") ? "\n" : " ")))
        << c;
    result h = kovadmin_bare({c, "--help"});
    EXPECT_EQ(h.status, 0) << c << describe(h);
    EXPECT_TRUE(contains(h.out, std::string("Usage: kovadmin [OPTION]... ") + c)) << h.out;
    EXPECT_EQ(h.err, "") << c;
    // Both spellings have to give the same bytes. Comparing against the output just checked means
    // the text of each command's help is not repeated here.
    result w = kovadmin_bare({"help", c});
    EXPECT_EQ(w.status, 0) << c << describe(w);
    EXPECT_EQ(w.out, h.out) << "help COMMAND is COMMAND --help";
  }
  result w = kovadmin_bare({"help"});
  EXPECT_EQ(w.status, 0) << describe(w);
  EXPECT_EQ(w.out, r.out);
  result v = kovadmin_bare({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(contains(v.out, "kovadmin ")) << v.out;
}

// The two reference texts are fetched first, and the other spellings are compared with them. A
// help request that follows the word help must not be taken for a command name or an unknown
// option.
TEST_F(KovadminTest, HelpAfterHelpAsksForTheSame) {
  const std::string general = kovadmin_bare({"--help"}).out;
  const std::string of_list = kovadmin_bare({"list", "--help"}).out;
  struct help_case {
    std::vector<std::string> args;
    // A reference, so an entry has to name a string that outlives the table, as general and
    // of_list do. A literal here would bind to a temporary that is gone once the table is built.
    const std::string &out;
  };
  const std::vector<help_case> cases = {
      {{"help", "--help"}, general},
      {{"help", "-h"}, general},
      {{"help", "list", "--help"}, of_list},
  };
  for (const auto &c : cases) {
    result r = kovadmin_bare(c.args);
    EXPECT_EQ(r.status, 0) << c.args.back() << describe(r);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "") << c.args.back();
  }
}

// Each case is one command line and its complete message. Because standard error is compared for
// equality with the message and one newline, an extra log line or a usage text fails the case as
// surely as a wrong word.
TEST_F(KovadminTest, UsageErrorsExitTwoWithOneLine) {
  struct usage_case {
    std::vector<std::string> args;
    std::string message;
  };
  // A mistake before the command word is reported without a command name, one after it names the
  // command and points to that command's help. The first entry has an empty argument list: the
  // program is started with no command at all.
  const std::vector<usage_case> cases = {
      {{}, "kovadmin: no command given (see kovadmin --help)"},
      {{"frobnicate"}, "kovadmin: unknown command 'frobnicate' (see kovadmin --help)"},
      {{"help", "frobnicate"}, "kovadmin: help: no command 'frobnicate' (see kovadmin --help)"},
      {{"--bogus", "list"}, "kovadmin: unknown option '--bogus' (see kovadmin --help)"},
      {{"-s"}, "kovadmin: option '-s' needs an argument"},
      {{"-d", "11", "list"}, "kovadmin: -d needs a log level from 0 to 10, not '11'"},
      {{"-d", "x", "list"}, "kovadmin: -d needs a log level from 0 to 10, not 'x'"},
      {{"-o", "noequals", "list"}, "kovadmin: -o needs KEY=VALUE, not 'noequals'"},
      {{"list", "--bogus"}, "kovadmin: list: unknown option '--bogus' (see kovadmin list --help)"},
      // A word of several short options is named whole, not the word before it.
      {{"add", "-rf"}, "kovadmin: add: unknown option '-rf' (see kovadmin add --help)"},
      {{"add", "alice", "-rf"}, "kovadmin: add: unknown option '-rf' (see kovadmin add --help)"},
      {{"-rf", "list"}, "kovadmin: unknown option '-rf' (see kovadmin --help)"},
      {{"list", "-x"}, "kovadmin: list: unknown option '-x' (see kovadmin list --help)"},
      {{"list", "--password-stdin"},
       "kovadmin: list: unknown option '--password-stdin' (see kovadmin list --help)"},
      {{"list", "extra"}, "kovadmin: list: unexpected argument 'extra' (see kovadmin list --help)"},
      {{"list", "--flags"},
       "kovadmin: list: option '--flags' needs an argument (see kovadmin list --help)"},
      {{"show"}, "kovadmin: show: needs NAME (see kovadmin show --help)"},
      {{"show", "alice", "--sid", "S-1-5-21-1-2-3-4"},
       "kovadmin: show: unexpected argument 'alice' (see kovadmin show --help)"},
      {{"add"}, "kovadmin: add: needs NAME (see kovadmin add --help)"},
      {{"add", "alice", "bob"},
       "kovadmin: add: unexpected argument 'bob' (see kovadmin add --help)"},
      {{"add", "alice", "--password-stdin", "--no-password"},
       "kovadmin: add: --password-stdin and --no-password exclude each other (see kovadmin add "
       "--help)"},
      {{"passwd", "alice", "--no-password"},
       "kovadmin: passwd: unknown option '--no-password' (see kovadmin passwd --help)"},
      {{"set", "alice"},
       "kovadmin: set: needs --flags, --enable or --disable (see kovadmin set --help)"},
      {{"set", "alice", "--enable", "--disable"},
       "kovadmin: set: --enable and --disable exclude each other (see kovadmin set --help)"},
      {{"delete"}, "kovadmin: delete: needs NAME (see kovadmin delete --help)"},
      {{"rename", "alice"}, "kovadmin: rename: needs OLD and NEW (see kovadmin rename --help)"},
      // The reasons are the backend's.
      {{"rename", "alice", "al:ice"},
       "kovadmin: rename: 'al:ice' cannot be an account name (user name contains ':') (see "
       "kovadmin rename --help)"},
      {{"rename", "alice", "#alice"},
       "kovadmin: rename: '#alice' cannot be an account name (user name begins with '#') (see "
       "kovadmin rename --help)"},
      {{"rename", "alice", ""},
       "kovadmin: rename: '' cannot be an account name (empty user name) (see kovadmin rename "
       "--help)"},
  };
  for (const auto &c : cases) {
    result r = kovadmin(c.args);
    // The label shows just the first word of the case. The empty case needs its own label because
    // args[0] does not exist there.
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " ...";
    EXPECT_EQ(r.status, 2) << what << describe(r);
    EXPECT_EQ(r.err, c.message + "\n") << what;
    EXPECT_EQ(r.out, "") << what;
  }
  // One check after the loop covers all the cases, since they share the fixture's password file
  // and nothing clears it between them.
  EXPECT_EQ(file(), "") << "a usage error must not touch the password file";
}

TEST_F(KovadminTest, BadFlagsAndBadSidAreUsageErrorsThatNameTheCause) {
  struct bad_flags_case {
    std::string flags;
    std::string why;  // after "invalid flags 'F'", for list and for set
    std::string why_for_set;
  };
  const std::vector<bad_flags_case> bad_flags = {
      {"Q", ": no flag letter 'Q'", ": no flag letter 'Q'"},
      {"[U", "", ""},
      {"U]", ": no flag letter ']'", ": no flag letter ']'"},
      {"0x", "", ""},
      {"-1", ": no flag letter '1'", ": no flag letter '1'"},
      {"0x1FFFFFFFF", "", ""},
      {"12abc", "", ""},
      {"", "", ""},
      {"[]", "", ""},
      {"u", ": no flag letter 'u'", ": no flag letter 'u'"},
      {"4294967296", "", ""},
  };
  for (const auto &f : bad_flags) {
    for (const char *cmd : {"list", "set"}) {
      std::vector<std::string> args = {cmd};
      if (std::string(cmd) == "set") args.push_back("alice");
      args.push_back("--flags");
      args.push_back(f.flags);
      result r = kovadmin(args);
      EXPECT_EQ(r.status, 2) << cmd << " --flags '" << f.flags << "' " << describe(r);
      EXPECT_EQ(r.err, std::string("kovadmin: ") + cmd + ": invalid flags '" + f.flags + "'" +
                           (std::string(cmd) == "set" ? f.why_for_set : f.why) + " (see kovadmin " +
                           cmd + " --help)\n");
    }
  }
  for (const std::string sid : {"S-1-x", "not-a-sid", "", "S-1-5-21-1-2-3-99999999999"}) {
    result r = kovadmin({"show", "--sid", sid});
    EXPECT_EQ(r.status, 2) << sid << describe(r);
    EXPECT_EQ(r.err, "kovadmin: show: invalid SID '" + sid + "' (see kovadmin show --help)\n");
  }
}

TEST_F(KovadminTest, FlagsTheFileCannotKeepAreRefused) {
  // The file keeps the 16 bits that have letters, at most 11 of them: more
  // letters would be cut on the way in, so they are refused before anything
  // is written.
  add("alice", "password");
  ASSERT_EQ(kovadmin({"set", "alice", "--flags", "HNTUMIWSXLE"}).status, 0);
  const std::string before = file();
  // The reasons are the backend's.
  const std::string why = " cannot be stored: account flags do not fit the flags field";
  struct flag_case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<flag_case> cases = {
      {{"add", "bob", "--no-password", "--flags", "0xFFFF"},
       "kovadmin: add: flags 0x0000FFFF" + why + " (see kovadmin add --help)"},
      {{"set", "alice", "--flags", "DHNTUMIWSXLE"},
       "kovadmin: set: flags 0x00000FFF" + why + " (see kovadmin set --help)"},
      // Eleven letters, and the one that --no-password or --disable adds.
      {{"add", "bob", "--no-password", "--flags", "DHTUMIWSXLE"},
       "kovadmin: add: flags 0x00000FFF" + why},
      {{"set", "alice", "--disable"}, "kovadmin: set: flags 0x00000FFF" + why},
  };
  for (const auto &c : cases) {
    result r = kovadmin(c.args);
    EXPECT_EQ(r.status, 2) << c.message << describe(r);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(file(), before);
  }
  // A filter may name any bits: it only selects.
  result r = kovadmin({"list", "--flags", "0x10000"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "RID  FLAGS  NAME  FULL NAME  DESCRIPTION\n0 accounts\n");
}

TEST_F(KovadminTest, FlagBitsAboveTheLettersAreDroppedAsTheBackendDropsThem) {
  // Bits above the low 16 name no flag (no letter): the backend keeps the
  // low 16 and says so when asked, and kovadmin stores what it keeps.
  result r = kovadmin({"add", "bob", "--no-password", "--flags", "0x10010"});
  EXPECT_EQ(r.status, 0) << describe(r);
  ASSERT_GE(line_of("bob").size(), 5u) << file();
  EXPECT_EQ(line_of("bob")[4], "[NU         ]");
}

// The backend says what it can store: a name and uid too long for its line
// is refused before anything is asked or written, with the backend's reason.
TEST_F(KovadminTest, ANameTheFileCannotHoldIsRefusedBeforeTheChange) {
  const std::string name(158, 'n');  // 158 + 4 uid digits: one more than the line holds
  write_file(passwd_, read_file(passwd_) + kovtest::passwd_line(name, 2004), 0644);
  result r = kovadmin_in({"add", name, "--password-stdin"}, "password\n");
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: add: the Unix user name '" + name +
                       "' cannot be an account name (user name and uid too long for a line)\n");
  EXPECT_EQ(file(), "");
}

// ------------------------------------------------------------- loading

TEST_F(KovadminTest, SettingsOrModuleThatCannotBeLoadedExitThree) {
  // The cases that bring their own -s go through kovadmin_bare, the others through kovadmin. All
  // of them have to end with status 3, which lets a script tell a broken installation from a
  // failed command.
  const std::string missing = dir_.file("no-such.conf");
  result r = kovadmin_bare({"-s", missing, "list"});
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_TRUE(contains(r.err, missing)) << r.err;
  EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;

  const std::string bad = dir_.file("bad.conf");
  // The first line is a harmless comment and the second has an unknown key, so the file can be
  // opened and read but not accepted.
  write_file(bad, "# fine\nno such key = 1\n");
  r = kovadmin_bare({"-s", bad, "list"});
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_TRUE(contains(r.err, bad)) << "the message names the file: " << r.err;

  const std::string unreadable = dir_.file("unreadable.conf");
  write_file(unreadable, "log level = 1\n", 0000);
  if (access(unreadable.c_str(), R_OK) != 0) {  // root reads anything
    r = kovadmin_bare({"-s", unreadable, "list"});
    EXPECT_EQ(r.status, 3) << describe(r);
  }

  // An unknown key given with -o ends in the same status as one in the settings file. The text has
  // the KEY=VALUE form, so it passes the usage check that refuses noequals with status 2.
  r = kovadmin({"-o", "no such key=1", "list"});
  EXPECT_EQ(r.status, 3) << describe(r);

  const std::string nomodule = dir_.file("nowhere/kovpasswd.so");
  r = kovadmin({"-m", nomodule, "list"});
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_TRUE(contains(r.err, "kovadmin: cannot load module " + nomodule)) << r.err;

  // A file that is not a module at all.
  r = kovadmin({"-m", conf_, "list"});
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_TRUE(contains(r.err, "kovadmin: cannot load module " + conf_)) << r.err;

  // The module of this build, named explicitly, works.
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  r = kovadmin({"-m", KOV_MODULE_PATH, "list"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(file(), "");
}

// The fixture's settings name one password file and this test uses another. First -f and then -o
// has to direct the command to the other one.
TEST_F(KovadminTest, FileOptionAndSettingOverrides) {
  const std::string other = dir_.file("other");
  result r = kovadmin_in({"-f", other, "add", "alice", "--password-stdin"}, "password\n");
  ASSERT_EQ(r.status, 0) << describe(r);
  // Looking only at the other file would not be enough, because a command could write both. The
  // configured file must not even be created.
  EXPECT_FALSE(kovtest::file_exists(kovpasswd_)) << "-f wins over the settings file";
  EXPECT_TRUE(contains(read_file(other), "alice:2001:"));

  // There is no -f here. If the override were ignored, show would look for the configured file,
  // which does not exist, and fail.
  r = kovadmin({"-o", "kov passwd file=" + other, "show", "alice"});
  EXPECT_EQ(r.status, 0) << "-o wins over the settings file" << describe(r);
}

// ------------------------------------------------------------------ add

TEST_F(KovadminTest, PasswordFromTheTerminalAskedTwiceWithoutEcho) {
  // The full command line is spelled out because run_on_terminal starts the program itself instead
  // of going through the fixture's runners.
  const std::vector<std::string> add_alice = {KOVADMIN_PATH, "-s", conf_, "add", "alice"};
  terminal_result t = run_on_terminal(add_alice, "password", "password");
  ASSERT_EQ(t.r.status, 0) << describe(t.r) << "--- terminal:\n" << t.screen;
  // Equality is what proves that nothing was echoed: a typed character would stand between a
  // prompt and its line end. The line end is a carriage return and a newline, as a terminal shows
  // it.
  EXPECT_EQ(t.screen, "New password: \r\nRetype new password: \r\n")
      << "the password is not echoed";
  // A program that turned echo off and ended without turning it back on would leave the user's
  // shell typing blind, so the terminal's state is checked after success and after the mismatch
  // below.
  EXPECT_TRUE(t.echo_restored);
  EXPECT_EQ(t.r.out, "added alice (rid 5002)\n");
  EXPECT_EQ(line_of("alice")[3], kHashOfPassword);

  const std::string before = file();
  // The second answer has a zero in place of the letter o. The account exists already, so the
  // unchanged file shows that the old hash was kept.
  t = run_on_terminal({KOVADMIN_PATH, "-s", conf_, "passwd", "alice"}, "password", "passw0rd");
  EXPECT_EQ(t.r.status, 1) << describe(t.r);
  EXPECT_EQ(t.r.err, "kovadmin: passwd: the passwords do not match\n");
  EXPECT_TRUE(t.echo_restored);
  EXPECT_EQ(file(), before);
}

TEST_F(KovadminTest, AddStoresTheNtHashOfTheUtf16Password) {
  // The three passwords go from plain ASCII through two-byte UTF-8 letters to a four-byte
  // character. A conversion that only widened bytes would pass the first and fail the other two.
  struct hash_case {
    std::string user, password, nt;
  };
  // Each hash computed independently with iconv -t utf-16le | openssl md4.
  const std::vector<hash_case> cases = {
      {"alice", "password", kHashOfPassword},
      {"bob", "h\xC3\xA9llo w\xC3\xB6rld", "E3DFF71C377936C1ACB911B390A319F9"},
      {"carol", "\xF0\x9F\x98\x80x",
       "4239D4DCD7148A5EA8F750B376CFDBD6"},  // U+1F600: a surrogate pair
  };
  for (const auto &c : cases) {
    // The clock is read before and after the run, and the stored time has to lie between the two
    // readings, ends included. This holds however slow the run is and needs no tolerance.
    time_t before = time(nullptr);
    result r = kovadmin_in({"add", c.user, "--password-stdin"}, c.password + "\n");
    time_t after = time(nullptr);
    ASSERT_EQ(r.status, 0) << describe(r);
    // The rid is 1000 plus twice the Unix uid. For alice, uid 2001 gives 1000 + 4002 = 5002.
    EXPECT_EQ(r.out, "added " + c.user + " (rid " +
                         std::to_string(1000 + 2 * std::stoul(line_of(c.user)[1])) + ")\n");
    auto f = line_of(c.user);
    // A full line is name, uid, LM field, NT field, flags and time, each ended by a colon. The
    // colon at the end yields an empty seventh field. The count is asserted because the checks
    // below index into the fields.
    ASSERT_EQ(f.size(), 7u) << c.user;
    EXPECT_EQ(f[3], c.nt) << c.user;
    EXPECT_EQ(f[2].size(), 32u);
    EXPECT_EQ(f[2].find_first_not_of('X'), std::string::npos)
        << "no LAN Manager hash is stored: " << f[2];
    // The flags field has a fixed width: eleven places between the brackets, padded with spaces.
    // The constant width is what lets a later change rewrite it in place.
    EXPECT_EQ(f[4], "[U          ]");
    ASSERT_EQ(f[5].substr(0, 4), "LCT-");
    // The time is written as hexadecimal seconds after the prefix LCT-, hence base 16 and the four
    // characters skipped.
    time_t lct = static_cast<time_t>(std::stoul(f[5].substr(4), nullptr, 16));
    EXPECT_GE(lct, before);
    EXPECT_LE(lct, after);
  }
  EXPECT_EQ(line_of("alice")[1], "2001");
  // outputs_ gathers what the runs of this test printed. The hash belongs in the file alone.
  EXPECT_FALSE(contains(outputs_, kHashOfPassword));
}

// Both inputs have to give the hash of the word password. If the newline or the second line were
// taken in, the stored hash would differ.
TEST_F(KovadminTest, PasswordStdinTakesOneLineWithoutItsNewline) {
  // A password without a final newline, and one followed by more lines: only
  // the first line counts.
  result r = kovadmin_in({"add", "alice", "--password-stdin"}, "password");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(line_of("alice")[3], kHashOfPassword);
  r = kovadmin_in({"add", "bob", "--password-stdin"}, "password\nsomething else\n");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(line_of("bob")[3], kHashOfPassword);
}

TEST_F(KovadminTest, PasswordStdinDropsADosLineEnd) {
  // A line "password\r\n" from a file saved with DOS line ends holds the
  // password "password"; a carriage return inside a password stays, and the
  // bound on the length counts the password alone.
  const std::string longest(256, 'x');
  struct crlf_case {
    std::vector<std::string> args;
    std::string input;
    int status;
  };
  // The cases run in order on one file, and the verify entries depend on the accounts and
  // passwords set above them. The last one shows that the inner carriage return was stored as part
  // of the password: without it the password is wrong and the status is 1.
  const std::vector<crlf_case> cases = {
      {{"add", "alice", "--password-stdin"}, "password\r\n", 0},
      {{"add", "bob", "--password-stdin"}, "password\r", 0},
      {{"add", "carol", "--password-stdin"}, longest + "\r\n", 0},
      {{"verify", "carol", "--password-stdin"}, longest + "\n", 0},
      {{"verify", "alice", "--password-stdin"}, "password\r\n", 0},
      {{"passwd", "carol", "--password-stdin"}, "pass\rword\r\n", 0},
      {{"verify", "carol", "--password-stdin"}, "pass\rword\n", 0},
      {{"verify", "carol", "--password-stdin"}, "password\n", 1},
  };
  for (const auto &c : cases) {
    result r = kovadmin_in(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << describe(r);
  }
  EXPECT_EQ(line_of("alice")[3], kHashOfPassword);
  EXPECT_EQ(line_of("bob")[3], kHashOfPassword);
}

TEST_F(KovadminTest, AddWithoutPasswordAndWithFlags) {
  result r = kovadmin({"add", "alice", "--no-password"});
  ASSERT_EQ(r.status, 0) << describe(r);
  auto f = line_of("alice");
  // rfind with position 0 can match only at the start, so this is a test for the prefix; the rest
  // of the field is padding.
  EXPECT_TRUE(f[2].rfind("NO PASSWORD", 0) == 0) << f[2];
  EXPECT_EQ(f[3].size(), 32u);
  // N is added to the default U because the account has no password.
  EXPECT_EQ(f[4], "[NU         ]");
  r = kovadmin({"show", "alice", "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // Neither the NO PASSWORD text in one field nor the filler in the other may be reported as a
  // hash, although both fields are as long as one.
  EXPECT_EQ(
      python("import json,sys; d = json.load(sys.stdin); print(d['lm_hash'], d['nt_hash'])", r.out),
      "False False\n")
      << "both fields hold placeholders";

  r = kovadmin_in({"add", "bob", "--password-stdin", "--flags", "UX"}, "password\n");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(line_of("bob")[4], "[UX         ]");

  r = kovadmin_in({"add", "carol", "--password-stdin", "--flags", "0x211"}, "password\n");
  ASSERT_EQ(r.status, 0) << describe(r);
  // 0x211 is 0x200 + 0x10 + 0x1, that is X, U and D. The letters are written in the order of their
  // bits, lowest first, so D leads.
  EXPECT_EQ(line_of("carol")[4], "[DUX        ]");
}

TEST_F(KovadminTest, AddFailuresChangeNothing) {
  add("alice", "password");
  const std::string before = file();
  // Each case is a command line, what it reads, and the message and status expected. The default
  // status 1 covers the password refusals; a missing Unix user gives 4 and an existing account
  // gives 5.
  struct fail_case {
    std::vector<std::string> args;
    // A pointer, so that no input at all (null) can be told from an empty line. The two have
    // different messages. The strings pointed to are locals of this test and outlive the table.
    const std::string *input;
    std::string message;
    int status = 1;
  };
  // The length 10 is given for the text with the NUL byte because a string built from the bare
  // literal would end at that byte. In the invalid UTF-8, the byte C3 announces one more byte of a
  // character, and an opening parenthesis cannot be that byte.
  const std::string again = "again\n", empty = "\n", bad_utf8 = "pass\xC3(word\n",
                    nul = std::string("pass\0word\n", 10), too_long = std::string(300, 'a') + "\n";
  const std::vector<fail_case> cases = {
      {{"add", "dave", "--password-stdin"}, &again, "kovadmin: add: no Unix user dave", 4},
      {{"add", "alice", "--password-stdin"},
       &again,
       "kovadmin: add: alice already exists (STATUS_USER_EXISTS 0xC0000063)",
       5},
      {{"add", "bob", "--password-stdin"},
       &empty,
       "kovadmin: add: empty password refused (--no-password makes an account without one)"},
      {{"add", "bob", "--password-stdin"}, nullptr, "kovadmin: add: no password on standard input"},
      {{"add", "bob", "--password-stdin"},
       &bad_utf8,
       "kovadmin: add: the password is not valid UTF-8"},
      {{"add", "bob", "--password-stdin"}, &nul, "kovadmin: add: the password contains a NUL byte"},
      {{"add", "bob", "--password-stdin"},
       &too_long,
       "kovadmin: add: the password is longer than 256 bytes"},
      // Run in a new session: there is no terminal to ask.
      {{"add", "bob"},
       nullptr,
       "kovadmin: add: no terminal to ask for the password (use --password-stdin)"},
  };
  for (const auto &c : cases) {
    result r = kovadmin(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.message << describe(r);
    // The newline is part of the text looked for, so the message has to end its line there and
    // cannot be followed by further words.
    EXPECT_TRUE(contains(r.err, c.message + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file(), before) << c.message;
  }
}

// --------------------------------------------------------------- passwd

// Without a prompt, an add reads the password file once: the change's own
// scan under the lock. The fault shim counts the lines read from the files of
// a directory and fails the read of the (N+1)-th: a file of N lines read a
// second time would meet it.
TEST_F(KovadminTest, AddWithoutPromptReadsThePasswordFileOnce) {
  add("alice", "password");
  add("bob", "password");
  // The shim counts reads by directory, so the password file gets one of its own. Beside the
  // settings and passwd files, lines read from those would be counted too.
  const std::string db = dir_.file("db");
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  const std::string path = db + "/kovpasswd";
  const std::string content = file();
  const size_t lines = split_lines(content).size();
  // A build with AddressSanitizer refuses to start when another library is loaded ahead of its
  // runtime, as the preloaded shim is. The check is switched off by an option added after the
  // caller's own options, which stay in force.
  const char *asan = getenv("ASAN_OPTIONS");
  // Runs add on the copy with a limit on the lines that can be read. The file has two lines, so a
  // limit of 2 sets the failing read to the third: one pass over the file succeeds, and the first
  // line of a second pass would fail.
  auto add_with_lines_read_up_to = [&](size_t readable, const char *option) {
    std::vector<std::string> argv = {
        "/usr/bin/env", "LD_PRELOAD=" + kovtest::preloadable(KOV_HELPER(changes_fault_shim)),
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
        "CHANGES_FAULT_DIR=" + db, "CHANGES_FAULT_FGETS=" + std::to_string(readable + 1)};
    std::vector<std::string> args = argv_of({"-f", path, "add", "carol", option});
    argv.insert(argv.end(), args.begin(), args.end());
    // Given to both variants, so the two runs differ only in the option. With --no-password the
    // text is not needed.
    const std::string pw = "password\n";
    return run_program(argv, &pw);
  };
  for (const char *option : {"--password-stdin", "--no-password"}) {
    SCOPED_TRACE(option);
    // Restored for each option because a successful run leaves carol in the file, and the next add
    // would then fail for another reason.
    write_file(path, content);
    result r = add_with_lines_read_up_to(lines, option);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(split_lines(read_file(path)).size(), lines + 1);
    // One line less readable: the one read fails, so the count is the file's.
    write_file(path, content);
    // The counter-check: with a limit of 1, the second line of the single pass fails. Without this
    // run, a shim that counted nothing would let the test pass.
    r = add_with_lines_read_up_to(lines - 1, option);
    EXPECT_EQ(r.status, 7) << describe(r);
    // A failed read must not be taken for the end of the file, since a rewrite from half the lines
    // would lose accounts.
    EXPECT_EQ(read_file(path), content);
  }
}

TEST_F(KovadminTest, PasswdReplacesTheHashAndTheTime) {
  add("alice", "old secret");
  add("bob", "password");
  // The function literal is called at once and its result is written back. It needs the file's
  // present text, because the line's hashes and time come from the add above.
  write_file(kovpasswd_, [&] {
    // Put alice's last change time far in the past to see it move.
    std::string t = file();
    // The first match is alice's, as hers is the first line. Her eight hexadecimal digits are
    // replaced by eight others, so the line keeps its length. Without the old value, an add and a
    // passwd within the same second would store equal times, and a time left alone would go
    // unnoticed.
    size_t p = t.find("LCT-");
    t.replace(p + 4, 8, "00000001");
    return t;
  }());
  const std::string bob_before = split_lines(file())[1];
  time_t before = time(nullptr);
  result r = kovadmin_in({"passwd", "alice", "--password-stdin"}, "password\n");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "changed the password of alice\n");
  auto f = line_of("alice");
  EXPECT_EQ(f[3], kHashOfPassword);
  EXPECT_EQ(f[2].find_first_not_of('X'), std::string::npos) << f[2];
  EXPECT_GE(static_cast<time_t>(std::stoul(f[5].substr(4), nullptr, 16)), before);
  EXPECT_EQ(split_lines(file())[1], bob_before) << "the other line stays as it was";

  const std::string now = file();
  // There is no account zed, so the command ends with 4, while the empty password for alice below
  // is a refusal with 1. The file is compared after both.
  r = kovadmin_in({"passwd", "zed", "--password-stdin"}, "password\n");
  EXPECT_EQ(r.status, 4) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: passwd: no such account: zed\n");
  r = kovadmin_in({"passwd", "alice", "--password-stdin"}, "\n");
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(file(), now);
}

// Lines that cannot take a new password and its time in place (the old form
// without flags and time, a line without an NT field) get them by
// replacement, in the full form; the time is stored too.
TEST_F(KovadminTest, PasswdOnAShortLineStoresPasswordAndTimeInFullForm) {
  struct Case {
    const char *what;
    std::string before;
    std::string name;
  } cases[] = {
      {"old form", "alice:2001:" + kovtest::hex32(0xAA) + ":" + kovtest::hex32(0xBB) + ":\n",
       "alice"},
      {"no NT field", "bob:2002:" + kovtest::hex32(0xCC) + ":\n", "bob"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the whole file with its one line, so nothing of the case before remains.
    write_file(kovpasswd_, c.before);
    time_t start = time(nullptr);
    result r = kovadmin_in({"passwd", c.name, "--password-stdin"}, "password\n");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "changed the password of " + c.name + "\n");
    EXPECT_EQ(r.err, "");
    // The expected line up to the time. The LM field turns from the old hash into 32 X, because
    // the new password is stored without such a hash, and the flags read as U although the old
    // line had none.
    const std::string head = c.name + ":" + (c.name == "alice" ? "2001" : "2002") + ":" +
                             std::string(32, 'X') + ":" + kHashOfPassword + ":[U          ]:LCT-";
    const std::string now = file();
    // Eight digits of time and the two closing characters follow the head. The exact length is
    // asserted first, so the substr calls below stay within the text and no further field can go
    // unseen.
    ASSERT_EQ(now.size(), head.size() + 8 + 2) << now;
    EXPECT_EQ(now.substr(0, head.size()), head);
    EXPECT_EQ(now.substr(now.size() - 2), ":\n");
    long stored = strtol(now.substr(head.size(), 8).c_str(), nullptr, 16);
    EXPECT_GE(stored, static_cast<long>(start));
    EXPECT_LE(stored, static_cast<long>(time(nullptr)));
  }
}

// ------------------------------------------------------------------ set

TEST_F(KovadminTest, SetChangesTheFlags) {
  add("alice", "password");
  struct set_case {
    std::vector<std::string> args;
    std::string field;
  };
  // The cases run in order on the same account, each starting from the flags the one before left.
  // A second --disable changes nothing. --flags replaces the whole value, so decimal 16, which is
  // 0x10, clears both D and X. Given together, the new value is taken first and --disable adds D
  // to it.
  const std::vector<set_case> cases = {
      {{"--disable"}, "[DU         ]"},
      {{"--disable"}, "[DU         ]"},
      {{"--enable"}, "[U          ]"},
      {{"--flags", "0x210"}, "[UX         ]"},
      {{"--flags", "[UX]", "--disable"}, "[DUX        ]"},
      {{"--flags", "16"}, "[U          ]"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"set", "alice"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    result r = kovadmin(args);
    ASSERT_EQ(r.status, 0) << c.args[0] << describe(r);
    EXPECT_EQ(line_of("alice")[4], c.field) << c.args[0];
    EXPECT_EQ(r.out, "flags of alice: " + c.field + "\n");
    // A change of flags must leave the password usable, so the NT field is compared after each
    // case.
    EXPECT_EQ(line_of("alice")[3], kHashOfPassword) << "the hash stays";
  }
  result r = kovadmin({"set", "zed", "--disable"});
  EXPECT_EQ(r.status, 4) << describe(r);
  EXPECT_TRUE(contains(r.err, "kovadmin: set: no such account: zed")) << r.err;
}

// An old-form line has no flags field to rewrite in place: the change is
// made by replacement, and the line gets the full form with the new flags
// (the time it did not have reads as 0 and stays so).
TEST_F(KovadminTest, SetOnALineWithoutFlagsFieldStoresTheFlagsInFullForm) {
  // The two hash fields are distinct and are neither placeholders nor equal to each other, so
  // swapping or dropping one during the replacement would show in the exact comparison below.
  const std::string hashes = kovtest::hex32(0xAA) + ":" + kovtest::hex32(0xBB) + ":";
  write_file(kovpasswd_, "alice:2001:" + hashes + "\n");
  result r = kovadmin({"set", "alice", "--disable"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "flags of alice: [DU         ]\n");
  EXPECT_EQ(file(), "alice:2001:" + hashes + "[DU         ]:LCT-00000000:\n");
}

// --------------------------------------------------------------- delete

TEST_F(KovadminTest, DeleteRemovesOnlyThatAccount) {
  add("alice", "password");
  add("bob", "password");
  add("carol", "password");
  // Taken before the deletion. The expected file is built from these lines, so the accounts on
  // either side of bob have to survive byte for byte and in order.
  auto lines = split_lines(file());
  result r = kovadmin({"delete", "bob"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "deleted bob\n");
  EXPECT_EQ(file(), lines[0] + "\n" + lines[2] + "\n");

  const std::string now = file();
  // Deleting twice is an error with status 4 and not a quiet success, so a script can see that
  // nothing was there to delete.
  r = kovadmin({"delete", "bob"});
  EXPECT_EQ(r.status, 4) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: delete: no such account: bob\n");
  EXPECT_EQ(file(), now);
}

// --------------------------------------------------------------- rename

TEST_F(KovadminTest, RenameNeedsTheScriptSettingAndSaysWhereToSetIt) {
  add("carol", "password");
  const std::string before = file();
  result r = kovadmin({"rename", "carol", "carla"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: rename: no \"rename user script\" is set in " + conf_ +
                       ", and the backend renames only through it; the installed script is set "
                       "with \"rename user script = " KOVADMIN_RENAME_SCRIPT
                       " %uold %unew\" (see kovadmin(8))\n");
  EXPECT_EQ(file(), before);
}

TEST_F(KovadminTest, RenameThroughTheDemoScript) {
  const std::string script = std::string(KOV_SOURCE_DIR) + "/demo/rename-user.sh";
  write_settings("rename user script = /bin/sh '" + script + "' '" + passwd_ + "' %uold %unew\n");
  add("alice", "password");
  add("carol", "password");
  const auto carol = line_of("carol");
  result r = kovadmin({"rename", "carol", "carla"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "rename-user.sh: renamed Unix user carol to carla in " + passwd_))
      << r.out;
  EXPECT_TRUE(contains(r.out, "renamed carol to carla\n")) << r.out;
  auto carla = line_of("carla");
  ASSERT_EQ(carla.size(), 7u);
  EXPECT_TRUE(line_of("carol").empty());
  for (size_t i = 1; i < 6; i++) {
    EXPECT_EQ(carla[i], carol[i]) << "field " << i << " moves with the account";
  }
  EXPECT_TRUE(contains(read_file(passwd_), "\ncarla:x:2003:"));
  r = kovadmin({"show", "carla"});
  EXPECT_EQ(r.status, 0) << describe(r);

  // To a name that has an account already: refused before the script runs.
  const std::string pw_before = read_file(passwd_), before = file();
  r = kovadmin({"rename", "carla", "alice"});
  EXPECT_EQ(r.status, 5) << describe(r);
  EXPECT_TRUE(
      contains(r.err, "kovadmin: rename: alice already exists (STATUS_USER_EXISTS 0xC0000063)"))
      << r.err;
  EXPECT_EQ(file(), before);
  EXPECT_EQ(read_file(passwd_), pw_before);

  // The script refuses (a Unix user "bob" exists): the rename is rolled back.
  r = kovadmin({"rename", "carla", "bob"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "rename-user.sh: a Unix user bob exists already")) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "kovadmin: rename: could not rename carla to bob: the file and the Unix "
                       "user carla are as they were (kovadmin -d 1 shows the backend's messages) "
                       "(STATUS_UNSUCCESSFUL 0xC0000001)\n"))
      << r.err;
  EXPECT_EQ(file(), before);

  r = kovadmin({"rename", "zed", "zara"});
  EXPECT_EQ(r.status, 4) << describe(r);
  EXPECT_TRUE(contains(r.err, "kovadmin: rename: no such account: zed")) << r.err;
}

// ------------------------------------------------------------ show, list

TEST_F(KovadminTest, ShowByNameAndBySid) {
  add("alice", "password");
  result r = kovadmin({"show", "alice"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "name:                 alice\n")) << r.out;
  // The SID is the fixture's domain part followed by the rid, here 5002 from uid 2001.
  EXPECT_TRUE(contains(r.out, "sid:                  S-1-5-21-1000-2000-3000-5002\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "LM hash:              absent\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "NT hash:              present\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "full name:            Alice Liddell\n")) << r.out;

  r = kovadmin({"show", "--sid", "S-1-5-21-1000-2000-3000-5002"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "name:                 alice\n")) << r.out;

  struct miss_case {
    std::vector<std::string> args;
    std::string message;
  };
  // The second SID belongs to the uid of bob, who is a Unix user without an account in this file.
  // The third ends in alice's rid but has another domain part, so a lookup that compared only the
  // last number would wrongly find her.
  const std::vector<miss_case> misses = {
      {{"show", "zed"}, "kovadmin: show: no such account: zed"},
      {{"show", "--sid", "S-1-5-21-1000-2000-3000-5004"},
       "kovadmin: show: no account with SID S-1-5-21-1000-2000-3000-5004"},
      {{"show", "--sid", "S-1-5-21-9-9-9-5002"},
       "kovadmin: show: no account with SID S-1-5-21-9-9-9-5002"},
  };
  for (const auto &m : misses) {
    r = kovadmin(m.args);
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_EQ(r.err, m.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(KovadminTest, ShowJsonParsesWithEveryField) {
  add("alice", "password");
  const std::string lct = line_of("alice")[5].substr(4);
  const long long t = std::stoll(lct, nullptr, 16);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"show", "alice", "--json"},
        std::vector<std::string>{"show", "--json", "--sid", "S-1-5-21-1000-2000-3000-5002"}}) {
    result r = kovadmin(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string parsed = python(
        "import json,sys\n"
        "d = json.load(sys.stdin)\n"
        "keys = ['name','rid','sid','acct_flags','flags','lm_hash','nt_hash',"
        "'pass_last_set_time','password_age_days','pass_can_change_time','fullname',"
        "'description']\n"
        "assert sorted(d) == sorted(keys), sorted(d)\n"
        "for k in keys: print(k, repr(d[k]))\n",
        r.out);
    EXPECT_EQ(parsed,
              "name 'alice'\nrid 5002\nsid 'S-1-5-21-1000-2000-3000-5002'\n"
              "acct_flags 16\nflags '[U          ]'\nlm_hash False\nnt_hash True\n"
              "pass_last_set_time " +
                  std::to_string(t) + "\npassword_age_days 0\npass_can_change_time " +
                  std::to_string(t) + "\nfullname 'Alice Liddell'\ndescription ''\n");
  }
}

TEST_F(KovadminTest, ListAsTableAndAsJson) {
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  result r = kovadmin({"list"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "RID  FLAGS  NAME  FULL NAME  DESCRIPTION\n0 accounts\n");
  r = kovadmin({"list", "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(python("import json,sys; print(json.load(sys.stdin))", r.out), "[]\n");

  add("alice", "password");
  add("bob", "password");
  ASSERT_EQ(kovadmin({"set", "bob", "--disable"}).status, 0);
  r = kovadmin({"list"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out,
            "RID   FLAGS          NAME   FULL NAME      DESCRIPTION\n"
            "5002  [U          ]  alice  Alice Liddell\n"
            "5004  [DU         ]  bob    Bob Builder\n"
            "2 accounts\n");

  struct filter_case {
    std::string flags;
    std::string names;
  };
  const std::vector<filter_case> filters = {
      {"0", "alice bob"}, {"D", "bob"}, {"0x1", "bob"}, {"U", "alice bob"}, {"W", ""},
  };
  for (const auto &f : filters) {
    r = kovadmin({"list", "--json", "--flags", f.flags});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(python("import json,sys\n"
                     "rows = json.load(sys.stdin)\n"
                     "for x in rows: assert sorted(x) == sorted(['idx','rid','acct_flags','flags',"
                     "'name','fullname','description','pass_last_set_time',"
                     "'password_age_days']), x\n"
                     "print(' '.join(x['name'] for x in rows))\n",
                     r.out),
              f.names + "\n")
        << f.flags;
  }
  r = kovadmin({"list", "--json"});
  EXPECT_EQ(python("import json,sys\n"
                   "for x in json.load(sys.stdin): print(x['idx'], x['rid'], x['acct_flags'], "
                   "x['flags'], x['name'], x['fullname'], repr(x['description']))\n",
                   r.out),
            "0 5002 16 [U          ] alice Alice Liddell ''\n"
            "1 5004 17 [DU         ] bob Bob Builder ''\n");
}

// The JSON rows leave in chunks of about 64 KiB: an array of a few thousand
// rows crosses several chunk ends, with escaped texts on both sides of them.
TEST_F(KovadminTest, ListJsonOfManyRowsIsOneArrayInFileOrder) {
  std::string users = read_file(passwd_), accounts;
  // The uids start at 10000, far above those of the fixture's users, whose lines are kept at the
  // head of the passwd file.
  constexpr unsigned kRows = 3000;
  for (unsigned i = 0; i < kRows; i++) {
    std::string name = "user" + std::to_string(i);
    // Every seventh name has a quotation mark, a backslash and a two-byte letter, while the
    // accounts differ every fifth row. The escaped rows are longer than the plain ones, so chunk
    // ends fall at varying places within a row.
    users += kovtest::passwd_line(name, 10000 + i, i % 7 == 0 ? "Q\"uote\\d \xC3\xA9" : "Plain");
    accounts += kovtest::kov_line(name, 10000 + i, std::string(32, 'X'), kovtest::hex32(0x11),
                                  i % 5 == 0 ? "DU         " : "U          ");
  }
  write_file(passwd_, users, 0644);
  write_file(kovpasswd_, accounts);
  result r = kovadmin({"list", "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // Three times 64 KiB is 196608 bytes. The size is checked so that the test cannot come to pass
  // without crossing chunk ends, should the rows become shorter.
  EXPECT_GT(r.out.size(), size_t{3} * 64 * 1024);
  // The parser rejects a comma lost or doubled between chunks, and the index and name checks catch
  // a row that is missing, repeated or out of order. The rid of the first row has to be 2 * 10000
  // + 1000 = 21000.
  EXPECT_EQ(
      python("import json,sys\n"
             "rows = json.load(sys.stdin)\n"
             "assert [x['idx'] for x in rows] == list(range(len(rows)))\n"
             "assert all(x['name'] == 'user%d' % x['idx'] for x in rows)\n"
             "assert all(x['rid'] == 2 * (10000 + x['idx']) + 1000 for x in rows)\n"
             "assert all(x['acct_flags'] == (17 if x['idx'] % 5 == 0 else 16) for x in rows)\n"
             "assert all(x['fullname'] == ('Q\"uote\\\\d \\xe9' if x['idx'] % 7 == 0 "
             "else 'Plain') for x in rows)\n"
             "print(len(rows))\n",
             r.out),
      std::to_string(kRows) + "\n");
}

TEST_F(KovadminTest, UntrustedTextsAreEscapedInJsonAndDefusedInTables) {
  // A GECOS field with quotes, a backslash, a tab, an escape character,
  // non-ASCII letters and a byte that is not UTF-8.
  const std::string gecos = "D\"a\\v\te \x1B[31mr\xC3\xA9\xFFz";
  write_file(passwd_, read_file(passwd_) + kovtest::passwd_line("dave", 2004, gecos), 0644);
  add("dave", "password");
  result r = kovadmin({"show", "dave", "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // ascii() turns everything outside printable ASCII into escapes, so the comparison does not
  // depend on the locale. The byte FF, which no UTF-8 text contains, has to arrive as the
  // replacement character U+FFFD.
  EXPECT_EQ(python("import json,sys\n"
                   "print(ascii(json.load(sys.stdin)['fullname']))\n",
                   r.out),
            "'D\"a\\\\v\\te \\x1b[31mr\\xe9\\ufffdz'\n");
  r = kovadmin({"list", "--json"});
  EXPECT_EQ(python("import json,sys\n"
                   "print(ascii(json.load(sys.stdin)[0]['fullname']))\n",
                   r.out),
            "'D\"a\\\\v\\te \\x1b[31mr\\xe9\\ufffdz'\n");
  r = kovadmin({"list"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // A table shows a question mark for the tab, the escape character and the invalid byte.
  // Quotation mark, backslash and the accented letter are printable and stay. The letters after
  // the escape character remain as plain text.
  EXPECT_TRUE(contains(r.out, "D\"a\\v?e ?[31mr\xC3\xA9?z")) << r.out;
  EXPECT_FALSE(contains(r.out, "\x1B"));
}

// C1 controls (as UTF-8 and as raw bytes) and the bidirectional controls are
// caught like C0: '?' in a table, an escape in JSON (U+FFFD for a byte that is
// not UTF-8), never as they are.
TEST_F(KovadminTest, C1AndBidirectionalControlsAreCaughtInTablesAndJson) {
  struct text_case {
    const char *what;
    std::string gecos;
    std::string cell;  // in the table
    std::string json;  // the fullname as list --json writes it
  };
  // Some literals are broken after a hexadecimal escape because the compiler would read the digits
  // or the b that follow as part of it. The last case is the opposite check: a no-break space is
  // close to the C1 range but has to pass unchanged.
  const std::vector<text_case> cases = {
      {"C1 CSI as UTF-8",
       "a\xC2\x9B"
       "31mb",
       "a?31mb", "\"a\\u009b31mb\""},
      {"C1 NEL as UTF-8", "a\xC2\x85z", "a?z", "\"a\\u0085z\""},
      {"raw C1 byte",
       "a\x9B"
       "31mb",
       "a?31mb", "\"a\\ufffd31mb\""},
      {"delete",
       "a\x7F"
       "b",
       "a?b", "\"a\\u007fb\""},
      {"right-to-left override", "evil\xE2\x80\xAEtxt.exe", "evil?txt.exe",
       "\"evil\\u202etxt.exe\""},
      {"left-to-right embedding", "x\xE2\x80\xAAy", "x?y", "\"x\\u202ay\""},
      {"first strong isolate", "x\xE2\x81\xA8y", "x?y", "\"x\\u2068y\""},
      {"pop directional isolate", "x\xE2\x81\xA9y", "x?y", "\"x\\u2069y\""},
      {"no-break space stays", "x\xC2\xA0y", "x\xC2\xA0y", "\"x\xC2\xA0y\""},
  };
  // The fixture's users are saved once, so each round appends its dave to the same base. Reading
  // the file again each time would pile up several daves, and the lookup might find an earlier
  // one.
  const std::string users = read_file(passwd_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(passwd_, users + kovtest::passwd_line("dave", 2004, c.gecos), 0644);
    write_file(kovpasswd_,
               kovtest::kov_line("dave", 2004, std::string(32, 'X'), kovtest::hex32(0x22)));
    result r = kovadmin({"list"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // The leading text is the end of the name column and the newline closes the row, so the whole
    // cell is compared and not just a part of it.
    EXPECT_TRUE(contains(r.out, "  dave  " + c.cell + "\n")) << r.out;
    r = kovadmin({"show", "dave"});
    EXPECT_TRUE(contains(r.out, "full name:            " + c.cell + "\n")) << r.out;
    r = kovadmin({"list", "--json"});
    EXPECT_TRUE(contains(r.out, "\"fullname\": " + c.json + ",")) << r.out;
  }
}

// A name from the command line cannot forge a line of the full log.
TEST_F(KovadminTest, ANameCannotForgeALogLine) {
  // The lookup has to reach the search for the name. Without a password file, show would end with
  // status 1 before that.
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  // The text imitates the head of a log entry, with a newline and a message of its own. Put after
  // another newline in the name, it would look like an entry written by the program.
  const std::string forged = "[2026/01/01 00:00:00.000000, level 0, class 8] x.cpp:1(f)\nFORGED";
  result r = kovadmin({"-d", "10", "show", "zz\n" + forged});
  EXPECT_EQ(r.status, 4) << describe(r);
  EXPECT_FALSE(contains(r.err, "\n" + forged)) << r.err;
  // Each newline comes out as the four characters \x0a. The name stays readable in the message,
  // and everything typed remains within one line.
  EXPECT_TRUE(contains(r.err,
                       "zz\\x0a[2026/01/01 00:00:00.000000, level 0, class 8] "
                       "x.cpp:1(f)\\x0aFORGED"))
      << r.err;
}

TEST_F(KovadminTest, APasswordFileThatCannotBeOpenedFailsEveryCommand) {
  // The directory itself is missing. That makes the read commands fail for want of a file, while
  // add, which creates the file when needed, fails at creating it. Hence status 1 with the hint at
  // init for the first two, and 7 with the system's reason for add.
  const std::string nowhere = dir_.file("no-such-dir/kovpasswd");
  result r = kovadmin({"-f", nowhere, "list"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err,
            "kovadmin: list: no password file at " + nowhere + " (kovadmin init creates one)\n");
  EXPECT_EQ(r.out, "");
  r = kovadmin({"-f", nowhere, "show", "alice"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err,
            "kovadmin: show: no password file at " + nowhere + " (kovadmin init creates one)\n");
  r = kovadmin_in({"-f", nowhere, "add", "alice", "--password-stdin"}, "password\n");
  EXPECT_EQ(r.status, 7) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: add: cannot create " + nowhere + ": No such file or directory\n");
}

TEST_F(KovadminTest, ACopyOutsideTheBuildTreeLooksForTheInstalledModule) {
  // Only the program in its build tree takes the module built beside it; any
  // other copy (an installed one) takes the installed module.
  // (With the host library beside it: an installed program finds it where
  // the system keeps libraries, this copy through LD_LIBRARY_PATH.)
  const std::string copy = dir_.file("kovadmin");
  // The copy has the same bytes and differs only in its place. Mode 0755 makes it executable.
  write_file(copy, read_file(KOVADMIN_PATH), 0755);
  write_file(dir_.file(KOVHOST_SONAME), read_file(KOVHOST_LIBRARY), 0644);
  const std::string library_path = "LD_LIBRARY_PATH=" + dir_.path();
  result r = run_program({"/usr/bin/env", library_path, copy, "--help"}, nullptr);
  ASSERT_EQ(r.status, 0) << describe(r);
  // The help prints the module path the program would load, so the choice can be checked without
  // loading anything.
  EXPECT_FALSE(contains(r.out, KOV_MODULE_PATH)) << r.out;
  EXPECT_TRUE(contains(r.out, "/kovpasswd/kovpasswd.so)")) << r.out;
  // With -m it works from anywhere.
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  // The same copy with the module named by hand: only the default depends on where the program
  // lies.
  r = run_program({"/usr/bin/env", library_path, copy, "-s", conf_, "-m", KOV_MODULE_PATH, "list"},
                  nullptr);
  EXPECT_EQ(r.status, 0) << describe(r);
}

TEST(DemoRenameScript, RenamesOnlyTheWholeName) {
  TempDir dir;
  const std::string passwd = dir.file("passwd");
  const std::string script = std::string(KOV_SOURCE_DIR) + "/demo/rename-user.sh";
  // alice stands before al, so a script that matched the beginning of a line would rename the
  // wrong user. 007 is there for the comparison as numbers, where it would equal 7.
  const std::string users = kovtest::passwd_line("alice", 2001) + kovtest::passwd_line("al", 2002) +
                            kovtest::passwd_line("007", 2003);
  struct script_case {
    std::string old_name, new_name;
    int status;
    std::string after;  // empty: unchanged
  };
  // On success just the login name changes: albert keeps uid 2002 and the home directory /home/al,
  // and the other lines stay in place. In the refused cases the status is 1 and the file is
  // compared with the original text.
  const std::vector<script_case> cases = {
      {"al", "albert", 0,
       kovtest::passwd_line("alice", 2001) + "albert:x:2002:2002::/home/al:/bin/sh\n" +
           kovtest::passwd_line("007", 2003)},
      {"7", "seven", 1, ""},   // "007" is not "7"
      {"a.*", "x", 1, ""},     // no pattern matching
      {"alice", "al", 1, ""},  // the new name exists
      {"nobody", "somebody", 1, ""},
  };
  for (const auto &c : cases) {
    write_file(passwd, users, 0644);
    result r = run_program({"/bin/sh", script, passwd, c.old_name, c.new_name}, nullptr);
    EXPECT_EQ(r.status, c.status) << c.old_name << describe(r);
    EXPECT_EQ(read_file(passwd), c.after.empty() ? users : c.after) << c.old_name;
    // The mode is checked after refused and successful runs alike. A script that replaced the file
    // by a newly created one could leave it unreadable for other users.
    EXPECT_EQ(kovtest::file_mode(passwd), 0644u);
  }
}

// The demo's session, as scripts/demo.sh runs it on a fresh copy of demo/:
// every command ends as the session expects (it stops otherwise), and each
// is printed before its output.
TEST(DemoSession, EveryCommandEndsAsShownAndIsPrintedBeforeItsOutput) {
  TempDir dir;
  kovadmin_test::audit_sink audit(dir.file("audit.sock"));
  const std::string demo = std::string(KOV_SOURCE_DIR) + "/demo/.";
  ASSERT_EQ(run_program({"/bin/cp", "-R", demo, dir.path()}, nullptr).status, 0);
  ASSERT_FALSE(kovtest::file_exists(dir.file("kovpasswd"))) << "init creates it";
  const std::string conf = dir.file("kovadmin.conf");
  kovtest::write_file(conf, kovtest::read_file(conf) + audit.audit_setting(), 0644);
  result r = run_program({"/bin/bash", "-c", "exec /bin/bash \"$0\" \"$1\" \"$2\" 2>&1",
                          dir.file("session.sh"), KOVADMIN_PATH, dir.path()},
                         nullptr);
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::string file = dir.file("kovpasswd");
  struct shown {
    std::string command, first_line;
  };
  // In the order of the session; a command shown twice is looked for after
  // the one before it.
  const std::vector<shown> steps = {
      {"$ kovadmin list",
       "kovadmin: list: no password file at " + file + " (kovadmin init creates one)"},
      {"$ kovadmin init", "created the password file " + file},
      {"$ echo Wonderland1 | kovadmin add alice --password-stdin", "added alice (rid 5002)"},
      {"$ echo Wonderland1 | kovadmin verify alice --password-stdin",
       "password for alice is correct"},
      {"$ echo wonderland1 | kovadmin verify alice --password-stdin",
       "kovadmin: verify: wrong password for alice"},
      {"$ printf 'alice:LookingGlass7\\ndave:Secret99\\n' | kovadmin import --update",
       "line 1: alice: password changed"},
      {"$ echo LookingGlass7 | kovadmin verify alice --password-stdin",
       "password for alice is correct"},
      {"$ kovadmin check", file + ": 3 lines, 3 accounts, no problems"},
      {"$ kovadmin check", file + ":2: no Unix user 'bob' (the backend cannot build the account)"},
      {"$ kovadmin delete bob",
       "kovadmin: delete: the Unix user bob is missing; its account is deleted by name"},
      {"$ kovadmin check", file + ": 2 lines, 2 accounts, no problems"},
  };
  const auto lines = split_lines(r.out);
  size_t at = 0;
  for (const auto &s : steps) {
    while (at < lines.size() && lines[at] != s.command) {
      at++;
    }
    ASSERT_LT(at + 1, lines.size()) << s.command << " in\n" << r.out;
    if (!s.first_line.empty()) {
      EXPECT_EQ(lines[at + 1], s.first_line) << s.command;
    }
    at++;
  }
  EXPECT_TRUE(contains(r.out, "\ndeleted bob\n")) << r.out;
  EXPECT_EQ(kovtest::file_mode(file), 0600u);
}

// ------------------------------------------------------------ no hashes

TEST_F(KovadminTest, NoHashInAnyOutputEvenAtTheHighestLogLevel) {
  // The script setting is needed for the rename in the session. Without it that command would be
  // refused early and would log little of the path to be checked.
  const std::string script = std::string(KOV_SOURCE_DIR) + "/demo/rename-user.sh";
  write_settings("rename user script = /bin/sh '" + script + "' '" + passwd_ + "' %uold %unew\n");
  const std::string pw = "password\n";
  // Every command runs at log level 10, and the order matters: alice is added a second time to
  // take the path of a refused add, and bob is renamed before the last lookup asks for bobby.
  const std::vector<std::vector<std::string>> session = {
      {"-d", "10", "add", "alice", "--password-stdin"},
      {"-d", "10", "add", "bob", "--password-stdin"},
      {"-d", "10", "add", "alice", "--password-stdin"},
      {"-d", "10", "list"},
      {"-d", "10", "list", "--json"},
      {"-d", "10", "show", "alice"},
      {"-d", "10", "show", "alice", "--json"},
      {"-d", "10", "show", "--sid", "S-1-5-21-1000-2000-3000-5002", "--json"},
      {"-d", "10", "passwd", "bob", "--password-stdin"},
      {"-d", "10", "set", "bob", "--disable"},
      {"-d", "10", "rename", "bob", "bobby"},
      {"-d", "10", "delete", "alice"},
      {"-d", "10", "show", "bobby"},
  };
  for (const auto &args : session) {
    // The results are dropped on purpose. What counts is the text the runs leave in outputs_, from
    // failed commands as well as from successful ones. The password is offered to each command,
    // also to those that do not read it.
    kovadmin_in(args, pw);
  }
  // The log was on: the outputs are real, and the file holds the hashes.
  EXPECT_TRUE(contains(outputs_, "getsampwnam (kovpasswd): search by name: alice")) << outputs_;
  EXPECT_EQ(line_of("bobby")[3], kHashOfPassword);
  EXPECT_FALSE(contains(outputs_, kHashOfPassword)) << outputs_;
  // Hexadecimal digits may be printed in either case, so both sides are folded to lower case.
  EXPECT_FALSE(contains(lower(outputs_), lower(kHashOfPassword))) << outputs_;
  // The word alone occurs in ordinary messages, such as the confirmation of passwd. With the
  // newline, the text is what was sent on standard input.
  EXPECT_FALSE(contains(outputs_, "password\n")) << "nor the password itself";
}

TEST_F(KovadminTest, LogLevelOption) {
  add("alice", "password");
  result quiet = kovadmin({"show", "alice"});
  EXPECT_EQ(quiet.err, "") << "log level 0 by default: nothing for a lookup that works";
  result loud = kovadmin({"-d", "10", "show", "alice"});
  EXPECT_EQ(loud.status, 0);
  EXPECT_TRUE(contains(loud.err, "getsampwnam (kovpasswd): found by name: alice")) << loud.err;
  // Scripts read standard output, so raising the log level must not change a byte of it.
  EXPECT_EQ(loud.out, quiet.out) << "the log goes to standard error only";
}

}  // namespace
