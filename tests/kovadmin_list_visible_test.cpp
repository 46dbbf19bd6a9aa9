// What list shows must not look more complete than it is: a line that no
// lookup reaches (its name that of an earlier line, as lookups compare
// names) is marked as such, in agreement with check; the records it passes
// over are counted in the table itself; and a file none of whose accounts
// could be built is not presented as a file of dead accounts.
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

class KovadminListVisibleTest : public KovadminTest {
 protected:
  // The password file with a line for `name` like alice's, uid `uid`.
  void add_line_like_alice(const std::string &name, unsigned uid) {
    std::string line = file().substr(0, file().find('\n') + 1);
    line.replace(0, line.find(':', line.find(':') + 1), name + ":" + std::to_string(uid));
    write_file(kovpasswd_, file() + line, 0600);
  }
};

TEST_F(KovadminListVisibleTest, ALineNoLookupReachesIsMarkedAndCheckNamesIt) {
  add("alice", "password");
  add("bob", "password");
  write_file(passwd_, read_file(passwd_) + kovtest::passwd_line("ALICE", 2011), 0644);
  add_line_like_alice("ALICE", 2011);

  result table = kovadmin({"list"});
  EXPECT_EQ(table.status, 0) << describe(table);
  EXPECT_TRUE(contains(table.out, "ALICE (unreachable)")) << describe(table);
  EXPECT_FALSE(contains(table.out, "alice (unreachable)")) << describe(table);
  EXPECT_TRUE(contains(table.out,
                       "3 accounts, 1 unreachable (the name of an earlier line, as "
                       "lookups compare names)\n"))
      << describe(table);

  result json = kovadmin({"list", "--json"});
  EXPECT_EQ(json.status, 0) << describe(json);
  EXPECT_TRUE(contains(json.out,
                       "\"name\": \"ALICE\", \"fullname\": \"ALICE\", \"description\": "
                       "\"\", \"unreachable\": true}"))
      << describe(json);
  EXPECT_EQ(json.out.find("\"unreachable\""), json.out.rfind("\"unreachable\"")) << json.out;

  result names = kovadmin({"list", "--names"});
  EXPECT_EQ(names.status, 0) << describe(names);
  for (const result *r : {&table, &json, &names}) {
    EXPECT_TRUE(contains(r->err,
                         "list: warning: no lookup reaches 'ALICE': an earlier line has "
                         "the same name as lookups compare names"))
        << describe(*r);
  }

  // check names the same line.
  result check = kovadmin({"check"});
  EXPECT_TRUE(contains(check.out, ":3: duplicate name 'ALICE'")) << describe(check);
}

TEST_F(KovadminListVisibleTest, RecordsPassedOverAreCountedInTheTable) {
  add("alice", "password");
  add("bob", "password");
  add_line_like_alice("zed", 2999);  // no Unix user
  result r = kovadmin({"list"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "\n2 accounts; 1 record passed over: its Unix user is missing\n"))
      << describe(r);
  for (const char *format : {"--json", "--names"}) {
    SCOPED_TRACE(format);
    r = kovadmin({"list", format});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.err,
                         "list: warning: the backend could not build 1 account whose Unix "
                         "user is missing; the list is incomplete"))
        << describe(r);
  }
}

// Every account without its Unix user: far more likely a Unix user database
// that could not be read than every user gone.
TEST_F(KovadminListVisibleTest, NoAccountBuiltSaysTheUnixUsersMayBeUnreadable) {
  add("alice", "password");
  add("bob", "password");
  write_file(passwd_, kovtest::passwd_line("root", 0, "root"), 0644);
  for (const char *format : {"--table", "--json", "--names"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> args = {"list"};
    if (std::string(format) != "--table") {
      args.push_back(format);
    }
    result r = kovadmin(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.err,
                         "list: warning: the backend could not build any of the 2 "
                         "accounts of " +
                             kovpasswd_ +
                             ": no Unix user was found for any of them, so the Unix user "
                             "database may be unreadable"))
        << describe(r);
    EXPECT_FALSE(contains(r.err, "the list is incomplete")) << describe(r);
  }
}

// Malformed lines, which the backend reads no account from, are counted as
// passed over in every form of the listing, as check counts them: a line
// without ':', one whose uid is not a number, one that starts with a NUL.
TEST_F(KovadminListVisibleTest, MalformedLinesPassedOverAreCountedInEveryForm) {
  add("alice", "password");
  add("bob", "password");
  write_file(kovpasswd_,
             file() + "no colon here\n" + "carol:x1:" + std::string(32, 'X') + ":\n" +
                 std::string(1, '\0') + "after a NUL\n" + "# a comment is no fault\n\n",
             0600);
  result table = kovadmin({"list"});
  EXPECT_EQ(table.status, 0) << describe(table);
  EXPECT_TRUE(contains(table.out,
                       "2 accounts; 3 malformed lines passed over (kovadmin check names each)\n"))
      << describe(table);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"list"}, {"list", "--json"}, {"list", "--names"}}) {
    result r = kovadmin(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, "list: warning: the backend passed over 3 malformed lines of " +
                                    kovpasswd_ +
                                    ", which it reads no account from; kovadmin check names "
                                    "each\n"))
        << describe(r);
  }
  result check = kovadmin({"check"});
  EXPECT_EQ(split_lines(check.out).size() >= 3, true) << describe(check);
  for (const char *n : {":3: ", ":4: ", ":5: "}) {
    EXPECT_TRUE(contains(check.out, kovpasswd_ + n)) << n << describe(check);
  }
}

}  // namespace

