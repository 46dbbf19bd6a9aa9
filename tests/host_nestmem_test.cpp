// The host's allocator, its shell-safe substitution and its growable array.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

// Names of the blocks whose destructors have run, in that order. The tests share it, so one that
// compares it has to clear it first.
std::vector<std::string> g_order;

// The destructor gets the block itself while its bytes are still readable, and copies the name out
// before the block goes. It reads the block as a C string, so attach it only to string blocks.
void record_destructor(void *p) { g_order.push_back(static_cast<const char *>(p)); }

// Makes a block whose content is its own name, which is what lets record_destructor() report which
// block died. A null parent makes a root.
char *named(const void *parent, const char *name) {
  char *p = nestmem_strdup(parent, name);
  nestmem_set_destructor(p, record_destructor);
  return p;
}

TEST(NestmemTest, ChildrenGoWithTheirParentYoungestFirstDepthFirst) {
  g_order.clear();
  char *root = named(nullptr, "root");
  char *a = named(root, "a");
  named(a, "a1");
  named(a, "a2");
  named(root, "b");
  // The count takes in the block itself and every depth below it: root, a, a1, a2 and b.
  EXPECT_EQ(nestmem_total_blocks(root), 5u);
  EXPECT_EQ(nestmem_parent(a), root);
  EXPECT_EQ(nestmem_parent(root), nullptr);
  nestmem_free(root);
  // b is root's youngest child and goes first. Then a is taken, but its own children go before it,
  // again youngest first (a2, a1). The root is last.
  EXPECT_EQ(g_order, (std::vector<std::string>{"b", "a2", "a1", "a", "root"}));
}

TEST(NestmemTest, FreeingAChildLeavesParentAndSiblings) {
  g_order.clear();
  char *root = named(nullptr, "root");
  char *a = named(root, "a");
  char *b = named(root, "b");
  char *c = named(root, "c");
  nestmem_free(b);  // a middle sibling
  EXPECT_EQ(g_order, std::vector<std::string>{"b"});
  // Of the four blocks root, a and c are left, so unlinking b kept the chain between its
  // neighbours whole.
  EXPECT_EQ(nestmem_total_blocks(root), 3u);
  nestmem_free(c);  // the youngest
  nestmem_free(a);  // the last
  EXPECT_EQ(nestmem_total_blocks(root), 1u);
  // Freeing null is a harmless call that returns 0.
  EXPECT_EQ(nestmem_free(nullptr), 0);
  nestmem_free(root);
  EXPECT_EQ(g_order, (std::vector<std::string>{"b", "c", "a", "root"}));
}

TEST(NestmemTest, ZeroedObjectsCarryTheirTypeName) {
  struct thing {
    int x[8];
  };
  thing *t = NESTMEM_ZERO(nullptr, thing);
  ASSERT_NE(t, nullptr);
  for (int v : t->x) {
    EXPECT_EQ(v, 0);
  }
  // The macro records the type argument as text, and the type check below compares against that
  // name.
  EXPECT_STREQ(nestmem_get_name(t), "thing");
  EXPECT_EQ(nestmem_get_type_abort(t, "thing"), t);
  // Null passes through the type check as null; only a real block with another name aborts.
  EXPECT_EQ(nestmem_get_type_abort(nullptr, "thing"), nullptr);
  char *s = nestmem_asprintf(t, "%s-%d", "n", 7);
  EXPECT_STREQ(s, "n-7");
  EXPECT_STREQ(nestmem_get_name(s), "char");
  EXPECT_STREQ(nestmem_strndup(t, "abcdef", 3), "abc");
  // The strings made under t are its children, so this one call releases them too.
  nestmem_free(t);
}

TEST(NestmemDeathTest, TypeMismatchAbortsNamingBothTypesAndTheCaller) {
  // In this style the death test child starts the test program again and runs this test from its
  // top, so p is allocated afresh there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void *p = nestmem_zero(nullptr, 8, "struct samu");
  EXPECT_DEATH(nestmem_get_type_abort(p, "struct pdb_methods"),
               "expected \"struct pdb_methods\", found \"struct samu\"");
  // The message has to name the place that asked for the type, so the location expected is in this
  // test and not in the allocator.
  EXPECT_DEATH(nestmem_get_type_abort(p, "struct pdb_methods"), "host_nestmem_test.cpp:[0-9]+");
  nestmem_free(p);
}

