// What Unix user lookups from a passwd file cost, measured in the bytes this
// process reads (/proc/self/io), and that every way of answering (reading to
// the first match, the index, pinned lookups) gives the same answers.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

// Bytes read by this process so far (read(2) and friends).
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") {
      return value;
    }
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// "uid" of `name`, or -1 when there is no such user.
long uid_of(const std::string &name) {
  struct passwd *pw = Get_Pwnam_alloc(nullptr, name.c_str());
  if (pw == nullptr) {
    return -1;
  }
  long uid = pw->pw_uid;
  nestmem_free(pw);
  return uid;
}

// The answer for `name` as one text, to compare the ways of answering.
std::string entry_of(const std::string &name) {
  struct passwd *pw = Get_Pwnam_alloc(nullptr, name.c_str());
  if (pw == nullptr) {
    return "(none)";
  }
  std::string e = std::string(pw->pw_name) + "|" + pw->pw_passwd + "|" +
                  std::to_string(pw->pw_uid) + "|" + std::to_string(pw->pw_gid) + "|" +
                  pw->pw_gecos + "|" + pw->pw_dir + "|" + pw->pw_shell;
  nestmem_free(pw);
  return e;
}

// The entry's uid as the lookup of the uid alone gives it, in the form of
// entry_of's answer: "uid" or "(none)".
std::string uid_alone_of(const std::string &name) {
  uid_t uid = 0;
  return unix_users_uid_of(name.c_str(), &uid) ? std::to_string(uid) : "(none)";
}

// The uid field of one of entry_of's answers.
std::string uid_in(const std::string &entry) {
  if (entry == "(none)") {
    return entry;
  }
  size_t uid_at = entry.find('|', entry.find('|') + 1) + 1;
  return entry.substr(uid_at, entry.find('|', uid_at) - uid_at);
}

// File times are trusted for an index only a while after the last change.
void let_the_file_settle() { usleep(120 * 1000); }

class UnixUsersCostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unix_users_flush_cache();
    kovtest::reset_settings({{"unix passwd file", path()}});
  }
  void TearDown() override {
    unix_users_flush_cache();
    kovtest::reset_settings();
  }
  std::string path() const { return dir.file("passwd"); }
  // `first`, then `n` users user0 ... user<n-1> (uids 20000 + i).
  size_t write_users(const std::string &first, unsigned n) {
    std::string content = first;
    for (unsigned i = 0; i < n; i++) {
      content += kovtest::passwd_line("user" + std::to_string(i), 20000 + i, "User Number");
    }
    kovtest::write_file(path(), content);
    return content.size();
  }
  kovtest::TempDir dir;
};

TEST_F(UnixUsersCostTest, AFewLookupsReadOnlyUpToTheFirstMatch) {
  size_t size = write_users(kovtest::passwd_line("alice", 1001), 40000);
  ASSERT_GT(size, 2000000u);
  long long before = bytes_read();
  EXPECT_EQ(uid_of("alice"), 1001);
  long long first = bytes_read() - before;
  EXPECT_LT(first, 256 * 1024) << "read " << first << " of " << size << " bytes for line 1";

  before = bytes_read();
  EXPECT_EQ(uid_of("user20000"), 40000);  // about halfway
  long long half = bytes_read() - before;
  EXPECT_LT(half, static_cast<long long>(size) * 6 / 10) << "read " << half << " of " << size;
  EXPECT_GT(half, static_cast<long long>(size) * 4 / 10) << "read " << half << " of " << size;
}

TEST_F(UnixUsersCostTest, ManyLookupsReadTheFileAFewTimesOnly) {
  size_t size = write_users("", 40000);
  let_the_file_settle();
  long long before = bytes_read();
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(uid_of("user39999"), 59999);
    EXPECT_EQ(uid_of("nobody-at-all"), -1);
  }
  long long total = bytes_read() - before;
  EXPECT_LT(total, static_cast<long long>(size) * 5) << "100 lookups read " << total << " bytes";
}

