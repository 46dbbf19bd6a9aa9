// A line that a change rewrites whole (it lies across a 4096-byte offset of
// the file, or its form cannot take the change in place) keeps every byte it
// had after its fields: other programs put fields of their own there. The
// same line on either side of the offset gives the same line after the
// change.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kovpasswd_store.h"
#include "kovtest.h"
#include "layout_check.h"

namespace {

using kovtest::LogCapture;
using kovtest::read_file;
using kovtest::TempDir;
using kovtest::write_file;

const std::string kLm = kovtest::hex32(0x11);
const std::string kNt = kovtest::hex32(0x22);
const unsigned char kNewLm[16] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                  0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
const unsigned char kNewNt[16] = {0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB,
                                  0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB};
const std::string kFields = "bob:1000:" + kovtest::hex32(0xAA) + ":" + kovtest::hex32(0xBB) +
                            ":[U          ]:LCT-12345678:";

// A comment line that makes the next line begin at `at`.
std::string padding_to(size_t at) { return "#" + std::string(at - 2, 'p') + "\n"; }

struct TailCase {
  const char *what;
  std::string kept;  // the bytes after the line's fields
};

TEST(RewriteKeeps, TheBytesAfterTheFieldsOnEitherSideOfABlockOffset) {
  const std::string full_fields = "bob:1000:" + kLm + ":" + kNt + ":[U          ]:LCT-5F000000:";
  const std::vector<TailCase> cases = {
      {"another program's fields", "site=7:0042"},
      {"a single byte", "x"},
      {"text past the reader's view", std::string(300, 's') + ":end"},
      {"a NUL byte among them", std::string("a\0b:c", 5)},
      {"a carriage return at the end", "site=7\r"},
  };
  // The line begins 10 bytes before the offset (the change crosses it and
  // rewrites the line whole) or at the offset (the change is in place).
  const std::vector<size_t> starts = {4096 - 10, 4096};
  for (const TailCase &c : cases) {
    for (size_t start : starts) {
      SCOPED_TRACE(std::string(c.what) + ", line at " + std::to_string(start));
      TempDir dir;
      const std::string path = dir.file("kovpasswd");
      const std::string before = padding_to(start);
      const std::string after_line = "alice:1001:" + kLm + ":" + kNt + ":\n";
      write_file(path, before + full_fields + c.kept + "\n" + after_line);
      kovpasswd_privates state{};
      state.kovpasswd_file = path.c_str();
      kov_passwd r{};
      r.kov_name = "bob";
      r.kov_passwd = kNewLm;
      r.kov_nt_passwd = kNewNt;
      r.acct_ctrl = 0x0010;
      r.pass_last_set_time = 0x12345678;
      LogCapture log;
      EXPECT_TRUE(mod_kovfilepwd_entry(&state, &r)) << log.dump();
      // The line rewritten may gain padding before it (the copy lays it
      // out); nothing else changes.
      const std::string now = read_file(path);
      EXPECT_EQ(kovtest::without_padding(now), before + kFields + c.kept + "\n" + after_line);
      EXPECT_EQ(kovtest::first_crossing_line(now), std::string::npos);
      nestmem_tos_free();
    }
  }
}

// The forms that are rewritten wherever they lie keep what follows their
// last field too; a broken field is replaced, not kept twice.
TEST(RewriteKeeps, WhatFollowsTheLastFieldOfEachForm) {
  const std::string head = "bob:1000:" + kLm + ":" + kNt + ":";
  struct FormCase {
    const char *what;
    std::string line;  // without its newline
    std::string kept;
  };
  const std::vector<FormCase> cases = {
      {"old form with text after the NT field", head + "site=7", "site=7"},
      {"flags without a time, then ':' and text", head + "[U          ]:site=7", "site=7"},
      {"flags of another width, time, text", head + "[U]:LCT-00000001:site=7", "site=7"},
      {"flags without their ']'", head + "[U   ", ""},
      {"no NT field", "bob:1000:" + kLm + ":0123", ""},
  };
  for (const FormCase &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("kovpasswd");
    write_file(path, c.line + "\n");
    kovpasswd_privates state{};
    state.kovpasswd_file = path.c_str();
    kov_passwd r{};
    r.kov_name = "bob";
    r.kov_passwd = kNewLm;
    r.kov_nt_passwd = kNewNt;
    r.acct_ctrl = 0x0010;
    r.pass_last_set_time = 0x12345678;
    LogCapture log;
    EXPECT_TRUE(mod_kovfilepwd_entry(&state, &r)) << log.dump();
    EXPECT_EQ(read_file(path), kFields + c.kept + "\n");
    nestmem_tos_free();
  }
}

}  // namespace
