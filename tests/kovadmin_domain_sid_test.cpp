// The host's domain SID through the built kovadmin: made at random beside the
// settings file when the first password file is made, kept from then on,
// displaced by an explicit setting, refused in any form but S-1-5-21-a-b-c,
// and shown by kovadmin settings with where it comes from. Real files, real
// second processes; the faults from the changes shim and the file-size limit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

// Whether `text` is "S-1-5-21-a-b-c" with a, b and c from 1 to 4294967295,
// in decimal without a leading zero: the form of a made SID.
bool is_made_sid(const std::string &text) {
  const std::string prefix = "S-1-5-21-";
  if (text.rfind(prefix, 0) != 0) {
    return false;
  }
  std::string rest = text.substr(prefix.size());
  for (int i = 0; i < 3; i++) {
    size_t end = i < 2 ? rest.find('-') : rest.size();
    if (end == std::string::npos || end == 0 || end > 10 || rest[0] == '0') {
      return false;
    }
    unsigned long long v = 0;
    for (size_t k = 0; k < end; k++) {
      if (rest[k] < '0' || rest[k] > '9') {
        return false;
      }
      v = v * 10 + static_cast<unsigned>(rest[k] - '0');
    }
    if (v > 4294967295ULL) {
      return false;
    }
    rest = i < 2 ? rest.substr(end + 1) : "";
  }
  return true;
}
constexpr const char *kBuiltIn = "S-1-5-21-1000-2000-3000";

class KovadminDomainSidTest : public KovadminTest {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    sid_file_ = dir_.file("domain-sid");
    write_settings_without_sid("");
  }

  // The test's settings, but with no "domain sid": the host's own is made.
  void write_settings_without_sid(const std::string &extra) {
    write_file(conf_, "kov passwd file = " + kovpasswd_ + "\nunix passwd file = " + passwd_ + "\n" +
                          audit_line_ + extra);
  }

  // The SID line of the generated file (the one line that is no comment).
  std::string generated_sid() {
    std::string sid;
    for (const auto &l : split_lines(read_file(sid_file_))) {
      if (!l.empty() && l[0] != '#') {
        EXPECT_TRUE(sid.empty()) << "a second SID line: " << l;
        sid = l;
      }
    }
    return sid;
  }

  // The SID of the account `name` as kovadmin show gives it.
  std::string account_sid(const std::string &name) {
    result r = kovadmin({"show", name});
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const auto &l : split_lines(r.out)) {
      if (l.rfind("sid:", 0) == 0) {
        return l.substr(l.find_first_not_of(' ', 4));
      }
    }
    return "";
  }

  // The "domain sid:" line of kovadmin settings.
  std::string settings_sid_line() {
    result r = kovadmin({"settings"});
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const auto &l : split_lines(r.out)) {
      if (l.rfind("domain sid: ", 0) == 0) {
        return l;
      }
    }
    return "";
  }

  std::string sid_file_;
};

