// Many processes on one password file at once: workers that add, update,
// delete, rename, look up and enumerate their own accounts through the loaded
// module and change shared accounts two at a time, and readers that scan the
// file continuously under the shared lock. Afterwards the file must hold
// exactly what the workers say it must, and no reader may have seen a line
// that does not parse or a missing account that nobody deletes.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "kovtest.h"
#include "layout_check.h"
#include "reliability_support.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::passwd_line;
using kovtest::read_file;
using kovtest::split_lines;
using kovtest::TempDir;
using kovtest::write_file;

constexpr int kWorkers = 8;
constexpr int kReaders = 4;  // half take byte 0 alone, half pass the turnstile
constexpr int kOps = 300;
// Accounts that two workers change at once: worker i changes the password of
// s<i> (i < kShared), worker kShared + i its flags.
constexpr int kShared = kWorkers / 2;

std::string shared_name(int j) { return "s" + std::to_string(j); }
unsigned shared_uid(int j) { return 30000 + static_cast<unsigned>(j); }

class ReliabilityStress : public ::testing::Test {
 protected:
  // Every name any worker may use is a Unix user, so lookups and
  // enumeration can convert every line.
  void SetUp() override {
    std::string passwd_text;
    std::string initial;
    std::string stable_text;
    for (int i = 0; i < kWorkers; i++) {
      for (int k = 0; k < 24; k++) {
        passwd_text +=
            passwd_line("w" + std::to_string(i) + "u" + std::to_string(k), 10000 + i * 100 + k);
      }
      for (int j = 0; j < 4; j++) {
        std::string name = "w" + std::to_string(i) + "k" + std::to_string(j);
        unsigned uid = 20000 + i * 100 + j;
        passwd_text += passwd_line(name, uid);
        initial += kov_line(name, uid, hex32(static_cast<unsigned char>(i)),
                            hex32(static_cast<unsigned char>(j + 0x40)));
        stable_text += name + "\n";
      }
    }
    for (int j = 0; j < kShared; j++) {
      passwd_text += passwd_line(shared_name(j), shared_uid(j));
      initial += kov_line(shared_name(j), shared_uid(j), hex32(0x70), hex32(0x71));
      stable_text += shared_name(j) + "\n";
    }
    write_file(users, passwd_text, 0644);
    write_file(pw, initial);
    write_file(stable, stable_text);
    write_file(script, "#!/bin/sh\nexit 0\n", 0755);
  }

  std::string out(const std::string &what, int i) {
    return dir.file(what + std::to_string(i) + ".out");
  }

  pid_t start_worker(int i) {
    std::vector<std::string> argv = {KOV_HELPER(rel_worker), "-s", "unix passwd file=" + users,
                                     "-s", "rename user script=" + script + " %uold %unew"};
    argv.insert(argv.end(),
                {"stress", pw, std::to_string(i), std::to_string(kOps), std::to_string(1234 + i),
                 dir.file("expected" + std::to_string(i)), shared_name(i % kShared),
                 i < kShared ? "password" : "flags", dir.file("shared" + std::to_string(i))});
    return reltest::spawn(argv, out("worker", i));
  }

  // The line of shared account j, from the fields its two workers last wrote.
  std::string shared_line(int j) {
    std::string pass = split_lines(read_file(dir.file("shared" + std::to_string(j))))[0];
    std::string flags = split_lines(read_file(dir.file("shared" + std::to_string(j + kShared))))[0];
    std::string lm = pass.substr(0, 32), nt = pass.substr(33, 32), lct = pass.substr(66);
    return shared_name(j) + ":" + std::to_string(shared_uid(j)) + ":" + lm + ":" + nt + ":" +
           flags + ":LCT-" + lct + ":";
  }

  std::multiset<std::string> expected_lines() {
    std::multiset<std::string> expected;
    for (int i = 0; i < kWorkers; i++) {
      for (const auto &l : split_lines(read_file(dir.file("expected" + std::to_string(i))))) {
        expected.insert(l);
      }
    }
    for (int j = 0; j < kShared; j++) {
      expected.insert(shared_line(j));
    }
    return expected;
  }

  TempDir dir;
  const std::string pw = dir.file("kovpasswd");
  const std::string users = dir.file("passwd");
  const std::string script = dir.file("rename.sh");
  const std::string stable = dir.file("stable");
  const std::string stop = dir.file("stop");
};

