// Every success is on the disk: a change that replaces the password file (a
// deletion, a change of a line across a 4096-byte block, an add across one,
// an edit's install) or creates it (init, the first add) syncs the directory
// that holds it, and a failure of that sync fails the command: the change is
// made and visible, but may not survive a power cut, and kovadmin says so,
// in its first line, with the exit status of an I/O failure. A file system that does not sync
// directories at all (EINVAL) lets the command through. The directory's sync
// is made to fail by the fault shim (tests/helpers/changes_fault_shim.cpp).
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;
using kovtest::hex32;
using kovtest::kov_line;

constexpr size_t kBlock = 4096;

std::string line(const std::string &name, unsigned uid, const std::string &flags = "U          ") {
  return kov_line(name, uid, std::string(32, 'X'), hex32(0x22), flags);
}

// Comment lines of `total` bytes in all (at least 2), none longer than 100.
std::string padding(size_t total) {
  std::string out;
  while (total > 0) {
    size_t n = total > 100 ? 100 : total;
    if (total - n == 1) n--;  // leave no line of a newline alone
    out += "#" + std::string(n - 2, 'p') + "\n";
    total -= n;
  }
  return out;
}

// `head`, then padding, then `tail`, so that `tail` starts `before` bytes
// ahead of the first block's end.
std::string with_tail_at(const std::string &head, size_t before, const std::string &tail) {
  return head + padding(kBlock - before - head.size()) + tail;
}

struct DurableCase {
  const char *name;
  std::vector<std::string> args;
  const char *input;  // standard input, or null
  bool starts_missing;
  std::string before;  // the file before, unless it starts missing
  // The file after: exactly `exact` when given; otherwise it starts with
  // `kept`, and field `field` of the line of `account` is `value`.
  std::optional<std::string> exact;
  std::string kept, account;
  size_t field;
  std::string value;
  // Whether the command stops once it has created the file, when that
  // creation may not last: the add, whose account is then not added.
  bool stops_after_create = false;
};

class KovadminDurable : public KovadminTest {
 protected:
  void SetUp() override {
    KovadminTest::SetUp();
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    real_dir_ = real;
    tmp_ = dir_.file("tmp");
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    const std::string edit = dir_.file("edit.sh");
    write_file(edit, "#!/bin/sh\nprintf '# kept by the edit\\n' >> \"$1\"\n", 0755);
    editor_ = edit;
  }

  // kovadmin ARGS with the shim's CHANGES_FAULT_FSYNC `fault` on the
  // directory of the password file.
  result kovadmin_with_fault(const std::string &fault, const std::vector<std::string> &args,
                             const char *input) {
    std::vector<std::string> argv = {
        "/usr/bin/env",
        "LD_PRELOAD=" + kovtest::preloadable(KOV_HELPER(changes_fault_shim)),
        "ASAN_OPTIONS=verify_asan_link_order=0",
        "CHANGES_FAULT_DIR=" + real_dir_,
        "CHANGES_FAULT_FSYNC=" + fault,
        "EDITOR=" + editor_,
        "TMPDIR=" + tmp_};
    for (const std::string &a : argv_of(args)) argv.push_back(a);
    std::string in = input != nullptr ? input : "";
    result r = run_program(argv, input != nullptr ? &in : nullptr);
    outputs_ += r.out + r.err;
    return r;
  }

  std::vector<DurableCase> cases() const {
    const std::string alice = line("alice", 2001), bob = line("bob", 2002);
    // A line whose flags field holds the block's end: a change of its hashes
    // and flags, or of its flags alone, crosses the block.
    const size_t into_flags = 80;
    const std::string before_bob = with_tail_at(alice, into_flags, "");
    const std::string pw = kHashOfPassword;
    // clang-format off
    return {
      // name, args, input, starts missing, before,
      //   exact after, or: kept, account, field, value; stops after create
      {"delete", {"delete", "bob"}, nullptr, false, alice + bob,
         alice, "", "", 0, ""},
      {"passwd across a block", {"passwd", "bob", "--password-stdin"}, "password\n", false,
         before_bob + bob,
         std::nullopt, before_bob, "bob", 3, pw},
      {"set across a block", {"set", "bob", "--disable"}, nullptr, false, before_bob + bob,
         std::nullopt, before_bob, "bob", 4, "[DU         ]"},
      {"edit", {"edit"}, nullptr, false, alice + bob,
         alice + bob + "# kept by the edit\n", "", "", 0, ""},
      {"init", {"init"}, nullptr, true, "",
         std::string(), "", "", 0, ""},
      {"the add that creates the file", {"add", "alice", "--password-stdin"}, "password\n", true,
         "",
         std::nullopt, "", "alice", 3, pw, true},
    };
    // clang-format on
  }

