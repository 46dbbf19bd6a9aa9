// Names that hold a control character (ESC, the C1 controls, a raw C1 byte)
// or a Unicode format character (bidirectional controls, zero-width
// characters) would reorder or hide what a reader of a table, a log or the
// Unix users file sees. kovadmin refuses them as a rename's new name and as
// the name of a Unix user that add would take, before anything changes.
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

class KovadminNameSafetyTest : public KovadminTest {};

struct unsafe_case {
  const char *what;
  std::string name;
  std::string shown;  // as kovadmin shows the name
  const char *code;   // the code point it names
  const char *kind;   // "a control character" or "a Unicode format character"
};

const std::vector<unsafe_case> &unsafe_names() {
  static const std::vector<unsafe_case> cases = {
      {"ESC", "ev\x1b[2Jil", "ev?[2Jil", "U+001B", "a control character"},
      {"C1 CSI as UTF-8", "ev\xc2\x9bil", "ev?il", "U+009B", "a control character"},
      {"a raw C1 byte", "ev\x9bil", "ev?il", "the byte 0x9B", "a control character"},
      {"right-to-left override", "ev\xe2\x80\xaeil", "ev?il", "U+202E",
       "a Unicode format character"},
      {"left-to-right isolate", "ev\xe2\x81\xa6il", "ev?il", "U+2066",
       "a Unicode format character"},
      {"zero-width space", "ev\xe2\x80\x8bil", "ev?il", "U+200B", "a Unicode format character"},
      {"byte-order mark", "ev\xef\xbb\xbfil", "ev?il", "U+FEFF", "a Unicode format character"},
  };
  return cases;
}

TEST_F(KovadminNameSafetyTest, ARenamesNewNameIsRefused) {
  const std::string ran = dir_.file("script-ran");
  const std::string script = dir_.file("rename.sh");
  write_file(script, "#!/bin/sh\n: > '" + ran + "'\nexit 0\n", 0755);
  write_settings("rename user script = /bin/sh '" + script + "' %uold %unew\n");
  add("carol", "password");
  const std::string before = file(), users = read_file(passwd_);
  for (const unsafe_case &c : unsafe_names()) {
    SCOPED_TRACE(c.what);
    result r = kovadmin({"rename", "--", "carol", c.name});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, "kovadmin: rename: the new name '" + c.shown + "' holds " + c.kind + " (" +
                         c.code +
                         "): a name may hold no control or format character (see kovadmin "
                         "rename --help)\n")
        << describe(r);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(read_file(passwd_), users);
    EXPECT_FALSE(kovtest::file_exists(ran)) << "the script ran";
  }
}

TEST_F(KovadminNameSafetyTest, AnAddOfSuchAUnixUserIsRefused) {
  add("carol", "password");
  const std::string before = file();
  unsigned uid = 3000;
  for (const unsafe_case &c : unsafe_names()) {
    SCOPED_TRACE(c.what);
    write_file(passwd_, read_file(passwd_) + kovtest::passwd_line(c.name, uid++), 0644);
    result r = kovadmin_in({"add", "--password-stdin", "--", c.name}, "password\n");
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "kovadmin: add: the Unix user name '" + c.shown + "' holds " + c.kind + " (" +
                         c.code + "): a name may hold no control or format character\n")
        << describe(r);
    EXPECT_EQ(file(), before);
  }
}

// Characters next to the refused ones stay names.
TEST_F(KovadminNameSafetyTest, PlainNamesBesideThemAreTaken) {
  unsigned uid = 3100;
  for (const std::string name : {"jos\xc3\xa9", "\xe2\x80\x90hyphen", "caf\xc3\xa9\xe2\x81\xb0"}) {
    SCOPED_TRACE(name);
    write_file(passwd_, read_file(passwd_) + kovtest::passwd_line(name, uid++), 0644);
    result r = kovadmin_in({"add", name, "--password-stdin"}, "password\n");
    EXPECT_EQ(r.status, 0) << describe(r);
  }
}

}  // namespace