// Pinned lookups in the file's order (an enumeration) read the file about
// twice in all, and once more for a name that is not there; in any other
// order, a few times before an index answers.
TEST_F(UnixUsersCostTest, APinnedRunReadsTheFileAFewTimesInAnyOrder) {
  size_t size = write_users(kovtest::passwd_line("alice", 1001), 40000);
  struct Order {
    const char *name;
    int first, step;
  } orders[] = {{"file order", 0, 97}, {"reverse order", 39999, -97}};
  for (const Order &o : orders) {
    SCOPED_TRACE(o.name);
    unix_users_flush_cache();
    unix_users_pin();
    long long before = bytes_read();
    for (int i = o.first; i >= 0 && i < 40000; i += o.step) {
      EXPECT_EQ(uid_of("user" + std::to_string(i)), 20000 + i);
    }
    EXPECT_EQ(uid_of("nobody-at-all"), -1);
    long long total = bytes_read() - before;
    unix_users_unpin();
    EXPECT_LT(total, static_cast<long long>(size) * (o.step > 0 ? 7 : 14) / 2)
        << "pinned lookups read " << total << " bytes of a file of " << size;
  }
}

TEST_F(UnixUsersCostTest, PinnedLookupsSeeTheFileAsTheFirstPinFoundIt) {
  kovtest::write_file(path(), kovtest::passwd_line("alice", 1001));
  unix_users_pin();
  EXPECT_EQ(uid_of("alice"), 1001);
  // Replaced while pinned: not looked at until the last unpin.
  kovtest::write_file(dir.file("passwd.new"),
                      kovtest::passwd_line("alice", 2001) + kovtest::passwd_line("bob", 2002));
  ASSERT_EQ(rename(dir.file("passwd.new").c_str(), path().c_str()), 0);
  EXPECT_EQ(uid_of("alice"), 1001);
  EXPECT_EQ(uid_of("bob"), -1);
  { UnixUsersPin nested; }
  EXPECT_EQ(uid_of("alice"), 1001) << "still pinned by the first pin";
  unix_users_unpin();
  EXPECT_EQ(uid_of("alice"), 2001);
  EXPECT_EQ(uid_of("bob"), 2002);
  unix_users_unpin();  // one too many: harmless
  EXPECT_EQ(uid_of("bob"), 2002);

  // A file missing at the pin has no users during it, and is seen afterwards.
  ASSERT_EQ(unlink(path().c_str()), 0);
  unix_users_pin();
  EXPECT_EQ(uid_of("alice"), -1);
  kovtest::write_file(path(), kovtest::passwd_line("carol", 3003));
  EXPECT_EQ(uid_of("carol"), -1);
  unix_users_unpin();
  EXPECT_EQ(uid_of("carol"), 3003);

  // After a pin, a change made at once is seen by the next lookup.
  unix_users_pin();
  EXPECT_EQ(uid_of("carol"), 3003);
  unix_users_unpin();
  kovtest::write_file(path(), kovtest::passwd_line("carol", 3004));
  EXPECT_EQ(uid_of("carol"), 3004);
}

// Lines that make the readers work: skipped lines of a name before its good
// line, a line longer than a read, a last line without its newline.
std::string tricky_file() {
  return "short:x:1:1:g:/h\n"
         "dup:x:notanumber:1:first, malformed:/h:/bin/sh\n"
         "dup:x:11:11:second, the first good one:/h:/bin/sh\n"
         "dup:x:12:12:third:/h:/bin/sh\n"
         "\n"
         "prefix:x:13:13::/h:/bin/sh\n"
         "pre:x:14:14::/h:/bin/sh\n"
         "wide:x:15:15:" +
         std::string(200000, 'w') + ":/h:/bin/sh\n" + kovtest::passwd_line("after", 16) +
         "colon::17:17:::\n"
         "last:x:18:18:g:/h:/bin/sh";
}

const char *const kQueries[] = {"short", "dup",   "prefix", "pre",    "p",    "wide",
                                "after", "colon", "last",   "nobody", "dup:", "las"};

