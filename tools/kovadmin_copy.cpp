// A read with --force of a password file whose mode is not 0600.
//
// The backend sets the mode of every file it opens to 0600, reading
// included: that is how it keeps the file private, and the server relies on
// it. A command that only reads must change nothing, so kovadmin gives the
// backend a private copy instead: the backend's own copy_file method writes
// the file's bytes, read under the file's shared lock as every reader takes
// it (and changing nothing, not even the mode), into an anonymous memory file
// that no other process can open and that goes away with kovadmin. A second
// backend then reads the copy through /proc/self/fd; its own messages name
// that path. kovadmin takes no lock of its own.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kovadmin.h"

namespace kovadmin {

ReadCopy::~ReadCopy() {
  if (fd >= 0) {
    close(fd);
  }
}

bool make_read_copy(const Context &ctx, const char *command, ReadCopy *copy, int *status) {
  int fd = memfd_create("kovpasswd-copy", MFD_CLOEXEC);
  if (fd < 0) {
    *status = kExitIo;
    complain(std::string(command) + ": cannot copy " + ctx.file +
             " to read it: " + strerror(errno));
    return false;
  }
  BackendCall call;
  withhold_lines();  // the outcome is told in words below
  NTSTATUS st = pdb_call_copy_file(ctx.methods, fd);
  release_withheld_lines(false);
  if (st != STATUS_SUCCESS || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    *status = report_failure(ctx, command, st, "cannot copy " + ctx.file + " to read it", kExitIo,
                             call.seconds());
    return false;
  }
  copy->fd = fd;
  copy->path = "/proc/self/fd/" + std::to_string(fd);
  return true;
}

}  // namespace kovadmin
