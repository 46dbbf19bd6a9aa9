// Host settings and the debug log.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kovtest.h"

namespace {

using kovtest::LogCapture;

// Settings and debug levels are shared by the whole process, so this fixture resets them on both
// sides of each test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::reset_settings(); }
  // Runs before dir is destroyed, so no setting still names a file in it, and runs even when a
  // fatal assertion ended the test early.
  void TearDown() override { kovtest::reset_settings(); }
  // Loads `content` as a settings file; the error text when it fails.
  bool load(const std::string &content, std::string *error = nullptr) {
    // The same file name is written each time, so a test can load several contents in turn and
    // expect the same path in every error.
    kovtest::write_file(dir.file("kov.conf"), content);
    std::string err;
    bool ok = settings_load_file(dir.file("kov.conf").c_str(), &err);
    // After a refused file the log is left alone, so its level still comes from the settings
    // applied before.
    if (ok) {
      debug_reopen();  // as a host program does after loading its settings
    }
    // The text is handed over on success too, so the caller's string never keeps the error of an
    // earlier load.
    if (error != nullptr) {
      *error = err;
    }
    return ok;
  }
  kovtest::TempDir dir;
};

TEST_F(SettingsTest, DefaultsOfEveryKey) {
  struct Case {
    const char *key;
    const char *value;
  } cases[] = {
      {"kov passwd file", KOV_DEFAULT_PASSWD_FILE},
      {"guest account", "nobody"},
      {"rename user script", ""},
      {"log level", "0"},
      {"log file", ""},
      {"domain sid", "S-1-5-21-1000-2000-3000"},
      {"unix passwd file", ""},
  };
  for (const auto &c : cases) {
    ASSERT_NE(settings_get(c.key), nullptr) << c.key;
    EXPECT_STREQ(settings_get(c.key), c.value) << c.key;
  }
  // Null means an unknown key. A known key without a value gives an empty string, so callers can
  // tell the two apart.
  EXPECT_EQ(settings_get("no such key"), nullptr);
  EXPECT_STREQ(lp_kov_passwd_file(), KOV_DEFAULT_PASSWD_FILE);
  EXPECT_STREQ(lp_guest_account(), "nobody");
  EXPECT_EQ(debuglevel_get_class(DBGC_PASSDB), 0);
}

TEST_F(SettingsTest, FileWithCommentsBlanksAndLooseKeys) {
  ASSERT_TRUE(
      load("# a comment\n"
           "; another comment\n"
           "\n"
           "   \t\n"
           "  Kov  Passwd\tFile  =  /srv/kov/passwd  \n"
           "GUEST ACCOUNT=guest\n"
           "rename user script = /usr/local/sbin/ren %uold %unew\n"
           "  # an indented comment = not a setting\n"
           "log level = 3\r\n"
           "unix passwd file =\n"))
      << "the file is fine";
  // Keys are compared without regard to case, and with runs of blanks and tabs taken as one space,
  // so "  Kov  Passwd\tFile  " is "kov passwd file". The blanks around the value are dropped.
  EXPECT_STREQ(lp_kov_passwd_file(), "/srv/kov/passwd");
  EXPECT_STREQ(lp_guest_account(), "guest");
  // Blanks inside a value stay, and so do the % patterns. The lookup folds the case of its key as
  // the file does.
  EXPECT_STREQ(settings_get("Rename User Script"), "/usr/local/sbin/ren %uold %unew");
  // The carriage return of a line ending in "\r\n" is not part of the value.
  EXPECT_STREQ(settings_get("log level"), "3");
  // An empty value is allowed here, though the log level refuses one.
  EXPECT_STREQ(settings_get("unix passwd file"), "");
  EXPECT_EQ(debuglevel_get_class(DBGC_PASSDB), 3) << "class 8 follows the log level";
  // A value may contain '='.
  ASSERT_TRUE(load("rename user script = a=b\n"));
  // Only the first '=' splits the line, which leaves "a=b" as the value.
  EXPECT_STREQ(settings_get("rename user script"), "a=b");
}

