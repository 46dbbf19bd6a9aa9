// Failing system calls. Every file-changing operation runs in a worker
// process with the fault shim preloaded; the shim makes the Nth call of one
// group (write, read, lseek, ftruncate, fsync, rename, fclose, fwrite,
// fflush, fgets) on the password file or its temporary file fail with
// ENOSPC, EIO or a short count. Each failure point is tried in turn.
//
// What must hold after every run: a status of success only when the file is
// exactly what the operation makes (a failing step that changed nothing that
// matters, such as the close of a stream that was only read), otherwise a
// failure status and the file unchanged; no descriptor more than before; the
// lock free for another process at once; no temporary file left; the backend
// still usable (a lookup in the same process gives what the file holds).
//
// In the sanitizer build the worker carries the address sanitizer runtime,
// which must come first in the preload list; it is put there, before the shim.
#include <dirent.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "kovtest.h"
#include "reliability_support.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::passwd_line;
using kovtest::read_file;
using kovtest::split_lines;
using kovtest::TempDir;
using kovtest::write_file;

struct Result {
  bool ok = false;  // the worker ran and reported
  NTSTATUS status = 0;
  int fds_before = -1, fds_after = -2;
  int lock_free = 0, temp_left = 1;
  NTSTATUS next = 0;
  std::map<std::string, long> counts;
  int fired = 0;
  std::string output;
  std::vector<std::string> trace;  // the shim's trace of writes and syncs, in order
};

std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(sep, start);
    end = end == std::string::npos ? text.size() : end;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Op {
  const char *kind;
  const char *name;
  const char *newname;  // rename only
};

class ReliabilityFault : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.file("db").c_str(), 0700);
    pw_ = dir_.file("db/kovpasswd");
    std::string users;
    for (const char *n : {"alice", "newbie", "renamed"}) {
      users += passwd_line(n, 4000 + static_cast<unsigned>(users.size()));
    }
    for (int i = 0; i < 20; i++) {
      std::string n = "filler" + std::to_string(i);
      unsigned uid = 6000 + static_cast<unsigned>(i);
      users += passwd_line(n, uid);
      before_ += kov_line(n, uid, hex32(static_cast<unsigned char>(i)), hex32(0x99));
      if (i == 9) {
        before_ += kov_line("alice", 4000, hex32(0x0A), hex32(0x0B));
      }
    }
    write_file(dir_.file("passwd"), users, 0644);
    write_file(dir_.file("rename.sh"), "#!/bin/sh\nexit 0\n", 0755);
    preload_ = kovtest::preloadable(KOV_HELPER(rel_fault_shim));
#ifdef KOVTEST_ASAN
    std::string rt = kovtest::asan_runtime();
    preload_ = rt.empty() ? "" : rt + ":" + preload_;
