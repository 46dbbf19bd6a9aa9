// The password file, looked at before a command changes or reads it.
//
// A change opens whatever the path names and gives the file it changes mode
// 0600. Given a wrong path (a typo, /etc/passwd, a file of /sys) it would
// take over a file that belongs to something else, and a wrong path found
// by the change's failure costs a typed password. So kovadmin asks the
// backend first what is at the path (its describe_file method, which opens
// nothing) and where a replacing change would make its copy (copy_place),
// and refuses in words:
//   - a missing file, except for add (which creates it) and init;
//   - anything but a regular file or a symbolic link to one, and a "regular
//     file" of a kernel interface (/proc, /sys), which stores nothing;
//   - a file whose mode is not 0600, unless --force is given;
//   - a file that this user may not read or write as the command needs, and,
//     for a command whose change replaces the file, a place for the copy
//     that this user may not write.
// The backend checks the file again under its lock, so these only make a
// mistake cheap and the message plain. The file itself is created by the
// backend (its create_file method), for init and for add.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kovadmin.h"

namespace kovadmin {

namespace {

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
  NTSTATUS st = pdb_call_copy_place(ctx.methods, &place);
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

const char *kind_text(enum pdb_file_kind kind) {
  switch (kind) {
    case PDB_FILE_DIRECTORY:
      return "a directory";
    case PDB_FILE_FIFO:
      return "a FIFO";
    case PDB_FILE_SOCKET:
      return "a socket";
    case PDB_FILE_CHAR_DEVICE:
      return "a character device";
    case PDB_FILE_BLOCK_DEVICE:
      return "a block device";
    default:
      return "not a regular file";
  }
}

std::string mode_text(uint32_t mode) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// A regular file: what this process may do with it, as the command needs.
int check_regular(const CommandRow &c, bool force, const Context &ctx,
                  const struct pdb_file_facts &f) {
  const std::string &path = ctx.file;
  if (f.no_data_fs != nullptr) {
    return fail(c,
                path + " is on a " + f.no_data_fs +
                    " file system, which stores no data: not a password file",
                kExitFailed);
  }
  if (f.mode != kPasswordFileMode && !force) {
    return fail(c,
                path + " has mode " + mode_text(f.mode) + ", not " + mode_text(kPasswordFileMode) +
                    ": it may not be a password file, and the backend would set " +
                    mode_text(kPasswordFileMode) + " (--force lets it)",
                kExitFailed);
  }
  bool change = c.file != FileUse::kRead;
  if (int e = change ? f.write_error : f.read_error; e != 0) {
    return fail(c,
                std::string("cannot ") + (change ? "write " : "read ") + path + ": " + strerror(e),
                kExitIo);
  }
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
  struct pdb_file_facts f;
  BackendCall call;
  NTSTATUS st = pdb_call_describe_file(ctx->methods, &f);
  if (st == STATUS_NOT_IMPLEMENTED) {
    return kExitOk;  // a backend that does not say: its call will
  }
  if (st != STATUS_SUCCESS) {
    return report_failure(*ctx, c.name, st, "cannot use " + path, kExitIo, call.seconds());
  }
  switch (f.kind) {
    case PDB_FILE_REGULAR:
      return check_regular(c, force, *ctx, f);
    case PDB_FILE_MISSING:
      if (c.file != FileUse::kCreate) {
        return fail(c, "no password file at " + path + " (kovadmin init creates one)", kExitFailed);
      }
      ctx->file_missing = true;
      return kExitOk;
    case PDB_FILE_UNKNOWN:
      return fail(c, "cannot read " + path + ": " + strerror(f.unix_error), kExitIo);
    case PDB_FILE_DANGLING_LINK:
      return fail(c, path + " is a symbolic link to nothing (" + strerror(f.unix_error) + ")",
                  kExitFailed);
    default:
      return fail(c, path + " is " + kind_text(f.kind) + ", not a password file", kExitFailed);
  }
}

namespace {

// The host's random domain SID, made beside the settings file before its
// first password file is made, so that no account is ever made under the
// built-in SID that every host shares. Nothing is made when a SID is set, or
// when there is no settings file to keep one beside, nor when anything is at
// the password file's path already: a host whose accounts were made under the
// built-in SID keeps it (an init there is refused anyway). Made without a
// word, as the password file's directory is: kovadmin settings shows it.
bool make_domain_sid(const Context &ctx, const char *command, int *status) {
  struct stat st;
  if (lstat(ctx.file.c_str(), &st) == 0 || errno != ENOENT) {
    return true;  // the creation below says what is there
  }
  std::string made, error;
  if (!settings_make_domain_sid(&made, &error)) {
    complain(std::string(command) + ": " + error + "; nothing changed");
    *status = kExitIo;
    return false;
  }
  return true;
}

}  // namespace

bool create_password_file(const Context &ctx, const char *command, const std::string &taken,
                          int *status) {
  if (!make_domain_sid(ctx, command, status)) {
    return false;
  }
  BackendCall call;
  NTSTATUS st = pdb_call_create_file(ctx.methods);
  if (st == STATUS_SUCCESS) {
    return true;
  }
  struct pdb_failure f;
  pdb_call_last_failure(ctx.methods, &f);
  if (f.cause == PDB_CAUSE_NOT_DURABLE) {
    // The file is there for everyone, only its name may not last: the
    // cause's words say so, and a command that wanted more says it stops.
    *status = report_failure(ctx, command, st, "", kExitIo, call.seconds());
    if (strcmp(command, "init") != 0) {
      complain(std::string(command) + ": the change made is the file's creation; nothing more");
    }
    return false;
  }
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
