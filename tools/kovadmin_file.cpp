// The password file, looked at before the backend touches it.
//
// The backend reads a file as it finds it, but a change opens whatever the
// path names, creates a missing file and gives the file it changes mode
// 0600. Given a wrong path (a typo, /etc/passwd, a file of /sys) a change
// would create a stray file or take over a file that belongs to something
// else. So kovadmin looks first, and refuses with the reason in words:
//   - a missing file, except for add (which creates it) and init;
//   - anything but a regular file or a symbolic link to one, and a "regular
//     file" of a kernel interface (/proc, /sys), which stores nothing;
//   - a file whose mode is not 0600, unless --force is given;
//   - a file that this user may not read or write as the command needs, and,
//     for a command whose change replaces the file, a place for the copy
//     that this user may not write: the backend says where that is (the
//     directory of the file a link names) and whether it is writable.
// These are told before a password is asked for, in the words of the path's
// kind; the backend checks the file again under its lock, so they only make
// a mistake cheap and the message plain. The file itself is created by the
// backend (its create_file method), for init and for add.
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

// The mode of a password file, as the backend gives it to a file it changes.
constexpr mode_t kFileMode = 0600;

int fail(const CommandRow &c, const std::string &what, int status) {
  complain(std::string(c.name) + ": " + what);
  return status;
}

// The place where the backend will make the copy that replaces the file,
// as it says: a user who may write the file but not that directory learns it
// before the change, not from its failure.
int check_copy_place(const CommandRow &c, const Context &ctx) {
  struct pdb_copy_place place;
  BackendCall call;
  withhold_lines();  // the outcome is told in words below
  NTSTATUS st = pdb_call_copy_place(ctx.methods, &place);
  release_withheld_lines(false);
  if (st == STATUS_NOT_IMPLEMENTED) {
    return kExitOk;  // a backend that does not say: the change will
  }
  if (st != STATUS_SUCCESS) {
    return report_failure(ctx, c.name, st, "cannot use " + ctx.file, kExitIo, call.seconds());
  }
  if (place.unix_error != 0) {
    return fail(c,
                std::string("cannot write in ") + place.directory + " (the backend replaces " +
                    ctx.file + " there): " + strerror(place.unix_error),
                kExitIo);
  }
  return kExitOk;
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

// Whether this process may use the file as the command needs. The probe opens
// without blocking (a FIFO swapped in meanwhile must not hang us) and holds no
// lock, so closing it drops nothing.
int check_access(const CommandRow &c, const Context &ctx) {
  const std::string &path = ctx.file;
  bool change = c.file != FileUse::kRead;
  int fd = open(path.c_str(), (change ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return fail(
        c, std::string("cannot ") + (change ? "write " : "read ") + path + ": " + strerror(errno),
        kExitIo);
  }
  close(fd);
  return c.file == FileUse::kChangeDir ? check_copy_place(c, ctx) : kExitOk;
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
                path + " has mode " + mode_text(st.st_mode) + ", not " + mode_text(kFileMode) +
                    ": it may not be a password file, and the backend would set " +
                    mode_text(kFileMode) + " (--force lets it)",
                kExitFailed);
  }
  return check_access(c, *ctx);
}

bool create_password_file(const Context &ctx, const char *command, const std::string &taken,
                          int *status) {
  BackendCall call;
  withhold_lines();  // the outcome is told in words below
  NTSTATUS st = pdb_call_create_file(ctx.methods);
  release_withheld_lines(false);
  if (st == STATUS_SUCCESS) {
    return true;
  }
  struct pdb_failure f;
  pdb_call_last_failure(ctx.methods, &f);
  if (f.unix_error == 0) {
    *status =
        report_failure(ctx, command, st, "cannot create " + ctx.file, kExitFailed, call.seconds());
    return false;
  }
  if (f.unix_error == EEXIST && !taken.empty()) {
    *status = kExitExists;
    complain(std::string(command) + ": " + taken);
    return false;
  }
  *status = f.unix_error == EEXIST ? kExitExists : kExitIo;
  complain(std::string(command) + ": cannot create " + ctx.file + ": " + strerror(f.unix_error));
  return false;
}

int cmd_init(const Context &ctx, const CommandArgs &) {
  const std::string &path = ctx.file;
  if (path.empty()) {
    complain("init: no password file is set (the \"kov passwd file\" setting, or -f PATH)");
    return kExitFailed;
  }
  int status = kExitOk;
  hold_signals();
  // Anything at the path, a link to nothing or a directory included, is
  // taken: the backend creates exclusively and says so.
  if (!create_password_file(ctx, "init", path + " exists already", &status)) {
    return status;
  }
  report_done("created the password file " + path);
  return kExitOk;
}

}  // namespace kovadmin