#endif
  }

  Result run(const Op &op, const std::string &call, long nth, const std::string &err,
             const std::string &call2 = "", const std::string &content = "") {
    write_file(pw_, content.empty() ? before_ : content);
    std::vector<std::string> argv = {
        KOV_HELPER(rel_worker),
        "-s",
        "unix passwd file=" + dir_.file("passwd"),
        "-s",
        "rename user script=" + dir_.file("rename.sh") + " %uold %unew",
        "op",
        pw_,
        op.kind,
        op.name};
    if (op.newname != nullptr) {
      argv.push_back(op.newname);
    }
    std::vector<std::string> env = {
        "LD_PRELOAD=" + preload_, "REL_FAULT_PATH=" + pw_,
        "REL_FAULT_CALL=" + call, "REL_FAULT_NTH=" + std::to_string(nth),
        "REL_FAULT_ERRNO=" + err, "REL_FAULT_CALL2=" + call2};
    std::string out_path = dir_.file("worker.out");
    int status = reltest::wait_bounded(reltest::spawn(argv, out_path, env), 30);
    Result r;
    r.output = read_file(out_path);
    size_t at = r.output.find("status=0x");
    if (!reltest::exited_ok(status) || at == std::string::npos) {
      return r;
    }
    std::istringstream in(r.output.substr(at));
    std::string tok;
    while (in >> tok) {
      size_t eq = tok.find('=');
      if (eq == std::string::npos) {
        continue;
      }
      std::string k = tok.substr(0, eq);
      std::string v = tok.substr(eq + 1);
      long num = strtol(v.c_str(), nullptr, 0);
      if (k == "status") {
        r.status = static_cast<NTSTATUS>(strtoul(v.c_str(), nullptr, 16));
      } else if (k == "next") {
        r.next = static_cast<NTSTATUS>(strtoul(v.c_str(), nullptr, 16));
      } else if (k == "fds_before") {
        r.fds_before = static_cast<int>(num);
      } else if (k == "fds_after") {
        r.fds_after = static_cast<int>(num);
      } else if (k == "lock_free") {
        r.lock_free = static_cast<int>(num);
      } else if (k == "temp_left") {
        r.temp_left = static_cast<int>(num);
      } else if (k == "fired") {
        r.fired = static_cast<int>(num);
      } else {
        r.counts[k] = num;
      }
      if (k == "fired") {
        break;
      }
    }
    size_t t = r.output.find("\ntrace=");
    if (t != std::string::npos) {
      size_t end = r.output.find('\n', t + 1);
      r.trace = split(r.output.substr(t + 7, end == std::string::npos ? end : end - t - 7), ',');
    }
    r.ok = true;
    return r;
  }

  // Names in the password file's directory other than the file itself.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    DIR *d = opendir(dir_.file("db").c_str());
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "kovpasswd") {
        out.push_back(n);
      }
    }
    if (d != nullptr) {
      closedir(d);
    }
    return out;
  }

  TempDir dir_;
  std::string pw_;
  std::string before_;
  std::string preload_;
};

const Op kOps[] = {
    {"add", "newbie", nullptr},
    {"update", "alice", nullptr},
    {"delete", "alice", nullptr},
    {"rename", "alice", "renamed"},
};

std::vector<std::string> errors_for(const std::string &group) {
  if (group == "write" || group == "read" || group == "fwrite") {
    return {"ENOSPC", "EIO", "short"};
  }
  if (group == "read" || group == "fgets" || group == "lseek" || group == "rename") {
    return {"EIO"};
  }
  return {"ENOSPC", "EIO"};
}

// True when `now` differs from `before` only inside one stretch of at most
// `width` bytes, with the same length.
bool differs_within(const std::string &before, const std::string &now, size_t width) {
  if (before.size() != now.size()) {
    return false;
  }
  size_t first = 0;
  while (first < now.size() && now[first] == before[first]) {
    first++;
  }
  size_t last = now.size();
  while (last > first && now[last - 1] == before[last - 1]) {
    last--;
  }
  return last - first <= width;
}

