// A long life in one host process: the module loaded once, many lookups by
// name and by SID, updates and a few searches through the same backend, while
// other processes change the same file with the built kovadmin (passwd, add,
// delete, rename with a rename script, edit with an editor script).
//
// What is checked, and why it is sound although other processes write:
// - Accounts nobody else touches (the stable ones) are always found with
//   exactly their fields; the host's own accounts read back exactly what its
//   last update wrote.
// - Each account another process changes belongs to one changer only, and a
//   changer starts its next change only after the host has finished two more
//   of its calls (a counter in shared memory). So the window of one call of
//   the host, from a scan of the file just before the call to a scan just
//   after it, holds at most one change of that account: its answer must be
//   what the scan before or the scan after gives (the scans read the file
//   under the shared lock, as the backend's readers do, and the Unix users
//   file around it), or a failure that says its cause.
// - Each changer checks before each change that its accounts are still as
//   its last change left them (no change of another process lost one), and
//   at the end every line of the file is what its owner says it must be.
// - The host's descriptors and memory do not grow; its timer and its SIGALRM
//   handler are intact at the end; a forked child of the host can use the
//   backend, and the parent goes on after it.
// A second test: with SIGALRM blocked in the calling thread, a lookup against
// a holder of the exclusive lock still ends at the lock's bound, busy.
//
// The default run is short. The long run (hundreds of thousands of calls):
//   KOV_SOAK_CALLS=300000 build/dev/tests/host_long_life_test
// KOV_SOAK_LINES sets the number of stable accounts (default 2000) and
// KOV_SOAK_SEED the seed of the calls' order (default 1).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kovtest.h"
#include "lock_probe.h"

#ifdef KOVTEST_ASAN
// The sanitizer runtime's count of the bytes in use (its allocator replaces
// malloc's, whose mallinfo2 then says nothing); declared here, as not every
// compiler ships the runtime's header.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using kovtest::read_file;
using kovtest::write_file;
using Clock = std::chrono::steady_clock;

unsigned env_number(const char *name, unsigned fallback) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : fallback;
}

// ------------------------------------------------------------ the host's own state

size_t open_descriptors() {
  size_t n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] != '.') n++;
  }
  if (d != nullptr) closedir(d);
  return n - 1;  // the directory's own
}

// The descriptors opened with O_PATH (the pin of an instance's index).
size_t path_descriptors() {
  size_t n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::string info = std::string("/proc/self/fdinfo/") + e->d_name;
    FILE *f = fopen(info.c_str(), "r");
    if (f == nullptr) continue;
    char line[128];
    unsigned long flags = 0;
    while (fgets(line, sizeof line, f) != nullptr && sscanf(line, "flags: %lo", &flags) != 1) {
    }
    fclose(f);
    n += (flags & O_PATH) != 0 ? 1 : 0;
  }
  if (d != nullptr) closedir(d);
  return n;
}

size_t allocated_bytes() {
#ifdef KOVTEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

volatile sig_atomic_t g_host_alarms = 0;
void host_alarm(int) { g_host_alarms = g_host_alarms + 1; }

// What a host sets up for itself before it loads anything: a timer of its
// own and its handler for it. check() says whether both are still as set.
struct HostTimer {
  static constexpr time_t kSeconds = 100000;
  Clock::time_point armed_at;
  sigset_t mask_before;

  void arm() {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = host_alarm;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &act, nullptr), 0);
    struct itimerval t = {{0, 0}, {kSeconds, 0}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
    armed_at = Clock::now();
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
  }
  void check() const {
    struct itimerval t;
    ASSERT_EQ(getitimer(ITIMER_REAL, &t), 0);
    const double left = static_cast<double>(t.it_value.tv_sec) + t.it_value.tv_usec / 1e6;
    const double elapsed = std::chrono::duration<double>(Clock::now() - armed_at).count();
    EXPECT_GT(left, 0.0) << "the host's timer was disarmed";
    // Left as much as the time gone by leaves it, give or take a second: not
    // re-armed by someone else either.
    EXPECT_LE(left, static_cast<double>(kSeconds) - elapsed + 1.0);
    EXPECT_GE(left, static_cast<double>(kSeconds) - elapsed - 1.0);
    EXPECT_EQ(t.it_interval.tv_sec, 0);
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGALRM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &host_alarm) << "the host's SIGALRM handler was replaced";
    EXPECT_EQ(g_host_alarms, 0) << "the host's timer went off early";
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    for (int sig = 1; sig < NSIG; sig++) {
      EXPECT_EQ(sigismember(&mask, sig), sigismember(&mask_before, sig)) << "signal " << sig;
    }
  }
  static void disarm() {
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
  }
};

// ------------------------------------------------------------ the oracle

