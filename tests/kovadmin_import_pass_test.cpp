// kovadmin import in one pass: every row read first, one call of the backend,
// one read of the file and one replacement. The row path (one lookup and one
// change per row) is still there for a backend without the one call; a shim
// takes the one call away (tests/helpers/host_noimport_shim.cpp), so each
// input runs through both paths and what they print and leave is compared.
// Faults in the copy come from tests/helpers/import_fault_shim.cpp, the
// file-size limit is a real one, and the kill is of a real second process.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kovadmin_support.h"

namespace {

using kovadmin_test::contains;
using kovadmin_test::describe;
using kovtest::hex32;
using kovtest::kov_line;
using RunResult = kovadmin_test::result;

const std::string kNoLm(32, 'X');

// A full-form line without its newline.
std::string bare(const std::string &line) { return line.substr(0, line.size() - 1); }

// Lines of accounts without Unix users, `n` of them: the bulk of a file.
std::string padding(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += kov_line("u" + std::to_string(100000 + i), 3000u + static_cast<unsigned>(i), kNoLm,
                    hex32(static_cast<unsigned char>(i)));
  }
  return out;
}

// The file with every time field the same: the rows' times are "now".
std::string without_times(std::string file) {
  for (size_t at = file.find("LCT-"); at != std::string::npos; at = file.find("LCT-", at + 4)) {
    file.replace(at + 4, std::min<size_t>(8, file.size() - at - 4), "........");
  }
  return file;
}

struct file_id {
  ino_t ino;
  struct timespec mtime;
};
file_id id_of(const std::string &path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}

// The names in `dir` that are replacement copies left behind.
std::vector<std::string> copies_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (contains(e->d_name, ".kovcopy-")) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

class ImportPass : public kovadmin_test::KovadminTest {
 protected:
  // kovadmin import ARGS with `env` (NAME=VALUE) and `before` in front of
  // the program (a shell that sets a limit, say).
  RunResult import(const std::vector<std::string> &args, const std::string &input,
                   const std::vector<std::string> &env = {},
                   const std::vector<std::string> &before = {}) {
    std::vector<std::string> argv = before;
    argv.push_back("/usr/bin/env");
    // A shim preloaded into a sanitized program comes before its runtime.
    argv.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    argv.insert(argv.end(), env.begin(), env.end());
    std::vector<std::string> own = argv_of({"import"});
    own.insert(own.end(), args.begin(), args.end());
    argv.insert(argv.end(), own.begin(), own.end());
    RunResult r = kovadmin_test::run_program(argv, &input);
    outputs_ += r.out + r.err;
    return r;
  }
  std::string row_path() const {
    return "LD_PRELOAD=" + kovtest::preloadable(KOV_HELPER(host_noimport_shim));
  }
  // The fault shim, and with `rows` the row path's shim too.
  std::vector<std::string> with_shim(const std::vector<std::string> &env, bool rows = false) const {
    std::string preload = "LD_PRELOAD=" + kovtest::preloadable(KOV_HELPER(import_fault_shim));
    if (rows) preload += " " + kovtest::preloadable(KOV_HELPER(host_noimport_shim));
    std::vector<std::string> out = {preload, "IMPORT_FILE=" + kovpasswd_};
    out.insert(out.end(), env.begin(), env.end());
    return out;
  }
  // What the counting shim wrote: preads, bytes, renames.
  std::vector<unsigned long> counts(const std::string &path) {
    unsigned long preads = 0, bytes = 0, renames = 0;
    std::string text = kovadmin_test::read_file(path);
    EXPECT_EQ(sscanf(text.c_str(), "preads=%lu bytes=%lu renames=%lu", &preads, &bytes, &renames),
              3)
        << text;
    return {preads, bytes, renames};
  }
  std::string dir() const { return kovpasswd_.substr(0, kovpasswd_.rfind('/')); }
};

// ---- both paths, one result ----

