// kovadmin import: the built program takes "name:password" lines on standard
// input, as chpasswd does: one result line per account, on past failures,
// exit 1 when any failed; --update changes the password of existing accounts.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using kovadmin_test::contains;
using kovadmin_test::describe;
using RunResult = kovadmin_test::result;

// One import run and what must follow from it. The `passwords` list need not name each account, so
// a case checks just the ones whose state matters to it.
struct import_case {
  const char *name;
  std::vector<std::string> args;  // after "import"
  std::string input;
  int status;
  std::string out;
  // The password each account has afterwards ("" for no account).
  std::vector<std::pair<std::string, std::string>> passwords;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const import_case &c, std::ostream *os) { *os << c.name; }

// Before each case, bob has the account "old-bob".
const std::vector<import_case> kCases = {
    {"AddsEachName",
     {},
     "alice:first\ncarol:second\n",
     0,
     "line 1: alice: added (rid 5002)\nline 2: carol: added (rid 5006)\n",
     {{"alice", "first"}, {"carol", "second"}, {"bob", "old-bob"}}},
    {"PasswordKeepsItsColonsAndBlanks",
     {},
     "alice: a:b c \n",
     0,
     "line 1: alice: added (rid 5002)\n",
     {{"alice", " a:b c "}}},
    {"GoesOnPastFailures",
     {},
     "nobody-here:pw\nbob:new-bob\nalice\n\nalice:\ncarol:pw3",
     1,
     "line 1: nobody-here: failed: no Unix user nobody-here\n"
     "line 2: bob: failed: bob already exists (--update changes its password)\n"
     "line 3: failed: no ':' between a name and a password\n"
     "line 5: alice: failed: empty password\n"
     "line 6: carol: added (rid 5006)\n",
     {{"bob", "old-bob"}, {"alice", ""}, {"carol", "pw3"}}},
    {"UpdateChangesExistingAndAddsNew",
     {"--update"},
     "BOB:new-bob\nalice:first\n",
     0,
     "line 1: BOB: password changed\nline 2: alice: added (rid 5002)\n",
     {{"bob", "new-bob"}, {"alice", "first"}}},
    {"UnstorableNamesAndBadPasswords",
     {},
     "#alice:pw\n:pw\nalice:pass\xFFword\nalice:" + std::string(600, 'p') + "\ncarol:pw\n",
     1,
     "line 1: #alice: failed: cannot be an account name\n"
     "line 2: failed: no name before the ':'\n"
     "line 3: alice: failed: the password is not valid UTF-8\n"
     "line 4: failed: longer than 512 bytes\n"
     "line 5: carol: added (rid 5006)\n",
     {{"alice", ""}, {"carol", "pw"}}},
    {"DosLineEndsAreDropped",
     {"--update"},
     "alice:first\r\n\r\ncarol:a\rb\r\nbob:new-bob\r",
     0,
     "line 1: alice: added (rid 5002)\nline 3: carol: added (rid 5006)\n"
     "line 4: bob: password changed\n",
     {{"alice", "first"}, {"carol", "a\rb"}, {"bob", "new-bob"}}},
    {"APasswordTooLongIsNamedSo",
     {},
     "alice:" + std::string(257, 'p') + "\ncarol:" + std::string(256, 'q') +
         "\r\nalice:" + std::string(506, 'p') + "\r\n",
     1,
     "line 1: alice: failed: the password is longer than 256 bytes\n"
     "line 2: carol: added (rid 5006)\n"
     "line 3: alice: failed: the password is longer than 256 bytes\n",
     {{"alice", ""}, {"carol", std::string(256, 'q')}}},
    {"EmptyInput", {}, "", 0, "", {{"bob", "old-bob"}}},
};

class KovadminImport : public kovadmin_test::KovadminTest,
                       public ::testing::WithParamInterface<import_case> {};

