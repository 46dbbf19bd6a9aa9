// The host's one rule for names, as the backend's lookups compare them: two
// names are one exactly when strcasecmp says so (in the C locale, which
// nothing here changes: only A-Z fold), and names that are one have one
// hash, so a table keyed by the folded hash finds every duplicate.
#include <strings.h>

#include <string>

#include "kovtest.h"

namespace {

// Every pair of bytes, as the middle of a name.
TEST(HostNames, NamesAreOneExactlyWhenStrcasecmpSaysSoAndThenHashAlike) {
  for (int a = 1; a < 256; a++) {
    for (int b = 1; b < 256; b++) {
      const std::string x = "n" + std::string(1, static_cast<char>(a)) + "e";
      const std::string y = "n" + std::string(1, static_cast<char>(b)) + "e";
      const bool one = strcasecmp(x.c_str(), y.c_str()) == 0;
      ASSERT_EQ(name_equal(x, y), one) << a << " " << b;
      ASSERT_EQ(strequal(x.c_str(), y.c_str()), one) << a << " " << b;
      if (one) {
        ASSERT_EQ(name_fold_hash(x), name_fold_hash(y)) << a << " " << b;
      }
    }
  }
  EXPECT_FALSE(name_equal("alice", "alic"));  // a prefix is another name
  EXPECT_FALSE(name_equal("alice", "alicex"));
}

// FNV-1a as published: the offset basis for nothing, and the 64-bit value
// of "a" and "foobar".
TEST(HostNames, TheHashIsFnv1a) {
  EXPECT_EQ(fnv1a_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_hash("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(name_fold_hash("FooBar"), fnv1a_hash("foobar"));
}

}  // namespace
