// The private directory of an edit and its files.
//
// The copy of the password file holds every hash of the file, so it must be
// no easier to read than the file itself: it lives in a directory that
// mkdtemp made with mode 0700 under a random name, and is created there
// exclusively with mode 0600. Files are reached through the directory's
// descriptor, and before the backend is given the paths the directory's path
// is checked to still name it. The backend opens the copies by path, so no
// one else may be able to rename the directory or one above it: a $TMPDIR
// that another user can write (unless sticky, as /tmp is) is refused.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kovadmin.h"
#include "kovadmin_edit.h"

namespace kovadmin {

namespace {

std::string temp_base() {
  const char *t = getenv("TMPDIR");
  return t != nullptr && t[0] == '/' ? std::string(t) : std::string("/tmp");
}

// Whether no one but this user and root can rename or replace `dir` or a
// directory above it: each is owned by one of them and writable by no one
// else, unless it is sticky (as /tmp is), where others cannot rename what
// is not theirs. Otherwise someone could swap the private directory for one
// of their own between the check of the copy and its install.
bool only_ours_above(const std::string &dir, std::string *why) {
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) {
    *why = "cannot resolve " + dir + ": " + strerror(errno);
    return false;
  }
  std::string path = real;
  for (;;) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      *why = "cannot look at " + path + ": " + strerror(errno);
      return false;
    }
    bool owner_ok = st.st_uid == 0 || st.st_uid == geteuid();
    bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    if (!owner_ok || others_write) {
      *why = "the directory " + path + " is not safe for a copy of the password file (another " +
             "user may replace what is in it); set TMPDIR to a directory of your own";
      return false;
    }
    if (path == "/") {
      return true;
    }
    size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// Removes every file in the directory of `dir_fd` but `keep` (empty: none).
void remove_files(int dir_fd, const std::string &keep) {
  int fd = dup(dir_fd);
  DIR *d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    return;
  }
  // An editor may have left a backup or a swap file beside the copy; each
  // holds the file's hashes too.
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != keep) {
      unlinkat(dir_fd, name.c_str(), 0);
    }
  }
  closedir(d);
}

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

EditDir::~EditDir() {
  if (fd_ < 0) {
    return;
  }
  remove_files(fd_, kept_);
  if (kept_.empty() && still_ours()) {
    rmdir(path_.c_str());
  }
  close(fd_);
}

bool EditDir::make(const std::string &copy_name, std::string *why) {
  copy_name_ = copy_name;
  if (copy_name_.empty() || copy_name_ == kOriginal || copy_name_ == kCurrent ||
      copy_name_ == kChecked) {
    copy_name_ = "kovpasswd";
  }
  if (!only_ours_above(temp_base(), why)) {
    return false;
  }
  std::string templ = temp_base() + "/kovadmin-edit.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    *why = "cannot make a private directory in " + temp_base() + ": " + strerror(errno);
    return false;
  }
  path_ = templ;
  fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    *why = "cannot open the private directory " + path_ + ": " + strerror(errno);
    rmdir(path_.c_str());
    return false;
  }
  return true;
}

int EditDir::create(const char *name, std::string *why) {
  int fd = openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  kPasswordFileMode);
  if (fd < 0) {
    *why = "cannot create " + path_ + "/" + name + ": " + strerror(errno);
  }
  return fd;
}

bool EditDir::write(const char *name, const std::string &text, std::string *why) {
  int fd = create(name, why);
  if (fd < 0) {
    return false;
  }
  bool ok = write_all(fd, text);
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    *why = "cannot write " + path_ + "/" + name + ": " + strerror(err);
  }
  return ok;
}

bool EditDir::read(const char *name, std::string *text, std::string *why) const {
  std::string path = path_ + "/" + name;
  // Not blocking: opening a FIFO would wait for a writer for ever.
  int fd = openat(fd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  bool looked = fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    *why = path + (looked && !S_ISREG(st.st_mode) ? " is not a regular file"
                                                  : " is no longer a file of this user");
    close(fd);
    return false;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *why = "cannot read " + path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  text->clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *why = "cannot read " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool EditDir::write_checked(const std::string &text, std::string *why) {
  unlinkat(fd_, kChecked, 0);  // the bytes of an earlier round
  return write(kChecked, text, why);
}

bool EditDir::is_own_file(const char *name) const {
  struct stat st;
  return fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == geteuid();
}

std::string EditDir::keep(bool *edited) {
  *edited = is_own_file(copy_name_.c_str());
  kept_ = *edited ? copy_name_ : std::string(kOriginal);
  return path_ + "/" + kept_;
}

bool EditDir::still_ours() const {
  struct stat named;
  struct stat made;
  return fd_ >= 0 && lstat(path_.c_str(), &named) == 0 && fstat(fd_, &made) == 0 &&
         S_ISDIR(named.st_mode) && named.st_dev == made.st_dev && named.st_ino == made.st_ino;
}

}  // namespace kovadmin