struct both_case {
  const char *name;
  std::string start;  // the file before
  std::vector<std::string> args;
  std::string input;
  std::string unix_users = "";  // passwd(5) lines besides the test's own
};
void PrintTo(const both_case &c, std::ostream *os) { *os << c.name; }

const std::string kBob = kov_line("bob", 2002, kNoLm, hex32(0xb0));

const std::vector<both_case> kBoth = {
    {"AddsTakenMissingAndBadRows",
     kBob,
     {},
     "alice:a\nbob:b\ndave:d\nnope\n:x\nalice:again\nALICE:x\ncarol:\n#c:x\ncarol:c\n"},
    {"LaterPasswordsWinAndAnAddThenAnUpdate",
     kBob,
     {"--update"},
     "bob:b1\nBOB:b2\nalice:a1\nalice:a2\ndave:d\ncarol:c\nCaRoL:c2\n"},
    {"LinesOfOtherFormsAndTheirTails",
     "bob:2002:" + kNoLm + ":" + hex32(1) + ":\n" + bare(kov_line("alice", 2001, kNoLm, hex32(2))) +
         "kept:by:another:program\n" + "carol:2003:" + kNoLm + ":" + hex32(3) +
         ":[U]:LCT-00000000:\n",
     {"--update"},
     "bob:b\nalice:a\ncarol:c\n"},
    {"AccountsWithoutTheirUnixUser",
     kov_line("ghost", 3001, kNoLm, hex32(4)) + kBob,
     {},
     "ghost:g\nbob:b\nGHOST:h\n"},
    {"AccountsWithoutTheirUnixUserUpdated",
     kov_line("ghost", 3001, kNoLm, hex32(4)) + kBob,
     {"--update"},
     "ghost:g\nbob:b\n"},
    {"OnlyTheFirstLineOfAName",
     kBob + kov_line("bob", 2002, kNoLm, hex32(5)),
     {"--update"},
     "bob:b\n"},
    {"ALastLineWithoutItsNewline", bare(kBob), {}, "alice:a\n"},
    {"AUidOfLeadingZerosAndFlagsKept",
     "bob:02002:" + kNoLm + ":" + hex32(6) + ":[DU         ]:LCT-00000000:\n",
     {"--update"},
     "bob:b\n"},
    {"CommentsAndMalformedLinesStay",
     "# accounts\n\nnot a line\n" + kBob + "alice:x\n",
     {"--update"},
     "bob:b\nalice:a\ncarol:c\n"},
    {"AnEmptyFile", "", {"--update"}, "carol:c\nbob:b\nbob:b2\n"},
    // A Unix uid without a RID of its own: its line names no account, and
    // its add is refused.
    {"ALineThatNamesNoAccount",
     kov_line("huge", 4000000000u, kNoLm, hex32(7)) + kBob,
     {"--update"},
     "huge:h\nbob:b\nhuge:i\n",
     kovtest::passwd_line("huge", 4000000000u)},
    {"ALineThatNamesNoAccountWithoutItsUnixUser",
     kov_line("huge", 4000000000u, kNoLm, hex32(7)) + kBob,
     {},
     "huge:h\nbob:b\n"},
    {"APasswordThatCannotBeHashed",
     kBob,
     {"--update"},
     "bob:bad\xff\nalice:bad\xff\ndave:bad\xff\n"},
};

class ImportBoth : public ImportPass, public ::testing::WithParamInterface<both_case> {};