TEST(NestmemTest, ReallocKeepsContentsLinksAndZeroesTheGrowth) {
  char *root = nestmem_strdup(nullptr, "root");
  // The order of creation matters: older, arr, younger puts arr between two siblings, so a move of
  // the block has links on both sides to repair, and kid adds a parent link.
  char *older = nestmem_strdup(root, "older");
  auto *arr = static_cast<unsigned char *>(nestmem_zero(root, 4, "bytes"));
  char *younger = nestmem_strdup(root, "younger");
  char *kid = nestmem_strdup(arr, "kid");
  // A non-zero fill tells kept bytes apart from the zeroed growth.
  memset(arr, 0xAB, 4);
  // Growing from 4 to 65536 bytes may move the block, so the old pointer must be replaced by the
  // result before anything else uses it.
  arr = static_cast<unsigned char *>(nestmem_realloc(root, arr, 1 << 16, "bytes"));
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr[3], 0xAB);
  // Index 4 is the first byte of the growth and 65535 the last, so both ends of the zeroed range
  // are checked.
  EXPECT_EQ(arr[4], 0);
  EXPECT_EQ(arr[(1 << 16) - 1], 0);
  EXPECT_EQ(nestmem_parent(kid), arr);
  EXPECT_EQ(nestmem_parent(arr), root);
  EXPECT_EQ(nestmem_total_blocks(root), 5u);
  // Sibling links still hold: free both neighbours, then the array.
  nestmem_free(younger);
  nestmem_free(older);
  // Root, arr and kid are left of the five.
  EXPECT_EQ(nestmem_total_blocks(root), 3u);
  nestmem_free(arr);
  EXPECT_EQ(nestmem_total_blocks(root), 1u);
  nestmem_free(root);
}

TEST(NestmemTest, FailAfterFailsExactlyOneAllocation) {
  // The number is how many allocations still succeed. With 2, a and b are made, c fails, and the
  // failure is then used up, so d succeeds. The string copy counts like any other allocation.
  nestmem_fail_after(2);
  void *a = nestmem_zero(nullptr, 1, "x");
  void *b = nestmem_strdup(a, "b");
  void *c = nestmem_zero(a, 1, "x");
  void *d = nestmem_zero(a, 1, "x");
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);

  // A failed realloc leaves the object as it was.
  char *s = nestmem_strdup(a, "keep");
  // Zero makes the very next allocation fail, here the one inside the realloc.
  nestmem_fail_after(0);
  EXPECT_EQ(nestmem_realloc(a, s, 100, "char"), nullptr);
  EXPECT_STREQ(s, "keep");
  // A value of -1 disarms the injection, so that it cannot leak into later allocations.
  nestmem_fail_after(-1);
  EXPECT_NE(nestmem_zero(a, 1, "x"), nullptr);
  nestmem_free(a);
}

TEST(NestmemTest, TemporaryContextIsMadeOnDemandAndFreed) {
  g_order.clear();
  NESTMEM_CTX *tos = nestmem_tos();
  ASSERT_NE(tos, nullptr);
  // A second call gives the same context for as long as it has not been freed.
  EXPECT_EQ(nestmem_tos(), tos);
  named(tos, "temp");
  nestmem_tos_free();
  EXPECT_EQ(g_order, std::vector<std::string>{"temp"});
  nestmem_tos_free();  // twice is harmless
  // After a free the next call makes a new context instead of handing out the old pointer.
  EXPECT_NE(nestmem_tos(), nullptr);
  nestmem_tos_free();
}

TEST(NestmemTest, MakingTheTemporaryContextIsNotAnInjectedFailure) {
  // Any context left over must go first, or nestmem_tos() would have nothing to allocate and the
  // test would prove nothing.
  nestmem_tos_free();
  nestmem_fail_after(0);
  NESTMEM_CTX *tos = nestmem_tos();
  ASSERT_NE(tos, nullptr);
  EXPECT_EQ(nestmem_zero(tos, 1, "x"), nullptr) << "the armed failure hits the caller's allocation";
  // The failure was spent on the line before, so the same request now succeeds.
  EXPECT_NE(nestmem_zero(tos, 1, "x"), nullptr);
  nestmem_fail_after(-1);
  nestmem_tos_free();
}

struct SubCase {
  const char *name;
  const char *insert;
  const char *expected;  // for "mv %u x"
};

