// The states of a rename from what the file and the Unix users hold, and the
// host's optional last_rename slot.
#include <gtest/gtest.h>

#include <cstring>

#include "kovtest.h"

namespace {

constexpr enum pdb_presence P = PDB_PRESENCE_PRESENT, A = PDB_PRESENCE_ABSENT,
                            U = PDB_PRESENCE_UNKNOWN;

struct StateCase {
  const char *label;
  struct pdb_rename_facts facts;  // old line, new line, old user, new user
  enum pdb_rename_state state;
};

const StateCase kStates[] = {
    {"nothing done yet", {P, A, P, A}, PDB_RENAME_UNTOUCHED},
    // The rename has not reached the Unix users: a Unix user of the new name
    // is someone else's.
    {"untouched beside another user of the new name", {P, A, P, P}, PDB_RENAME_UNTOUCHED},
    {"interim line left", {P, P, P, A}, PDB_RENAME_INTERIM_LEFT},
    {"old line left after the script", {P, P, A, P}, PDB_RENAME_OLD_LINE_LEFT},
    {"Unix user renamed, old line only", {P, A, A, P}, PDB_RENAME_USER_RENAMED_ONLY},
    {"done", {A, P, A, P}, PDB_RENAME_DONE},
    {"both lines and both users", {P, P, P, P}, PDB_RENAME_OTHER},
    {"both lines and no user", {P, P, A, A}, PDB_RENAME_OTHER},
    {"new line, old user", {A, P, P, A}, PDB_RENAME_OTHER},
    {"new line and both users", {A, P, P, P}, PDB_RENAME_OTHER},
    {"no line at all", {A, A, A, P}, PDB_RENAME_OTHER},
    {"old line, no user", {P, A, A, A}, PDB_RENAME_OTHER},
    {"old line unknown", {U, A, P, A}, PDB_RENAME_UNKNOWN},
    {"new line unknown", {P, U, P, A}, PDB_RENAME_UNKNOWN},
    // Not known is not absent: what would otherwise be "untouched" or
    // "done" cannot be told.
    {"old user unknown", {P, A, U, A}, PDB_RENAME_UNKNOWN},
    {"new user unknown", {A, P, A, U}, PDB_RENAME_UNKNOWN},
    {"new user unknown beside the old line only", {P, A, P, U}, PDB_RENAME_UNKNOWN},
};

class RenameStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(RenameStateTest, FourFactsMakeOneState) {
  const StateCase &c = GetParam();
  EXPECT_EQ(pdb_rename_state_of(&c.facts), c.state);
}

INSTANTIATE_TEST_SUITE_P(States, RenameStateTest, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<StateCase> &info) {
                           std::string name;
                           for (const char *p = info.param.label; *p != '\0'; p++) {
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// ---- the slot ----

NTSTATUS own_last_rename(struct pdb_methods *, struct pdb_rename_outcome *outcome) {
  outcome->script = PDB_STEP_FAILED;
  outcome->script_result = 3;
  outcome->state = PDB_RENAME_INTERIM_LEFT;
  return STATUS_SUCCESS;
}

NTSTATUS failing_last_rename(struct pdb_methods *, struct pdb_rename_outcome *outcome) {
  outcome->state = PDB_RENAME_DONE;  // half filled, then failed
  return STATUS_NOT_FOUND;
}

// An outcome with every field set to something, to see what a call clears.
struct pdb_rename_outcome scribbled() {
  struct pdb_rename_outcome o;
  memset(&o, 0x5a, sizeof(o));
  return o;
}

TEST(LastRenameSlotTest, TheDefaultIsNotOfferedAndClearsTheOutcome) {
  struct pdb_methods *m = nullptr;
  ASSERT_EQ(make_pdb_method(&m), STATUS_SUCCESS);
  EXPECT_FALSE(pdb_offers(m, PDB_SLOT_LAST_RENAME));
  struct pdb_rename_outcome o = scribbled();
  EXPECT_EQ(pdb_call_last_rename(m, &o), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(o.refused, PDB_RENAME_NOT_REFUSED);
  EXPECT_EQ(o.interim_line, PDB_STEP_NOT_REACHED);
  EXPECT_EQ(o.facts.old_line, PDB_PRESENCE_UNKNOWN);
  EXPECT_EQ(o.facts.new_user, PDB_PRESENCE_UNKNOWN);
  EXPECT_EQ(o.state, PDB_RENAME_UNKNOWN);
  EXPECT_EQ(pdb_call_last_rename(m, nullptr), STATUS_INVALID_PARAMETER);
  pdb_destroy(m);
}

TEST(LastRenameSlotTest, AFilledSlotIsOfferedAndAFailedOneGivesNothing) {
  struct pdb_methods *m = nullptr;
  ASSERT_EQ(make_pdb_method(&m), STATUS_SUCCESS);
  m->last_rename = own_last_rename;
  EXPECT_TRUE(pdb_offers(m, PDB_SLOT_LAST_RENAME));
  struct pdb_rename_outcome o = scribbled();
  ASSERT_EQ(pdb_call_last_rename(m, &o), STATUS_SUCCESS);
  EXPECT_EQ(o.script, PDB_STEP_FAILED);
  EXPECT_EQ(o.script_result, 3);
  EXPECT_EQ(o.state, PDB_RENAME_INTERIM_LEFT);
  // The fields the backend does not fill start cleared.
  EXPECT_EQ(o.last_step, PDB_STEP_NOT_REACHED);
  EXPECT_EQ(o.facts.old_line, PDB_PRESENCE_UNKNOWN);

  m->last_rename = failing_last_rename;
  o = scribbled();
  EXPECT_EQ(pdb_call_last_rename(m, &o), STATUS_NOT_FOUND);
  EXPECT_EQ(o.state, PDB_RENAME_UNKNOWN);
  pdb_destroy(m);
}

}  // namespace
