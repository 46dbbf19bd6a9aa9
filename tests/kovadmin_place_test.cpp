// Where kovadmin finds its module and its settings when none is named: the
// module of the build tree it runs from (found from the program's own place,
// so a moved tree still works), and the system's settings file when it exists.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

using KovadminPlaceTest = KovadminTest;

std::string real(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

TEST_F(KovadminPlaceTest, AMovedBuildTreeUsesItsOwnModule) {
  // A copy of the build tree's layout somewhere else: the program in tools/,
  // CMake's directory beside it, the module in passdb/, the host library in
  // host/ (the program finds it relative to itself).
  TempDir tree;
  for (const char *d : {"/tools", "/tools/CMakeFiles", "/passdb", "/host"}) {
    ASSERT_EQ(mkdir((tree.path() + d).c_str(), 0755), 0) << d;
  }
  const std::string program = tree.file("tools/kovadmin");
  const std::string module = real(tree.path()) + "/passdb/kovpasswd.so";
  write_file(program, read_file(KOVADMIN_PATH), 0755);
  write_file(module, read_file(KOV_MODULE_PATH), 0755);
  write_file(tree.file(std::string("host/") + KOVHOST_SONAME), read_file(KOVHOST_LIBRARY), 0644);

  result r = run_program({program, "--help"}, nullptr);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "(default: " + module + ")")) << r.out;
  EXPECT_FALSE(contains(r.out, KOV_MODULE_PATH)) << "no path of the real build: " << r.out;
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  r = run_program({program, "-s", conf_, "list"}, nullptr);
  EXPECT_EQ(r.status, 0) << describe(r);

  // Without CMake's directory it is not a build tree: the installed module.
  ASSERT_EQ(rmdir(tree.file("tools/CMakeFiles").c_str()), 0);
  r = run_program({program, "--help"}, nullptr);
  EXPECT_FALSE(contains(r.out, module)) << r.out;
  EXPECT_TRUE(contains(r.out, "/kovpasswd/kovpasswd.so)")) << r.out;
}

// The default settings file as --help names it.
std::string default_settings_file() {
  result r = run_program({KOVADMIN_PATH, "--help"}, nullptr);
  const std::string tail = "/kovpasswd/kovadmin.conf";
  size_t end = r.out.find(tail);
  if (end == std::string::npos) {
    return "";
  }
  size_t start = r.out.rfind(' ', end) + 1;
  return r.out.substr(start, end + tail.size() - start);
}

TEST_F(KovadminPlaceTest, WithoutDashSTheSystemSettingsFileIsRead) {
  const std::string settings = default_settings_file();
  ASSERT_FALSE(settings.empty()) << "--help names the default settings file";
  const std::string sysconf =
      settings.substr(0, settings.size() - strlen("/kovpasswd/kovadmin.conf"));
  struct stat st;
  if (stat(sysconf.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    GTEST_SKIP() << sysconf << " does not exist here";
  }
  add("alice", "password");
  // The system's directory is left alone: a private mount namespace gets an
  // empty one with this test's settings in it.
  const std::string script =
      "mount -t tmpfs kovtest \"$1\" && mkdir \"$1/kovpasswd\" && cp \"$2\" \"$3\" && shift 3 && "
      "exec \"$@\"";
  auto in_namespace = [&](const std::vector<std::string> &args) {
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "-rm",        "/bin/sh", "-c", script, "sh", sysconf, conf_,
        settings,           KOVADMIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, nullptr);
  };
  result probe = run_program({"/usr/bin/unshare", "-rm", "/bin/true"}, nullptr);
  if (probe.status != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  }
  result r = in_namespace({"show", "alice"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "name:                 alice\n")) << r.out;
  // -s wins over the default.
  const std::string other = dir_.file("other.conf");
  write_file(other, "kov passwd file = " + dir_.file("elsewhere") + "\n");
  r = in_namespace({"-s", other, "show", "alice"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "no password file at " + dir_.file("elsewhere"))) << r.err;
}

