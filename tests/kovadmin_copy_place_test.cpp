// Where a change's copy goes, as kovadmin checks it before the change: in
// the directory of the file that a symbolic link names, which is where the
// backend makes it, not in the directory of the link. Run as a user who may
// write one of the two directories and not the other.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kovadmin_support.h"

namespace {

using namespace kovadmin_test;

constexpr uid_t kNobody = 65534;

class KovadminCopyPlaceTest : public KovadminTest {};

struct layout_case {
  const char *what;
  bool link_dir_writable;    // nobody may write the directory of the link
  bool target_dir_writable;  // ... of the file it names
  int status;
  const char *message;  // standard error, with LINK and DIR for the paths
};

std::string filled(std::string text, const std::string &link, const std::string &dir) {
  for (auto [word, value] : {std::pair{"LINK", link}, std::pair{"DIR", dir}}) {
    for (size_t p; (p = text.find(word)) != std::string::npos;) {
      text.replace(p, strlen(word), value);
    }
  }
  return text;
}

TEST_F(KovadminCopyPlaceTest, TheDirectoryCheckedIsThatOfTheLinksTarget) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run kovadmin as another user";
  }
  run_options as_user;
  const std::string why_not = as_nobody(as_user);
  if (!why_not.empty()) {
    GTEST_SKIP() << why_not;
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(conf_.c_str(), 0644), 0);
  add("alice", "password");
  add("bob", "password");
  const std::string content = file();
  const std::vector<layout_case> cases = {
      {"the link's directory closed, the target's open", false, true, 0, ""},
      {"the link's directory open, the target's closed", true, false, 7,
       "kovadmin: delete: cannot write in DIR (the backend replaces LINK there): Permission "
       "denied\n"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string links = dir_.file("links" + std::to_string(n));
    const std::string files = dir_.file("files" + std::to_string(n++));
    for (const auto &[d, writable] :
         {std::pair{links, c.link_dir_writable}, std::pair{files, c.target_dir_writable}}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
      if (writable) {
        ASSERT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
      }
    }
    const std::string target = files + "/kovpasswd", link = links + "/kovpasswd";
    write_file(target, content, 0600);
    ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    result r = kovadmin({"-f", link, "delete", "alice"}, nullptr, as_user);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.err, filled(c.message, link, files));
    EXPECT_EQ(read_file(target), c.status == 0 ? content.substr(content.find("bob:")) : content);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    // The same file by its real path meets the same answer.
    if (c.status != 0) {
      r = kovadmin({"-f", target, "delete", "alice"}, nullptr, as_user);
      EXPECT_EQ(r.status, c.status) << describe(r);
      EXPECT_EQ(r.err, filled(c.message, target, files));
    }
  }
}

}  // namespace
