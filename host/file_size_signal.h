// Writes past the file-size limit fail instead of killing the process.
//
// A write that would make a file longer than RLIMIT_FSIZE sends the writing
// thread SIGXFSZ, whose default action ends the process: a host that runs
// with a limit would die in the middle of a change, between two of its steps,
// or while it logs that change. While a FileSizeSignalBlock lives, SIGXFSZ is
// blocked for the thread, so such a write fails with EFBIG and the caller
// cleans up and reports it. The destructor takes back a SIGXFSZ that the
// writes raised (one that was pending before is left for its owner) and
// unblocks the signal again unless it was blocked already. errno is left as
// it was, both ways. Every write of the host and of the backend runs under
// one; blocks nest.
//
//   FileSizeSignalBlock no_sigxfsz;   // before the first write ...
//   write(fd, ...);                   // ... -1 with EFBIG past the limit
//                                     // ... and the signal is gone at scope end
#pragma once

// The functions behind the guard, for a caller that cannot use a scope.
struct kov_sigxfsz_block {
  bool blocked;      // this block blocked the signal
  bool was_pending;  // it was pending before: not ours to take
};
void kov_sigxfsz_block_begin(struct kov_sigxfsz_block *b);
void kov_sigxfsz_block_end(const struct kov_sigxfsz_block *b);

class FileSizeSignalBlock {
 public:
  FileSizeSignalBlock() { kov_sigxfsz_block_begin(&b_); }
  ~FileSizeSignalBlock() { kov_sigxfsz_block_end(&b_); }
  FileSizeSignalBlock(const FileSizeSignalBlock &) = delete;
  FileSizeSignalBlock &operator=(const FileSizeSignalBlock &) = delete;

 private:
  struct kov_sigxfsz_block b_ = {false, false};
};