TEST_F(SettingsTest, BadFilesAreRefusedWholeNamingFileAndLine) {
  // Gives the refused files below something to damage: "before" must outlive each of them.
  ASSERT_TRUE(load("guest account = before\n"));
  const std::string path = dir.file("kov.conf");
  struct Case {
    const char *content;
    std::string error;
  } cases[] = {
      {"guest account = changed\nfrobnicate = 1\n", path + ":2: unknown setting \"frobnicate\""},
      {"# c\n\nguest account = changed\njust words\n", path + ":4: line without '='"},
      {"log level = 11\n", path + ":1: log level must be an integer from 0 to 10, not \"11\""},
      {"log level = -1\n", path + ":1: log level must be an integer from 0 to 10, not \"-1\""},
      {"log level = 3x\n", path + ":1: log level must be an integer from 0 to 10, not \"3x\""},
      {"log level =\n", path + ":1: log level must be an integer from 0 to 10, not \"\""},
      {"guest account = changed\ndomain sid = S-1-5-21-x\n",
       path + ":2: domain sid \"S-1-5-21-x\" is not a SID of the form S-1-5-21-a-b-c"},
  };
  for (const auto &c : cases) {
    std::string err;
    EXPECT_FALSE(load(c.content, &err)) << c.content;
    EXPECT_EQ(err, c.error);
    // Three of the cases set this key on a good line ahead of the bad one, so a loader that
    // applied lines as it read them would show "changed".
    EXPECT_STREQ(lp_guest_account(), "before") << "nothing of a refused file is kept";
    EXPECT_EQ(debuglevel_get_class(DBGC_PASSDB), 0);
  }
  std::string err;
  // A missing file is an error and not the same as an empty one. Only the path in the message is
  // checked, since the rest of its text is not fixed here.
  EXPECT_FALSE(settings_load_file(dir.file("missing.conf").c_str(), &err));
  EXPECT_NE(err.find(dir.file("missing.conf")), std::string::npos) << err;
}

TEST_F(SettingsTest, OverridesWinOverTheFile) {
  std::string err;
  // Set before the file is loaded, so the later load must not replace it; a key without an
  // override still takes the file's value.
  ASSERT_TRUE(settings_set("guest account", "override", &err)) << err;
  ASSERT_TRUE(load("guest account = from file\nkov passwd file = /from/file\n"));
  EXPECT_STREQ(lp_guest_account(), "override");
  EXPECT_STREQ(lp_kov_passwd_file(), "/from/file");
  // The key=value form trims both sides and takes loose keys like a line of the file. Here the
  // override comes after the load and wins as well.
  ASSERT_TRUE(settings_set_option(" Kov Passwd File = /from/option ", &err)) << err;
  EXPECT_STREQ(lp_kov_passwd_file(), "/from/option");
  // Reset forgets both.
  settings_reset();
  EXPECT_STREQ(lp_guest_account(), "nobody");
  EXPECT_STREQ(lp_kov_passwd_file(), KOV_DEFAULT_PASSWD_FILE);
}

TEST_F(SettingsTest, BadOverridesChangeNothing) {
  struct Case {
    const char *key;
    const char *value;
    const char *error;
  } cases[] = {
      {"no such key", "x", "unknown setting \"no such key\""},
      {"log level", "ten", "log level must be an integer from 0 to 10, not \"ten\""},
      {"log level", " 3", "log level must be an integer from 0 to 10, not \" 3\""},
      {"log level", "99999999999999999999",
       "log level must be an integer from 0 to 10, not \"99999999999999999999\""},
      {"domain sid", "S-1-5-21-1-2-3 ",
       "domain sid \"S-1-5-21-1-2-3 \" is not a SID of the form S-1-5-21-a-b-c"},
  };
  std::string err;
  // A level other than the default shows whether a refused value fell back to 0 or left the old
  // one in place.
  ASSERT_TRUE(settings_set("log level", "4", &err));
  debug_reopen();
  for (const auto &c : cases) {
    // Values are taken exactly as given here, so " 3" and a SID with a trailing blank are refused,
    // although a file line would have had its blanks trimmed.
    EXPECT_FALSE(settings_set(c.key, c.value, &err)) << c.key;
    EXPECT_EQ(err, c.error);
  }
  EXPECT_STREQ(settings_get("log level"), "4");
  EXPECT_EQ(debuglevel_get_class(DBGC_PASSDB), 4);
  EXPECT_STREQ(settings_get("domain sid"), "S-1-5-21-1000-2000-3000");
  EXPECT_FALSE(settings_set_option("no equals sign", &err));
  EXPECT_EQ(err, "option \"no equals sign\" is not key=value");
  // The edges of the log level range are accepted.
  EXPECT_TRUE(settings_set("log level", "10", &err));
  EXPECT_TRUE(settings_set("log level", "0", &err));
}