TEST_F(KovadminDomainSidTest, InitMakesARandomSidBesideTheSettingsAndTheAccountsHaveIt) {
  EXPECT_EQ(settings_sid_line(), std::string("domain sid: ") + kBuiltIn +
                                     " (the built-in default: no " + sid_file_ +
                                     " yet, kovadmin init makes it)");
  result r = kovadmin({"init"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "created the password file " + kovpasswd_ + "\n");
  ASSERT_TRUE(kovtest::file_exists(sid_file_));
  EXPECT_EQ(kovtest::file_mode(sid_file_), 0644u);
  const std::string sid = generated_sid();
  EXPECT_TRUE(is_made_sid(sid)) << sid;
  EXPECT_EQ(settings_sid_line(), "domain sid: " + sid + " (the generated file " + sid_file_ + ")");
  add("alice", "password");
  EXPECT_EQ(account_sid("alice"), sid + "-5002");
  r = kovadmin({"show", "--sid", sid + "-5002"});
  EXPECT_EQ(r.status, 0) << describe(r);
  // No temporary file of the SID's is left beside it.
  for (const auto &f : split_lines(run_program({"/bin/ls", dir_.path()}, nullptr).out)) {
    EXPECT_EQ(f.rfind("domain-sid.", 0), std::string::npos) << f;
  }
}

// Two hosts, two identities; one host keeps its own through a second init,
// and a first add that makes the file makes the SID as init does.
TEST_F(KovadminDomainSidTest, EachHostHasItsOwnAndKeepsIt) {
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  const std::string first = generated_sid();
  const std::string first_file = read_file(sid_file_);
  ASSERT_EQ(unlink(kovpasswd_.c_str()), 0);
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  EXPECT_EQ(read_file(sid_file_), first_file) << "a second init made another SID";

  kovtest::TempDir other;
  const std::string conf = other.file("kovadmin.conf");
  write_file(conf, "kov passwd file = " + other.file("kovpasswd") +
                       "\nunix passwd file = " + passwd_ + "\n" + audit_line_);
  const std::string password = "password\n";
  result r =
      run_program({KOVADMIN_PATH, "-s", conf, "add", "alice", "--password-stdin"}, &password);
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::string second_file = read_file(other.file("domain-sid"));
  EXPECT_NE(second_file, first_file);
  EXPECT_TRUE(is_made_sid(split_lines(second_file).back())) << second_file;
}

// A host whose password file is there from before it had a SID file has its
// accounts under the built-in SID: nothing gives them another one, not even
// an init that is refused.
TEST_F(KovadminDomainSidTest, AnOlderHostsAccountsKeepTheirSid) {
  write_settings("");  // with the built-in SID, as before any was made
  add("alice", "password");
  write_settings_without_sid("");
  result r = kovadmin({"init"});
  EXPECT_EQ(r.status, 5) << describe(r);
  EXPECT_FALSE(kovtest::file_exists(sid_file_));
  add("bob", "password");
  EXPECT_FALSE(kovtest::file_exists(sid_file_));
  EXPECT_EQ(account_sid("alice"), std::string(kBuiltIn) + "-5002");
}

// An explicit setting wins, from the settings file or from -o: nothing is
// made, and a SID made before stays unused.
TEST_F(KovadminDomainSidTest, AnExplicitSettingWins) {
  write_settings_without_sid("domain sid = S-1-5-21-7-8-9\n");
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  EXPECT_FALSE(kovtest::file_exists(sid_file_));
  EXPECT_EQ(settings_sid_line(), "domain sid: S-1-5-21-7-8-9 (the settings file " + conf_ + ")");
  add("alice", "password");
  EXPECT_EQ(account_sid("alice"), "S-1-5-21-7-8-9-5002");
  result r = kovadmin({"-o", "domain sid=S-1-5-21-4-5-6", "settings"});
  EXPECT_TRUE(contains(r.out, "\ndomain sid: S-1-5-21-4-5-6 (-o)\n")) << r.out;

  write_file(sid_file_, "S-1-5-21-11-12-13\n", 0644);
  EXPECT_EQ(account_sid("alice"), "S-1-5-21-7-8-9-5002");
  write_settings_without_sid("");
  EXPECT_EQ(account_sid("alice"), "S-1-5-21-11-12-13-5002");
}

// No settings file, so nowhere to keep a SID: the built-in one, said so.
TEST_F(KovadminDomainSidTest, WithoutASettingsFileTheBuiltInOneIsShown) {
  // /dev/null is a settings file in /dev: the SID would be kept beside it.
  result r = run_program({KOVADMIN_PATH, "-s", "/dev/null", "settings"}, nullptr);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, std::string("\ndomain sid: ") + kBuiltIn +
                                  " (the built-in default: no /dev/domain-sid yet, kovadmin "
                                  "init makes it)\n"))
      << r.out;
  r = kovadmin_bare({"settings"});
  ASSERT_EQ(r.status, 0) << describe(r);
  if (r.out.rfind("settings file: none ", 0) != 0) {
    GTEST_SKIP() << "this machine has a default settings file: " << r.out;
  }
  EXPECT_TRUE(contains(r.out, std::string("\ndomain sid: ") + kBuiltIn +
                                  " (the built-in default: no settings file to keep one "
                                  "beside)\n"))
      << r.out;
}

// Only S-1-5-21-a-b-c with three decimal 32-bit numbers: refused in the
// settings file (file and line named, exit 3, nothing done), from -o, and in
// the generated file (its line named).
TEST_F(KovadminDomainSidTest, OtherFormsAreRefusedNamingTheFileAndLine) {
  add("alice", "password");
  const std::string before = file();
  const std::vector<std::string> bad = {
      "S-1-5-21-1-2",             // two sub-authorities
      "S-1-5-21-1-2-3-4",         // four
      "S-1-5-21-1-0x2-3",         // not decimal
      "S-1-5-21-1-2-4294967296",  // past 2^32-1
      "S-1-5-22-1-2-3",           // not 21
      "S-1-5-32-544",             // a well-known SID, not a domain's
      "S-1-1-21-1-2-3",           // another authority
      "S-1-5-21-1--2-3",          // an empty part
      "S-1-5-21-1-+2-3",          // a sign
      "S-1-5-21-01-2-3",          // a leading zero
      "s-1-5-21-1-2-3",           // lower case
      "S-1-5-21-1-2-3-",          // a trailing dash
  };
  for (const std::string &sid : bad) {
    SCOPED_TRACE(sid);
    write_settings_without_sid("# the host\ndomain sid = " + sid + "\n");
    result r = kovadmin({"list"});
    EXPECT_EQ(r.status, 3) << describe(r);
    const std::string settings = read_file(conf_);
    const std::string line_no = std::to_string(
        std::count(settings.begin(), settings.end(), '\n'));  // the last line's number
    EXPECT_EQ(r.err, "kovadmin: " + conf_ + ":" + line_no + ": domain sid \"" + sid +
                         "\" is not a SID of the form S-1-5-21-a-b-c\n");
    write_settings_without_sid("");
    r = kovadmin({"-o", "domain sid=" + sid, "list"});
    EXPECT_EQ(r.status, 3) << describe(r);
    write_file(sid_file_, "# made by hand\n\n" + sid + "\n", 0644);
    r = kovadmin({"list"});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_EQ(r.err, "kovadmin: " + sid_file_ + ":3: \"" + sid +
                         "\" is not a domain SID of the form S-1-5-21-a-b-c\n");
    unlink(sid_file_.c_str());
    EXPECT_EQ(file(), before);
  }
  // The largest and the smallest numbers are SIDs.
  write_settings_without_sid("domain sid = S-1-5-21-4294967295-0-4294967295\n");
  EXPECT_EQ(account_sid("alice"), "S-1-5-21-4294967295-0-4294967295-5002");
  // A generated file with two SIDs, or none, is refused too.
  write_settings_without_sid("");
  write_file(sid_file_, "S-1-5-21-1-2-3\nS-1-5-21-4-5-6\n", 0644);
  result r = kovadmin({"list"});
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: " + sid_file_ + ":2: a second SID; the file holds one\n");
  write_file(sid_file_, "# nothing\n", 0644);
  r = kovadmin({"list"});
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: " + sid_file_ + ": no SID in the file\n");
}

