// The password files of the check tests, as a table of named cases: each
// with the problems check finds in it (line and kind) and, where it matters,
// the accounts it counts and a part of what it says.
#pragma once

#include <string>
#include <vector>

#include "kovtest.h"

namespace check_cases {

using kovtest::kov_line;

inline const std::string kX(32, 'X');
inline const std::string kHash = kovtest::hex32(0xAB);

inline std::string line(const std::string &name, unsigned uid) {
  return kov_line(name, uid, kX, kHash);
}

// Expected problem: its line (0: the file) and kind.
struct problem {
  size_t line;
  std::string kind;
};

struct check_case {
  const char *name;
  std::string content;
  std::vector<problem> problems;
  int accounts = -1;       // the accounts it counts (-1: not asked)
  const char *says = "";   // a part of the text report
  const char *never = "";  // a part the text report must not hold (empty: none)
};

inline void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

inline std::string a_long_line() {
  // A valid line padded past the reader's 255 bytes.
  std::string l = line("alice", 2001);
  l.pop_back();
  return l + std::string(300 - l.size(), 'Z') + "\n";
}

inline const std::vector<check_case> kCases = {
    {"Clean", line("alice", 2001) + line("bob", 2002) + "# a comment\n\n", {}},
    {"OldFormsAreClean",
     "alice:2001:" + kX + ":\n" + "bob:2002:" + kX + ":" + kHash + ":\n" + "carol:2003:" + kX +
         ":" + kHash + ":[U          ]:\n",
     {}},
    {"PlaceholdersAreClean",
     kov_line("alice", 2001, "NO PASSWORDXXXXXXXXXXXXXXXXXXXXX", "NO PASSWORDXXXXXXXXXXXXXXXXXXXXX",
              "NU         "),
     {}},
    {"NoColon", line("alice", 2001) + "just text\n", {{2, "malformed"}}},
    {"NegativeUid", "alice:-5:" + kX + ":" + kHash + ":\n", {{1, "malformed"}}},
    {"UidNotANumber", "alice:x1:" + kX + ":\n", {{1, "malformed"}}},
    {"NoColonAfterUid", "alice:2001\n", {{1, "malformed"}}},
    {"UidBeyond32Bits", "alice:4294967296:" + kX + ":" + kHash + ":\n", {{1, "malformed"}}},
    {"EmptyName", ":2001:" + kX + ":" + kHash + ":\n", {{1, "malformed"}, {1, "no-unix-user"}}},
    {"LmFieldTooShort", "alice:2001:ABC:\n", {{1, "malformed"}}},
    {"LmNotHex", "alice:2001:" + std::string(32, 'Q') + ":" + kHash + ":\n", {{1, "malformed"}}},
    {"NtFieldTooShort", "alice:2001:" + kX + ":ABCD:\n", {{1, "malformed"}}},
    {"NtNotHex", kov_line("alice", 2001, kX, std::string(32, 'g')), {{1, "malformed"}}},
    {"TextAfterNt", "alice:2001:" + kX + ":" + kHash + ":junk\n", {{1, "malformed"}}},
    {"BadFlagLetter", kov_line("alice", 2001, kX, kHash, "Q          "), {{1, "malformed"}}},
    {"ShortFlags", "alice:2001:" + kX + ":" + kHash + ":[U]:LCT-00000000:\n", {{1, "malformed"}}},
    {"BadTime", kov_line("alice", 2001, kX, kHash, "U          ", "0000000G"), {{1, "malformed"}}},
    {"TextAfterTime",
     "alice:2001:" + kX + ":" + kHash + ":[U          ]:LCT-00000000:x\n",
     {{1, "malformed"}}},
    {"CarriageReturn",
     line("bob", 2002) + "alice:2001:" + kX + ":" + kHash + ":\r\n",
     {{2, "malformed"}}},
    {"NulByte",
     line("bob", 2002) + std::string("alice:2001:\0:", 13) + kX + ":\n",
     {{2, "malformed"}}},
    {"LongerThanTheReader", line("bob", 2002) + a_long_line(), {{2, "malformed"}}},
    {"NoFinalNewline",
     line("bob", 2002) + "alice:2001:" + kX + ":" + kHash + ":",
     {{2, "malformed"}}},
    {"DuplicateNameIgnoringCase",
     line("alice", 2001) + line("bob", 2002) + line("ALICE", 2005),
     {{3, "duplicate-name"}}},
    // bob's Unix uid is 2002: his line's uid is also not his.
    {"DuplicateUid",
     line("alice", 2001) + line("bob", 2001),
     {{2, "duplicate-uid"}, {2, "uid-differs"}}},
    // root and toor are both Unix uid 0: one SID for two accounts.
    {"DuplicateSid", line("root", 0) + line("toor", 7), {{2, "uid-differs"}, {2, "duplicate-sid"}}},
    {"NoUnixUser", line("alice", 2001) + line("ghost", 4000), {{2, "no-unix-user"}}},
    // 1000 + 2 * 3000000000 passes 32 bits.
    {"UidWithoutRid",
     line("big", 7) + line("alice", 2001),
     {{1, "uid-differs"}, {1, "uid-without-rid"}}},
    // The account is built with the Unix user's uid 2003, and a lookup by its
    // SID looks for a line of uid 2003.
    {"UidDiffersFromTheUnixUser",
     line("alice", 2001) + line("carol", 3003),
     {{2, "uid-differs"}},
     2,
     "the stored uid 3003 of 'carol' is not the Unix user's uid 2003 (the backend cannot find "
     "the account by its SID); to mend: kovadmin edit, and give line 2 the uid 2003\n"},
    // The reader skips a uid above 32 bits and takes the next line of the
    // name: no duplicate, two accounts, and the line is not "misread".
    {"UidBeyond32BitsThenTheLiveLine",
     "alice:4294968297:" + kX + ":" + kHash + ":\n" + line("alice", 2001) + line("bob", 2002),
     {{1, "malformed"}},
     2,
     "the backend skips the line",
     "misread"},
    // Behind a NUL byte the reader sees nothing, but the fields before it
    // make an account, which the next line then duplicates.
    {"NulAfterTheFieldsIsAnAccount",
     "alice:2001:" + kX + ":" + kHash + ":" + std::string("\0junk", 5) + "\n" + line("ALICE", 2005),
     {{1, "malformed"}, {2, "duplicate-name"}},
     2,
     "holds a NUL byte"},
    {"NulInTheNtHashIsAnAccount",
     "alice:2001:" + kX + ":AB" + std::string("\0", 1) + std::string(29, '1') + ":\n",
     {{1, "malformed"}},
     1},
    {"NulFirst", std::string("\0abc\n", 5) + line("alice", 2001), {{1, "malformed"}}, 1},
    // 158 characters of name and 4 of uid: read, but its time lies beyond
    // what the reader takes, so no change can store it again.
    {"NameTooLongToChange",
     line(std::string(158, 'n'), 2001),
     {{1, "malformed"}, {1, "no-unix-user"}},
     1,
     "cannot change it"},
};

}  // namespace check_cases
