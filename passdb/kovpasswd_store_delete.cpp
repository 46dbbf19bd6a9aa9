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
// so no one uses the new password file before it is complete. Steps 2, 4
// and 5 are the FileReplacement's hold and commit (kovpasswd_store_session.h).
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_session.h"
#include "nestmem.h"
#include "owners.h"
#include "util_str.h"

namespace {

// Copies every record but those of `name` from `from` to `to`, in the line
// writer's form. False on a failed copy or a read error of `from`.
bool copy_all_but(struct kovpasswd_privates *state, const char *name, FILE *from, FILE *to,
                  const char *pfile, const char *pfile2) {
  struct kov_passwd *pwd;
  while ((pwd = getkovfilepwent(state, from)) != nullptr) {
    if (strequal(name, pwd->kov_name)) {
      KOV_DEBUG_AS("del_kovfilepwd_entry", 10,
                   "del_kovfilepwd_entry: found entry with name %s - deleting it.\n", name);
      continue;
    }
    MallocBuffer new_entry(format_new_kovpasswd_entry(pwd));
    if (new_entry == nullptr) {
      KOV_DEBUG_AS("del_kovfilepwd_entry", 0,
                   "del_kovfilepwd_entry(malloc): Failed to copy entry for user %s to file %s. "
                   "Error was %s\n",
                   pwd->kov_name, pfile2, strerror(errno));
      return false;
    }
    size_t new_entry_length = strlen(new_entry.get());
    if (fwrite(new_entry.get(), 1, new_entry_length, to) != new_entry_length) {
      KOV_DEBUG_AS("del_kovfilepwd_entry", 0,
                   "del_kovfilepwd_entry(write): Failed to copy entry for user %s to file %s. "
                   "Error was %s\n",
                   pwd->kov_name, pfile2, strerror(errno));
      return false;
    }
  }
  // The reader gives no record both at the end and after a read error; only
  // the stream's error indicator tells the two apart.
  if (ferror(from)) {
    int err = errno;
    KOV_DEBUG_AS("del_kovfilepwd_entry", 0,
                 "del_kovfilepwd_entry: read error on file %s, keeping it unchanged. Error was "
                 "%s\n",
                 pfile, strerror(err));
    return false;
  }
  return true;
}

}  // namespace

bool del_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const char *name) {
  const char *pfile = kovpasswd_state->kovpasswd_file;
  char *pfile2 = nestmem_asprintf(nestmem_tos(), "%s.%u", pfile, static_cast<unsigned>(getpid()));
  if (pfile2 == nullptr) {
    return false;
  }

  // Declared first, so the password file is closed before the copy.
  FileReplacement copy("del_kovfilepwd_entry");
  StoreSession file(&kovpasswd_state->pw_file_lock_depth);
  if (!file.open(pfile, PWF_UPDATE)) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: unable to open file %s.\n", pfile);
    return false;
  }
  if (!copy.hold(pfile2, pfile)) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: unable to open file %s.\n", pfile2);
    return false;
  }
  if (!copy_all_but(kovpasswd_state, name, file.stream(), copy.stream(), pfile, pfile2)) {
    return false;
  }
  return copy.commit();
}
