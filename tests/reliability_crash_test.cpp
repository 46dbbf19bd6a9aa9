// A process killed (SIGKILL) in the middle of an append, an in-place update
// or a deletion of a large password file. After every kill the file must read
// whole and hold either the state before or the state after the operation,
// and the next operation of another process must succeed.
//
// A killed deletion may leave its copy "<path>.kovcopy-XXXXXXXXXXXX" behind.
// It is harmless to the password file and to every later change (each draws
// a name of its own); check reports it for the administrator to remove.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "kovtest.h"
#include "layout_check.h"
#include "reliability_support.h"

namespace {

using kovtest::Backend;
using kovtest::hex32;
using kovtest::kov_line;
using kovtest::passwd_line;
using kovtest::read_file;
using kovtest::SamuPtr;
using kovtest::TempDir;
using kovtest::write_file;

constexpr int kLines = 100000;
constexpr int kKillsPerKind = 30;

enum class Kind { kAppend, kUpdate, kDelete };

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::kAppend:
      return "append";
    case Kind::kUpdate:
      return "update";
    case Kind::kDelete:
      return "delete";
  }
  return "?";
}

// Builds the account record for an operation of `kind`: false when the
// record cannot be made.
bool prepare_kind(Kind kind, struct pdb_methods *m, struct samu *s) {
  const char *name = kind == Kind::kAppend ? "newbie" : kind == Kind::kUpdate ? "victim" : "gone";
  if (kind == Kind::kUpdate) {
    if (pdb_call_getsampwnam(m, s, name) != STATUS_SUCCESS) {
      return false;
    }
  } else {
    struct passwd *p = Get_Pwnam_alloc(nullptr, name);
    if (p == nullptr) {
      return false;
    }
    NTSTATUS st = samu_set_unix(s, p);
    nestmem_free(p);
    if (st != STATUS_SUCCESS) {
      return false;
    }
  }
  uint8_t h[16];
  if (kind == Kind::kAppend) {
    memset(h, 0x5A, sizeof h);
    pdb_set_nt_passwd(s, h, PDB_SET);
    pdb_set_acct_ctrl(s, ACB_NORMAL, PDB_SET);
    pdb_set_pass_last_set_time(s, 0x11223344, PDB_SET);
  } else if (kind == Kind::kUpdate) {
    memset(h, 0xA5, sizeof h);
    pdb_set_nt_passwd(s, h, PDB_SET);
    pdb_set_lanman_passwd(s, h, PDB_SET);
    pdb_set_acct_ctrl(s, ACB_NORMAL | ACB_DISABLED, PDB_SET);
    pdb_set_pass_last_set_time(s, 0x55667788, PDB_SET);
  }
  return true;
}

NTSTATUS run_prepared(Kind kind, struct pdb_methods *m, struct samu *s) {
  switch (kind) {
    case Kind::kAppend:
      return pdb_call_add_sam_account(m, s);
    case Kind::kUpdate:
      return pdb_call_update_sam_account(m, s);
    case Kind::kDelete:
      return pdb_call_delete_sam_account(m, s);
  }
  return STATUS_UNSUCCESSFUL;
}

// Runs one operation of `kind` in this process.
NTSTATUS run_kind(Kind kind, const std::string &pw) {
  Backend be(pw);
  SamuPtr s;
  if (!prepare_kind(kind, be.methods(), s)) {
    return STATUS_UNSUCCESSFUL;
  }
  return run_prepared(kind, be.methods(), s);
}

struct Child {
  pid_t pid;
  int ready_fd;
};

// Forks a child that loads the module and builds its account record, says so
// on a pipe, and then runs the operation.
Child start_child(Kind kind, const std::string &pw) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Everything but the operation itself happens before the signal, so
    // the kill window is the operation.
    Backend be(pw);
    SamuPtr s;
    if (!prepare_kind(kind, be.methods(), s)) {
      _exit(3);
    }
    if (write(fds[1], "r", 1) != 1) {
      _exit(3);
    }
    NTSTATUS st = run_prepared(kind, be.methods(), s);
    _exit(st == STATUS_SUCCESS ? 0 : 1);
  }
  close(fds[1]);
  return Child{pid, fds[0]};
}

