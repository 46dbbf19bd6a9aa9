// The files that a killed change left beside the password file: its
// replacement copies ("<file>.kovcopy-" and twelve hexadecimal digits), and
// the "<file>.<pid>" copies of earlier versions, which may also be backups
// made by hand (reported as not certain). Nothing is removed here: the
// caller says what to do.
//
// The directory is read under the file's shared lock, so no change of this
// file is writing its copy meanwhile; a copy that is locked all the same (a
// change on a file that replaced the one locked here) is in use and is not
// reported.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_replace.h"
#include "kovpasswd_store_session.h"
#include "owners.h"
#include "pdb_kovpasswd.h"

namespace {

constexpr const char *kLeftoverOp = "kovpasswd_leftover_files";

struct DirClose {
  void operator()(DIR *d) const {
    ErrnoKeeper keep;
    closedir(d);
  }
};

// Whether a change is writing the copy at `path` right now.
bool in_use(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno != ENOENT;  // gone meanwhile: nothing to report
  }
  bool locked = pw_file_locked_by_another(fd);
  close(fd);
  return locked;
}

// Each leftover of `dir`/`file` to `visit`.
NTSTATUS visit_leftovers(const std::string &dir, const std::string &file, pdb_leftover_visit visit,
                         void *arg) {
  std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
  if (!d) {
    int err = errno;
    KOV_FAIL(kLeftoverOp, kov_cause_of_errno(err), err,
             "%s: unable to read the directory %s. Error was %s\n", kLeftoverOp, dir.c_str(),
             strerror(err));
    return kov_failure_status();
  }
  errno = 0;
  while (const struct dirent *e = readdir(d.get())) {
    bool certain = is_replacement_copy_of(e->d_name, file);
    if (!certain && !is_pid_named_copy_of(e->d_name, file)) {
      continue;
    }
    std::string path = dir + (dir == "/" ? "" : "/") + e->d_name;
    if (in_use(path.c_str())) {
      continue;
    }
    struct pdb_leftover leftover = {path.c_str(), certain};
    if (!visit(&leftover, arg)) {
      return STATUS_SUCCESS;
    }
    errno = 0;
  }
  if (errno != 0) {
    int err = errno;
    KOV_FAIL(kLeftoverOp, kov_cause_of_errno(err), err,
             "%s: unable to read the directory %s. Error was %s\n", kLeftoverOp, dir.c_str(),
             strerror(err));
    return kov_failure_status();
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS kovpasswd_leftover_files(struct pdb_methods *methods, pdb_leftover_visit visit,
                                  void *arg) {
  struct kovpasswd_privates *state = kovpasswd_state_of(methods);
  StoreSession file(&state->pw_file_lock_depth);
  if (!file.open(state->kovpasswd_file, PWF_READ)) {
    return file.failed(kLeftoverOp);
  }
  // The copies are made beside the file that the path resolves to (a
  // symbolic link at the path stays one).
  MallocBuffer resolved(realpath(state->kovpasswd_file, nullptr));
  if (resolved == nullptr) {
    int err = errno;
    KOV_FAIL(kLeftoverOp, kov_cause_of_errno(err), err,
             "%s: unable to resolve file %s. Error was %s\n", kLeftoverOp, state->kovpasswd_file,
             strerror(err));
    return kov_failure_status();
  }
  std::string path(resolved.get());
  size_t slash = path.rfind('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return visit_leftovers(dir, path.substr(slash + 1), visit, arg);
}