TEST_F(UnixUsersCostTest, EveryWayOfAnsweringGivesTheSameAnswers) {
  kovtest::write_file(path(), tricky_file());
  // By reading to the first match: the cache dropped before each lookup.
  std::vector<std::string> scanned;
  for (const char *q : kQueries) {
    unix_users_flush_cache();
    scanned.push_back(entry_of(q));
  }
  EXPECT_EQ(scanned[0], "(none)");
  EXPECT_EQ(scanned[1], "dup|x|11|11|second, the first good one|/h|/bin/sh");
  EXPECT_EQ(scanned[2], "prefix|x|13|13||/h|/bin/sh");
  EXPECT_EQ(scanned[3], "pre|x|14|14||/h|/bin/sh");
  EXPECT_EQ(scanned[4], "(none)");
  EXPECT_EQ(scanned[5], "wide|x|15|15|" + std::string(200000, 'w') + "|/h|/bin/sh");
  EXPECT_EQ(scanned[6], "after|x|16|16||/home/after|/bin/sh");
  EXPECT_EQ(scanned[7], "colon||17|17|||");
  EXPECT_EQ(scanned[8], "last|x|18|18|g|/h|/bin/sh");
  EXPECT_EQ(scanned[9], "(none)");
  EXPECT_EQ(scanned[10], "(none)");
  EXPECT_EQ(scanned[11], "(none)");

  // By the index: enough lookups of a settled file, then no more reading.
  let_the_file_settle();
  unix_users_flush_cache();
  for (int i = 0; i < 8; i++) {
    uid_of("after");
  }
  long long before = bytes_read();
  for (size_t i = 0; i < std::size(kQueries); i++) {
    EXPECT_EQ(entry_of(kQueries[i]), scanned[i]) << kQueries[i] << " from the index";
  }
  EXPECT_LT(bytes_read() - before, 1024) << "answered from the index";

  // Pinned, from a cold start: in order, backwards, and each name twice
  // (the second lookup of "dup" reads on to its third line first).
  const size_t n = std::size(kQueries);
  std::vector<std::vector<size_t>> orders(3);
  for (size_t i = 0; i < n; i++) {
    orders[0].push_back(i);
    orders[1].push_back(n - 1 - i);
    orders[2].insert(orders[2].end(), {i, i});
  }
  for (const auto &order : orders) {
    unix_users_flush_cache();
    unix_users_pin();
    for (size_t i : order) {
      EXPECT_EQ(entry_of(kQueries[i]), scanned[i]) << kQueries[i] << " pinned";
    }
    unix_users_unpin();
  }
}

// The lookup of the uid alone answers as the copy of the entry does, each
// way: reading to the first match, from the index, pinned in and out of order.
TEST_F(UnixUsersCostTest, TheUidAloneIsTheEntrysUidEveryWay) {
  kovtest::write_file(path(), tricky_file());
  std::vector<std::string> uids;
  for (const char *q : kQueries) {
    unix_users_flush_cache();
    uids.push_back(uid_in(entry_of(q)));
    unix_users_flush_cache();
    EXPECT_EQ(uid_alone_of(q), uids.back()) << q << " read to the first match";
  }
  EXPECT_EQ(uids[1], "11");
  EXPECT_EQ(uids[9], "(none)");
  let_the_file_settle();
  unix_users_flush_cache();
  for (int i = 0; i < 8; i++) {
    uid_alone_of("after");
  }
  long long before = bytes_read();
  for (size_t i = 0; i < std::size(kQueries); i++) {
    EXPECT_EQ(uid_alone_of(kQueries[i]), uids[i]) << kQueries[i] << " from the index";
  }
  EXPECT_LT(bytes_read() - before, 1024) << "answered from the index";
  for (bool backwards : {false, true}) {
    unix_users_flush_cache();
    UnixUsersPin pin;
    for (size_t k = 0; k < std::size(kQueries); k++) {
      size_t i = backwards ? std::size(kQueries) - 1 - k : k;
      EXPECT_EQ(uid_alone_of(kQueries[i]), uids[i]) << kQueries[i] << " pinned";
    }
  }
}

}  // namespace