// A short account of how `now` differs from `before` and `after`: the length
// both share with it, the lines of `now` from there on, and its tail past the
// last newline. Holds no hash: only lengths, line numbers and names.
std::string describe_difference(const std::string &now, const std::string &before,
                                const std::string &after) {
  auto shared = [&](const std::string &other) {
    size_t n = 0;
    while (n < now.size() && n < other.size() && now[n] == other[n]) n++;
    return n;
  };
  size_t with_before = shared(before), with_after = shared(after);
  size_t at = std::max(with_before, with_after);
  size_t line_start = now.rfind('\n', at == 0 ? 0 : at - 1);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  size_t first_line = static_cast<size_t>(std::count(
                          now.begin(), now.begin() + static_cast<long>(line_start), '\n')) +
                      1;
  size_t last_nl = now.rfind('\n');
  size_t tail = last_nl == std::string::npos ? now.size() : now.size() - last_nl - 1;
  size_t colon = now.find(':', line_start);
  // The name field only: a line cut before its first ':' shows nothing.
  std::string first_name =
      colon == std::string::npos ? "" : now.substr(line_start, colon - line_start);
  char buf[512];
  snprintf(buf, sizeof buf,
           "old %zu bytes, new %zu; shares %zu bytes with the old and %zu with the new; differs "
           "from line %zu (\"%.40s\") on; %zu bytes after the last newline; page offset of the "
           "end %zu",
           before.size(), after.size(), with_before, with_after, first_line, first_name.c_str(),
           tail, now.size() % 4096);
  return buf;
}

class ReliabilityCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    pw_ = dir_.file("kovpasswd");
    std::string users = passwd_line("victim", 5001) + passwd_line("newbie", 5002) +
                        passwd_line("gone", 5003) + passwd_line("other", 5004);
    write_file(dir_.file("passwd"), users, 0644);
    kovtest::reset_settings({{"unix passwd file", dir_.file("passwd")}});
    before_.reserve(static_cast<size_t>(kLines) * 110);
    for (int i = 0; i < kLines; i++) {
      if (i == kLines / 2) {
        before_ += kov_line("gone", 5003, hex32(0x01), hex32(0x02));
      } else if (i == kLines / 3) {
        before_ += kov_line("other", 5004, hex32(0x03), hex32(0x04));
      }
      before_ += kov_line("f" + std::to_string(i), 30000 + i, hex32(static_cast<unsigned char>(i)),
                          hex32(static_cast<unsigned char>(i >> 8)));
    }
    before_ += kov_line("victim", 5001, hex32(0x07), hex32(0x08));
  }

  TempDir dir_;
  std::string pw_;
  std::string before_;
};

// An append whose line would cross a 4096 offset writes padding up to the
// offset and the line in one write; a kill may cut that write at the offset
// and leave the old file with the padding after it, which reads as the old
// file: nothing but one padding line that ends at a block offset.
bool is_old_with_padding(const std::string &now, const std::string &old) {
  return now.size() > old.size() && now.compare(0, old.size(), old) == 0 &&
         now.size() % kovtest::kLayoutBlock == 0 && now.find('\n', old.size()) == now.size() - 1 &&
         kovtest::is_padding_line(now.substr(old.size()));
}