TEST_F(SettingsTest, RenameScriptIsACopyUnderTheContext) {
  void *ctx = nestmem_zero(nullptr, 0, "ctx");
  char *none = lp_rename_user_script(ctx, settings_global_substitution());
  // An unset script is an empty string and not null, because null is how a failed copy is
  // reported, as the injected failure below shows.
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none, "");
  kovtest::reset_settings({{"rename user script", "/bin/ren %uold %unew"}});
  char *script = lp_rename_user_script(ctx, settings_global_substitution());
  ASSERT_NE(script, nullptr);
  EXPECT_STREQ(script, "/bin/ren %uold %unew") << "no substitution of the host's own";
  // The copy belongs to the caller's context, so freeing ctx at the end releases it.
  EXPECT_EQ(nestmem_parent(script), ctx);
  nestmem_fail_after(0);
  EXPECT_EQ(lp_rename_user_script(ctx, settings_global_substitution()), nullptr);
  nestmem_fail_after(-1);
  nestmem_free(ctx);
}

class DebugLogTest : public SettingsTest {};

// The fields of a header line
// "[YYYY/MM/DD HH:MM:SS.uuuuuu, level N, class 8] location(func)".
struct Header {
  std::string level, location, func;
};
// Returns false for a line of another shape. h may be partly filled by then, so its fields count
// only after true.
bool parse_header(const std::string &line, Header *h) {
  // Each 'd' stands for one digit and every other character for itself. The fixed words hold no
  // 'd', so the two cannot be confused.
  const std::string shape = "[dddd/dd/dd dd:dd:dd.dddddd, level ";
  // Must come before the loop, which indexes line up to the length of the shape.
  if (line.size() < shape.size()) {
    return false;
  }
  for (size_t i = 0; i < shape.size(); i++) {
    bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) {
      return false;
    }
  }
  size_t pos = shape.size();
  size_t comma = line.find(", class 8] ", pos);
  // Finding the separator right at pos would mean an empty level.
  if (comma == std::string::npos || comma == pos) {
    return false;
  }
  h->level = line.substr(pos, comma - pos);
  if (h->level.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  size_t loc = comma + strlen(", class 8] ");
  // Searches from the end because a path may hold '(' itself; the last one opens the function
  // name.
  size_t open = line.rfind('(');
  // A '(' before loc would make the length open - loc wrap around.
  if (open == std::string::npos || open < loc || line.back() != ')') {
    return false;
  }
  h->location = line.substr(loc, open - loc);
  // Takes off the two parentheses: in "f(ab)" the size is 5 and open is 1, so 5 - 1 - 2 = 2
  // characters, "ab".
  h->func = line.substr(open + 1, line.size() - open - 2);
  return true;
}

TEST_F(DebugLogTest, LevelOfClassEightFiltersMessages) {
  int evaluated = 0;
  // Counts its own calls, which shows whether the macro evaluated the arguments of a message.
  auto arg = [&evaluated]() {
    evaluated++;
    return 1;
  };
  {
    LogCapture log(4);
    KOV_DEBUG(5, "verbose %d\n", arg());
    KOV_DEBUG(4, "at four\n");
    KOV_DEBUG(0, "at zero\n");
    EXPECT_EQ(evaluated, 0) << "arguments of a filtered message are not evaluated";
    EXPECT_FALSE(log.has("verbose 1\n"));
    EXPECT_TRUE(log.has("at four\n", 4));
    EXPECT_TRUE(log.has("at zero\n", 0));
    // The exact count catches a filtered message that was logged under some other text.
    EXPECT_EQ(log.entries().size(), 2u) << log.dump();
  }
  {
    LogCapture log(5);
    KOV_DEBUG(5, "verbose %d\n", arg());
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text, "verbose 1\n");
    EXPECT_EQ(log.entries()[0].cls, DBGC_PASSDB);
    // GoogleTest puts the body of a test into a method of this name, and that is what __func__
    // gives.
    EXPECT_EQ(log.entries()[0].func, "TestBody");
  }
  // dbghdrclass itself refuses a message above the class's level.
  debuglevel_set_class(DBGC_PASSDB, 2);
  EXPECT_FALSE(dbghdrclass(3, DBGC_PASSDB, KOV_LOCATION, __func__));
  // Text follows the decision made for the last header, so after a refused header it is dropped
  // too.
  EXPECT_FALSE(dbgtext("dropped\n"));
  EXPECT_TRUE(dbghdrclass(2, DBGC_PASSDB, KOV_LOCATION, __func__));
  EXPECT_TRUE(dbgtext("kept\n"));
  // Other classes keep their own level.
  EXPECT_EQ(debuglevel_get_class(3), 0);
}