// Many processes on one password file at once, some of them changing the
// same accounts. Afterwards the file must hold exactly what the workers say
// it must (every change that reported success), no change may have failed,
// and no reader may have seen a torn line or missed an account.
TEST_F(ReliabilityStress, ConcurrentWorkersAndReadersLoseAndTearNothing) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; r++) {
    const char *how = r % 2 == 0 ? "byte0" : "turnstile";
    readers.push_back(reltest::spawn({KOV_HELPER(rel_worker), "reader", pw, stable, stop, how},
                                     out("reader", r)));
  }
  std::vector<pid_t> workers;
  for (int i = 0; i < kWorkers; i++) {
    workers.push_back(start_worker(i));
  }
  std::vector<int> worker_status;
  for (pid_t p : workers) {
    worker_status.push_back(reltest::wait_bounded(p, 50));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  write_file(stop, "");
  long failed = 0;
  long changes = 0;
  for (int i = 0; i < kWorkers; i++) {
    std::string text = read_file(out("worker", i));
    failed += reltest::summary_number(text, "failed");
    changes += reltest::summary_number(text, "changes");
    // The summary line of each worker; the log lines stay in its output file.
    size_t summary = text.find("worker " + std::to_string(i) + ": ops=");
    if (summary != std::string::npos) {
      printf("%s", text.substr(summary, text.find('\n', summary) - summary + 1).c_str());
    }
    EXPECT_TRUE(reltest::exited_ok(worker_status[i])) << "worker " << i << ":\n" << text;
  }
  for (int r = 0; r < kReaders; r++) {
    int status = reltest::wait_bounded(readers[r], 10);
    std::string text = read_file(out("reader", r));
    printf("%s", text.c_str());
    EXPECT_TRUE(reltest::exited_ok(status)) << "reader " << r << ":\n" << text;
  }

  std::multiset<std::string> expected = expected_lines();
  std::multiset<std::string> actual;
  // The lines of the accounts, without the padding that lays them out.
  const std::string final_text = read_file(pw);
  EXPECT_EQ(kovtest::first_crossing_line(final_text), std::string::npos);
  for (const auto &l : split_lines(kovtest::without_padding(final_text))) {
    actual.insert(l);
  }
  std::vector<std::string> lost, extra;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(lost));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  printf(
      "stress: processes=%d (+%d readers) operations=%d seconds=%.2f lines=%zu lost=%zu "
      "unexpected=%zu changes=%ld failed=%ld\n",
      kWorkers, kReaders, kWorkers * kOps, secs, actual.size(), lost.size(), extra.size(), changes,
      failed);
  // A change may fail only when the file kept being replaced for the whole
  // 5-second bound, which this load never comes near.
  EXPECT_EQ(failed, 0) << "changes that reported failure";
  for (const auto &l : lost) {
    ADD_FAILURE() << "lost or wrong: " << l;
  }
  for (const auto &l : extra) {
    ADD_FAILURE() << "unexpected: " << l;
  }
  EXPECT_EQ(kovtest::file_mode(pw), 0600u);
}

#ifdef KOVADMIN_PATH
// Ten deletions through kovadmin at once, each one process: every deletion
// replaces the file, so the others keep finding the file they waited for
// replaced. All of them must succeed, and the other lines stay as they were.
TEST(ReliabilityStressKovadmin, TenConcurrentDeletionsAllSucceed) {
  constexpr int kDeletions = 10;
  TempDir dir;
  const std::string pw = dir.file("kovpasswd");
  const std::string users = dir.file("passwd");
  std::string passwd_text;
  std::string initial;
  std::string kept;
  for (int i = 0; i < kDeletions; i++) {
    std::string name = "del" + std::to_string(i);
    passwd_text += passwd_line(name, 5000 + i);
    initial += kov_line(name, 5000 + i, hex32(1), hex32(2));
  }
  for (int i = 0; i < 40; i++) {
    kept += kov_line("keep" + std::to_string(i), 6000 + i, hex32(3), hex32(4));
  }
  write_file(users, passwd_text, 0644);
  write_file(pw, initial + kept);

  std::vector<pid_t> pids;
  for (int i = 0; i < kDeletions; i++) {
    pids.push_back(reltest::spawn({KOVADMIN_PATH, "-f", pw, "-o", "unix passwd file=" + users,
                                   "delete", "del" + std::to_string(i)},
                                  dir.file("delete" + std::to_string(i) + ".out")));
  }
  int failed = 0;
  for (int i = 0; i < kDeletions; i++) {
    int status = reltest::wait_bounded(pids[i], 30);
    if (!reltest::exited_ok(status)) {
      failed++;
      ADD_FAILURE() << "deletion " << i << ": "
                    << read_file(dir.file("delete" + std::to_string(i) + ".out"));
    }
  }
  printf("kovadmin deletions=%d failed=%d\n", kDeletions, failed);
  // The lines kept, as they were; laid out anew where they moved.
  const std::string now = read_file(pw);
  EXPECT_EQ(kovtest::without_padding(now), kept);
  EXPECT_EQ(kovtest::first_crossing_line(now), std::string::npos) << now;
}
#endif

}  // namespace