TEST_F(ReliabilityCrash, KilledChangesLeaveFilesThatReadAsTheOldOrTheNew) {
  std::mt19937 rng(20261220);
  int total_kills = 0, total_before = 0, total_after = 0, total_leftovers = 0;
  for (Kind kind : {Kind::kAppend, Kind::kUpdate, Kind::kDelete}) {
    // The state after the operation, and how long it takes, from one run
    // that is not interrupted.
    write_file(pw_, before_);
    Child c = start_child(kind, pw_);
    char b;
    ASSERT_EQ(read(c.ready_fd, &b, 1), 1);
    auto t0 = std::chrono::steady_clock::now();
    close(c.ready_fd);
    ASSERT_TRUE(reltest::exited_ok(reltest::wait_bounded(c.pid, 60))) << kind_name(kind);
    double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string after = read_file(pw_);
    ASSERT_NE(after, before_) << kind_name(kind);

    int n_before = 0, n_after = 0, leftovers = 0;
    for (int k = 0; k < kKillsPerKind; k++) {
      if (read_file(pw_) != before_) {
        write_file(pw_, before_);
      }
      Child child = start_child(kind, pw_);
      ASSERT_EQ(read(child.ready_fd, &b, 1), 1);
      close(child.ready_fd);
      // Kill points spread over the operation, a few past its usual end.
      std::uniform_real_distribution<double> delay(0, duration * 1.1);
      usleep(static_cast<useconds_t>(delay(rng) * 1e6));
      kill(child.pid, SIGKILL);
      int status = 0;
      waitpid(child.pid, &status, 0);

      const std::string now = read_file(pw_);
      bool is_before =
          now == before_ || (kind == Kind::kAppend && is_old_with_padding(now, before_));
      bool is_after = now == after;
      EXPECT_TRUE(is_before || is_after)
          << kind_name(kind) << " kill " << k << ": the file is neither the old nor the new one ("
          << now.size() << " bytes): " << describe_difference(now, before_, after);
      n_before += is_before;
      n_after += is_after;
      EXPECT_EQ(kovtest::file_mode(pw_), 0600u);

      std::vector<std::string> copies = kovtest::copies_beside(pw_);
      EXPECT_LE(copies.size(), 1u) << "one killed change leaves at most one copy";
      leftovers += copies.empty() ? 0 : 1;
      // The next operation of another process (this one) succeeds, and no
      // lock of the killed process remains.
      Backend be(pw_);
      SamuPtr s;
      EXPECT_EQ(pdb_call_getsampwnam(be.methods(), s, "victim"), STATUS_SUCCESS)
          << kind_name(kind) << " kill " << k;
      for (const std::string &copy : copies) {
        unlink(copy.c_str());  // what the administrator does with a leftover
      }
    }
    printf("crash %s: %d kills over %.0f ms, before=%d after=%d leftover temporary files=%d\n",
           kind_name(kind), kKillsPerKind, duration * 1000, n_before, n_after, leftovers);
    total_kills += kKillsPerKind;
    total_before += n_before;
    total_after += n_after;
    total_leftovers += leftovers;
  }
  printf("crash: kill points=%d before=%d after=%d leftovers=%d\n", total_kills, total_before,
         total_after, total_leftovers);
}

// Leftover copies of killed deletions, under the name a copy has now and
// under the "<file>.<pid>" that earlier versions used, with the pid of the
// next deletion: the password file is intact, the next deletion succeeds
// (in a container every process may have the same pid), and the leftovers
// are not its to touch.
TEST_F(ReliabilityCrash, LeftoverCopiesBlockNoLaterDeletion) {
  write_file(pw_, before_);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    char b;
    if (read(go[0], &b, 1) != 1) {
      _exit(3);
    }
    _exit(run_kind(Kind::kDelete, pw_) == STATUS_SUCCESS ? 0 : 1);
  }
  close(go[0]);
  const std::string leftover = "half a copy of an old deletion\n";
  const std::vector<std::string> leftovers = {pw_ + "." + std::to_string(pid),
                                              pw_ + ".kovcopy-0123456789ab"};
  for (const std::string &path : leftovers) {
    write_file(path, leftover);
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = reltest::wait_bounded(pid, 60);
  EXPECT_TRUE(reltest::exited_ok(status)) << "the deletion must go through, status " << status;
  for (const std::string &path : leftovers) {
    EXPECT_EQ(read_file(path), leftover) << "the leftover is not the deletion's to touch";
  }
  std::string now = read_file(pw_);
  EXPECT_EQ(now.find("\ngone:"), std::string::npos);
  EXPECT_NE(now.find("\nvictim:"), std::string::npos);
}

}  // namespace
