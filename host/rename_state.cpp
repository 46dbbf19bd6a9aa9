// The states of a rename, from what the file and the Unix users hold.
#include "rename_state.h"

enum pdb_rename_state pdb_rename_state_of(const struct pdb_rename_facts *f) {
  const auto is = [](enum pdb_presence p) { return p == PDB_PRESENCE_PRESENT; };
  if (f->old_line == PDB_PRESENCE_UNKNOWN || f->new_line == PDB_PRESENCE_UNKNOWN ||
      f->old_user == PDB_PRESENCE_UNKNOWN || f->new_user == PDB_PRESENCE_UNKNOWN) {
    return PDB_RENAME_UNKNOWN;
  }
  const bool lo = is(f->old_line), ln = is(f->new_line), uo = is(f->old_user), un = is(f->new_user);
  if (lo && !ln && uo) {
    return PDB_RENAME_UNTOUCHED;
  }
  if (lo && ln && uo && !un) {
    return PDB_RENAME_INTERIM_LEFT;
  }
  if (lo && ln && !uo && un) {
    return PDB_RENAME_OLD_LINE_LEFT;
  }
  if (lo && !ln && !uo && un) {
    return PDB_RENAME_USER_RENAMED_ONLY;
  }
  if (!lo && ln && !uo && un) {
    return PDB_RENAME_DONE;
  }
  return PDB_RENAME_OTHER;
}