// The bytes of the password file, read under its shared lock as the
// backend's readers take it (through the turnstile), from the file that is
// at the path while the lock is held.
std::string read_locked(const std::string &path) {
  for (;;) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    if (!kovtest::lock_byte0_through_turnstile(fd, F_RDLCK)) {
      close(fd);
      continue;
    }
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino) {
      close(fd);  // replaced while this waited: the lock is on a file without a name
      continue;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
  }
}

// The password file and the Unix users file as they were at one moment:
// the Unix users file is only ever replaced whole (the rename script moves a
// new one into place), so it is read before the locked read and taken as
// the one of that moment when the path still names the same file after it.
struct Snapshot {
  std::string kov;
  std::string users;
};

// The bytes of the file at `path` and its inode (0 when it cannot be read).
std::string read_whole(const std::string &path, ino_t *ino) {
  std::string text;
  *ino = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return text;
  if (fstat(fd, &st) == 0) *ino = st.st_ino;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

Snapshot snapshot(const std::string &kov_path, const std::string &users_path) {
  for (;;) {
    Snapshot s;
    ino_t ino = 0;
    s.users = read_whole(users_path, &ino);
    s.kov = read_locked(kov_path);
    struct stat now;
    if (ino != 0 && stat(users_path.c_str(), &now) == 0 && now.st_ino == ino) return s;
  }
}

// The line of `text` whose first field is `name`, without its newline; empty
// when there is none.
std::string_view line_named(std::string_view text, const std::string &name) {
  const std::string key = name + ":";
  size_t at = text.starts_with(key) ? 0 : text.find("\n" + key);
  if (at == std::string_view::npos) return {};
  if (text[at] == '\n') at++;
  size_t end = text.find('\n', at);
  return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// The numeric field `index` (from 0) of a line split at ':'; -1 when none.
long field_number(std::string_view line, int index) {
  size_t at = 0;
  for (int i = 0; i < index; i++) {
    at = line.find(':', at);
    if (at == std::string_view::npos) return -1;
    at++;
  }
  return strtol(std::string(line.substr(at, line.find(':', at) - at)).c_str(), nullptr, 10);
}

// What a lookup must answer, as text: "absent", "unbuildable" (a line whose
// Unix user is missing) or "found LINE|FULLNAME".
std::string expect_by_name(const Snapshot &s, const std::string &name) {
  std::string_view line = line_named(s.kov, name);
  if (line.empty()) return "absent";
  std::string_view user = line_named(s.users, name);
  if (user.empty()) return "unbuildable";
  // name:x:uid:gid:GECOS:home:shell; the test's GECOS fields have no comma.
  size_t gecos = 0;
  for (int i = 0; i < 4; i++) gecos = user.find(':', gecos) + 1;
  return "found " + std::string(line) + "|" +
         std::string(user.substr(gecos, user.find(':', gecos) - gecos));
}

// By SID: the first line with the uid whose Unix user has that uid too (a
// line whose name has no Unix user, or one of another uid, is passed over).
std::string expect_by_uid(const Snapshot &s, long uid) {
  std::string_view text = s.kov;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (field_number(line, 1) != uid) continue;
    const std::string name(line.substr(0, line.find(':')));
    std::string_view user = line_named(s.users, name);
    if (!user.empty() && field_number(user, 2) == uid) return expect_by_name(s, name);
  }
  return "absent";
}

// An account written back as the line the file holds for it, and the
// fullname it took from its Unix user.
std::string render(struct samu *a) {
  const uint32_t flags = pdb_get_acct_ctrl(a);
  char lm[33], nt[33], lct[16];
  pdb_sethexpwd(lm, pdb_get_lanman_passwd(a), flags);
  pdb_sethexpwd(nt, pdb_get_nt_passwd(a), flags);
  snprintf(lct, sizeof lct, "%08X",
           static_cast<unsigned>(static_cast<uint32_t>(pdb_get_pass_last_set_time(a))));
  const char *f = pdb_encode_acct_ctrl(flags, 14);
  return std::string(pdb_get_username(a)) + ":" + std::to_string(pdb_get_unix_uid(a)) + ":" + lm +
         ":" + nt + ":" + (f != nullptr ? f : "(flags)") + ":LCT-" + lct + ":|" +
         pdb_get_fullname(a);
}

struct Answer {
  std::string text;  // as expect_by_name writes it, or "failed ..."
  bool failed_with_cause = false;
};

Answer answer_of(struct pdb_methods *m, NTSTATUS st, struct samu *acct) {
  if (st == STATUS_SUCCESS) return {"found " + render(acct), false};
  struct pdb_failure f;
  pdb_call_last_failure(m, &f);
  if (f.cause != PDB_CAUSE_NONE) {
    return {"failed " + std::string(nt_errstr(st)) + " cause " + std::to_string(f.cause), true};
  }
  return {"absent", false};
}

// Whether `got` is what the file gave before or after the call.
bool consistent(const Answer &got, const std::string &before, const std::string &after) {
  if (got.failed_with_cause || got.text == before || got.text == after) return true;
  // A line without its Unix user is no account: not found, with or without a cause.
  return got.text == "absent" && (before == "unbuildable" || after == "unbuildable");
}

// ------------------------------------------------------------ the accounts

std::string sethex(const uint8_t *h, uint32_t flags) {
  char p[33];
  pdb_sethexpwd(p, h, flags);
  return p;
}

// A line as the module writes it.
std::string account_line(const std::string &name, unsigned uid, const uint8_t *lm,
                         const uint8_t *nt, uint32_t flags, uint32_t lct) {
  char t[16];
  snprintf(t, sizeof t, "%08X", static_cast<unsigned>(lct));
  return name + ":" + std::to_string(uid) + ":" + sethex(lm, flags) + ":" + sethex(nt, flags) +
         ":" + pdb_encode_acct_ctrl(flags, 14) + ":LCT-" + t + ":\n";
}

struct Bytes16 {
  uint8_t b[16];
};
Bytes16 bytes_of(uint32_t seed) {
  Bytes16 x;
  std::mt19937 g(seed);
  for (auto &c : x.b) c = static_cast<uint8_t>(g());
  return x;
}

std::string stable_name(unsigned i) {
  char b[16];
  snprintf(b, sizeof b, "s%05u", i);
  return b;
}
unsigned stable_uid(unsigned i) { return 10000 + i; }
std::string host_name(unsigned i) { return "h" + std::to_string(i); }
unsigned host_uid(unsigned i) { return 5000 + i; }
constexpr unsigned kHostAccounts = 8;

// The changers: one process each, and the accounts only it changes.
enum ChangerKind { kPasswd, kAddDelete, kRename, kEdit, kChangers };
struct Churned {
  std::string name;
  unsigned uid;
  bool in_file;    // a line at the start
  bool unix_user;  // a Unix user at the start
  ChangerKind owner;
};
const std::vector<Churned> &churned() {
  static const std::vector<Churned> all = {
      {"p0", 20000, true, true, kPasswd},     {"p1", 20001, true, true, kPasswd},
      {"p2", 20002, true, true, kPasswd},     {"a0", 21000, true, true, kAddDelete},
      {"a1", 21001, false, true, kAddDelete}, {"a2", 21002, true, true, kAddDelete},
      {"r0", 22000, true, true, kRename},     {"q0", 22000, false, false, kRename},
      {"r1", 22001, true, true, kRename},     {"q1", 22001, false, false, kRename},
      {"e0", 23000, true, true, kEdit},       {"e1", 23001, true, true, kEdit},
  };
  return all;
}
// The rename pairs, old name first as the file starts.
const std::vector<std::pair<std::string, std::string>> kRenamePairs = {{"r0", "q0"}, {"r1", "q1"}};

// What the host and the changers share: the host's count of finished calls
// (a changer waits for two more after each of its changes) and the stop.
struct Shared {
  std::atomic<uint64_t> host_done;
  std::atomic<int> stop;
  std::atomic<uint64_t> changes[kChangers];   // the changes each made
  std::atomic<uint64_t> attempts[kChangers];  // its runs of kovadmin
  // An edit takes longer than the other changes: while one runs, the other
  // changers start nothing new, or every edit would find the file changed.
  std::atomic<int> editing;
};

class HostLongLife : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = env_number("KOV_SOAK_LINES", 2000);
    kov_ = dir_.file("kovpasswd");
    users_ = dir_.file("passwd");
    conf_ = dir_.file("kovadmin.conf");
    std::string users, kov;
    for (unsigned i = 0; i < kHostAccounts; i++) {
      users += kovtest::passwd_line(host_name(i), host_uid(i), "Host " + std::to_string(i));
      Bytes16 lm = bytes_of(i), nt = bytes_of(i + 100);
      kov += account_line(host_name(i), host_uid(i), lm.b, nt.b, ACB_NORMAL, 0x60000000 + i);
    }
    for (unsigned i = 0; i < lines_; i++) {
      const std::string name = stable_name(i);
      users += kovtest::passwd_line(name, stable_uid(i), "Stable " + std::to_string(i));
      Bytes16 lm = bytes_of(1000000 + i), nt = bytes_of(2000000 + i);
      // Some without hashes, some with flags that change the placeholder.
      static const uint32_t flag_sets[] = {ACB_NORMAL, ACB_NORMAL | ACB_PWNOEXP,
                                           ACB_NORMAL | ACB_DISABLED, ACB_NORMAL | ACB_PWNOTREQ};
      const uint32_t flags = flag_sets[i % 4];
      std::string line = account_line(name, stable_uid(i), i % 3 == 0 ? nullptr : lm.b,
                                      i % 5 == 0 ? nullptr : nt.b, flags, 0x5F000000 + i * 7);
      stable_expected_.push_back("found " + line.substr(0, line.size() - 1) + "|Stable " +
                                 std::to_string(i));
      kov += line;
      // The churned accounts between the stable ones, so that a scan for them
      // passes over stable lines and a change rewrites the middle of the file.
      if (i % (lines_ / churned().size() + 1) == 0 && churned_written_ < churned().size()) {
        const Churned &c = churned()[churned_written_++];
        if (c.in_file) {
          Bytes16 h = bytes_of(c.uid);
          kov += account_line(c.name, c.uid, nullptr, h.b, ACB_NORMAL, 0x5E000000);
        }
      }
    }
    for (; churned_written_ < churned().size(); churned_written_++) {
      const Churned &c = churned()[churned_written_];
      if (c.in_file) {
        Bytes16 h = bytes_of(c.uid);
        kov += account_line(c.name, c.uid, nullptr, h.b, ACB_NORMAL, 0x5E000000);
      }
    }
    for (const Churned &c : churned()) {
      if (c.unix_user) users += kovtest::passwd_line(c.name, c.uid, "Churned " + c.name);
    }
    // The rename script renames the Unix user too: its GECOS stays, so the
    // GECOS names the pair, not one name of it.
    write_file(users_, users, 0644);
    write_file(kov_, kov);
    const std::string rename_script = dir_.file("rename.sh");
    write_file(rename_script,
               "#!/bin/sh\nexec /bin/sh '" + std::string(KOV_SOURCE_DIR) +
                   "/demo/rename-user.sh' '" + users_ + "' \"$@\"\n",
               0755);
    write_file(conf_, "kov passwd file = " + kov_ + "\nunix passwd file = " + users_ +
                          "\nrename user script = /bin/sh '" + rename_script + "' %uold %unew\n");
    for (unsigned i = 0; i < 2; i++) {
      // Flips the flag X of e<i>'s line: one line changed, the rest kept.
      const std::string e = "e" + std::to_string(i);
      write_file(dir_.file("edit-" + e + ".sh"),
                 "#!/bin/sh\nexec sed -i -e '/^" + e +
                     ":/{s/\\[U          \\]/[UX         ]/;t;s/\\[UX         \\]/[U          "
                     "]/;}' \"$1\"\n",
                 0755);
    }
    ASSERT_EQ(mkdir(dir_.file("tmp").c_str(), 0700), 0);
    kovtest::reset_settings({{"unix passwd file", users_}});
    unix_users_flush_cache();
    for (unsigned i = 0; i < kHostAccounts; i++) {
      Bytes16 lm = bytes_of(i), nt = bytes_of(i + 100);
      std::string line =
          account_line(host_name(i), host_uid(i), lm.b, nt.b, ACB_NORMAL, 0x60000000 + i);
      host_model_[host_name(i)] =
          "found " + line.substr(0, line.size() - 1) + "|Host " + std::to_string(i);
    }
  }
  void TearDown() override { kovtest::reset_settings(); }

  Snapshot snap() const { return snapshot(kov_, users_); }

  // ---- the changers (forked children; they report on files, never through gtest)

  [[noreturn]] void changer(ChangerKind kind, Shared *shared) {
    const std::string errors = dir_.file("changer" + std::to_string(kind) + ".errors");
    FILE *err = fopen(errors.c_str(), "w");
    std::vector<std::string> mine;
    for (const Churned &c : churned()) {
      if (c.owner == kind) mine.push_back(c.name);
    }
    std::map<std::string, std::string> seen;
    Snapshot s = snap();
    for (const auto &n : mine) seen[n] = expect_by_name(s, n);
    for (unsigned k = 0; shared->stop.load() == 0; k++) {
      // Nobody else changed these accounts (no change of another process lost one).
      s = snap();
      for (const auto &n : mine) {
        if (expect_by_name(s, n) != seen[n]) {
          fprintf(err, "before change %u: %s was \"%s\", now \"%s\"\n", k, n.c_str(),
                  seen[n].c_str(), expect_by_name(s, n).c_str());
        }
      }
      const std::string &name = mine[k % mine.size()];
      std::vector<std::string> args;
      std::string input;
      std::string editor;
      switch (kind) {
        case kPasswd:
          args = {"passwd", name, "--password-stdin"};
          input = "pw-" + std::to_string(k) + "\n";
          break;
        case kAddDelete:
          if (line_named(s.kov, name).empty()) {
            args = {"add", name, "--password-stdin"};
            input = "new-" + std::to_string(k) + "\n";
          } else {
            args = {"delete", name};
          }
          break;
        case kRename: {
          const auto &pair = kRenamePairs[k % kRenamePairs.size()];
          const bool forward = !line_named(s.kov, pair.first).empty();
          args = {"rename", forward ? pair.first : pair.second, forward ? pair.second : pair.first};
          break;
        }
        case kEdit:
          args = {"edit"};
          editor = dir_.file("edit-" + name + ".sh");
          break;
        default:
          break;
      }
      if (kind == kEdit) {
        shared->editing = 1;
      } else {
        while (shared->editing.load() != 0 && shared->stop.load() == 0) usleep(200);
      }
      std::string out;
      int status = run_kovadmin(args, input, editor, &out);
      if (kind == kEdit) shared->editing = 0;
      shared->attempts[kind]++;
      // An edit is refused, rightly, when another change came between its
      // copy and its install, when its copy caught a rename half done (both
      // names on their lines), or when a rename was running at its install:
      // nothing is installed then.
      const bool refused_edit =
          kind == kEdit && (out.find("changed while it was being edited") != std::string::npos ||
                            out.find("an interrupted rename of") != std::string::npos ||
                            out.find("busy: a rename is in progress") != std::string::npos);
      if (status != 0 && !refused_edit) {
        fprintf(err, "kovadmin %s %s: exit %d\n%s\n", args[0].c_str(),
                args.size() > 1 ? args[1].c_str() : "", status, out.c_str());
      }
      if (status == 0) shared->changes[kind]++;
      s = snap();
      for (const auto &n : mine) seen[n] = expect_by_name(s, n);
      // The next change waits for two more calls of the host to end: no call's
      // window then holds two changes of one account.
      const uint64_t c = shared->host_done.load();
      while (shared->host_done.load() < c + 2 && shared->stop.load() == 0) {
        usleep(200);
      }
      // And the next edit waits until each other changer had its turn.
      uint64_t others[kChangers];
      for (int j = 0; j < kChangers; j++) others[j] = shared->attempts[j].load();
      for (int j = 0; kind == kEdit && j < kChangers; j++) {
        while (j != kEdit && shared->attempts[j].load() == others[j] && shared->stop.load() == 0) {
          usleep(200);
        }
      }
    }
    s = snap();
    for (const auto &n : mine) {
      if (expect_by_name(s, n) != seen[n]) {
        fprintf(err, "at the end: %s was \"%s\", now \"%s\"\n", n.c_str(), seen[n].c_str(),
                expect_by_name(s, n).c_str());
      }
    }
    fclose(err);
    _exit(0);
  }

  // kovadmin -s CONF ARGS..., `input` on its standard input, its outputs in *out.
  int run_kovadmin(const std::vector<std::string> &args, const std::string &input,
                   const std::string &editor, std::string *out) {
    const std::string out_path = dir_.file("kovadmin.out." + std::to_string(getpid()));
    int in[2];
    if (pipe(in) != 0) return -1;
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
    close(in[1]);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(o, 2);
      setenv("TMPDIR", dir_.file("tmp").c_str(), 1);
      unsetenv("VISUAL");
      if (!editor.empty()) setenv("EDITOR", editor.c_str(), 1);
      std::vector<std::string> argv = {KOVADMIN_PATH, "-s", conf_};
      argv.insert(argv.end(), args.begin(), args.end());
      kovtest::exec_or_exit(argv);
    }
    close(in[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    *out = read_file(out_path);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // ---- the host's calls

  Answer lookup_name(const std::string &name) {
    kovtest::SamuPtr acct;
    NTSTATUS st = pdb_call_getsampwnam(be_->methods(), acct, name.c_str());
    return answer_of(be_->methods(), st, acct);
  }
  Answer lookup_uid(unsigned uid) {
    struct dom_sid sid;
    EXPECT_TRUE(sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(uid)));
    kovtest::SamuPtr acct;
    NTSTATUS st = pdb_call_getsampwsid(be_->methods(), acct, &sid);
    return answer_of(be_->methods(), st, acct);
  }

  // One of the host's own accounts changed (password or flags) and read back.
  void update_own(const std::string &name, std::mt19937 &rng) {
    kovtest::SamuPtr acct;
    NTSTATUS st = pdb_call_getsampwnam(be_->methods(), acct, name.c_str());
    Answer got = answer_of(be_->methods(), st, acct);
    if (st != STATUS_SUCCESS) {
      EXPECT_TRUE(got.failed_with_cause) << name << ": " << got.text;
      return;
    }
    EXPECT_EQ(got.text, host_model_[name]);
    if (rng() % 2 == 0) {
      Bytes16 lm = bytes_of(rng()), nt = bytes_of(rng());
      ASSERT_TRUE(pdb_set_lanman_passwd(acct, lm.b, PDB_CHANGED));
      ASSERT_TRUE(pdb_set_nt_passwd(acct, nt.b, PDB_CHANGED));
      ASSERT_TRUE(pdb_set_pass_last_set_time(acct, static_cast<time_t>(rng() >> 1), PDB_CHANGED));
    } else {
      static const uint32_t flag_sets[] = {ACB_NORMAL, ACB_NORMAL | ACB_PWNOEXP,
                                           ACB_NORMAL | ACB_DISABLED, ACB_NORMAL | ACB_HOMDIRREQ};
      ASSERT_TRUE(pdb_set_acct_ctrl(acct, flag_sets[rng() % 4], PDB_CHANGED));
    }
    const std::string wanted = "found " + render(acct);
    st = pdb_call_update_sam_account(be_->methods(), acct);
    Answer updated = answer_of(be_->methods(), st, acct);
    Answer back = lookup_name(name);
    if (st == STATUS_SUCCESS) {
      EXPECT_EQ(back.text, wanted) << "the update did not read back";
      host_model_[name] = wanted;
      return;
    }
    // A failed update says why, and then either changed the line or not.
    EXPECT_TRUE(updated.failed_with_cause) << name << ": " << nt_errstr(st);
    EXPECT_TRUE(back.failed_with_cause || back.text == wanted || back.text == host_model_[name])
        << back.text;
    if (!back.failed_with_cause) host_model_[name] = back.text;
  }

  // A search walked to its end, against the file before and after it.
  void search_all() {
    const Snapshot before = snap();
    struct pdb_search *search = pdb_call_search_users(be_->methods(), nullptr, 0);
    std::map<std::string, std::pair<uint32_t, uint32_t>> rows;  // name: rid, flags
    unsigned duplicates = 0;
    if (search != nullptr) {
      struct samr_displayentry e;
      while (search->next_entry(search, &e)) {
        if (!rows.emplace(e.account_name, std::make_pair(e.rid, e.acct_flags)).second) {
          duplicates++;
        }
      }
      pdb_search_destroy(search);
    }
    const Snapshot after = snap();
    if (search == nullptr) {
      struct pdb_failure f;
      pdb_call_last_failure(be_->methods(), &f);
      EXPECT_NE(f.cause, PDB_CAUSE_NONE) << "a search failed without a cause";
      return;
    }
    EXPECT_EQ(duplicates, 0u);
    auto expect_row = [&](const std::string &name, unsigned uid, const std::string &line_text) {
      auto it = rows.find(name);
      ASSERT_NE(it, rows.end()) << "the search left out " << name;
      EXPECT_EQ(it->second.first, algorithmic_pdb_uid_to_user_rid(uid)) << name;
      // "found name:uid:LM:NT:[FLAGS]:..." - the flags field after the fourth ':'.
      size_t f = 6;
      for (int i = 0; i < 4; i++) f = line_text.find(':', f) + 1;
      EXPECT_EQ(it->second.second, pdb_decode_acct_ctrl(line_text.c_str() + f)) << name;
    };
    for (unsigned i = 0; i < lines_; i++) {
      expect_row(stable_name(i), stable_uid(i), stable_expected_[i]);
    }
    for (unsigned i = 0; i < kHostAccounts; i++) {
      expect_row(host_name(i), host_uid(i), host_model_[host_name(i)]);
    }
    std::set<std::string> known;
    for (const Churned &c : churned()) {
      known.insert(c.name);
      const std::string b = expect_by_name(before, c.name), a = expect_by_name(after, c.name);
      const bool row = rows.count(c.name) != 0;
      if (b.starts_with("found ") && a.starts_with("found ")) {
        EXPECT_TRUE(row) << "the search left out " << c.name;
      } else if (!b.starts_with("found ") && !a.starts_with("found ")) {
        EXPECT_FALSE(row) << "the search gave " << c.name << ", which the file did not hold";
      }
    }
    for (const auto &[name, row] : rows) {
      const bool listed = known.count(name) != 0 || host_model_.count(name) != 0 ||
                          (name.size() == 6 && name[0] == 's');
      EXPECT_TRUE(listed) << "the search gave an account nobody made: " << name;
    }
  }

  // A forked child of the host: lookups and an update of h0 with the backend
  // the parent made; exits 0 when every answer was right.
  void forked_child_works(std::mt19937 &rng) {
    Bytes16 nt = bytes_of(0xC41D);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      for (unsigned i = 0; i < 20 && code == 0; i++) {
        unsigned k = static_cast<unsigned>(rng() % lines_);
        if (lookup_name(stable_name(k)).text != stable_expected_[k]) code = 1;
        if (lookup_uid(stable_uid(k)).text != stable_expected_[k]) code = 2;
      }
      kovtest::SamuPtr acct;
      if (code == 0 && pdb_call_getsampwnam(be_->methods(), acct, "h0") != STATUS_SUCCESS) code = 3;
      if (code == 0) {
        pdb_set_nt_passwd(acct, nt.b, PDB_CHANGED);
        pdb_set_pass_last_set_time(acct, 0x0C41D000, PDB_CHANGED);
        if (pdb_call_update_sam_account(be_->methods(), acct) != STATUS_SUCCESS) code = 4;
        if (code == 0 && lookup_name("h0").text != "found " + render(acct)) code = 5;
      }
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << "the forked child: 1/2 a stable lookup by name/SID, 3 h0 not found, 4 its update, 5 "
           "its read-back";
    // The parent sees the child's change.
    Answer back = lookup_name("h0");
    ASSERT_NE(back.text.find(":" + sethex(nt.b, ACB_NORMAL) + ":"), std::string::npos) << back.text;
    EXPECT_NE(back.text.find(":LCT-0C41D000:"), std::string::npos) << back.text;
    host_model_["h0"] = back.text;
  }

  kovtest::TempDir dir_;
  std::string kov_, users_, conf_;
  unsigned lines_ = 0;
  size_t churned_written_ = 0;
  std::vector<std::string> stable_expected_;
  std::map<std::string, std::string> host_model_;
  kovtest::Backend *be_ = nullptr;
};

