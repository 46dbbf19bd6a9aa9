// check and list agree on which lines are accounts: over every password file
// of the check tests, the fuzz findings and the fuzz seeds, the built
// kovadmin's check counts exactly the records the store's reader returns,
// and its list shows exactly those records (every name given a Unix user).
// The reader is linked in directly, so that the expectation is the reader's
// own answer and not a second reading of the format.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kovadmin_check_cases.h"
#include "kovadmin_support.h"
#include "kovpasswd_store.h"
#include "stdio_oracle.h"

namespace {

struct password_file {
  std::string name;
  std::string content;
};

std::vector<password_file> every_file() {
  std::vector<password_file> files;
  for (const auto &c : check_cases::kCases) {
    files.push_back({std::string("check case ") + c.name, c.content});
  }
  for (const char *target : {"fuzz_reader", "fuzz_update"}) {
    for (const std::string &dir : {std::string(KOV_FIXTURE_DIR) + "/fuzz/" + target,
                                   std::string(KOV_SOURCE_DIR) + "/fuzz/corpus/" + target}) {
      DIR *d = opendir(dir.c_str());
      if (d == nullptr) {
        continue;
      }
      while (const struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
          files.push_back({dir + "/" + e->d_name, kovtest::read_file(dir + "/" + e->d_name)});
        }
      }
      closedir(d);
    }
  }
  return files;
}

// The names of the records the reader returns, in file order.
std::vector<std::string> reader_names(const std::string &path) {
  std::vector<std::string> names;
  kovpasswd_privates state{};
  FILE *fp = fopen(path.c_str(), "rb");
  EXPECT_NE(fp, nullptr) << path;
  if (fp == nullptr) {
    return names;
  }
  while (const kov_passwd *pw = getkovfilepwent(&state, fp)) {
    names.emplace_back(pw->kov_name);
  }
  fclose(fp);
  return names;
}

class CheckAndList : public kovadmin_test::KovadminTest {
 protected:
  // A Unix user for every name the reader returns.
  void give_unix_users(const std::vector<std::string> &names) {
    std::string passwd = kovtest::passwd_line("root", 0) + kovtest::passwd_line("nobody", 65534);
    std::vector<std::string> given = {"root", "nobody"};
    for (const auto &n : names) {
      if (n.empty() || std::find(given.begin(), given.end(), n) != given.end()) {
        continue;
      }
      passwd += kovtest::passwd_line(n, static_cast<unsigned>(5000 + given.size()));
      given.push_back(n);
    }
    kovtest::write_file(passwd_, passwd, 0644);
  }

  std::vector<std::string> listed_names() {
    kovadmin_test::result r = kovadmin({"list", "--json"});
    EXPECT_EQ(r.status, 0) << kovadmin_test::describe(r);
    std::string out = python(
        "import json,sys\n"
        "rows = json.loads(sys.stdin.buffer.read().decode('utf-8', 'surrogateescape'))\n"
        "for r in rows: sys.stdout.buffer.write(r['name'].encode('utf-8', 'surrogateescape') + "
        "b'\\n')\n",
        r.out);
    return kovtest::split_lines(out);
  }

  std::string checked_accounts() {
    kovadmin_test::result r = kovadmin({"check", "--json"});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << kovadmin_test::describe(r);
    return python("import json,sys; print(json.load(sys.stdin)['accounts'])", r.out);
  }
};

TEST_F(CheckAndList, AgreeOnEveryFileOfTheTestsAndTheFuzzCorpus) {
  std::vector<password_file> files = every_file();
  ASSERT_GT(files.size(), check_cases::kCases.size()) << "no fuzz corpus found";
  for (const auto &f : files) {
    SCOPED_TRACE(f.name);
    kovtest::write_file(kovpasswd_, f.content, 0600);
    std::vector<std::string> records = reader_names(kovpasswd_);
    give_unix_users(records);
    EXPECT_EQ(checked_accounts(), std::to_string(records.size()) + "\n");
    std::vector<std::string> shown;
    for (const auto &n : records) {
      if (!n.empty()) {
        shown.push_back(n);  // an empty name has no Unix user to build it from
      }
    }
    EXPECT_EQ(listed_names(), shown);
  }
}

}  // namespace
