// The bash completion of kovadmin, driven in bash as bash-completion drives
// it: the file sourced, COMP_WORDS and COMP_CWORD set, the function called,
// COMPREPLY read back.
#include <algorithm>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

const std::string kCompletion = std::string(KOV_SOURCE_DIR) + "/tools/kovadmin.bash-completion";

// A bash word, quoted.
std::string quoted(const std::string &w) {
  // Inside single quotes bash takes every character as it is, except the single quote itself. Each
  // one therefore closes the quotes, adds an escaped quote and opens them again: it's becomes
  // 'it'\''s'. An empty word becomes '', which still counts as a word in COMP_WORDS.
  std::string q = "'";
  for (char c : w) {
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return q + "'";
}

// Each call of complete() starts a new bash, so no shell state passes from one call to the next.
// What calls share is the fixture's files, which a test must write before it completes.
class KovadminCompletionTest : public KovadminTest {
 protected:
  // COMPREPLY, sorted, for the words typed (the last one is at the cursor),
  // after "kovadmin" (the built program, as typed).
  std::vector<std::string> complete(const std::vector<std::string> &typed, std::string *err) {
    std::string words = quoted(KOVADMIN_PATH);
    for (const auto &w : typed) {
      words += " " + quoted(w);
    }
    // COMP_CWORD is the index of the last word: for {"se"} the array holds the program and "se",
    // two words, so it is 1. The cd makes relative paths resolve in the test's own directory.
    const std::string script = "source " + quoted(kCompletion) +
                               "\n"
                               "COMP_WORDS=(" +
                               words +
                               ")\n"
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                               "cd " +
                               quoted(dir_.path()) +
                               "\n"
                               "_kovadmin\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // The stderr of this run replaces what err held, so a caller's check of err speaks of its
    // latest call.
    result r = run_program({"/bin/bash", "--norc", "-c", script}, nullptr);
    // EXPECT and not ASSERT, which returns without a value and so cannot stand in a function that
    // returns a vector.
    EXPECT_EQ(r.status, 0) << describe(r);
    *err = r.err;
    std::vector<std::string> out;
    for (const auto &l : split_lines(r.out)) {
      // With an empty COMPREPLY, printf still applies its format once and prints an empty line.
      // Dropping it makes "no completions" an empty vector.
      if (!l.empty()) out.push_back(l);
    }
    // Expected lists in the tests must be in this byte order too.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The commands as --help lists them, and "help".
std::vector<std::string> help_commands() {
  result r = run_program({KOVADMIN_PATH, "--help"}, nullptr);
  std::vector<std::string> names = {"help"};
  // Turns true at the heading, which is itself skipped; the first empty line after it ends the
  // list. Without the heading only "help" is returned.
  bool in = false;
  for (const auto &l : split_lines(r.out)) {
    if (!in) {
      in = l.rfind("Commands (", 0) == 0;
      continue;
    }
    if (l.empty()) break;
    // In "  list ..." the name starts at 2 and the next space is at 6, so 4 characters are taken.
    // With no space after the name, the count is huge and substr stops at the end of the line.
    std::string name = l.substr(2, l.find(' ', 2) - 2);
    // A command shown on several usage lines is kept once, as complete() is compared with the
    // whole list.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The options of a command, as its --help lists them, and --help.
std::vector<std::string> help_options(const std::string &command) {
  result r = run_program({KOVADMIN_PATH, command, "--help"}, nullptr);
  std::vector<std::string> names = {"--help"};
  for (const auto &l : split_lines(r.out)) {
    // Only lines indented by exactly two spaces before the dashes count. Nothing removes
    // duplicates here, so a help text that listed --help this way would yield it twice.
    if (l.rfind("  --", 0) == 0) names.push_back(l.substr(2, l.find(' ', 2) - 2));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(KovadminCompletionTest, CommandsAndTheirOptionsAreThoseOfTheHelp) {
  std::string err;
  EXPECT_EQ(complete({""}, &err), help_commands());
  EXPECT_EQ(complete({"-s", conf_, ""}, &err), help_commands());
  EXPECT_EQ(complete({"help", ""}, &err), help_commands());
  EXPECT_EQ(complete({"se"}, &err), (std::vector<std::string>{"set", "settings"}));
  // The comparison is for equality, so an option missing from the completion fails as much as one
  // the help does not list.
  for (const auto &c : help_commands()) {
    if (c == "help") continue;
    EXPECT_EQ(complete({c, "--"}, &err), help_options(c)) << c;
  }
  EXPECT_EQ(complete({"list", "--j"}, &err), std::vector<std::string>{"--json"});
  // After an option that takes an argument, nothing is made up.
  EXPECT_TRUE(complete({"list", "--flags", ""}, &err).empty());
  EXPECT_EQ(err, "");
}

TEST_F(KovadminCompletionTest, OptionsBeforeTheCommandAndTheirFiles) {
  std::string err;
  auto options = complete({"--"}, &err);
  for (const std::string o : {"--config", "--option", "--file", "--force", "--module",
                              "--debuglevel", "--quiet", "--help", "--version"}) {
    // Only membership is checked here, so further options may be offered if they pass the loop
    // below.
    EXPECT_NE(std::find(options.begin(), options.end(), o), options.end()) << o;
  }
  for (const auto &o : options) {
    EXPECT_EQ(o.find("--list-"), std::string::npos) << "hidden options stay hidden: " << o;
  }
  EXPECT_EQ(complete({"--q"}, &err), std::vector<std::string>{"--quiet"});
  // -s and -f take files.
  write_file(dir_.file("kovadmin-other.conf"), "", 0644);
  write_file(kovpasswd_, "", 0600);
  // Both files share the typed prefix, so both are expected, in sorted order.
  EXPECT_EQ(complete({"-s", dir_.file("kovadmin")}, &err),
            (std::vector<std::string>{dir_.file("kovadmin-other.conf"), conf_}));
  EXPECT_EQ(complete({"-s", conf_, "-f", dir_.file("kovp")}, &err),
            std::vector<std::string>{kovpasswd_});
  EXPECT_EQ(err, "");
}

TEST_F(KovadminCompletionTest, AccountNamesComeFromTheListOfTheSettingsTyped) {
  add("alice", "password");
  add("bob", "password");
  add("carol", "password");
  std::string err;
  const std::vector<std::string> all = {"alice", "bob", "carol"};
  for (const std::string c : {"show", "passwd", "set", "delete", "verify", "rename"}) {
    EXPECT_EQ(complete({"-s", conf_, c, ""}, &err), all) << c;
  }
  EXPECT_EQ(complete({"-s", conf_, "show", "b"}, &err), std::vector<std::string>{"bob"});
  // The settings file is joined to its option by "=", and --disable takes no argument, so "c" is
  // still the account name.
  EXPECT_EQ(complete({"--config=" + conf_, "set", "--disable", "c"}, &err),
            std::vector<std::string>{"carol"});
  EXPECT_EQ(complete({"-s", conf_, "-q", "show", "--json", "a"}, &err),
            std::vector<std::string>{"alice"});
  // rename's second operand is a new name: nothing to offer.
  EXPECT_TRUE(complete({"-s", conf_, "rename", "alice", ""}, &err).empty());
  // add takes a Unix user (the system's: root is one).
  auto users = complete({"-s", conf_, "add", "roo"}, &err);
  // The machine may have other users starting with "roo", so the result is searched and not
  // compared whole.
  EXPECT_NE(std::find(users.begin(), users.end(), "root"), users.end());
  EXPECT_EQ(err, "");

  // Another file through -f; a list that fails completes nothing, quietly.
  write_file(dir_.file("other"), "", 0600);
  // An empty file lists no accounts, while the missing one below has no list to read; both must
  // offer nothing.
  EXPECT_TRUE(complete({"-s", conf_, "-f", dir_.file("other"), "show", ""}, &err).empty());
  EXPECT_TRUE(complete({"-s", conf_, "-f", dir_.file("missing"), "show", ""}, &err).empty());
  EXPECT_EQ(err, "");
  EXPECT_TRUE(complete({"-s", dir_.file("missing.conf"), "show", ""}, &err).empty());
  EXPECT_EQ(err, "");
  // Pressing Tab must only read: naming a password file that does not exist must not bring it into
  // being.
  EXPECT_FALSE(kovtest::file_exists(dir_.file("missing"))) << "completion created nothing";
}

TEST_F(KovadminCompletionTest, KovadminsOptionsAfterTheCommandAreNoOperands) {
  add("alice", "password");
  add("bob", "password");
  std::string err;
  const std::vector<std::string> all = {"alice", "bob"};
  // The settings typed after the command choose the list, and their
  // argument is no operand.
  EXPECT_EQ(complete({"show", "-s", conf_, ""}, &err), all);
  EXPECT_EQ(complete({"show", "-q", "--config", conf_, "b"}, &err),
            std::vector<std::string>{"bob"});
  EXPECT_EQ(complete({"set", "--json", "-s", conf_, "--disable", "a"}, &err),
            std::vector<std::string>{"alice"});
  EXPECT_TRUE(complete({"rename", "-s", conf_, "alice", ""}, &err).empty());
  // After "--" every word is an operand, a dash or not.
  EXPECT_EQ(complete({"-s", conf_, "show", "--", ""}, &err), all);
  EXPECT_TRUE(complete({"-s", conf_, "rename", "--", "-x", ""}, &err).empty());
  // A file option after the command completes files.
  auto files = complete({"show", "-f", dir_.file("kovp")}, &err);
  EXPECT_EQ(files, std::vector<std::string>{kovpasswd_});
  EXPECT_EQ(err, "");
}

TEST_F(KovadminCompletionTest, ListNamesPrintsTheNamesAlone) {
  add("alice", "password");
  add("bob", "password");
  result r = kovadmin({"list", "--names"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // The exact comparison rules out a heading or further columns, which would otherwise pass for
  // account names.
  EXPECT_EQ(r.out, "alice\nbob\n");
  r = kovadmin({"list", "--names", "--json"});
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_TRUE(contains(r.err, "--json and --names exclude each other")) << r.err;
}

}  // namespace