TEST_F(HostLongLife, ManyCallsWhileOtherProcessesChangeTheFile) {
  const unsigned calls = env_number("KOV_SOAK_CALLS", 20000);
  const unsigned seed = env_number("KOV_SOAK_SEED", 1);
  RecordProperty("calls", static_cast<int>(calls));
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 rng(seed);

  auto *shared = static_cast<Shared *>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (shared) Shared{};

  auto backend = std::make_unique<kovtest::Backend>(kov_);
  be_ = backend.get();
  // The module's first call of the process sets up what lives as long as
  // the process (the host's settings, the Unix users' state): before the counts.
  ASSERT_EQ(lookup_name(stable_name(0)).text, stable_expected_[0]);

  std::vector<pid_t> changers;
  for (int k = 0; k < kChangers; k++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) changer(static_cast<ChangerKind>(k), shared);
    changers.push_back(pid);
  }

  HostTimer timer;
  timer.arm();
  const size_t fds_before = open_descriptors();
  size_t memory_after_warm_up = 0;
  const unsigned warm_up = std::max(calls / 10, 200u);
  const unsigned search_every = 2000;

  std::vector<const Churned *> churn;
  for (const Churned &c : churned()) churn.push_back(&c);

  for (unsigned i = 0; i < calls && !HasFatalFailure(); i++) {
    if (i == warm_up) memory_after_warm_up = allocated_bytes();
    if (i == calls / 2) forked_child_works(rng);
    const unsigned r = static_cast<unsigned>(rng() % 100);
    if (i % search_every == search_every / 2) {
      search_all();
    } else if (r < 45) {
      const unsigned k = static_cast<unsigned>(rng() % lines_);
      Answer got = lookup_name(stable_name(k));
      EXPECT_TRUE(got.text == stable_expected_[k] || got.failed_with_cause)
          << "call " << i << ": " << got.text << "\nwanted: " << stable_expected_[k];
    } else if (r < 55) {
      const unsigned k = static_cast<unsigned>(rng() % lines_);
      Answer got = lookup_uid(stable_uid(k));
      EXPECT_TRUE(got.text == stable_expected_[k] || got.failed_with_cause)
          << "call " << i << " by SID: " << got.text << "\nwanted: " << stable_expected_[k];
    } else if (r < 85) {
      const Churned &c = *churn[rng() % churn.size()];
      const bool by_sid = r >= 75;
      const Snapshot before = snap();
      Answer got = by_sid ? lookup_uid(c.uid) : lookup_name(c.name);
      const Snapshot after = snap();
      const std::string b = by_sid ? expect_by_uid(before, c.uid) : expect_by_name(before, c.name);
      const std::string a = by_sid ? expect_by_uid(after, c.uid) : expect_by_name(after, c.name);
      EXPECT_TRUE(consistent(got, b, a))
          << "call " << i << (by_sid ? " by SID of " : " of ") << c.name << ": " << got.text
          << "\nthe file before: " << b << "\nthe file after:  " << a;
    } else if (r < 95) {
      const std::string name = host_name(static_cast<unsigned>(rng() % kHostAccounts));
      Answer got = lookup_name(name);
      EXPECT_TRUE(got.text == host_model_[name] || got.failed_with_cause)
          << "call " << i << ": " << got.text << "\nwanted: " << host_model_[name];
    } else if (shared->editing.load() == 0) {
      // Not while an edit is on: the host's own change would have the edit
      // refused (the file changed while it was being edited), and on a busy
      // machine every edit would be.
      update_own(host_name(static_cast<unsigned>(rng() % kHostAccounts)), rng);
    }
    shared->host_done++;
  }

  // Growth after the warm-up: what a leak of a few bytes per call would pass.
  const size_t memory_end = allocated_bytes();
  EXPECT_LE(memory_end, memory_after_warm_up + 256 * 1024)
      << "memory after the warm-up " << memory_after_warm_up << ", at the end " << memory_end;

  shared->stop = 1;
  for (pid_t pid : changers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a changer ended " << status;
  }
  for (int k = 0; k < kChangers; k++) {
    EXPECT_EQ(read_file(dir_.file("changer" + std::to_string(k) + ".errors")), "")
        << "changer " << k;
    EXPECT_GT(shared->changes[k].load(), 0u) << "changer " << k << " changed nothing";
  }
  printf(
      "%u calls; changes made (tried): passwd %lu (%lu), add/delete %lu (%lu), rename %lu (%lu), "
      "edit %lu (%lu)\n",
      calls, static_cast<unsigned long>(shared->changes[kPasswd].load()),
      static_cast<unsigned long>(shared->attempts[kPasswd].load()),
      static_cast<unsigned long>(shared->changes[kAddDelete].load()),
      static_cast<unsigned long>(shared->attempts[kAddDelete].load()),
      static_cast<unsigned long>(shared->changes[kRename].load()),
      static_cast<unsigned long>(shared->attempts[kRename].load()),
      static_cast<unsigned long>(shared->changes[kEdit].load()),
      static_cast<unsigned long>(shared->attempts[kEdit].load()));

  // Nobody writes now: every call must answer, and exactly as the file says.
  const Snapshot end = snap();
  for (unsigned i = 0; i < lines_; i++) {
    EXPECT_EQ(lookup_name(stable_name(i)).text, stable_expected_[i]);
    EXPECT_NE(end.kov.find(stable_expected_[i].substr(6, stable_expected_[i].find('|') - 6)),
              std::string::npos)
        << stable_name(i) << "'s line changed";
  }
  for (const auto &[name, wanted] : host_model_) {
    EXPECT_EQ(lookup_name(name).text, wanted);
  }
  for (const Churned &c : churned()) {
    Answer by_name = lookup_name(c.name);
    EXPECT_FALSE(by_name.failed_with_cause) << by_name.text;
    EXPECT_TRUE(consistent(by_name, expect_by_name(end, c.name), expect_by_name(end, c.name)))
        << c.name << ": " << by_name.text << "\nthe file: " << expect_by_name(end, c.name);
    Answer by_sid = lookup_uid(c.uid);
    EXPECT_EQ(by_sid.text, expect_by_uid(end, c.uid)) << c.name;
  }
  search_all();

  // fds_before counts the one descriptor the instance keeps (O_PATH) of the
  // file its index describes, opened at the first lookup; it goes with the
  // instance.
  EXPECT_EQ(open_descriptors(), fds_before) << "descriptors kept";
  EXPECT_LE(path_descriptors(), 1u) << "more than the one pin of the instance";
  timer.check();
  HostTimer::disarm();
  be_ = nullptr;
  backend.reset();
  EXPECT_EQ(path_descriptors(), 0u) << "the pin outlives its instance";
  munmap(shared, sizeof(Shared));
}