TEST(StringSubTest, InsertedNamesLoseEveryShellCharacter) {
  const SubCase cases[] = {
      {"semicolon", "a;rm -rf /", "mv arm-rf/ x"},
      {"command substitution", "$(id)", "mv id x"},
      {"backquotes", "`id`", "mv id x"},
      {"single quotes", "a'b", "mv ab x"},
      {"double quotes", "a\"b", "mv ab x"},
      {"newline", "a\nrm x", "mv armx x"},
      {"carriage return and tab", "a\r\tb", "mv ab x"},
      {"and-list", "x&&y", "mv xy x"},
      {"pipe", "a|b", "mv ab x"},
      {"redirections", ">f<g", "mv fg x"},
      {"glob characters", "*?[a]", "mv a x"},
      {"spaces", "a b", "mv ab x"},
      {"backslash", "a\\;b", "mv ab x"},
      {"braces tilde hash bang", "{~#!}", "mv  x"},
      {"variable", "$HOME", "mv HOME x"},
      {"dollar inside", "a$b", "mv ab x"},
      {"kept characters", "Ab9._-+@,=:%^/", "mv Ab9._-+@,=:%^/ x"},
      {"high bytes kept", "j\xc3\xbcrgen", "mv j\xc3\xbcrgen x"},
      {"machine account", "host$", "mv host$ x"},
  };
  for (const SubCase &c : cases) {
    // The flags ask for filtering, for every occurrence, and for a trailing '$' to be kept. In the
    // first case "a;rm -rf /" loses ';' and both spaces and becomes "arm-rf/". "$HOME" loses its
    // '$' because it is not at the end of the name, while "host$" keeps it because a blank follows
    // in the template.
    char *out = nestmem_string_sub2(nullptr, "mv %u x", "%u", c.insert, true, false, true);
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_STREQ(out, c.expected) << c.name;
    nestmem_free(out);
  }
}

TEST(StringSubTest, TrailingDollarKeptOnlyBeforeEndOrBlank) {
  struct Case {
    const char *text;
    const char *insert;
    bool keep_trailing_dollar;
    const char *expected;
  } cases[] = {
      {"x %u", "host$", true, "x host$"},         // end of text
      {"x %u y", "host$", true, "x host$ y"},     // blank
      {"x %u\ty", "host$", true, "x host$\ty"},   // tab
      {"x %u{y}", "host$", true, "x host{y}"},    // would start ${y}
      {"x %u(id)", "host$", true, "x host(id)"},  // would start $(id)
      {"x %uy", "host$", true, "x hosty"},        // would start $y
      {"x \"%u\"", "host$", true, "x \"host\""},  // before a quote
      {"x %u", "host$", false, "x host"},         // not asked for
      {"x %u", "ho$st", true, "x host"},          // not trailing
      {"x %u", "a$(id)$", true, "x aid$"},        // only the last one
      {"x %u %u", "h$", true, "x h$ h$"},         // every place judged alone
      {"x %u;%u", "h$", true, "x h;h$"},          // ';' of the template is not blank
  };
  // What follows the place in the template decides, not the name alone. With "x %u;%u" and "h$"
  // the first place is followed by ';' and gives "h", the second ends the text and gives "h$". In
  // "a$(id)$" the inner '$' and the parentheses go and only the last '$' stays, giving "aid$".
  for (const auto &c : cases) {
    char *out =
        nestmem_string_sub2(nullptr, c.text, "%u", c.insert, true, false, c.keep_trailing_dollar);
    ASSERT_NE(out, nullptr) << c.text;
    EXPECT_STREQ(out, c.expected) << c.text << " / " << c.insert;
    nestmem_free(out);
  }
}

TEST(StringSubTest, EveryOccurrenceOrOnlyTheFirst) {
  struct Case {
    const char *text;
    const char *pattern;
    const char *insert;
    bool remove_unsafe;
    bool first_only;
    const char *expected;
  } cases[] = {
      {"%u and %u and %u", "%u", "bob", true, false, "bob and bob and bob"},
      {"%u and %u", "%u", "bob", true, true, "bob and %u"},
      {"%u%u", "%u", "", true, false, ""},
      {"no pattern", "%u", "bob", true, false, "no pattern"},
      {"", "%u", "bob", true, false, ""},
      {"aaa", "a", "aa", false, false, "aaaaaa"},  // the insert is not rescanned
      {"%u", "%u", "%u", true, false, "%u"},
      {"x %u", "%u", "a;b", false, false, "x a;b"},  // unfiltered when not asked
      {"x", "", "y", true, false, "x"},              // empty pattern: unchanged
      {"rename %uold %unew", "%unew", "n", true, false, "rename %uold n"},
  };
  // Scanning goes on after the inserted text, so "aaa" with "a" replaced by "aa" gives six letters
  // and ends. "%uold" shares only its first two characters with "%unew" and stays. No insert here
  // ends in '$', so the last flag has no effect.
  for (const auto &c : cases) {
    char *out = nestmem_string_sub2(nullptr, c.text, c.pattern, c.insert, c.remove_unsafe,
                                    c.first_only, true);
    ASSERT_NE(out, nullptr) << c.text;
    EXPECT_STREQ(out, c.expected) << c.text;
    nestmem_free(out);
  }
  // A null text gives null, unlike an empty text, which gives an empty string.
  EXPECT_EQ(nestmem_string_sub2(nullptr, nullptr, "%u", "x", true, false, true), nullptr);
}