TEST_F(ReliabilityFault, EveryFailurePointFailsCleanly) {
  if (preload_.empty()) {
    GTEST_SKIP() << "the sanitizer runtime of this build could not be found for preloading";
  }
  int points = 0, harmless = 0, documented = 0;
  for (const Op &op : kOps) {
    SCOPED_TRACE(op.kind);
    Result clean = run(op, "", 1, "EIO");
    ASSERT_TRUE(clean.ok) << clean.output;
    ASSERT_EQ(clean.status, STATUS_SUCCESS) << clean.output;
    ASSERT_EQ(clean.fds_after, clean.fds_before) << clean.output;
    const std::string after = read_file(pw_);
    ASSERT_NE(after, before_);
    // The interim state of a rename: both names, the new one appended.
    std::string interim;
    if (std::string(op.kind) == "rename") {
      size_t cut = after.rfind('\n', after.size() - 2);
      interim = before_ + after.substr(cut + 1);
    }
    std::string summary;
    std::map<std::string, std::map<std::string, int>> outcomes;  // group -> outcome -> runs
    for (const auto &[group, count] : clean.counts) {
      if (count == 0) {
        continue;
      }
      summary += " " + group + "=" + std::to_string(count);
      for (long nth = 1; nth <= count; nth++) {
        for (const std::string &err : errors_for(group)) {
          SCOPED_TRACE(group + " #" + std::to_string(nth) + " " + err);
          Result r = run(op, group, nth, err);
          points++;
          ASSERT_TRUE(r.ok) << r.output;
          ASSERT_GE(r.fired, 1) << r.output;
          const std::string now = read_file(pw_);
          EXPECT_EQ(r.fds_after, r.fds_before) << "descriptor leak\n" << r.output;
          EXPECT_EQ(r.lock_free, 1) << "lock left held\n" << r.output;
          EXPECT_EQ(r.temp_left, 0) << "temporary file left\n" << r.output;
          EXPECT_TRUE(strays().empty()) << "stray file beside the password file\n" << r.output;
          EXPECT_EQ(kovtest::file_mode(pw_), 0600u);
          bool is_before = now == before_;
          bool is_after = now == after;
          // A rename whose removal of the old name failed after the script
          // keeps both names and reports the failure, as the rename method
          // documents.
          bool both_names = !interim.empty() && now == interim;
          if (r.status == STATUS_SUCCESS) {
            // Success is right only when the change is complete.
            EXPECT_TRUE(is_after) << "success reported, but the file is not the changed one\n"
                                  << r.output;
            harmless += is_after;
            outcomes[group]["success"]++;
          } else if (both_names) {
            documented++;
            outcomes[group]["failure-both-names"]++;
          } else if (std::string(op.kind) == "update" && group == "write" && err == "short") {
            // A short in-place write leaves what it wrote inside the stretch.
            EXPECT_TRUE(is_before || differs_within(before_, now, 93)) << r.output;
            documented += !is_before;
            outcomes[group][is_before ? "failure" : "failure-partly-written"]++;
          } else {
            outcomes[group]["failure"]++;
            EXPECT_TRUE(is_before) << "failure reported, but the file changed\n" << r.output;
          }
          // What the same process finds afterwards agrees with the file.
          bool name_kept = now.find("\n" + std::string(op.name) + ":") != std::string::npos;
          EXPECT_EQ(r.next, name_kept ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << r.output;
        }
      }
    }
    printf("faults %s: calls seen:%s\n", op.kind, summary.c_str());
    for (const auto &[group, tally] : outcomes) {
      printf("  %s %s:", op.kind, group.c_str());
      for (const auto &[what, n] : tally) {
        printf(" %s=%d", what.c_str(), n);
      }
      printf("\n");
    }
  }
  printf(
      "faults: failure points tried=%d, success with the full change=%d, documented "
      "exceptions=%d\n",
      points, harmless, documented);
}

// A read error during the duplicate scan of an append must not let a second
// line of a name that the file already holds in: the scan did not see the
// whole file, so the append cannot know that the name is new.
TEST_F(ReliabilityFault, ReadErrorDuringDuplicateScanAddsNoDuplicate) {
  if (preload_.empty()) {
    GTEST_SKIP() << "the sanitizer runtime of this build could not be found for preloading";
  }
  // "alice" is the eleventh line; the read fails on the third.
  Op again = {"add", "alice", nullptr};
  Result r = run(again, "fgets", 3, "EIO");
  ASSERT_TRUE(r.ok) << r.output;
  ASSERT_GE(r.fired, 1) << r.output;
  EXPECT_NE(r.status, STATUS_SUCCESS) << r.output;
  EXPECT_EQ(read_file(pw_), before_) << "a second line for alice was appended";
  EXPECT_EQ(r.fds_after, r.fds_before);
  EXPECT_EQ(r.lock_free, 1);
}

// A short append below the file-size limit sets no errno: the file system
// is full, and the log says so instead of "Error was Success".
TEST_F(ReliabilityFault, AShortAppendNamesAFullFileSystem) {
  if (preload_.empty()) {
    GTEST_SKIP() << "the sanitizer runtime of this build could not be found for preloading";
  }
  Result r = run(kOps[0], "write", 1, "short");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.status, STATUS_DISK_FULL) << r.output;
  EXPECT_EQ(read_file(pw_), before_);
  EXPECT_NE(r.output.find(std::string("Error was ") + strerror(ENOSPC) + "\n"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find(std::string("Error was ") + strerror(0)), std::string::npos) << r.output;
}

// A short append whose cut back fails too: the one case in which the file
// is left with part of the new line; the status is a failure and the log
// says the file needs examining.
TEST_F(ReliabilityFault, ShortAppendWithFailedCutBackIsReported) {
  if (preload_.empty()) {
    GTEST_SKIP() << "the sanitizer runtime of this build could not be found for preloading";
  }
  Result r = run(kOps[0], "write", 1, "short", "ftruncate");
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.fired, 2) << r.output;
  EXPECT_NE(r.status, STATUS_SUCCESS);
  std::string now = read_file(pw_);
  EXPECT_EQ(now.compare(0, before_.size(), before_), 0);
  EXPECT_GT(now.size(), before_.size());
  EXPECT_NE(r.output.find("Password file may be corrupt"), std::string::npos) << r.output;
  EXPECT_EQ(r.fds_after, r.fds_before);
  EXPECT_EQ(r.lock_free, 1);
}

}  // namespace

