// The command line as administrators expect it: a command's help however it
// is asked for, -q for scripts, and which settings are in force.
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

// The commands, as --help lists them.
std::vector<std::string> commands_in_help() {
  // Takes the list from the program's own help, so a new command is covered by the tests below
  // without a change here. The list runs from the heading that starts with "Commands (" to the
  // next empty line.
  result r = run_program({KOVADMIN_PATH, "--help"}, nullptr);
  std::vector<std::string> names;
  bool in = false;
  for (const auto &l : split_lines(r.out)) {
    if (!in) {
      in = l.rfind("Commands (", 0) == 0;
      // Also skips the heading itself, which is no command.
      continue;
    }
    if (l.empty()) {
      break;
    }
    // Each entry is indented by two spaces and its name ends at the next space: in "  add NAME"
    // that space is at 5, and 5 - 2 = 3 characters give "add".
    std::string name = l.substr(2, l.find(' ', 2) - 2);
    // A command listed on several lines in a row is taken once.
    if (names.empty() || names.back() != name) {
      names.push_back(name);
    }
  }
  return names;
}

// The output of "help COMMAND" is the reference, and the other ways must match it to the byte. The
// settings file is not given, so help has to work without -s, and -q must not silence it.
TEST(KovadminHelp, EveryWayOfAskingForACommandsHelpGivesIt) {
  const auto names = commands_in_help();
  ASSERT_FALSE(names.empty());
  for (const auto &c : names) {
    result help = run_program({KOVADMIN_PATH, "help", c}, nullptr);
    ASSERT_EQ(help.status, 0) << c << describe(help);
    EXPECT_EQ(help.out.rfind("Usage: kovadmin [OPTION]... " + c, 0), 0u) << help.out;
    const std::vector<std::vector<std::string>> ways = {
        {"--help", c}, {"-h", c}, {c, "--help"}, {"--help", c, "--help"}, {"-q", "--help", c}};
    for (const auto &w : ways) {
      std::vector<std::string> argv = {KOVADMIN_PATH};
      argv.insert(argv.end(), w.begin(), w.end());
      result r = run_program(argv, nullptr);
      EXPECT_EQ(r.status, 0) << c << describe(r);
      EXPECT_EQ(r.out, help.out) << w[0] << " " << w[1];
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(KovadminHelp, HelpOfWhatIsNoCommandIsAUsageError) {
  // list and show are both commands, but asking for the help of two at once is refused like an
  // unknown name: exit status 2, nothing on standard output.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--help", "frobnicate"},
                                               {"help", "frobnicate"},
                                               {"--help", "list", "show"}}) {
    std::vector<std::string> argv = {KOVADMIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    result r = run_program(argv, nullptr);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "help: no command '")) << r.err;
  }
}

class KovadminCliTest : public KovadminTest {};

