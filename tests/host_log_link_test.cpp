// The log file at the end of a symbolic link: followed only when the link
// and its directory are root's (or the process's own user's) and no one else
// may write the directory, and never to create a file. Anyone else who can
// put a link at the log's path could otherwise have the log written into a
// file of their choosing, or made where they want it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

constexpr uid_t kNobody = 65534;

// The messages of a child process whose log file is `path`; its standard
// error in `*err`.
int log_in_child(const std::string &path, const std::string &err_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
      _exit(120);
    }
    alarm(5);
    kovtest::reset_settings({{"log file", path}, {"log level", "1"}});
    KOV_DEBUG(1, "the message\n");
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct LinkCase {
  const char *what;
  bool target_exists;
  bool link_owned_by_other;  // lchown'd to nobody (as root only)
  mode_t dir_mode;           // of the link's directory
  const char *warning;       // empty: the message goes to the target
};

TEST(LogLink, ALinkIsFollowedOnlyWhenNoOneElseCanHavePutItThere) {
  const std::vector<LinkCase> cases = {
      {"root's link in a closed directory", true, false, 0755, ""},
      {"a dangling link: nothing is created through it", false, false, 0755,
       "a symbolic link to nothing, through which no log file is created"},
      {"a link in a directory that others may write", true, false, 0777,
       "a symbolic link in a directory that others may write"},
      {"a link in a sticky directory that others may write", true, false, 01777,
       "a symbolic link in a directory that others may write"},
      {"a link of another user", true, true, 0755, "a symbolic link owned by another user"},
  };
  for (const LinkCase &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.link_owned_by_other && geteuid() != 0) {
      continue;  // only root can give a link away
    }
    kovtest::TempDir dir;
    const std::string links = dir.file("links");
    ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
    const std::string target = dir.file("target.log");
    if (c.target_exists) {
      kovtest::write_file(target, "earlier\n", 0600);
    }
    const std::string link = links + "/kov.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    if (c.link_owned_by_other) {
      ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(links.c_str(), c.dir_mode), 0);
    const std::string err_path = dir.file("stderr");
    EXPECT_EQ(log_in_child(link, err_path), 0);
    const std::string err = kovtest::read_file(err_path);
    if (*c.warning == '\0') {
      EXPECT_EQ(err, "");
      EXPECT_NE(kovtest::read_file(target).find("\nthe message\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(err.find("debug: cannot open log file " + link + ": " + c.warning +
                       "; logging to stderr\n"),
              0u)
        << err;
    EXPECT_NE(err.find("\nthe message\n"), std::string::npos) << err;
    if (c.target_exists) {
      EXPECT_EQ(kovtest::read_file(target), "earlier\n");
    } else {
      EXPECT_FALSE(kovtest::file_exists(target)) << "created through the link";
    }
  }
}

}  // namespace