  // Whether the file holds what the case's command makes of it.
  void expect_changed(const DurableCase &c, bool synced) {
    ASSERT_TRUE(kovtest::file_exists(kovpasswd_)) << "the file is gone";
    const std::string now = file();
    if (!synced && c.stops_after_create) {
      EXPECT_EQ(now, "") << "created, and nothing else";
      return;
    }
    if (c.exact.has_value()) {
      EXPECT_EQ(now, *c.exact);
      return;
    }
    EXPECT_EQ(now.substr(0, c.kept.size()), c.kept);
    const std::vector<std::string> f = line_of(c.account);
    ASSERT_GT(f.size(), c.field) << now;
    EXPECT_EQ(f[c.field], c.value) << now;
  }

  void prepare(const DurableCase &c) {
    unlink(kovpasswd_.c_str());
    if (!c.starts_missing) write_file(kovpasswd_, c.before);
  }

  std::string real_dir_, tmp_, editor_;
};

std::string status_words(NTSTATUS st) {
  char num[16];
  snprintf(num, sizeof num, "0x%08X", st);
  return std::string(nt_errstr(st)) + " " + num;
}

TEST_F(KovadminDurable, AFailedSyncOfTheDirectoryFailsTheCommandThatChangedTheFile) {
  struct Fault {
    const char *fault;
    int err;
    NTSTATUS status;
  };
  const Fault kFaults[] = {{"dir", EIO, STATUS_IO_DEVICE_ERROR},
                           {"dir:28", ENOSPC, STATUS_DISK_FULL}};
  for (const Fault &f : kFaults) {
    for (const DurableCase &c : cases()) {
      SCOPED_TRACE(std::string(c.name) + " with " + f.fault);
      prepare(c);
      result r = kovadmin_with_fault(f.fault, c.args, c.input);
      EXPECT_EQ(r.status, 7) << describe(r);
      const std::string command = c.args[0];
      // The first line: no line of the backend before it that says less.
      const std::vector<std::string> lines = split_lines(r.err);
      ASSERT_FALSE(lines.empty()) << describe(r);
      EXPECT_EQ(lines[0], "kovadmin: " + command + ": the change is made and visible in " +
                              kovpasswd_ + ", but its directory could not be synced (" +
                              strerror(f.err) + "): the change may not survive a power cut (" +
                              status_words(f.status) + ")")
          << describe(r);
      EXPECT_EQ(r.out, "") << "no success is reported";
      expect_changed(c, false);
      EXPECT_TRUE(kovtest::copies_beside(kovpasswd_).empty());
    }
  }
}

// A file system that answers EINVAL does not sync directories at all; the
// change is as done as it can be there.
TEST_F(KovadminDurable, AFileSystemThatDoesNotSyncDirectoriesLetsTheCommandThrough) {
  for (const DurableCase &c : cases()) {
    SCOPED_TRACE(c.name);
    prepare(c);
    result r = kovadmin_with_fault("dir:22", c.args, c.input);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(contains(r.err, "synced")) << describe(r);
    expect_changed(c, true);
  }
}

// A rename whose last step replaced the file but could not sync its
// directory is made (the Unix user and the file both hold the new name) and
// says so as every such change does, not that it could not rename.
TEST_F(KovadminDurable, ARenameWhoseLastStepIsNotSyncedIsMadeAndSaysSo) {
  const std::string script = std::string(KOV_SOURCE_DIR) + "/demo/rename-user.sh";
  write_settings("rename user script = /bin/sh '" + script + "' '" + passwd_ + "' %uold %unew\n");
  const std::string alice = line("alice", 2001), bob = line("bob", 2002);
  write_file(kovpasswd_, alice + bob);
  result r = kovadmin_with_fault("dir", {"rename", "alice", "alicia"}, nullptr);
  EXPECT_EQ(r.status, 7) << describe(r);
  const std::vector<std::string> lines = split_lines(r.err);
  ASSERT_FALSE(lines.empty()) << describe(r);
  EXPECT_EQ(lines[0], "kovadmin: rename: the change is made and visible in " + kovpasswd_ +
                          ", but its directory could not be synced (" + strerror(EIO) +
                          "): the change may not survive a power cut (" +
                          status_words(STATUS_IO_DEVICE_ERROR) + ")")
      << describe(r);
  EXPECT_FALSE(contains(r.err, "could not rename")) << describe(r);
  EXPECT_FALSE(contains(r.out, "renamed alice to alicia")) << "no success is reported";
  // The new line, added at the end, holds the old one's fields; the old goes.
  EXPECT_EQ(file(), bob + line("alicia", 2001));
}

}  // namespace
