// The kill harness: a change of one account, killed with SIGKILL at a random
// moment, again and again; after every kill the password file must be the
// old one or the new one, byte for byte.
//
//   rel_kill DIR KIND PLACE KILLS SEED
//     DIR    a directory on the file system to try (tmpfs, ext4, ...)
//     KIND   passwd (new hashes and time), set (new flags) or add (a new line)
//     PLACE  cross: the bytes the change writes lie across a 4096-aligned
//            offset of the file; within: they lie inside one such block
//     KILLS  how many changes to start and kill
//     SEED   of the random moments
//
// Each round writes the old file afresh, forks a child that loads the module
// and prepares the account record, and kills the child at a random moment
// of the change itself (up to as long after its start as the median of
// nine unkilled changes takes). Prints one line of counts; exits 1 when a file
// was neither the old nor the new one (an append cut where its line begins,
// after its padding, counts as the old one: it reads as the old), 2 on a
// set-up failure. Leftover copies of killed replacements are counted and
// removed, as an administrator would.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kovhost.h"
#include "kovtest.h"
#include "settings.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::read_file;
using kovtest::write_file;

constexpr size_t kBlock = 4096;

enum class Kind { kPasswd, kSet, kAdd };

struct Setup {
  Kind kind;
  std::string pw;
  std::string before;
};

// Lines of other accounts and one comment of the right length, so that
// `offset` lies at the start of what follows.
std::string padding_to(size_t offset) {
  std::string out;
  for (int i = 0; out.size() + 2 * 103 < offset; i++) {
    out += kov_line("u" + std::to_string(1000 + i), 3000u + static_cast<unsigned>(i), hex32(1),
                    hex32(2));
  }
  size_t left = offset - out.size();  // at least 2
  out += "#" + std::string(left - 2, '-') + "\n";
  return out;
}

// The old file: for passwd and set the account "victim" (whose fields from
// L on are what the change writes) placed so that the 4096 boundary falls
// in the middle of its hashes or well before it; for add a file that ends
// 50 bytes before the boundary (the new line crosses it) or 300 before.
std::string old_file(Kind kind, bool cross) {
  const std::string victim = kov_line("victim", 5001, hex32(7), hex32(8));
  const size_t l = strlen("victim:5001:");
  if (kind == Kind::kAdd) {
    return padding_to(kBlock - (cross ? 50 : 300));
  }
  size_t start = cross ? kBlock - l - 50 : kBlock - victim.size() - 400;
  return padding_to(start) + victim + kov_line("after", 5010, hex32(3), hex32(4));
}

bool prepare(Kind kind, struct pdb_methods *m, struct samu *s) {
  uint8_t h[16];
  if (kind == Kind::kAdd) {
    struct passwd *p = Get_Pwnam_alloc(nullptr, "newbie");
    if (p == nullptr || samu_set_unix(s, p) != STATUS_SUCCESS) {
      return false;
    }
    nestmem_free(p);
    memset(h, 0x5A, sizeof h);
    pdb_set_nt_passwd(s, h, PDB_SET);
    pdb_set_acct_ctrl(s, ACB_NORMAL, PDB_SET);
    pdb_set_pass_last_set_time(s, 0x11223344, PDB_SET);
    return true;
  }
  if (pdb_call_getsampwnam(m, s, "victim") != STATUS_SUCCESS) {
    return false;
  }
  if (kind == Kind::kPasswd) {
    memset(h, 0xA5, sizeof h);
    pdb_set_nt_passwd(s, h, PDB_CHANGED);
    pdb_set_lanman_passwd(s, h, PDB_CHANGED);
    pdb_set_pass_last_set_time(s, 0x5EEDF00D, PDB_CHANGED);
  } else {
    pdb_set_acct_ctrl(s, ACB_NORMAL | ACB_DISABLED, PDB_CHANGED);
  }
  return true;
}

NTSTATUS run(Kind kind, struct pdb_methods *m, struct samu *s) {
  return kind == Kind::kAdd ? pdb_call_add_sam_account(m, s) : pdb_call_update_sam_account(m, s);
}

// Forks a child that prepares the change, says so on the pipe and makes it.
pid_t start_child(const Setup &setup, int *ready_fd) {
  int fds[2];
  if (pipe(fds) != 0) {
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    kovtest::Backend be(setup.pw);
    kovtest::SamuPtr s;
    if (!prepare(setup.kind, be.methods(), s)) {
      _exit(3);
    }
    if (write(fds[1], "r", 1) != 1) {
      _exit(3);
    }
    _exit(run(setup.kind, be.methods(), s) == STATUS_SUCCESS ? 0 : 1);
  }
  close(fds[1]);
  *ready_fd = fds[0];
  return pid;
}