namespace {

constexpr size_t kBlock = 4096;

// A file in which the line of alice (for passwd and set) has the bytes from
// its L on (what the update writes) lying across the 4096 offset, or well
// inside the first block; for add, a file that ends 50 bytes before the
// offset (the new line crosses it) or 300 before.
std::string block_layout(const std::string &kind, bool cross) {
  std::string out;
  for (int i = 0; out.size() + 2 * 103 < (cross ? kBlock - 120 : kBlock - 600); i++) {
    out +=
        kov_line("filler" + std::to_string(i), 6000 + static_cast<unsigned>(i), hex32(1), hex32(2));
  }
  const std::string alice = kov_line("alice", 4000, hex32(0x0A), hex32(0x0B));
  const size_t l = strlen("alice:4000:");
  size_t upto = kind == "add" ? kBlock - (cross ? 50 : 300)
                              : (cross ? kBlock - l - 50 : kBlock - alice.size() - 400);
  if (kind == "add") {
    out += alice;
  }
  out += "#" + std::string(upto - out.size() - 2, '-') + "\n";
  if (kind != "add") {
    out += alice + kov_line("after", 6100, hex32(3), hex32(4));
  }
  return out;
}

struct TraceEntry {
  std::string call, who;
  long long offset = -1, length = -1;
  bool failed = false;
};

TraceEntry parse_entry(const std::string &text) {
  std::vector<std::string> f = split(text, ':');
  TraceEntry e;
  e.call = f.empty() ? "" : f[0];
  e.who = f.size() > 1 ? f[1] : "";
  if (e.call == "write" && f.size() >= 4) {
    e.offset = atoll(f[2].c_str());
    e.length = atoll(f[3].c_str());
  }
  e.failed = !f.empty() && f.back() == "failed";
  return e;
}

}  // namespace

// Lines the reader passes over and nothing else: comments and blank lines.
bool reads_as_nothing(const std::string &text) {
  if (text.empty() || text.back() != '\n') {
    return false;
  }
  for (const std::string &l : split_lines(text)) {
    if (!l.empty() && l[0] != '#') {
      return false;
    }
  }
  return true;
}

// A change whose bytes would lie across a 4096-aligned offset of the file
// (a kill can cut a write at such an offset) is never written across it
// with a record's bytes before it: an update there is made by a copy,
// renamed over the file, that puts padding before the line so that it
// begins at the offset; an append writes that padding and the line in one
// write, so a cut at the offset leaves only what the reader passes over.
// One within a block is one write in place. Both end in the same line; the
// shim shows the writes.
TEST_F(ReliabilityFault, ChangesAcrossABlockBoundaryWriteOnlyPaddingBeforeIt) {
  if (preload_.empty()) {
    GTEST_SKIP() << "the sanitizer runtime of this build could not be found for preloading";
  }
  const Op ops[] = {
      {"passwd", "alice", nullptr}, {"set", "alice", nullptr}, {"add", "newbie", nullptr}};
  for (const Op &op : ops) {
    std::string line_after[2];
    const bool add = std::string(op.kind) == "add";
    for (bool cross : {false, true}) {
      SCOPED_TRACE(std::string(op.kind) + (cross ? " across" : " within"));
      const std::string before = block_layout(op.kind, cross);
      Result r = run(op, "", 1, "EIO", "", before);
      ASSERT_TRUE(r.ok) << r.output;
      ASSERT_EQ(r.status, STATUS_SUCCESS) << r.output;
      const std::string now = read_file(pw_);
      int in_place = 0, renames = 0;
      for (const std::string &t : r.trace) {
        TraceEntry e = parse_entry(t);
        if (e.call == "write" && e.who == "file") {
          in_place++;
          const long long first = e.offset / static_cast<long long>(kBlock);
          const long long last = (e.offset + e.length - 1) / static_cast<long long>(kBlock);
          EXPECT_LE(last - first, 1) << t;
          if (last != first) {
            const size_t cut = static_cast<size_t>(last) * kBlock;
            EXPECT_TRUE(reads_as_nothing(
                now.substr(static_cast<size_t>(e.offset), cut - static_cast<size_t>(e.offset))))
                << "a write in place with more than padding before a block boundary: " << t;
          }
        }
        renames += e.call == "rename";
      }
      EXPECT_EQ(in_place, cross && !add ? 0 : 1) << r.output;
      EXPECT_EQ(renames, cross && !add ? 1 : 0) << r.output;
      size_t at = now.find(std::string(op.name) + ":");
      ASSERT_NE(at, std::string::npos);
      const size_t end = now.find('\n', at) + 1;
      EXPECT_EQ(at / kBlock, (end - 1) / kBlock) << "the line lies within one block";
      line_after[cross] = now.substr(at, end - 1 - at);
      const size_t head = add ? before.size() : before.find("alice:");
      EXPECT_EQ(now.substr(0, head), before.substr(0, head));
      EXPECT_TRUE(reads_as_nothing(now.substr(head, at - head)) || at == head)
          << "only padding before the line";
      if (!add) {
        EXPECT_EQ(now.substr(end), before.substr(before.find('\n', head) + 1));
      }
    }
    EXPECT_EQ(line_after[0], line_after[1]) << op.kind << ": the same change either way";
  }
}

