// Writes of a change under the file-size limit.
//
// Every write of a change runs under the host's FileSizeSignalBlock
// (file_size_signal.h): past RLIMIT_FSIZE it fails with EFBIG instead of
// killing the process.
//
// A write that starts below the limit and would end past it is not refused:
// the kernel stores the bytes up to the limit and returns the short count,
// with neither EFBIG nor the signal. ends_at_file_size_limit tells such a
// write from one cut short by a full file system.
#pragma once

#include <sys/types.h>

#include "file_size_signal.h"

// True when a file of the process may not grow past `end` bytes: a write
// that stopped at offset `end` was cut short by RLIMIT_FSIZE.
bool ends_at_file_size_limit(off_t end);
