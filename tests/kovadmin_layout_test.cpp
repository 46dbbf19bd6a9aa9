// The layout of the password file: no line lies across a 4096-aligned
// offset, so that every change of one line is one write within one block.
// An append that would cross pads up to the offset and writes the line from
// it, in place; an update of a line that crosses in an old file replaces the
// file once, laid out, and every later change is in place. The padding reads
// as nothing to every command. Driven through the built kovadmin and module,
// on real files; the cut of a write at a block offset by a shim.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kovadmin_support.h"
#include "layout_check.h"

namespace {

using kovadmin_test::describe;
using kovadmin_test::KovadminTest;
using kovadmin_test::result;
using kovtest::first_crossing_line;
using kovtest::hex32;
using kovtest::kLayoutBlock;
using kovtest::kov_line;
using kovtest::read_file;
using kovtest::without_padding;
using kovtest::write_file;

ino_t inode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string account(const std::string &name, unsigned uid) {
  return kov_line(name, uid, hex32(0x11), hex32(0x22));
}

// Comment lines of `total` bytes in all, none of them the padding's form
// (the file is an old one, laid out by hand).
std::string filler(size_t total) {
  std::string out;
  while (total > 0) {
    size_t n = total > 100 ? 100 : total;
    if (total - n == 1) n--;  // no line of a newline alone
    out += n == 1 ? "\n" : "#" + std::string(n - 2, 'f') + "\n";
    total -= n;
  }
  return out;
}

class KovadminLayout : public KovadminTest {
 protected:
  // Unix users u1000... for the accounts the test adds.
  void unix_users(int n) {
    std::string text = read_file(passwd_);
    for (int i = 0; i < n; i++) {
      text += kovtest::passwd_line(name(i), 3000 + static_cast<unsigned>(i));
    }
    write_file(passwd_, text, 0644);
  }
  // Names of lengths 1 to 40, so that the lines fall at every offset.
  static std::string name(int i) {
    return "u" + std::to_string(i) + std::string(static_cast<size_t>(i * 7 % 40), 'n');
  }
  result passwd(const std::string &who, const std::string &password) {
    return kovadmin_in({"passwd", who, "--password-stdin"}, password + "\n");
  }
  // kovadmin with the block-cut shim on the password file.
  result with_cut(const std::vector<std::string> &args, const std::string &input, bool kill) {
    std::vector<std::string> argv = {
        "/usr/bin/env", "LD_PRELOAD=" + kovtest::preloadable(KOV_HELPER(block_cut_shim)),
        "ASAN_OPTIONS=verify_asan_link_order=0", "BLOCK_CUT_PATH=" + kovpasswd_};
    if (kill) argv.push_back("BLOCK_CUT_KILL=1");
    for (const std::string &a : argv_of(args)) argv.push_back(a);
    return kovadmin_test::run_program(argv, &input);
  }
  // What the commands that read make of the file. The check counts the
  // file's lines, padding among them, as an editor does: that count is left
  // out, the verdicts are kept.
  std::string reading() {
    result check = kovadmin({"check"});
    std::string verdict = check.out + check.err;
    const std::string count_end = " lines, ";
    if (size_t e = verdict.find(count_end); e != std::string::npos) {
      size_t b = verdict.rfind(' ', e - 1);
      verdict.erase(b + 1, e + count_end.size() - b - 1);
    }
    return kovadmin({"list"}).out + "|" + kovadmin({"list", "--json"}).out + "|" +
           kovadmin({"show", "alice"}).out + "|" + verdict + std::to_string(check.status);
  }
};

// An append whose line would lie across a block offset writes padding up to
// the offset and the line from it, in place: the same file, the bytes before
// kept, the line within one block. The file ends at each distance before the
// offset, with or without the newline of its last line.
TEST_F(KovadminLayout, AnAppendThatWouldCrossIsPaddedInPlace) {
  struct Case {
    size_t before_end;  // bytes from the file's end to the next block offset
    bool newline;       // the last line has its newline
  };
  const Case cases[] = {{1, true},   {2, true},  {3, true},  {50, true},  {105, true},
                        {300, true}, {1, false}, {2, false}, {50, false}, {kLayoutBlock, true}};
  const std::string alice = account("alice", 2001);
  for (const Case &c : cases) {
    SCOPED_TRACE("ends " + std::to_string(c.before_end) + " before the offset" +
                 (c.newline ? "" : ", no newline"));
    std::string before = alice + filler(2 * kLayoutBlock - c.before_end - alice.size() -
                                        account("bob", 2002).size());
    before += account("bob", 2002);
    if (!c.newline) before.pop_back();
    write_file(kovpasswd_, before);
    const ino_t ino = inode_of(kovpasswd_);
    add("carol", "password");
    const std::string now = read_file(kovpasswd_);
    EXPECT_EQ(inode_of(kovpasswd_), ino) << "written in place";
    EXPECT_TRUE(kovtest::copies_beside(kovpasswd_).empty());
    EXPECT_EQ(now.substr(0, before.size()), before);
    const size_t at = now.find("carol:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(first_crossing_line(now.substr(at)), std::string::npos) << now.substr(before.size());
    EXPECT_EQ(at / kLayoutBlock, (now.size() - 1) / kLayoutBlock) << "within one block";
    EXPECT_EQ(without_padding(now.substr(0, at)), before + (c.newline ? "" : "\n"));
    EXPECT_EQ(kovadmin({"show", "bob"}).status, 0);
  }
}

// The one write of padding and line, cut at the block offset: a process that
// lives cuts the file back to what it was; one killed there leaves the
// padding, which every command reads as nothing.
TEST_F(KovadminLayout, AnAppendCutAtTheOffsetLeavesAFileThatReadsAsBefore) {
  const std::string alice = account("alice", 2001);
  for (bool newline : {true, false}) {
    for (bool kill : {false, true}) {
      SCOPED_TRACE(std::string(kill ? "killed" : "living") + (newline ? "" : ", no newline"));
      std::string before = alice + filler(kLayoutBlock - 40 - alice.size());
      if (!newline) before.pop_back();
      write_file(kovpasswd_, before);
      const std::string read_before = reading();
      result r = with_cut({"add", "carol", "--password-stdin"}, "password\n", kill);
      const std::string now = read_file(kovpasswd_);
      if (kill) {
        EXPECT_EQ(r.status, 128 + SIGKILL) << describe(r);
        EXPECT_EQ(now.size(), kLayoutBlock) << "cut at the offset";
        EXPECT_EQ(now.substr(0, before.size()), before);
        EXPECT_EQ(without_padding(now), before + (newline ? "" : "\n"));
      } else {
        EXPECT_NE(r.status, 0) << describe(r);
        EXPECT_EQ(now, before) << "cut back";
      }
      EXPECT_EQ(reading(), read_before);
      EXPECT_EQ(now.find("carol"), std::string::npos);
    }
  }
}

// A line that crosses a block offset in an old file: its first change
// replaces the file, laid out (the line moved to the offset, every other line
// as it was); the next change of it, and of every other line, is in place.
TEST_F(KovadminLayout, AnOldCrossingLineIsLaidOutByItsFirstChangeAndChangedInPlaceAfter) {
  struct Case {
    const char *what;
    size_t into;  // bytes of bob's line before the offset
    std::vector<std::string> first;
  };
  const std::string pw = "--password-stdin";
  const std::vector<Case> cases = {
      {"the offset in the LM hash", 20, {"passwd", "bob", pw}},
      {"the offset in the NT hash", 60, {"passwd", "bob", pw}},
      {"the offset in the flags", 80, {"set", "bob", "--disable"}},
      {"the offset in the time", 100, {"passwd", "bob", pw}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string alice = account("alice", 2001), bob = account("bob", 2002);
    const std::string carol = account("carol", 2003);
    const std::string head = alice + filler(kLayoutBlock - c.into - alice.size());
    write_file(kovpasswd_, head + bob + carol);
    const ino_t old_ino = inode_of(kovpasswd_);
    result r = kovadmin_in(c.first, "password\n");
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string now = read_file(kovpasswd_);
    const ino_t ino = inode_of(kovpasswd_);
    EXPECT_NE(ino, old_ino) << "the first change replaces the file";
    EXPECT_EQ(first_crossing_line(now), std::string::npos);
    const size_t at = now.find("bob:");
    EXPECT_EQ(at % kLayoutBlock, 0u) << "bob's line begins at the offset";
    EXPECT_EQ(now.substr(0, head.size()), head);
    EXPECT_EQ(now.substr(now.find('\n', at) + 1), carol);
    for (const char *who : {"bob", "alice", "carol", "bob"}) {
      SCOPED_TRACE(who);
      r = passwd(who, std::string("new of ") + who);
      ASSERT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(inode_of(kovpasswd_), ino) << "in place";
    }
    r = kovadmin({"set", "bob", "--enable"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(inode_of(kovpasswd_), ino) << "in place";
  }
}

// Many appends, and deletions among them: no line ever lies across a block
// offset, every account reads back, and the padding does not pile up (a
// deletion's copy lays the file out anew).
TEST_F(KovadminLayout, ManyAppendsAndDeletionsKeepEveryLineWithinABlock) {
  constexpr int kAccounts = 120;
  unix_users(kAccounts);
  write_file(kovpasswd_, "");
  const ino_t ino = inode_of(kovpasswd_);
  for (int i = 0; i < kAccounts; i++) {
    add(name(i), "pw" + std::to_string(i));
  }
  std::string now = read_file(kovpasswd_);
  EXPECT_EQ(inode_of(kovpasswd_), ino) << "every append in place";
  EXPECT_GT(now.size(), 3 * kLayoutBlock);
  EXPECT_EQ(first_crossing_line(now), std::string::npos);
  const std::string listed = kovadmin({"list"}).out;
  for (int i = 0; i < kAccounts; i++) {
    EXPECT_NE(listed.find(name(i) + " "), std::string::npos) << name(i);
  }
  // All but the last few go, from the front: every line after moves.
  for (int i = 0; i < kAccounts - 5; i++) {
    result r = kovadmin({"delete", name(i)});
    ASSERT_EQ(r.status, 0) << describe(r);
    now = read_file(kovpasswd_);
    ASSERT_EQ(first_crossing_line(now), std::string::npos) << "after deleting " << name(i);
  }
  EXPECT_EQ(now, without_padding(now)) << "no padding is left where none is needed";
  for (int i = kAccounts - 5; i < kAccounts; i++) {
    EXPECT_EQ(kovadmin({"show", name(i)}).status, 0) << name(i);
  }
}

// A padded file and the same lines without the padding read the same to
// list, show and check: the padding is nothing to report.
TEST_F(KovadminLayout, PaddingReadsAsNothingToListShowAndCheck) {
  const std::string alice = account("alice", 2001), bob = account("bob", 2002);
  const std::string unpadded = alice + filler(kLayoutBlock - 30 - alice.size()) + bob;
  write_file(kovpasswd_, unpadded);
  const std::string plain = reading();
  ASSERT_EQ(passwd("bob", "password").status, 0);  // lays the file out
  const std::string padded = read_file(kovpasswd_);
  ASSERT_NE(padded.size(), unpadded.size()) << "padding was put in";
  ASSERT_EQ(padded.find("bob:") % kLayoutBlock, 0u);
  // The same file with bob's old hashes: only the padding differs.
  write_file(kovpasswd_, padded.substr(0, padded.find("bob:")) + bob);
  EXPECT_EQ(reading(), plain);
  result check = kovadmin({"check"});
  EXPECT_EQ(check.status, 0) << describe(check);
}

}  // namespace