TEST_P(ImportBoth, OnePassGivesWhatRowByRowGives) {
  const both_case &c = GetParam();
  if (!c.unix_users.empty()) {
    kovadmin_test::write_file(passwd_, kovadmin_test::read_file(passwd_) + c.unix_users, 0644);
  }
  kovadmin_test::write_file(kovpasswd_, c.start, 0600);
  RunResult rows = import(c.args, c.input, {row_path()});
  const std::string by_rows = kovadmin_test::read_file(kovpasswd_);
  kovadmin_test::write_file(kovpasswd_, c.start, 0600);
  RunResult one = import(c.args, c.input);
  const std::string by_one = kovadmin_test::read_file(kovpasswd_);
  EXPECT_EQ(one.status, rows.status) << describe(one) << describe(rows);
  EXPECT_EQ(one.out, rows.out) << describe(one) << describe(rows);
  EXPECT_EQ(without_times(by_one), without_times(by_rows));
  // The summary of malformed lines counts what the backend's calls passed
  // over: the row path's lookups that the index answers pass over none, so
  // its count may be smaller; the one pass counts every such line. Only the
  // count may differ.
  const auto last_line = [](const std::string &err) {
    auto l = lines_of(err);
    std::string last = l.empty() ? std::string() : l.back();
    const size_t at = last.find("passed over ");
    if (at != std::string::npos && last.find("malformed line") != std::string::npos) {
      const size_t from = at + strlen("passed over ");
      const size_t to = last.find(" of ", from);
      last.replace(from, to - from, "N malformed lines");
      const size_t tail = last.rfind("names ");
      if (tail != std::string::npos) last.erase(tail);
    }
    return last;
  };
  EXPECT_EQ(last_line(one.err), last_line(rows.err)) << one.err << "\n" << rows.err;
}

INSTANTIATE_TEST_SUITE_P(Inputs, ImportBoth, ::testing::ValuesIn(kBoth),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- one read, one replacement ----

TEST_F(ImportPass, ReadsTheFileOnceAndReplacesItOnce) {
  const std::string start = padding(3000) + kBob;
  const std::string input = "bob:b\nalice:a\ncarol:c\nBOB:b2\nu100007:x\n";
  const std::string count_file = dir_.file("counts");
  kovadmin_test::write_file(kovpasswd_, start, 0600);
  const file_id before = id_of(kovpasswd_);
  RunResult r = import({"--update"}, input, with_shim({"IMPORT_COUNTS=" + count_file}));
  ASSERT_EQ(r.status, 1) << describe(r);  // u100007 has no Unix user
  EXPECT_TRUE(contains(r.out, "line 3: carol: added")) << r.out;
  std::vector<unsigned long> one = counts(count_file);
  EXPECT_EQ(one[2], 1u) << "renames onto the file";
  EXPECT_NE(id_of(kovpasswd_).ino, before.ino);
  // One scan of the file, streamed into the copy: the reader's pass and the
  // copy's own pread of the stretches it keeps (from the page cache), and
  // the lines it rewrites once more; nothing for each row.
  EXPECT_GE(one[1], start.size());
  EXPECT_LT(one[1], 2 * start.size() + 16 * 1024) << "bytes read of " << start.size();

  // The same count sees the row path's reads: its first lookup reads the
  // file whole (the index is built as it goes), and its changes read more.
  kovadmin_test::write_file(kovpasswd_, start, 0600);
  r = import({"--update"}, input, with_shim({"IMPORT_COUNTS=" + count_file}, true));
  ASSERT_EQ(r.status, 1) << describe(r);
  std::vector<unsigned long> rows = counts(count_file);
  EXPECT_GT(rows[1], start.size()) << "the count does not see the row path's scans";
}

// ---- a dry run ----

// A syslog socket of the test's own, datagrams, read without waiting.
class RecordCounter {
 public:
  explicit RecordCounter(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  }
  ~RecordCounter() { close(fd_); }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) >= 0) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
};

TEST_F(ImportPass, ADryRunTellsEveryResultAndChangesNothing) {
  RecordCounter records(dir_.file("records.sock"));
  use_audit_socket(dir_.file("records.sock"));
  const std::string start = "# kept\n" + kov_line("ghost", 3001, kNoLm, hex32(4)) + kBob;
  const std::string input = "bob:b\nalice:a\nalice:a2\nghost:g\ndave:d\ncarol:\nx\ncarol:c\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, std::vector<std::string>{"--update"}}) {
    kovadmin_test::write_file(kovpasswd_, start, 0600);
    const file_id before = id_of(kovpasswd_);
    std::vector<std::string> dry_args = args;
    dry_args.push_back("--dry-run");
    RunResult dry = import(dry_args, input);
    EXPECT_EQ(kovadmin_test::read_file(kovpasswd_), start);
    const file_id after = id_of(kovpasswd_);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
    EXPECT_TRUE(copies_in(dir()).empty());
    EXPECT_TRUE(records.take().empty()) << "a dry run writes no audit record";

    RunResult real = import(args, input);
    EXPECT_EQ(dry.out, real.out) << describe(dry) << describe(real);
    EXPECT_EQ(dry.status, real.status);
    EXPECT_NE(kovadmin_test::read_file(kovpasswd_), start);
    EXPECT_EQ(records.take().size(), 7u) << "one record per named row";
  }
}