TEST_F(KovadminPlaceTest, WithoutATemporaryFileTheTableWaitsInMemory) {
  result probe = run_program({"/usr/bin/unshare", "-rm", "/bin/true"}, nullptr);
  struct stat st;
  if (probe.status != 0 || stat("/mnt", &st) != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  }
  add("alice", "password");
  add("bob", "password");
  ASSERT_EQ(kovadmin({"set", "bob", "--disable"}).status, 0);
  const result normal = kovadmin({"list"});
  ASSERT_EQ(normal.status, 0) << describe(normal);
  // The same files seen at /mnt, and a /tmp that takes no file: a read-only
  // view of itself, so that a build tree under /tmp stays visible. The view
  // takes along whatever is mounted below /tmp (--rbind): a user namespace
  // may not bind /tmp without the mounts its parent put there.
  write_file(dir_.file("mnt.conf"),
             "kov passwd file = /mnt/kovpasswd\nunix passwd file = /mnt/passwd\n"
             "domain sid = S-1-5-21-1000-2000-3000\n");
  result r = run_program({"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                          "mount --bind \"$1\" /mnt && mount --rbind /tmp /tmp && "
                          "mount -o remount,bind,ro /tmp && "
                          "exec \"$2\" -s /mnt/mnt.conf list",
                          "sh", dir_.path(), KOVADMIN_PATH},
                         nullptr);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, normal.out);
  EXPECT_EQ(r.err, "");
}

// Under a file-size limit far below the table's size: the rows wait in
// memory, so the table reaches a pipe whole; written to a file at the limit,
// the listing fails with a message instead of dying of SIGXFSZ.
TEST_F(KovadminPlaceTest, TheListingUnderAFileSizeLimit) {
  std::string users = read_file(passwd_), lines;
  for (unsigned i = 0; i < 40; i++) {
    const std::string name = "user" + std::to_string(i);
    users += kovtest::passwd_line(name, 3000 + i, "A Rather Long Full Name Number " + name);
    lines += kovtest::kov_line(name, 3000 + i, std::string(32, 'X'), kovtest::hex32(0x22));
  }
  write_file(passwd_, users, 0644);
  write_file(kovpasswd_, lines);
  const result normal = kovadmin({"list"});
  ASSERT_EQ(normal.status, 0) << describe(normal);
  ASSERT_GT(normal.out.size(), 2048u);
  // ulimit -f counts 512-byte blocks.
  std::vector<std::string> to_pipe = {"/bin/sh", "-c", "ulimit -f 1 && exec \"$@\"", "sh"};
  for (const std::string &a : argv_of({"list"})) {
    to_pipe.push_back(a);
  }
  result r = run_program(to_pipe, nullptr);
  EXPECT_EQ(r.status, 0) << "153: killed by SIGXFSZ\n" << describe(r);
  EXPECT_EQ(r.out, normal.out);
  const std::string out = dir_.file("list.out");
  std::vector<std::string> to_file = {
      "/bin/sh", "-c", "ulimit -f 1 && out=$1 && shift && exec \"$@\" > \"$out\"", "sh", out};
  for (const std::string &a : argv_of({"list"})) {
    to_file.push_back(a);
  }
  r = run_program(to_file, nullptr);
  EXPECT_EQ(r.status, 7) << "153: killed by SIGXFSZ\n" << describe(r);
  EXPECT_EQ(r.err, std::string("kovadmin: cannot write the output: ") + strerror(EFBIG) + "\n");
  EXPECT_EQ(read_file(out), normal.out.substr(0, 512));
}

TEST_F(KovadminPlaceTest, TheExampleSettingsHoldOnlyRealKeysWithTheirDefaults) {
  // Every "#key = value" line of the example (as installed: with this
  // build's defaults filled in), made a setting, is accepted,
  // and together they change nothing but the password file's path.
  const std::string example =
      read_file(std::string(KOV_BINARY_DIR) + "/tools/kovadmin.conf.example");
  std::string settings;
  int keys = 0;
  for (const auto &l : split_lines(example)) {
    size_t eq = l.find(" =");
    if (l.size() > 1 && l[0] == '#' && l[1] != ' ' && eq != std::string::npos) {
      settings += l.substr(1) + "\n";
      keys++;
    }
  }
  EXPECT_EQ(keys, 9) << settings;
  const std::string conf = dir_.file("example.conf");
  write_file(conf, settings);
  result r = run_program({KOVADMIN_PATH, "-s", conf, "-f", dir_.file("none"), "list"}, nullptr);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: list: no password file at " + dir_.file("none") +
                       " (kovadmin init creates one)\n");
}

}  // namespace
