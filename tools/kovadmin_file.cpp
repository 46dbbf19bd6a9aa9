// The password file, looked at before the backend touches it.
//
// The backend opens whatever the path names, creates a missing file, and sets
// the mode of the file it opens to 0600, even to read it. Given a wrong path
// (a typo, /etc/passwd, a file of /sys) it would create a stray file or change
// a file that belongs to something else. So kovadmin looks first, and refuses
// with the reason in words:
//   - a missing file, except for add (which creates it) and init;
//   - anything but a regular file or a symbolic link to one, and a "regular
//     file" of a kernel interface (/proc, /sys), which stores nothing;
//   - a file whose mode is not 0600, unless --force is given;
//   - a file (or, when the backend replaces it, a directory) that this user
//     may not read or write as the command needs.
// The backend checks the file again under its lock; these checks only make a
// mistake cheap and the message plain.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kovadmin.h"

namespace kovadmin {

namespace {

constexpr mode_t kFileMode = 0600;

int fail(const CommandRow &c, const std::string &what, int status) {
  complain(std::string(c.name) + ": " + what);
  return status;
}

const char *kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "not a regular file";
  }
}

std::string mode_text(mode_t mode) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string directory_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether this process may use the file as the command needs. The probe opens
// without blocking (a FIFO swapped in meanwhile must not hang us) and holds no
// lock, so closing it drops nothing.
int check_access(const CommandRow &c, const std::string &path) {
  bool change = c.file != FileUse::kRead;
  int fd = open(path.c_str(), (change ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return fail(
        c, std::string("cannot ") + (change ? "write " : "read ") + path + ": " + strerror(errno),
        kExitIo);
  }
  close(fd);
  if (c.file == FileUse::kChangeDir) {
    std::string dir = directory_of(path);
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return fail(c,
                  "cannot write in " + dir + " (the backend replaces " + path +
                      " there): " + strerror(errno),
                  kExitIo);
    }
  }
  return kExitOk;
}

}  // namespace

int vet_password_file(const CommandRow &c, bool force, Context *ctx) {
  const std::string &path = ctx->file;
  if (c.file == FileUse::kNone) {
    return kExitOk;
  }
  if (path.empty()) {
    return fail(c, "no password file is set (the \"kov passwd file\" setting, or -f PATH)",
                kExitFailed);
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return fail(c, "cannot read " + path + ": " + strerror(errno), kExitIo);
    }
    if (c.file != FileUse::kCreate) {
      return fail(c, "no password file at " + path + " (kovadmin init creates one)", kExitFailed);
    }
    ctx->file_missing = true;
    return kExitOk;
  }
  if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
    return fail(c, path + " is a symbolic link to nothing (" + strerror(errno) + ")", kExitFailed);
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(c, path + " is " + kind_of(st.st_mode) + ", not a password file", kExitFailed);
  }
  if (const char *kind = kov_path_fs_without_data(path.c_str()); kind != nullptr) {
    return fail(
        c, path + " is on a " + kind + " file system, which stores no data: not a password file",
        kExitFailed);
  }
  if ((st.st_mode & 07777) != kFileMode && !force) {
    return fail(c,
                path + " has mode " + mode_text(st.st_mode) +
                    ", not 0600: it may not be a password file, and the backend would set "
                    "0600 (--force lets it)",
                kExitFailed);
  }
  ctx->mode_forced = (st.st_mode & 07777) != kFileMode;
  return check_access(c, path);
}

bool create_password_file(const char *command, const std::string &path, int *status) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                kFileMode);
  if (fd < 0) {
    *status = errno == EEXIST ? kExitExists : kExitIo;
    complain(std::string(command) + ": cannot create " + path + ": " + strerror(errno));
    return false;
  }
  // The umask may have taken bits away; the file is 0600 whatever it says.
  bool ok = fchmod(fd, kFileMode) == 0 && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(path.c_str());
    *status = kExitIo;
    complain(std::string(command) + ": cannot create " + path + ": " + strerror(err));
    return false;
  }
  return true;
}

int cmd_init(const Context &ctx, const CommandArgs &) {
  const std::string &path = ctx.file;
  if (path.empty()) {
    complain("init: no password file is set (the \"kov passwd file\" setting, or -f PATH)");
    return kExitFailed;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    complain("init: " + path + " exists already");
    return kExitExists;
  }
  int status = kExitOk;
  hold_signals();
  if (!create_password_file("init", path, &status)) {
    return status;
  }
  report_done("created the password file " + path);
  return kExitOk;
}

}  // namespace kovadmin