// ---- failures of the one change ----

struct fault_case {
  const char *name;
  std::vector<std::string> env;     // for the fault shim
  std::vector<std::string> before;  // in front of the program
  const char *words;                // in each failed row's result
};
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

const std::vector<fault_case> kFaults = {
    {"ACopyOnAFullDisk", {"IMPORT_COPY_WRITE=28"}, {}, "STATUS_DISK_FULL"},
    {"AWriteErrorOfTheCopy", {"IMPORT_COPY_WRITE=5"}, {}, "Input/output error"},
    {"AFailedSyncOfTheCopy", {"IMPORT_COPY_FSYNC=5"}, {}, "Input/output error"},
    {"AReadErrorOfTheFile", {"IMPORT_PREAD_FAIL=1"}, {}, "Input/output error"},
    // A real limit: the copy grows past it, the file does not.
    {"TheFileSizeLimit",
     {},
     {"/bin/sh", "-c", "ulimit -f 8 && exec \"$@\"", "sh"},
     "STATUS_FILE_TOO_LARGE"},
};

class ImportFault : public ImportPass, public ::testing::WithParamInterface<fault_case> {};

TEST_P(ImportFault, LeavesTheOldFileAndEveryChangingRowSaysSo) {
  const fault_case &c = GetParam();
  // Just below the limit of 8 KiB, so that two new lines pass it.
  std::string start = kBob;
  for (size_t i = 0; start.size() + 130 < 8192; i++) {
    start += kov_line("u" + std::to_string(100000 + i), 3000u + static_cast<unsigned>(i), kNoLm,
                      hex32(static_cast<unsigned char>(i)));
  }
  kovadmin_test::write_file(kovpasswd_, start, 0600);
  const file_id before = id_of(kovpasswd_);
  RunResult r =
      import({"--update"}, "bob:b\nalice:a\ncarol:c\ndave:d\n", with_shim(c.env), c.before);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(kovadmin_test::read_file(kovpasswd_), start);
  EXPECT_EQ(id_of(kovpasswd_).ino, before.ino);
  EXPECT_TRUE(copies_in(dir()).empty());
  std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(out.size(), 4u) << describe(r);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(contains(out[i], ": failed: ") && contains(out[i], c.words)) << out[i];
  }
  // A row that changes nothing keeps its own result, unless the failure
  // came before the scan reached its name.
  EXPECT_TRUE(out[3] == "line 4: dave: failed: no Unix user dave" || contains(out[3], c.words))
      << out[3];
  EXPECT_TRUE(contains(r.err, "kovadmin: import: 4 of 4 accounts failed")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Faults, ImportFault, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a kill ----

// A real import killed with SIGKILL at moments spread over the time an
// unkilled one takes: each time the file is the old one byte for byte or the
// new one (its times aside, which are the moment of each run).
TEST_F(ImportPass, AKillLeavesTheOldFileOrTheNewOne) {
  const std::string start = padding(20000) + kBob;
  std::string input = "bob:b\nalice:a\ncarol:c\n";
  for (int i = 0; i < 200; i++) input += "u" + std::to_string(100000 + i * 7) + ":p\n";
  std::vector<double> took;
  std::string after;
  for (int i = 0; i < 3; i++) {
    kovadmin_test::write_file(kovpasswd_, start, 0600);
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = import({"--update"}, input);
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_EQ(r.status, 1) << describe(r);  // the u rows have no Unix user
    after = without_times(kovadmin_test::read_file(kovpasswd_));
  }
  std::sort(took.begin(), took.end());
  const double median = took[1];
  constexpr int kKills = 12;
  for (int k = 0; k < kKills; k++) {
    kovadmin_test::write_file(kovpasswd_, start, 0600);
    std::vector<std::string> argv = argv_of({"import", "--update"});
    kovadmin_test::started run(argv, {.input = &input});
    std::this_thread::sleep_for(std::chrono::duration<double>(median * (k + 1) / kKills));
    kill(run.pid(), SIGKILL);
    run.wait();
    const std::string now = kovadmin_test::read_file(kovpasswd_);
    EXPECT_TRUE(now == start || without_times(now) == after)
        << "kill " << k << ": the file is neither the old one nor the new one";
    for (const std::string &name : copies_in(dir())) {
      unlink((dir() + "/" + name).c_str());  // as an administrator would
    }
  }
}

// ---- a signal while the rows are read ----

// Whether process `pid` waits in a read of its standard input (fd 0).
bool reads_its_input(pid_t pid) {
  std::string call = kovadmin_test::read_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind("0 0x0 ", 0) == 0;
}

TEST_F(ImportPass, ASignalWhileTheRowsAreReadEndsItWithNothingWritten) {
  const std::string start = kBob;
  kovadmin_test::write_file(kovpasswd_, start, 0600);
  const file_id before = id_of(kovpasswd_);
  const std::string first = "alice:a\nbob:b\n";
  kovadmin_test::started run(argv_of({"import", "--update"}),
                             {.input = &first, .hold_input = true});
  // Not a timed wait: the loop ends when the import waits for more rows.
  for (int i = 0; i < 20000 && !reads_its_input(run.pid()); i++) {
    usleep(1000);
  }
  ASSERT_TRUE(reads_its_input(run.pid()));
  kill(run.pid(), SIGTERM);
  RunResult r = run.wait();
  EXPECT_EQ(r.status, 128 + SIGTERM) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kovadmin_test::read_file(kovpasswd_), start);
  EXPECT_EQ(id_of(kovpasswd_).ino, before.ino);
}

