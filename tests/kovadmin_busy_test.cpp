// A lock held past the bound: every command says so in one clear line, and
// nothing more. The backend's own lines of the wait (a lock not granted, the
// errno text of the last try) stay in its log; shown before kovadmin's line
// they only told the same thing less clearly. A second process holds the
// lock (tests/helpers/lock_holder.cpp) while the commands run side by side.
#include <memory>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;
using kovtest::hex32;
using kovtest::kov_line;

struct BusyCase {
  const char *name;
  std::vector<std::string> args;
  const char *input;  // standard input, or null
};

const BusyCase kBusyCases[] = {
    {"passwd", {"passwd", "alice", "--password-stdin"}, "password\n"},
    {"set", {"set", "alice", "--disable"}, nullptr},
    {"delete", {"delete", "alice"}, nullptr},
    {"show", {"show", "alice"}, nullptr},
    {"add", {"add", "carol", "--password-stdin"}, "password\n"},
    {"list", {"list"}, nullptr},
    {"edit", {"edit"}, nullptr},
};

class KovadminBusy : public KovadminTest {};

TEST_F(KovadminBusy, ALockHeldPastTheBoundIsOneClearLine) {
  const std::string before = kov_line("alice", 2001, std::string(32, 'X'), hex32(0x22));
  write_file(kovpasswd_, before);
  setenv("EDITOR", "/bin/true", 1);
  started holder({KOV_HELPER(lock_holder), kovpasswd_, "w", "-1"}, {.hold_input = true});
  ASSERT_TRUE(holder.wait_for_output("ready\n"));
  // All at once: each waits out the whole bound.
  std::vector<std::string> inputs;
  inputs.reserve(std::size(kBusyCases));
  std::vector<std::unique_ptr<started>> runs;
  for (const BusyCase &c : kBusyCases) {
    run_options o;
    if (c.input != nullptr) {
      inputs.emplace_back(c.input);
      o.input = &inputs.back();
    }
    runs.push_back(std::make_unique<started>(argv_of(c.args), o));
  }
  for (size_t i = 0; i < runs.size(); i++) {
    const BusyCase &c = kBusyCases[i];
    SCOPED_TRACE(c.name);
    result r = runs[i]->wait();
    outputs_ += r.out + r.err;
    EXPECT_EQ(r.status, 6) << describe(r);
    const std::vector<std::string> lines = split_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << describe(r);
    EXPECT_EQ(lines[0].rfind("kovadmin: " + c.args[0] + ": ", 0), 0u) << lines[0];
    EXPECT_TRUE(contains(lines[0], kovpasswd_ + " is busy: another process held its lock for "))
        << lines[0];
  }
  unsetenv("EDITOR");
  EXPECT_EQ(holder.wait().status, 0);
  EXPECT_EQ(file(), before);
}

}  // namespace