int remove_copies(const std::string &pw) {
  std::vector<std::string> copies = kovtest::copies_beside(pw);
  for (const std::string &c : copies) {
    unlink(c.c_str());
  }
  return static_cast<int>(copies.size());
}

using Clock = std::chrono::steady_clock;

// One unkilled change: the new file, and how long the change took.
bool run_unkilled(const Setup &setup, std::string *after, double *micros) {
  write_file(setup.pw, setup.before);
  int ready;
  pid_t pid = start_child(setup, &ready);
  char b;
  if (pid < 0 || read(ready, &b, 1) != 1) {
    return false;
  }
  auto t0 = Clock::now();
  int status;
  waitpid(pid, &status, 0);
  *micros = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  close(ready);
  *after = read_file(setup.pw);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && *after != setup.before;
}

// An append across a block offset writes padding and its line in one write;
// a kill that cuts it at the offset leaves the old file and padding, lines
// the reader passes over, which reads as the old file: the start of the new
// file up to a 4096-aligned offset, with only comments and blank lines after
// the old bytes.
bool old_with_padding(const std::string &before, const std::string &after, const std::string &now) {
  if (now.size() <= before.size() || now.size() % kBlock != 0 ||
      after.compare(0, now.size(), now) != 0 || now.compare(0, before.size(), before) != 0) {
    return false;
  }
  size_t at = before.size();
  if (!before.empty() && before.back() != '\n') {
    at++;  // the newline put after a last line that lacked it
  }
  for (; at < now.size(); at = now.find('\n', at) + 1) {
    if (now[at] != '#' && now[at] != '\n') {
      return false;
    }
  }
  return now.back() == '\n';
}

void spin_for(double micros) {
  auto until = Clock::now() + std::chrono::duration<double, std::micro>(micros);
  while (Clock::now() < until) {
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: rel_kill DIR passwd|set|add cross|within KILLS SEED\n");
    return 2;
  }
  std::string dir = argv[1];
  std::string kind_name = argv[2];
  bool cross = strcmp(argv[3], "cross") == 0;
  long kills = atol(argv[4]);
  std::mt19937 rng(static_cast<unsigned>(atol(argv[5])));
  Kind kind = kind_name == "passwd" ? Kind::kPasswd : kind_name == "set" ? Kind::kSet : Kind::kAdd;

  std::string err;
  write_file(dir + "/passwd",
             kovtest::passwd_line("victim", 5001) + kovtest::passwd_line("newbie", 5002), 0644);
  settings_reset();
  if (!settings_set("unix passwd file", (dir + "/passwd").c_str(), &err)) {
    fprintf(stderr, "rel_kill: %s\n", err.c_str());
    return 2;
  }
  debuglevel_set_class(DBGC_PASSDB, -1);
  Setup setup{kind, dir + "/kovpasswd", old_file(kind, cross)};
  std::string after;
  std::vector<double> times;
  for (int i = 0; i < 9; i++) {
    double took = 0;
    std::string now;
    if (!run_unkilled(setup, &now, &took) || (!after.empty() && now != after)) {
      fprintf(stderr, "rel_kill: the unkilled %s failed\n", kind_name.c_str());
      return 2;
    }
    after = now;
    times.push_back(took);
  }
  std::sort(times.begin(), times.end());
  double took = times[times.size() / 2];
  std::uniform_real_distribution<double> delay(0, std::max(took, 20.0));
  long delivered = 0, old_seen = 0, new_seen = 0, torn = 0, leftovers = 0;
  for (long k = 0; k < kills; k++) {
    write_file(setup.pw, setup.before);
    leftovers += remove_copies(setup.pw);
    int ready;
    pid_t pid = start_child(setup, &ready);
    char b;
    if (pid < 0 || read(ready, &b, 1) != 1) {
      fprintf(stderr, "rel_kill: a child did not start\n");
      return 2;
    }
    spin_for(delay(rng));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    close(ready);
    delivered += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const std::string now = read_file(setup.pw);
    if (now == setup.before || old_with_padding(setup.before, after, now)) {
      old_seen++;
    } else if (now == after) {
      new_seen++;
    } else {
      torn++;
      fprintf(stderr, "rel_kill: round %ld: the file is neither the old nor the new one\n", k);
    }
  }
  leftovers += remove_copies(setup.pw);
  printf(
      "rel_kill %s %s on %s: rounds=%ld kills delivered=%ld old=%ld new=%ld torn=%ld "
      "leftover copies=%ld (unkilled change %.0f us)\n",
      kind_name.c_str(), cross ? "cross" : "within", dir.c_str(), kills, delivered, old_seen,
      new_seen, torn, leftovers, took);
  return torn == 0 ? 0 : 1;
}
