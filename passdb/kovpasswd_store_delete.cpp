// Deleting a record: del_kovfilepwd_entry.
//
// Every record but those of the name is copied, in the line writer's form,
// into a new file "<path>.<pid>" beside the password file, which then
// replaces the password file by a rename: another process sees the old file
// or the complete new one, never a mixture.
//
// Calling sequence and invariants:
//   1. the password file is opened for update (exclusive lock, same file as
//      the path);
//   2. the temporary file is created exclusively (a leftover file or a
//      symlink at its path makes this fail, so nothing is written through a
//      planted link) and locked under a counter of its own;
//   3. copy; a read error of the password file abandons the copy, since
//      renaming an incomplete copy over the password file would lose every
//      record after the error;
//   4. flush and fsync the copy, so that a crash after the rename cannot
//      leave an empty or partial password file;
//   5. rename, then fsync the directory so the rename itself is durable.
// Until the rename every failure removes the temporary file and leaves the
// password file as it was. The streams are always closed password file
// first, then the temporary file, which stays locked until after the rename
// so no one uses the new password file before it is complete.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store.h"
#include "nestmem.h"
#include "util_str.h"

namespace {

// Both streams of one deletion. Until commit() the temporary file is removed
// on the way out; the streams are closed in the same order on every path.
struct replacement {
  FILE *fp = nullptr;
  int *pw_lock_depth;
  FILE *fp_write = nullptr;
  int pfile2_lockdepth = 0;
  const char *pfile2;
  bool remove_temporary = false;

  replacement(int *depth, const char *temp_path) : pw_lock_depth(depth), pfile2(temp_path) {}
  replacement(const replacement &) = delete;
  replacement &operator=(const replacement &) = delete;
  ~replacement() {
    if (remove_temporary) {
      unlink(pfile2);
    }
    endkovfilepwent(fp, pw_lock_depth);
    endkovfilepwent(fp_write, &pfile2_lockdepth);
  }
  void commit() { remove_temporary = false; }
};

// Makes the rename of a file in the directory of `pfile` durable. A failure
// is logged; the caller cannot undo the rename, so it does not fail.
void sync_directory_of(const char *pfile) {
  const char *slash = strrchr(pfile, '/');
  const char *dir;
  if (slash == nullptr) {
    dir = ".";
  } else if (slash == pfile) {
    dir = "/";
  } else {
    dir = nestmem_strndup(nestmem_tos(), pfile, static_cast<size_t>(slash - pfile));
    if (dir == nullptr) {
      KOV_DEBUG(0, "del_kovfilepwd_entry: Failed to sync the directory of file %s. Error was %s\n",
                pfile, strerror(ENOMEM));
      return;
    }
  }
  int dfd = open(dir, O_RDONLY | O_DIRECTORY);
  if (dfd == -1 || fsync(dfd) == -1) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: Failed to sync the directory of file %s. Error was %s\n",
              pfile, strerror(errno));
  }
  if (dfd != -1) {
    close(dfd);
  }
}

}  // namespace

bool del_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const char *name) {
  const char *pfile = kovpasswd_state->kovpasswd_file;
  char *pfile2 = nestmem_asprintf(nestmem_tos(), "%s.%u", pfile, static_cast<unsigned>(getpid()));
  if (pfile2 == nullptr) {
    return false;
  }

  replacement files(&kovpasswd_state->pw_file_lock_depth, pfile2);
  files.fp = startkovfilepwent(pfile, PWF_UPDATE, &kovpasswd_state->pw_file_lock_depth);
  if (files.fp == nullptr) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: unable to open file %s.\n", pfile);
    return false;
  }
  // The exclusive create fails on anything already at the path, a symlink
  // included; such a file is not ours, so it is not removed.
  files.fp_write = startkovfilepwent(pfile2, PWF_CREATE, &files.pfile2_lockdepth);
  if (files.fp_write == nullptr) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: unable to open file %s.\n", pfile2);
    return false;
  }
  files.remove_temporary = true;

  struct kov_passwd *pwd;
  while ((pwd = getkovfilepwent(kovpasswd_state, files.fp)) != nullptr) {
    if (strequal(name, pwd->kov_name)) {
      KOV_DEBUG(10, "del_kovfilepwd_entry: found entry with name %s - deleting it.\n", name);
      continue;
    }
    char *new_entry = format_new_kovpasswd_entry(pwd);
    if (new_entry == nullptr) {
      KOV_DEBUG(0,
                "del_kovfilepwd_entry(malloc): Failed to copy entry for user %s to file %s. Error "
                "was %s\n",
                pwd->kov_name, pfile2, strerror(errno));
      return false;
    }
    size_t new_entry_length = strlen(new_entry);
    if (fwrite(new_entry, 1, new_entry_length, files.fp_write) != new_entry_length) {
      KOV_DEBUG(0,
                "del_kovfilepwd_entry(write): Failed to copy entry for user %s to file %s. Error "
                "was %s\n",
                pwd->kov_name, pfile2, strerror(errno));
      free(new_entry);
      return false;
    }
    free(new_entry);
  }
  // The reader gives no record both at the end and after a read error; only
  // the stream's error indicator tells the two apart.
  if (ferror(files.fp)) {
    int err = errno;
    KOV_DEBUG(0,
              "del_kovfilepwd_entry: read error on file %s, keeping it unchanged. Error was %s\n",
              pfile, strerror(err));
    return false;
  }

  if (fflush(files.fp_write) != 0) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: Failed to flush file %s. Error was %s\n", pfile2,
              strerror(errno));
    return false;
  }
  if (fsync(fileno(files.fp_write)) != 0) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: Failed to sync file %s. Error was %s\n", pfile2,
              strerror(errno));
    return false;
  }

  if (rename(pfile2, pfile) != 0) {
    return false;
  }
  files.commit();
  // The records are on the disk and the new file has the name; a failure to
  // sync the directory is logged, but the deletion has happened and is
  // reported as done.
  sync_directory_of(pfile);
  return true;
}