TEST_F(DebugLogTest, LogLevelSettingSetsClassEight) {
  kovtest::reset_settings({{"log level", "7"}});
  EXPECT_EQ(debuglevel_get_class(DBGC_PASSDB), 7);
  // Capturing at the level already in force keeps the setting as the thing under test.
  LogCapture log(debuglevel_get_class(DBGC_PASSDB));
  KOV_DEBUG(7, "seven\n");
  KOV_DEBUG(8, "eight\n");
  EXPECT_TRUE(log.has("seven\n"));
  EXPECT_FALSE(log.has("eight\n"));
}

TEST_F(DebugLogTest, LogFileGetsHeaderAndTextAppended) {
  const std::string path = dir.file("kov.log");
  // An existing line shows whether opening the log appends or truncates.
  kovtest::write_file(path, "earlier line\n");
  kovtest::reset_settings({{"log file", path}, {"log level", "3"}});
  KOV_DEBUG(3, "first %s %d\n", "text", 42);
  KOV_DEBUG(4, "filtered\n");
  // Called directly instead of through the macro, so that location and function are known strings.
  dbghdrclass(1, DBGC_PASSDB, "here.cpp:7", "somefunc");
  // Leaves the line open on purpose; the log has to end it before the next header.
  dbgtext("no newline");
  KOV_DEBUG(2, "after a cut line\n");
  kovtest::reset_settings();  // back to standard error

  std::vector<std::string> lines = kovtest::split_lines(kovtest::read_file(path));
  // One earlier line plus a header and a text line for each of three messages; the filtered one
  // adds nothing.
  ASSERT_EQ(lines.size(), 7u) << kovtest::read_file(path);
  EXPECT_EQ(lines[0], "earlier line");
  Header h;
  ASSERT_TRUE(parse_header(lines[1], &h)) << lines[1];
  EXPECT_EQ(h.level, "3");
  // This file's name in whatever form the compiler gives it (absolute, or
  // mapped by a -ffile-prefix-map of the build's flags).
  EXPECT_EQ(h.location.rfind(__FILE__ ":", 0), 0u) << lines[1];
  EXPECT_EQ(h.func, "TestBody");
  EXPECT_EQ(lines[2], "first text 42");
  ASSERT_TRUE(parse_header(lines[3], &h)) << lines[3];
  EXPECT_EQ(h.level, "1");
  EXPECT_EQ(h.location, "here.cpp:7");
  EXPECT_EQ(h.func, "somefunc");
  EXPECT_EQ(lines[4], "no newline");
  // The next header starts on a line of its own.
  ASSERT_TRUE(parse_header(lines[5], &h)) << lines[5];
  EXPECT_EQ(h.level, "2");
  EXPECT_EQ(lines[6], "after a cut line");
}

TEST_F(DebugLogTest, ForkedChildrenAppendToTheSameLog) {
  const std::string path = dir.file("kov.log");
  kovtest::reset_settings({{"log file", path}, {"log level", "1"}});
  KOV_DEBUG(1, "parent before\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KOV_DEBUG(1, "child\n");
    // Leaves at once, so the child neither runs the rest of the tests nor flushes the parent's
    // buffered output a second time.
    _exit(0);
  }
  int status = 0;
  // Waiting here fixes the order of the log: the child's message is written before the parent's
  // last one.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  KOV_DEBUG(1, "parent after\n");
  kovtest::reset_settings();
  std::vector<std::string> lines = kovtest::split_lines(kovtest::read_file(path));
  // Three messages of two lines each, with the headers at 0, 2 and 4 and the texts between them.
  ASSERT_EQ(lines.size(), 6u) << kovtest::read_file(path);
  EXPECT_EQ(lines[1], "parent before");
  EXPECT_EQ(lines[3], "child");
  EXPECT_EQ(lines[5], "parent after");
}

TEST_F(DebugLogTest, UnwritableLogFileFallsBackToStandardError) {
  // A directory cannot be opened for writing; messages still go somewhere.
  kovtest::reset_settings({{"log file", dir.path()}});
  LogCapture log(0);
  KOV_DEBUG(0, "still logged\n");
  EXPECT_TRUE(log.has("still logged\n"));
}

TEST_F(DebugLogTest, LongMessagesAreWrittenWhole) {
  LogCapture log(1);
  std::string big(2000, 'x');
  KOV_DEBUG(1, "%s\n", big.c_str());
  ASSERT_EQ(log.entries().size(), 1u);
  // One entry with every character and the final newline, so the message was neither cut nor
  // split.
  EXPECT_EQ(log.entries()[0].text, big + "\n");
}

}  // namespace
