// What is at the password file's path, looked at without opening it.
//
// Nothing here opens the file: closing any descriptor of it would drop every
// fcntl lock this process holds on it, and a host may be in the middle of a
// call in another thread. The kinds and the file systems are those the
// session refuses (kovpasswd_store_session.cpp); the access checks are the
// kernel's own, by the effective ids, as the open of a call will be judged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kovpasswd_store.h"
#include "kovpasswd_store_failure.h"
#include "system.h"

namespace {

enum pdb_file_kind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return PDB_FILE_REGULAR;
    case S_IFDIR:
      return PDB_FILE_DIRECTORY;
    case S_IFIFO:
      return PDB_FILE_FIFO;
    case S_IFSOCK:
      return PDB_FILE_SOCKET;
    case S_IFCHR:
      return PDB_FILE_CHAR_DEVICE;
    case S_IFBLK:
      return PDB_FILE_BLOCK_DEVICE;
    default:
      return PDB_FILE_OTHER;
  }
}

int access_error(const char *path, int how) {
  return faccessat(AT_FDCWD, path, how, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace

NTSTATUS describe_kovfile(const char *path, struct pdb_file_facts *facts) {
  constexpr const char *kOp = "describe_kovfile";
  *facts = pdb_file_facts{};
  if (*path == '\0') {
    KOV_FAIL(kOp, PDB_CAUSE_NOT_FOUND, ENOENT, "%s: No KOV password file set\n", kOp);
    return kov_failure_status();
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    facts->kind = errno == ENOENT ? PDB_FILE_MISSING : PDB_FILE_UNKNOWN;
    facts->unix_error = errno == ENOENT ? 0 : errno;
    return STATUS_SUCCESS;
  }
  if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) {
    facts->kind = PDB_FILE_DANGLING_LINK;
    facts->unix_error = errno;
    return STATUS_SUCCESS;
  }
  facts->kind = kind_of(st.st_mode);
  if (facts->kind == PDB_FILE_REGULAR) {
    facts->no_data_fs = kov_path_fs_without_data(path);
    facts->mode = static_cast<uint32_t>(st.st_mode & 07777);
    facts->read_error = access_error(path, R_OK);
    facts->write_error = access_error(path, R_OK | W_OK);
  }
  return STATUS_SUCCESS;
}
