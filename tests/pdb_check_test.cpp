// The backend's check of its file, through the loaded module and the host's
// check_file call: one report per line with its place in the file, the
// backend's verdict, the name and the uid; read-only, for any path the
// backend is constructed with; failures with their cause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::write_file;

struct Seen {
  uint64_t number, offset, length;
  pdb_line_kind kind;
  std::string name;  // "-" for none
  bool has_uid;
  uint32_t uid;
  bool has_reason, has_loss;
};

bool collect(const pdb_line_report *l, void *arg) {
  static_cast<std::vector<Seen> *>(arg)->push_back(
      {l->number, l->offset, l->length, l->kind, l->name != nullptr ? l->name : "-", l->has_uid,
       l->uid, l->reason != nullptr, l->loss != nullptr});
  return true;
}

class PdbCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { kovtest::reset_settings({{"kov passwd file", dir.file("unused")}}); }
  kovtest::TempDir dir;
};

TEST_F(PdbCheckTest, EveryLineWithItsPlaceAndVerdict) {
  const std::string X(32, 'X'), H = hex32(0xAB);
  const std::string lines[] = {
      kov_line("alice", 1001, X, H),                // 1 account
      "# comment\n",                                // 2 not a record
      "\n",                                         // 3 not a record
      "bob:4294968297:" + X + ":" + H + ":\n",      // 4 skipped: uid out of range
      "carol:1003:" + X + ":" + H + ":junk\n",      // 5 account that loses its tail
      kov_line(std::string(158, 'n'), 1004, X, H),  // 6 cannot be changed: past 255 bytes
      "no colon here\n",                            // 7 skipped, no name
      "dave:1005:" + X + ":" + H + ":",             // 8 no final newline
  };
  std::string content;
  for (const auto &l : lines) content += l;
  // Another path than the configured one: the check reads what it was given.
  const std::string path = dir.file("copy");
  write_file(path, content, 0640);
  kovtest::Backend b(path);
  std::vector<Seen> seen;
  ASSERT_EQ(pdb_call_check_file(b.methods(), collect, &seen), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 8u);
  uint64_t offset = 0;
  for (size_t i = 0; i < seen.size(); i++) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(seen[i].number, i + 1);
    EXPECT_EQ(seen[i].offset, offset);
    EXPECT_EQ(seen[i].length, lines[i].size());
    offset += lines[i].size();
  }
  const pdb_line_kind kinds[] = {PDB_LINE_ACCOUNT,   PDB_LINE_NOT_RECORD, PDB_LINE_NOT_RECORD,
                                 PDB_LINE_MALFORMED, PDB_LINE_ACCOUNT,    PDB_LINE_UNCHANGEABLE,
                                 PDB_LINE_MALFORMED, PDB_LINE_ACCOUNT};
  const std::string names[] = {"alice", "-",   "-", "bob", "carol", std::string(158, 'n'),
                               "-",     "dave"};
  const bool losses[] = {false, false, false, false, true, true, false, true};
  for (size_t i = 0; i < seen.size(); i++) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(seen[i].kind, kinds[i]);
    EXPECT_EQ(seen[i].name, names[i]);
    EXPECT_EQ(seen[i].has_loss, losses[i]);
    bool record = kinds[i] == PDB_LINE_ACCOUNT || kinds[i] == PDB_LINE_UNCHANGEABLE;
    EXPECT_EQ(seen[i].has_uid, record);
    EXPECT_EQ(seen[i].has_reason,
              kinds[i] == PDB_LINE_MALFORMED || kinds[i] == PDB_LINE_UNCHANGEABLE);
  }
  EXPECT_EQ(seen[0].uid, 1001u);
  EXPECT_EQ(seen[7].uid, 1005u);
  // Read-only: the mode stays, the content stays.
  EXPECT_EQ(kovtest::file_mode(path), 0640u);
  EXPECT_EQ(kovtest::read_file(path), content);
}

TEST_F(PdbCheckTest, AVisitThatSaysStopEndsTheWalk) {
  const std::string path = dir.file("kovpasswd");
  write_file(path, kov_line("a", 1, hex32(1), hex32(2)) + kov_line("b", 2, hex32(1), hex32(2)));
  kovtest::Backend b(path);
  int calls = 0;
  auto once = [](const pdb_line_report *, void *arg) {
    ++*static_cast<int *>(arg);
    return false;
  };
  EXPECT_EQ(pdb_call_check_file(b.methods(), once, &calls), STATUS_SUCCESS);
  EXPECT_EQ(calls, 1);
}

TEST_F(PdbCheckTest, AMissingFileIsNotCreatedAndItsCauseIsKept) {
  const std::string path = dir.file("missing");
  kovtest::Backend b(path);
  std::vector<Seen> seen;
  EXPECT_EQ(pdb_call_check_file(b.methods(), collect, &seen), STATUS_NO_SUCH_FILE);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(kovtest::file_exists(path));
  struct pdb_failure f;
  pdb_call_last_failure(b.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_NOT_FOUND);
  EXPECT_EQ(f.unix_error, ENOENT);
  ASSERT_NE(f.operation, nullptr);

  // A directory is no file to check.
  kovtest::Backend d(dir.path());
  EXPECT_NE(pdb_call_check_file(d.methods(), collect, &seen), STATUS_SUCCESS);
  pdb_call_last_failure(d.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_NOT_REGULAR);
}

}  // namespace
