// The edited bytes as the backend installs them: taken once from the copy,
// checked, and handed over in a memfd sealed against every change, so that
// what is installed is what was checked. The copy's path cannot be given
// instead: an editor may write it again after it returned (some save once
// more a moment later), and whatever a path held when the check read it, it
// may hold other bytes when the install does.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kovadmin_edit.h"

namespace kovadmin {

int sealed_bytes(const std::string &bytes, const char *name, std::string *why) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *why = std::string("cannot hold the ") + name + " in memory: " + strerror(errno);
    return -1;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      *why =
          std::string("cannot hold the ") + name + " in memory: " + strerror(n == 0 ? EIO : errno);
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    *why = std::string("cannot seal the ") + name + " in memory: " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kovadmin
