// Writes under the file-size limit; see file_size_signal.h.
#include "file_size_signal.h"

#include <pthread.h>
#include <signal.h>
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

void kov_sigxfsz_block_begin(struct kov_sigxfsz_block *b) {
  ErrnoKeeper keep;
  *b = {false, false};
  sigset_t set = only_sigxfsz();
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) {
    return;
  }
  // Blocked already by the host: it stays so, and what is pending stays too.
  b->blocked = sigismember(&previous, SIGXFSZ) != 1;
  b->was_pending = sigxfsz_pending();
}

void kov_sigxfsz_block_end(const struct kov_sigxfsz_block *b) {
  ErrnoKeeper keep;
  sigset_t set = only_sigxfsz();
  if (!b->was_pending && sigxfsz_pending()) {
    // Raised by our writes, which have failed with EFBIG and said so.
    struct timespec no_wait = {0, 0};
    sigtimedwait(&set, nullptr, &no_wait);
  }
  if (b->blocked) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}