// Thousands of names, the later half of them repeating earlier ones in other
// cases (and some in the same case), so that the listing's set of names grows
// many times between a name and its repetition: each repetition, and nothing
// else, is marked, in the table and in JSON alike.
TEST_F(KovadminListVisibleTest, RepeatedNamesAmongThousandsAreMarkedAndNoOthers) {
  add("alice", "password");
  const std::string like = file();
  const std::string rest = like.substr(like.find(':', like.find(':') + 1));
  constexpr unsigned kNames = 3000;
  std::string lines = like, users = read_file(passwd_), expected_marks;
  auto name_of = [](unsigned i, bool upper) {
    return std::string(upper ? "User" : "user") + std::to_string(i);
  };
  for (unsigned i = 0; i < kNames; i++) {
    lines += name_of(i, false) + ":" + std::to_string(3000 + i) + rest;
    users += kovtest::passwd_line(name_of(i, false), 3000 + i);
  }
  unsigned repeated = 0;
  for (unsigned i = 0; i < kNames; i += 7) {
    const bool upper = i % 2 == 0;
    lines += name_of(i, upper) + ":" + std::to_string(9000 + i) + rest;
    if (upper) {
      users += kovtest::passwd_line(name_of(i, true), 9000 + i);
    }
    expected_marks += name_of(i, upper) + " (unreachable)\n";
    repeated++;
  }
  write_file(kovpasswd_, lines, 0600);
  write_file(passwd_, users, 0644);

  result table = kovadmin({"list"});
  ASSERT_EQ(table.status, 0) << describe(table);
  std::string marks;
  for (size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = table.out.substr(at, end - at + 1);
    if (const size_t m = line.find(" (unreachable)"); m != std::string::npos) {
      marks += line.substr(line.rfind(' ', m - 1) + 1, m - line.rfind(' ', m - 1) - 1) +
               " (unreachable)\n";
    }
  }
  EXPECT_EQ(marks, expected_marks);
  EXPECT_TRUE(contains(table.out, std::to_string(kNames + 1 + repeated) + " accounts, " +
                                      std::to_string(repeated) + " unreachable ("))
      << table.out.substr(table.out.rfind('\n', table.out.size() - 2));

  result json = kovadmin({"list", "--json"});
  ASSERT_EQ(json.status, 0) << describe(json);
  size_t flagged = 0;
  for (size_t at = 0; (at = json.out.find("\"unreachable\": true", at)) != std::string::npos;
       at++) {
    flagged++;
  }
  EXPECT_EQ(flagged, repeated);
}

// The names list has seen live in a table that doubles as the file goes on;
// a line no lookup reaches is found after every doubling, whatever its case.
TEST_F(KovadminListVisibleTest, LinesNoLookupReachesAreFoundInALargeFile) {
  std::string users = read_file(passwd_), lines;
  constexpr unsigned kNames = 3000, kTwice = 12;
  for (unsigned i = 0; i < kNames; i++) {
    const std::string name = "u" + std::to_string(10000 + i);
    users += kovtest::passwd_line(name, 20000 + i);
    lines += kovtest::kov_line(name, 20000 + i, kovtest::hex32(1), kovtest::hex32(2));
  }
  for (unsigned i = 0; i < kTwice; i++) {
    const std::string name = "U" + std::to_string(10000 + i * 250);
    users += kovtest::passwd_line(name, 30000 + i);
    lines += kovtest::kov_line(name, 30000 + i, kovtest::hex32(3), kovtest::hex32(4));
  }
  write_file(passwd_, users, 0644);
  write_file(kovpasswd_, lines, 0600);
  result table = kovadmin({"list"});
  EXPECT_EQ(table.status, 0) << describe(table);
  EXPECT_TRUE(contains(table.out, "3012 accounts, 12 unreachable ("))
      << table.out.substr(table.out.size() > 400 ? table.out.size() - 400 : 0);
  EXPECT_TRUE(contains(table.err, "list: warning: no lookup reaches 'U10000', 'U10250'"))
      << table.err;
  EXPECT_TRUE(contains(table.err, "and perhaps more")) << table.err;
}