// ---- progress on a terminal ----

// kovadmin ARGS with standard error on a terminal (standard output a pipe
// that is drained): what the terminal got.
std::string terminal_of(const std::vector<std::string> &argv, const std::string &input_path) {
  int master = -1, slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input_path.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(null, 1);
    dup2(slave, 2);
    close(master);
    kovtest::exec_or_exit(argv);
  }
  close(slave);
  std::string seen;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return seen;
}

TEST_F(ImportPass, ALongImportShowsItsProgressOnATerminalOnly) {
  ASSERT_EQ(kovadmin({"init"}).status, 0);
  std::string input;
  for (int i = 0; i < 6000; i++) input += "n" + std::to_string(i) + ":pw\n";
  const std::string input_path = dir_.file("rows");
  kovadmin_test::write_file(input_path, input, 0600);

  std::string seen = terminal_of(argv_of({"import"}), input_path);
  EXPECT_TRUE(contains(seen, "\r\033[Kimport: 5000 rows read")) << seen.substr(0, 300);
  EXPECT_TRUE(contains(seen, "\r\033[Kimport: writing 6000 rows\r\033[K")) << seen.substr(0, 300);
  EXPECT_TRUE(contains(seen, "kovadmin: import: 6000 of 6000 accounts failed")) << seen;

  std::vector<std::string> quiet = {KOVADMIN_PATH, "-s", conf_, "-q", "import"};
  seen = terminal_of(quiet, input_path);
  EXPECT_FALSE(contains(seen, "rows")) << seen.substr(0, 300);

  RunResult piped = import({}, input);  // standard error a pipe
  EXPECT_FALSE(contains(piped.err, "rows read")) << piped.err.substr(0, 300);
}

}  // namespace
