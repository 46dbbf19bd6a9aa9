// Writes past the file-size limit fail instead of killing the process.
//
// A write that would make a file longer than RLIMIT_FSIZE sends the writing
// thread SIGXFSZ, whose default action ends the process: a host that runs
// with a limit would die in the middle of a change and leave its temporary
// file behind. While a FileSizeSignalBlock lives, SIGXFSZ is blocked for the
// thread, so such a write fails with EFBIG and the change cleans up and
// reports it. The destructor takes back a SIGXFSZ that the writes raised (one
// that was pending before is left for its owner) and unblocks the signal
// again unless it was blocked already. errno is left as it was, both ways.
//
//   FileSizeSignalBlock no_sigxfsz;   // before the first write ...
//   write(fd, ...);                   // ... -1 with EFBIG past the limit
//                                     // ... and the signal is gone at scope end
//
// A write that starts below the limit and would end past it is not refused:
// the kernel stores the bytes up to the limit and returns the short count,
// with neither EFBIG nor the signal. ends_at_file_size_limit tells such a
// write from one cut short by a full file system.
#pragma once

#include <signal.h>
#include <sys/types.h>

class FileSizeSignalBlock {
 public:
  FileSizeSignalBlock();
  ~FileSizeSignalBlock();
  FileSizeSignalBlock(const FileSizeSignalBlock &) = delete;
  FileSizeSignalBlock &operator=(const FileSizeSignalBlock &) = delete;

 private:
  bool blocked_ = false;      // this guard blocked the signal
  bool was_pending_ = false;  // it was pending before: not ours to take
};

// True when a file of the process may not grow past `end` bytes: a write
// that stopped at offset `end` was cut short by RLIMIT_FSIZE.
bool ends_at_file_size_limit(off_t end);
