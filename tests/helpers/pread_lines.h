// A pread of the password file as the line reads it stands for, for the
// fault shims.
//
// The backend's scans read the file in chunks by pread, where its other
// readers take it a line at a time through a stream. A fault "the K-th line
// read fails" must hit the same line either way, so a pread counts as one
// line read for each line that begins in the bytes it returns, and the line
// whose read is to fail ends the pread short, just before that line: the
// lines before it arrive, the read of that line gets EIO, as from a disk
// whose block holding it cannot be read. `fail_line()` is asked once for
// each line start, in file order; true makes that line's read fail.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

template <typename FailLine>
ssize_t pread_by_lines(ssize_t (*real)(int, void *, size_t, off_t), int fd, void *buf, size_t count,
                       off_t off, FailLine fail_line) {
  ssize_t got = real(fd, buf, count, off);
  if (got <= 0) {
    return got;
  }
  char before = '\n';  // the byte before the first one read: a line ends there
  if (off > 0 && real(fd, &before, 1, off - 1) != 1) {
    before = '\n';
  }
  const char *p = static_cast<const char *>(buf);
  for (ssize_t i = 0; i < got; i++) {
    bool line_starts = (i == 0 ? before : p[i - 1]) == '\n';
    if (line_starts && fail_line()) {
      if (i == 0) {
        errno = EIO;
        return -1;
      }
      return i;
    }
  }
  return got;
}
