// What a rename of an account leaves, and what that makes of the rename.
//
// A backend's rename is several steps with no lock held across them: a line
// under the new name, a script that renames the Unix user, the removal of one
// of the two lines. Between any two of them the file and the Unix users hold
// one of a few combinations, and each asks for its own command to finish or
// undo the rename. pdb_rename_state_of() names the combination from four
// facts; the backend uses it for what a failed rename left, a checker for
// lines a killed rename left, so both tell the same states apart.
#pragma once

// Whether the file holds a line of a name, or there is a Unix user of it.
enum pdb_presence {
  PDB_PRESENCE_UNKNOWN,  // it could not be looked up
  PDB_PRESENCE_ABSENT,
  PDB_PRESENCE_PRESENT,
};

// The four facts of a rename of OLD to NEW.
struct pdb_rename_facts {
  enum pdb_presence old_line;
  enum pdb_presence new_line;
  enum pdb_presence old_user;
  enum pdb_presence new_user;
};

enum pdb_rename_state {
  PDB_RENAME_UNKNOWN,    // a line could not be looked up, or a Unix user
  PDB_RENAME_UNTOUCHED,  // the line of OLD only, and the Unix user OLD
  // Both lines, the Unix user still OLD: removing the line of NEW undoes it.
  PDB_RENAME_INTERIM_LEFT,
  // Both lines, the Unix user NEW and none of OLD: removing the line of OLD
  // finishes it.
  PDB_RENAME_OLD_LINE_LEFT,
  // The line of OLD only, the Unix user NEW and none of OLD: renaming the Unix
  // user back undoes it.
  PDB_RENAME_USER_RENAMED_ONLY,
  PDB_RENAME_DONE,   // the line of NEW only, the Unix user NEW and none of OLD
  PDB_RENAME_OTHER,  // none of these: no one command mends it
};

// The state the four facts make. A Unix user OLD beside the line of OLD alone
// is "untouched" whatever NEW is: the rename has not reached the Unix users.
enum pdb_rename_state pdb_rename_state_of(const struct pdb_rename_facts *facts);
