// What the backend can store, asked through the loaded module before a
// change: the store's own rules, in its own words; the parts not given are
// not judged, and a name without its uid is judged by its characters alone.
#include <gtest/gtest.h>

#include <string>

#include "kovtest.h"

namespace {

struct StorableCase {
  const char *name;
  struct pdb_storable what;
  const char *reason;  // null: storable
};

TEST(PdbStorable, TheBackendSaysWhatItCannotStore) {
  kovtest::reset_settings();
  kovtest::Backend b(nullptr);
  const std::string n155(155, 'n');
  const StorableCase cases[] = {
      {"PlainName", {"alice", false, 0, false, 0}, nullptr},
      {"EmptyName", {"", false, 0, false, 0}, "empty user name"},
      {"Colon", {"al:ice", false, 0, false, 0}, "user name contains ':'"},
      {"LineBreak", {"al\nice", false, 0, false, 0}, "user name contains a line break"},
      {"LeadingHash", {"#alice", false, 0, false, 0}, "user name begins with '#'"},
      // 155 characters and a 4-digit uid: one more than the line holds.
      {"LongNameWithItsUid",
       {n155.c_str(), true, 2004, false, 0},
       "user name and uid too long for a line"},
      {"LongNameWithoutUid", {n155.c_str(), false, 0, false, 0}, nullptr},
      {"LongNameShortUid", {n155.c_str(), true, 7, false, 0}, nullptr},
      {"ElevenFlags", {nullptr, false, 0, true, 0x07FF}, nullptr},
      {"TwelveFlags",
       {nullptr, false, 0, true, 0xFFFF},
       "account flags do not fit the flags field"},
      {"HighFlags",
       {nullptr, false, 0, true, 0x10010},
       "the file keeps only account flags below 0x10000"},
      {"NameJudgedFirst", {"a:b", false, 0, true, 0x10010}, "user name contains ':'"},
      {"NothingGiven", {nullptr, false, 0, false, 0}, nullptr},
  };
  for (const StorableCase &c : cases) {
    SCOPED_TRACE(c.name);
    const char *why = pdb_call_unstorable_reason(b.methods(), &c.what);
    if (c.reason == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, c.reason);
    }
  }
  EXPECT_EQ(pdb_call_unstorable_reason(b.methods(), nullptr), nullptr);
}

}  // namespace