// A SID file that cannot be made stops init before the password file, with
// nothing made: a full file system (the file-size limit: its write fails with
// EFBIG), a sync that fails, a directory that cannot take the file. A second
// try then makes both.
TEST_F(KovadminDomainSidTest, ASidFileThatCannotBeMadeStopsInitWithNothingMade) {
  struct fault {
    const char *name;
    std::vector<std::string> prefix;  // run kovadmin through this
    std::string cause;
  };
  const std::string shim = kovtest::preloadable(KOV_HELPER(changes_fault_shim));
  const std::vector<fault> faults = {
      {"full", {"/bin/sh", "-c", "ulimit -f 0 && exec \"$@\"", "sh"}, strerror(EFBIG)},
      {"fsync of the file",
       {"/usr/bin/env", "LD_PRELOAD=" + shim, "ASAN_OPTIONS=verify_asan_link_order=0",
        "CHANGES_FAULT_DIR=" + dir_.path(), "CHANGES_FAULT_FSYNC=file"},
       strerror(EIO)},
      {"fsync of the directory",
       {"/usr/bin/env", "LD_PRELOAD=" + shim, "ASAN_OPTIONS=verify_asan_link_order=0",
        "CHANGES_FAULT_DIR=" + dir_.path(), "CHANGES_FAULT_FSYNC=dir"},
       strerror(EIO)},
  };
  for (const fault &f : faults) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> argv = f.prefix;
    for (const std::string &a : argv_of({"init"})) {
      argv.push_back(a);
    }
    result r = run_program(argv, nullptr);
    EXPECT_EQ(r.status, 7) << describe(r);
    EXPECT_TRUE(contains(r.err, "kovadmin: init: cannot make ")) << r.err;
    EXPECT_TRUE(contains(r.err, sid_file_)) << r.err;
    EXPECT_TRUE(contains(r.err, f.cause + "; nothing changed\n")) << r.err;
    EXPECT_FALSE(kovtest::file_exists(sid_file_));
    EXPECT_FALSE(kovtest::file_exists(kovpasswd_));
    for (const auto &e : split_lines(run_program({"/bin/ls", dir_.path()}, nullptr).out)) {
      EXPECT_EQ(e.rfind("domain-sid", 0), std::string::npos) << e;
    }
  }
  // A settings file in a directory that cannot take the SID file.
  const std::string ro = dir_.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  write_file(ro + "/kovadmin.conf", "kov passwd file = " + kovpasswd_ +
                                        "\nunix passwd file = " + passwd_ + "\n" + audit_line_);
  result r = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                          "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
                          "exec \"$2\" -s \"$1/kovadmin.conf\" init",
                          "sh", ro, KOVADMIN_PATH},
                         nullptr);
  if (r.status != 7 && contains(r.err, "mount")) {
    GTEST_SKIP() << "no mount namespace: " << r.err;
  }
  EXPECT_EQ(r.status, 7) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: init: cannot make " + ro + "/domain-sid: " + strerror(EROFS) +
                       "; nothing changed\n");
  EXPECT_FALSE(kovtest::file_exists(kovpasswd_));

  result ok = kovadmin({"init"});
  EXPECT_EQ(ok.status, 0) << describe(ok);
  EXPECT_TRUE(is_made_sid(generated_sid())) << generated_sid();
}

// A draw of zeros (the shim's getrandom gives them for its first calls) is
// drawn again: no part of a made SID is 0.
TEST_F(KovadminDomainSidTest, ZeroDrawsAreDrawnAgain) {
  std::vector<std::string> argv = {
      "/usr/bin/env", "LD_PRELOAD=" + kovtest::preloadable(KOV_HELPER(changes_fault_shim)),
      "ASAN_OPTIONS=verify_asan_link_order=0", "CHANGES_FAULT_DIR=" + dir_.file("none"),
      "CHANGES_FAULT_RANDOM=5"};
  for (const std::string &a : argv_of({"init"})) {
    argv.push_back(a);
  }
  result r = run_program(argv, nullptr);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(is_made_sid(generated_sid())) << generated_sid();
}

}  // namespace