TEST(StringSubTest, ResultIsAChildOfTheContextAndFailsCleanly) {
  // A block of size 0 is still a real block that can own children.
  void *ctx = nestmem_zero(nullptr, 0, "ctx");
  char *out = nestmem_string_sub2(ctx, "a %u", "%u", "b", true, false, true);
  EXPECT_EQ(nestmem_parent(out), ctx);
  nestmem_fail_after(0);
  EXPECT_EQ(nestmem_string_sub2(ctx, "a %u", "%u", "b", true, false, true), nullptr);
  nestmem_fail_after(-1);
  // These are ctx and the first result; the failed call left no block behind.
  EXPECT_EQ(nestmem_total_blocks(ctx), 2u);
  nestmem_free(ctx);
}

// What the shell really does with substituted names: nothing but the command.
TEST(StringSubTest, SubstitutedCommandExecutesNothingOfTheName) {
  kovtest::TempDir dir;
  // The names and the redirection use relative paths, so the working directory must be the
  // temporary one for the X files and "out" to land where they are looked for.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const char *names[] = {
      "$(touch X1)", "`touch X2`",     "a;touch X3",       "a&&touch X4", "a|touch X5",
      "a\ntouch X6", "a'$(touch X7)'", "a\"$(touch X8)\"", ">X9",         "${IFS}touch${IFS}X10",
  };
  for (const char *name : names) {
    // %unew stands outside the quotes, so the shell parses whatever is left of the name. "a;touch
    // X3" becomes the single word "atouchX3", which printf prints on a line of its own; ">>"
    // gathers the lines of all names in one file.
    char *cmd = nestmem_string_sub2(nullptr, "printf '%s\\n' %unew >>out", "%unew", name, true,
                                    false, true);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(kovrun(cmd, nullptr, nullptr), 0) << cmd;
    nestmem_free(cmd);
  }
  for (int i = 1; i <= 10; i++) {
    EXPECT_FALSE(kovtest::file_exists(dir.file("X" + std::to_string(i)))) << i;
  }
  // Each name arrived as exactly one argument.
  EXPECT_EQ(kovtest::split_lines(kovtest::read_file(dir.file("out"))).size(), 10u);

  // A machine account's trailing '$' reaches the command as itself.
  char *cmd = nestmem_string_sub2(nullptr, "printf '%s\\n' %unew >machine", "%unew", "ws1$", true,
                                  false, true);
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(kovrun(cmd, nullptr, nullptr), 0) << cmd;
  nestmem_free(cmd);
  EXPECT_EQ(kovtest::read_file(dir.file("machine")), "ws1$\n");
  // The working directory belongs to the whole process, so later tests would otherwise run inside
  // this test's directory.
  ASSERT_EQ(chdir("/"), 0);
}

TEST(LargeArrayTest, GrowsByDoublingAndKeepsEveryElement) {
  void *ctx = nestmem_zero(nullptr, 0, "ctx");
  uint64_t *arr = nullptr;
  uint32_t n = 0;
  ssize_t size = 0;
  std::vector<ssize_t> sizes;
  for (uint64_t i = 0; i < 100; i++) {
    add_to_large_array(ctx, sizeof i, &i, &arr, &n, &size);
    ASSERT_EQ(n, i + 1);
    // Records a capacity only when it changes, which leaves the sequence of growth steps.
    if (sizes.empty() || sizes.back() != size) {
      sizes.push_back(size);
    }
  }
  // The first element makes room for 2, and each full array doubles. The 65th element causes the
  // last step, from 64 to 128, which is enough for 100.
  EXPECT_EQ(sizes, (std::vector<ssize_t>{2, 4, 8, 16, 32, 64, 128}));
  for (uint64_t i = 0; i < 100; i++) {
    // Growth may move the array, so each value is checked after all the moves.
    EXPECT_EQ(arr[i], i);
  }
  EXPECT_EQ(nestmem_parent(arr), ctx);

  // A failed growth marks the array and leaves it as it was.
  for (uint64_t i = 100; i < 128; i++) {
    add_to_large_array(ctx, sizeof i, &i, &arr, &n, &size);
  }
  ASSERT_EQ(n, 128u);
  // The array is exactly full at 128 of 128, so the next add has to allocate and meets the
  // failure.
  nestmem_fail_after(0);
  uint64_t extra = 999;
  add_to_large_array(ctx, sizeof extra, &extra, &arr, &n, &size);
  nestmem_fail_after(-1);
  // The capacity itself carries the error mark; the count and the elements stay readable.
  EXPECT_EQ(size, -1);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(arr[127], 127u);
  // Once marked, nothing more is added.
  add_to_large_array(ctx, sizeof extra, &extra, &arr, &n, &size);
  // Allocation works again by now, so it is the mark in size that stops the add.
  EXPECT_EQ(n, 128u);
  nestmem_free(ctx);
}

}  // namespace
