// Writes of a change under the file-size limit; see kovpasswd_store_fsize.h.
#include "kovpasswd_store_fsize.h"

#include <sys/resource.h>

#include "owners.h"

bool ends_at_file_size_limit(off_t end) {
  ErrnoKeeper keep;
  struct rlimit rl;
  return end >= 0 && getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
         static_cast<rlim_t>(end) >= rl.rlim_cur;
}
