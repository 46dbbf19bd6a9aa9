// Writes of a change under the file-size limit; see kovpasswd_store_fsize.h.
#include "kovpasswd_store_fsize.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include "owners.h"

namespace {

sigset_t only_sigxfsz() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGXFSZ);
  return set;
}

bool sigxfsz_pending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
}

}  // namespace

FileSizeSignalBlock::FileSizeSignalBlock() {
  ErrnoKeeper keep;
  sigset_t set = only_sigxfsz();
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) {
    return;
  }
  // Blocked already by the host: it stays so, and what is pending stays too.
  blocked_ = sigismember(&previous, SIGXFSZ) != 1;
  was_pending_ = sigxfsz_pending();
}

FileSizeSignalBlock::~FileSizeSignalBlock() {
  ErrnoKeeper keep;
  sigset_t set = only_sigxfsz();
  if (!was_pending_ && sigxfsz_pending()) {
    // Raised by our writes, which have failed with EFBIG and said so.
    struct timespec no_wait = {0, 0};
    sigtimedwait(&set, nullptr, &no_wait);
  }
  if (blocked_) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

bool ends_at_file_size_limit(off_t end) {
  ErrnoKeeper keep;
  struct rlimit rl;
  return end >= 0 && getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
         static_cast<rlim_t>(end) >= rl.rlim_cur;
}