// A thread that keeps SIGALRM blocked (a threaded host blocks it in its
// workers) and a lock holder that does not let go: the lookup gives up at the
// lock's bound of 5 s, busy, instead of waiting for the holder.
TEST(HostLongLifeLock, ALookupWithSigalrmBlockedEndsAtTheBoundBusy) {
  kovtest::TempDir dir;
  const std::string users = dir.file("passwd"), kov = dir.file("kovpasswd");
  write_file(users, kovtest::passwd_line("alice", 1001), 0644);
  write_file(kov, kovtest::kov_line("alice", 1001, std::string(32, 'X'), kovtest::hex32(0x22)));
  kovtest::reset_settings({{"unix passwd file", users}});
  kovtest::Backend be(kov);

  HostTimer timer;
  timer.arm();
  sigset_t alrm;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alrm, nullptr), 0);
  timer.mask_before = [] {
    sigset_t m;
    pthread_sigmask(SIG_SETMASK, nullptr, &m);
    return m;
  }();
  // Held far past the bound; the test releases it after the lookup.
  constexpr int kHoldMs = 20000;
  kovtest::LockHolder holder(kov, "w", kHoldMs);
  ASSERT_TRUE(holder.wait_ready());

  kovtest::SamuPtr acct;
  const Clock::time_point start = Clock::now();
  NTSTATUS st = pdb_call_getsampwnam(be.methods(), acct, "alice");
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  holder.release();
  EXPECT_EQ(holder.wait_exit(), 0);

  EXPECT_NE(st, STATUS_SUCCESS) << "the lookup waited for the holder (" << waited << " s)";
  struct pdb_failure f;
  pdb_call_last_failure(be.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_BUSY);
  // The bound is 5 s; the margin is for a loaded machine, not a speed target.
  EXPECT_LT(waited, 5.0 + 10.0);
  timer.check();

  // Unblocked while the host's handler is in place: a SIGALRM left pending
  // by the wait goes to it, not to the default action.
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr), 0);
  HostTimer::disarm();
  kovtest::reset_settings();
}

}  // namespace