// Success only once the bytes are on the disk: in the shim's trace of an
// in-place change the sync of the file comes after its write and is the last
// call (the method returns after it); a change by a copy syncs the copy
// before the rename. A failed sync is a failed change, logged at level 0
// with the file and the error, and the file is as before, byte for byte.
TEST_F(ReliabilityFault, SuccessOnlyAfterTheSyncAndAFailedSyncChangesNothing) {
  if (preload_.empty()) {
    GTEST_SKIP() << "the sanitizer runtime of this build could not be found for preloading";
  }
  const Op ops[] = {
      {"passwd", "alice", nullptr}, {"set", "alice", nullptr}, {"add", "newbie", nullptr}};
  for (const Op &op : ops) {
    for (bool across : {false, true}) {
      SCOPED_TRACE(std::string(op.kind) + (across ? " across" : " within"));
      // An append across a block is laid out in place; the others copy.
      const bool cross = across && std::string(op.kind) != "add";
      const std::string before = block_layout(op.kind, across);
      Result r = run(op, "", 1, "EIO", "", before);
      ASSERT_TRUE(r.ok) << r.output;
      ASSERT_EQ(r.status, STATUS_SUCCESS) << r.output;
      ASSERT_FALSE(r.trace.empty()) << r.output;
      std::vector<TraceEntry> calls;
      for (const std::string &t : r.trace) {
        calls.push_back(parse_entry(t));
      }
      if (!cross) {
        ASSERT_GE(calls.size(), 2u) << r.output;
        EXPECT_EQ(calls.back().call, "fdatasync") << r.output;
        EXPECT_EQ(calls.back().who, "file") << r.output;
        EXPECT_EQ(calls[calls.size() - 2].call, "write") << r.output;
      } else {
        EXPECT_EQ(calls.back().call, "rename") << r.output;
        ASSERT_GE(calls.size(), 2u) << r.output;
        EXPECT_EQ(calls[calls.size() - 2].call, "fsync") << r.output;
        EXPECT_EQ(calls[calls.size() - 2].who, "copy") << r.output;
      }

      Result failed = run(op, "fsync", 1, "EIO", "", before);
      ASSERT_TRUE(failed.ok) << failed.output;
      ASSERT_GE(failed.fired, 1) << failed.output;
      EXPECT_NE(failed.status, STATUS_SUCCESS) << failed.output;
      EXPECT_EQ(read_file(pw_), before) << "a failed sync left the file changed";
      EXPECT_TRUE(strays().empty()) << failed.output;
      EXPECT_NE(failed.output.find("Failed to sync file " + (cross ? pw_ + ".kovcopy-" : pw_)),
                std::string::npos)
          << failed.output;
      EXPECT_NE(failed.output.find(std::string("Error was ") + strerror(EIO)), std::string::npos)
          << failed.output;
    }
  }
}