// Runs one import per case, then checks its effect through separate `verify` runs, so a result
// line that claims success without a stored password still fails.
TEST_P(KovadminImport, OneResultLinePerAccount) {
  const import_case &c = GetParam();
  // Has to come before the import: the cases that expect "already exists" or "password changed"
  // need bob in place.
  add("bob", "old-bob");
  std::vector<std::string> args = {"import"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = kovadmin_in(args, c.input);
  EXPECT_EQ(r.status, c.status) << describe(r);
  EXPECT_EQ(r.out, c.out) << describe(r);
  for (const auto &[name, password] : c.passwords) {
    RunResult v = kovadmin_in({"verify", name, "--password-stdin"}, password + "\n");
    // Status 4 is the exit for a missing account, so an empty password here proves that a failed
    // line left no account behind, not merely one with another password.
    EXPECT_EQ(v.status, password.empty() ? 4 : 0) << name << describe(v);
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Inputs, KovadminImport, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

using KovadminImportFile = kovadmin_test::KovadminTest;

TEST_F(KovadminImportFile, AMissingFileIsRefusedNotCreated) {
  RunResult r = kovadmin_in({"import"}, "alice:a\n");
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: import: no password file at " + kovpasswd_ +
                       " (kovadmin init creates one)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(kovtest::file_exists(kovpasswd_));
  // The same input succeeds once the file exists, which shows that its absence was the only reason
  // for the refusal.
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  r = kovadmin_in({"import"}, "alice:a\n");
  EXPECT_EQ(r.status, 0) << describe(r);
}

TEST_F(KovadminImportFile, FailuresAreCountedOnStandardError) {
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  RunResult r = kovadmin_in({"import"}, "alice:a\nzed:b\nyan:c\n");
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "kovadmin: import: 2 of 3 accounts failed\n")) << r.err;
}

TEST_F(KovadminImportFile, NoPasswordInAnyOutput) {
  // Not even of a line that lost its name: it may be a password.
  const std::string input =
      "alice:Sesame-1\nbob:Sesame-2\nbob:Sesame-3\nSesame-4\nzed:Sesame-5\n:Sesame-6\n";
  // The six passwords share the word "Sesame", so one search covers them all. The second run, with
  // `--update`, meets accounts the first has added and so takes the path that changes a password.
  kovadmin_in({"-d", "10", "import"}, input);
  kovadmin_in({"-d", "10", "import", "--update"}, input);
  EXPECT_FALSE(contains(outputs_, "Sesame")) << outputs_;
}

// Whether `needle` is in the writable memory of process `pid` (mappings of at
// most 64 MiB: heap, stack, buffers).
bool in_memory_of(pid_t pid, const std::string &needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  // With no descriptor each read below would fail and the answer would be false, which a caller
  // could take for "not in memory"; the failure is recorded here instead.
  EXPECT_GE(mem, 0) << strerror(errno);
  bool found = false;
  std::string line;
  while (!found && std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    // Takes a line such as "1000-3000 rw-p" as start 0x1000, end 0x3000, and skips mappings that
    // are not both readable and writable. The width in `%4s` leaves room in `perms` for the
    // terminating null.
    if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' ||
        perms[1] != 'w' || end - start > (64ul << 20)) {
      continue;
    }
    std::string data(end - start, '\0');
    // Offsets in /proc/PID/mem are the process's virtual addresses, so `start` serves as the file
    // offset. A failed read counts as no match.
    ssize_t n = pread(mem, data.data(), data.size(), static_cast<off_t>(start));
    found = n > 0 && data.find(needle) != std::string::npos;
  }
  close(mem);
  return found;
}

// Whether process `pid` waits in a read of its standard input with nothing
// left to read there: every row sent so far has been read and prepared.
bool waits_for_input(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr, fd;
  syscall >> nr >> fd;
  if (nr != "0" || fd != "0x0") {  // read(0, ...)
    return false;
  }
  int in = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
  int left = -1;
  if (in >= 0) {
    ioctl(in, FIONREAD, &left);
    close(in);
  }
  return left == 0;
}

// The rows are all read before the one change of the file, so a password
// must be gone from memory as soon as its row is read, not only once its
// result is told.
TEST_F(KovadminImportFile, NoPasswordStaysInMemoryOnceItsRowIsRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's memory is too large to search";
#endif
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  const std::string password = "Open-Sesame-" + std::to_string(getpid());
  const std::string first = "alice:" + password + "\n";
  kovadmin_test::started import(argv_of({"import"}), {.input = &first, .hold_input = true});
  // Not a timed wait: the loop ends when the import waits for its next row.
  for (int i = 0; i < 20000 && !waits_for_input(import.pid()); i++) {
    usleep(1000);
  }
  ASSERT_TRUE(waits_for_input(import.pid()));
  EXPECT_TRUE(in_memory_of(import.pid(), kovpasswd_)) << "the search finds what is there";
  EXPECT_FALSE(in_memory_of(import.pid(), password));
  RunResult r = import.wait();
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "line 1: alice: added (rid 5002)\n");
}

TEST_F(KovadminImportFile, TheUsageOfImport) {
  RunResult r = kovadmin({"import", "alice"});
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_EQ(r.err, "kovadmin: import: unexpected argument 'alice' (see kovadmin import --help)\n");
  r = kovadmin({"add", "alice", "--update"});
  EXPECT_EQ(r.status, 2) << describe(r);
  // `init` was not run in this test, so empty contents show that neither refused command wrote an
  // account.
  EXPECT_EQ(file(), "");
}

}  // namespace