TEST_F(KovadminCliTest, HelpEndsWithTheSettingsFileInForce) {
  result r = kovadmin({"--help"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const auto lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  // The settings line is the last but one; the last line points to "kovadmin settings".
  EXPECT_EQ(lines[lines.size() - 2], "Settings file: " + conf_ + " (-s).") << r.out;
  EXPECT_TRUE(contains(lines.back(), "kovadmin settings")) << r.out;
  r = kovadmin_bare({"--help"});
  EXPECT_TRUE(contains(r.out, "\nSettings file: ")) << r.out;
}

// Where each value comes from, as "kovadmin settings" says.
TEST_F(KovadminCliTest, SettingsSaysWhereEachValueComesFrom) {
  write_settings("log file = " + dir_.file("log") + "\n");
  result r = kovadmin({"-o", "guest account=bob", "settings"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  const auto lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "settings file: " + conf_ + " (-s)");
  // One expected line of the report: the key, its value and the source that set it.
  struct row {
    std::string key, value, from;
  };
  const std::vector<row> rows = {
      {"kov passwd file", kovpasswd_, "settings file"},
      {"guest account", "bob", "-o"},
      {"log level", "0", "default"},
      {"log file", dir_.file("log"), "settings file"},
      {"domain sid", "S-1-5-21-1000-2000-3000", "settings file"},
      {"unix passwd file", passwd_, "settings file"},
  };
  // Without this flag a key missing from the report would pass, as no line would be compared.
  for (const auto &w : rows) {
    bool found = false;
    for (const auto &l : lines) {
      // The two spaces end the key, so that a longer key with the same beginning does not match.
      if (l.rfind(w.key + "  ", 0) != 0) {
        continue;
      }
      found = true;
      std::string rest = l.substr(w.key.size());
      rest = rest.substr(rest.find_first_not_of(' '));
      EXPECT_EQ(rest.substr(0, w.value.size()), w.value) << l;
      // The value is compared at the start and the source at the end of the rest, so the width of
      // the columns between them does not matter.
      EXPECT_EQ(rest.substr(rest.size() - w.from.size()), w.from) << l;
    }
    EXPECT_TRUE(found) << w.key << " in\n" << r.out;
  }
  EXPECT_TRUE(
      contains(r.out, "\npassword file: " + kovpasswd_ + " (the \"kov passwd file\" setting)\n"))
      << r.out;

  // -d sets the log's two keys, -f the backend's file, -m the module; the
  // module is not loaded.
  r = kovadmin({"-d", "3", "-f", dir_.file("other"), "-m", dir_.file("no-module.so"), "settings"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "\nlog level ")) << r.out;
  for (const auto &l : split_lines(r.out)) {
    if (l.rfind("log level ", 0) == 0 || l.rfind("log file ", 0) == 0) {
      EXPECT_EQ(l.substr(l.size() - 3), " -d") << l;
    }
  }
  EXPECT_TRUE(contains(r.out, "\npassword file: " + dir_.file("other") + " (-f)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nmodule: " + dir_.file("no-module.so") + " (-m)\n")) << r.out;

  // A settings file that cannot be loaded is the error it always is.
  write_file(conf_, "no such key = 1\n");
  // The file now holds one unknown key and nothing else, and settings must fail with 3 instead of
  // showing defaults.
  r = kovadmin({"settings"});
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_TRUE(contains(r.err, "unknown setting")) << r.err;
}

// -q: a change done says nothing, a failure still says why.
TEST_F(KovadminCliTest, QuietLeavesOnlyErrors) {
  const std::string pw = "password\n";
  struct quiet_case {
    const char *name;
    std::vector<std::string> args;
    const std::string *input;
    int status;
  };
  // A rename script that says nothing itself: what a script prints is its own.
  const std::string script = dir_.file("rename.sh");
  write_file(script, "sed -i \"s/^$2:/$3:/\" \"$1\"\n", 0755);
  write_settings("rename user script = /bin/sh '" + script + "' '" + passwd_ + "' %uold %unew\n");
  const std::string rows = "bob:secret\n";
  const std::vector<quiet_case> cases = {
      {"init", {"init"}, nullptr, 0},
      {"add", {"add", "alice", "--password-stdin"}, &pw, 0},
      {"passwd", {"passwd", "alice", "--password-stdin"}, &pw, 0},
      {"verify", {"verify", "alice", "--password-stdin"}, &pw, 0},
      {"set", {"set", "alice", "--disable"}, nullptr, 0},
      {"import", {"import"}, &rows, 0},
      {"rename", {"rename", "bob", "robert"}, nullptr, 0},
      {"delete", {"delete", "robert"}, nullptr, 0},
      {"check", {"check"}, nullptr, 0},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    result r = kovadmin(args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << describe(r);
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  EXPECT_EQ(line_of("alice")[4], "[DU         ]");
  EXPECT_TRUE(line_of("robert").empty());

  // add creating the file says so only without -q.
  ASSERT_EQ(unlink(kovpasswd_.c_str()), 0);
  result r = kovadmin_in({"-q", "add", "alice", "--password-stdin"}, pw);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out + r.err, "");

  // Failures and what was asked for are shown all the same.
  const std::string bad_rows = "alice:x\nzed:x\n";
  const std::vector<quiet_case> loud = {
      {"show_miss", {"show", "ghost"}, nullptr, 4},
      {"add_taken", {"add", "alice", "--password-stdin"}, &pw, 5},
      {"import_failed", {"import"}, &bad_rows, 1},
  };
  for (const auto &c : loud) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    result q = kovadmin(args, c.input);
    result full = kovadmin(c.args, c.input);
    EXPECT_EQ(q.status, c.status) << c.name << describe(q);
    EXPECT_EQ(q.err, full.err) << c.name;
    EXPECT_NE(q.err, "") << c.name;
  }
  r = kovadmin_in({"-q", "import"}, bad_rows);
  EXPECT_EQ(r.out,
            "line 1: alice: failed: alice already exists (--update changes its password)\n"
            "line 2: zed: failed: no Unix user zed\n");
  for (const std::string command : {"list", "show"}) {
    std::vector<std::string> args = {command};
    if (command == "show") args.push_back("alice");
    result q = kovadmin({"-q", args[0], args.size() > 1 ? args[1] : "--json"});
    result full = kovadmin({args[0], args.size() > 1 ? args[1] : "--json"});
    EXPECT_EQ(q.out, full.out) << command;
    EXPECT_NE(q.out, "") << command;
  }
}

}  // namespace
