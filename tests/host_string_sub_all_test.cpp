// The host's shell-safe substitution of several placeholders in one pass, and
// what it tells of an insert it had to change.
#include <gtest/gtest.h>

#include <string>

#include "kovtest.h"

namespace {

const struct nestmem_sub kRename[] = {{"%unew", nullptr}, {"%uold", nullptr}};

struct SubAllCase {
  const char *label;
  const char *text;
  const char *newname;
  const char *oldname;
  bool first_only;
  const char *expected;
  // The first insert that did not go in whole: its index (2: none) and what
  // went in instead.
  size_t altered;
  const char *went_in;
};

const SubAllCase kCases[] = {
    {"both", "mv %uold %unew", "b", "a", false, "mv a b", 2, ""},
    {"every place", "%unew %uold %unew", "b", "a", false, "b a b", 2, ""},
    {"only the first", "%unew %uold %unew", "b", "a", true, "b %uold %unew", 2, ""},
    // What goes in is never searched again.
    {"a placeholder in a name", "x %unew y", "%uold", "a", false, "x %uold y", 2, ""},
    {"the other way round", "%uold %unew", "n", "%unew", false, "%unew n", 2, ""},
    {"adjacent", "%unew%uold", "b", "a", false, "ba", 2, ""},
    {"no placeholder", "plain", "b", "a", false, "plain", 2, ""},
    {"a prefix only", "%une %uol", "b", "a", false, "%une %uol", 2, ""},
    // The shell-safe filter, per place.
    {"a blank dropped", "mv %uold %unew", "b c", "a", false, "mv a bc", 0, "bc"},
    {"the old name's first", "mv %uold %unew", "b;c", "a b", false, "mv ab bc", 1, "ab"},
    {"trailing dollar before a blank", "mv %unew x", "h$", "a", false, "mv h$ x", 2, ""},
    {"trailing dollar at the end", "mv %unew", "h$", "a", false, "mv h$", 2, ""},
    {"trailing dollar before a quote", "mv '%unew'", "h$", "a", false, "mv 'h'", 0, "h"},
    {"judged at each place", "%unew;%unew", "h$", "a", false, "h;h$", 0, "h"},
};

class StringSubAllTest : public ::testing::TestWithParam<SubAllCase> {};

TEST_P(StringSubAllTest, OnePassThroughTheShellSafeFilter) {
  const SubAllCase &c = GetParam();
  const struct nestmem_sub subs[] = {{kRename[0].pattern, c.newname},
                                     {kRename[1].pattern, c.oldname}};
  struct nestmem_sub_altered altered;
  char *out = nestmem_string_sub_all(nullptr, c.text, subs, 2, true, c.first_only, true, &altered);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, c.expected);
  EXPECT_EQ(altered.sub, c.altered);
  if (altered.sub < 2) {
    EXPECT_EQ(std::string(out + altered.offset, altered.length), c.went_in);
  }
  nestmem_free(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, StringSubAllTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SubAllCase> &info) {
                           std::string name;
                           for (const char *p = info.param.label; *p != '\0'; p++) {
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(StringSubAllEdgeTest, UnfilteredNullAndShortMemory) {
  const struct nestmem_sub subs[] = {{"%u", "a;b"}, {"", "never"}, {"%v", nullptr}};
  struct nestmem_sub_altered altered;
  // Without the filter every insert goes in whole; an empty pattern matches
  // nowhere; a null insert is empty.
  char *out = nestmem_string_sub_all(nullptr, "x %u %v y", subs, 3, false, false, true, &altered);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "x a;b  y");
  EXPECT_EQ(altered.sub, 3u);
  nestmem_free(out);

  EXPECT_EQ(nestmem_string_sub_all(nullptr, nullptr, subs, 3, true, false, true, &altered),
            nullptr);
  EXPECT_EQ(altered.sub, 3u);

  void *ctx = nestmem_zero(nullptr, 0, "ctx");
  out = nestmem_string_sub_all(ctx, "%u", subs, 1, true, false, true, nullptr);
  EXPECT_EQ(nestmem_parent(out), ctx);
  nestmem_fail_after(0);
  EXPECT_EQ(nestmem_string_sub_all(ctx, "%u", subs, 1, true, false, true, nullptr), nullptr);
  nestmem_fail_after(-1);
  EXPECT_EQ(nestmem_total_blocks(ctx), 2u);
  nestmem_free(ctx);
}

}  // namespace
