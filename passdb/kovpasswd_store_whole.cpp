// The whole file, for an edit by hand: copy_kovfile and install_kovfile.
//
// An edit by hand is long (a person at an editor), so no lock is held across
// it. It is three short steps instead:
//   1. copy_kovfile: the file's bytes, read under the shared lock, go to the
//      editor's copy (and to a second copy that stays as it was);
//   2. the edit, on the copy, with no lock: lookups and changes go on;
//   3. install_kovfile, under the exclusive lock: the file must still hold
//      exactly the bytes that the edit started from; then a replacement with
//      the edited bytes takes its place by one rename, so that another
//      process sees the old file or the whole new one. A file that changed
//      in the meantime (a password set, an account added by the server) is
//      left alone: installing the edit would silently undo that change.
// The comparison is of the bytes, not of a time or an inode: a change made in
// place keeps both, and a replacement with the same bytes is no change.
//
// What the edit wrote is not checked here: the caller checks the edited bytes
// with the backend's own reader first, and hands over descriptors of exactly
// those bytes (a path could name other bytes by the time the install reads
// it: an editor may write once more after it returned). The store copies
// whatever it is given, byte for byte, read by pread from the first byte, so
// the caller's offsets play no part.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_rename_lock.h"
#include "kovpasswd_store_replace.h"
#include "kovpasswd_store_session.h"
#include "owners.h"

namespace {

constexpr const char *kCopyOp = "copy_kovfile";
constexpr const char *kInstallOp = "install_kovfile";
constexpr size_t kChunk = 65536;

// Writes all of `buf` to `fd`; false with errno set.
bool write_all(int fd, const char *buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Where chunks are read from: the session's stream, or one of the caller's
// descriptors, by pread from `at` on.
struct ChunkSource {
  FILE *fp;
  int fd;
  off_t at;
};
ChunkSource stream_source(FILE *fp) { return {fp, -1, 0}; }
ChunkSource fd_source(int fd) { return {nullptr, fd, 0}; }

// A full chunk, or less only at the end of the file; a read error is false
// (errno set, EIO when the library gave none).
bool read_chunk(ChunkSource *from, char *buf, size_t *got) {
  if (from->fp != nullptr) {
    errno = 0;
    *got = fread(buf, 1, kChunk, from->fp);
    if (*got < kChunk && ferror(from->fp)) {
      if (errno == 0) {
        errno = EIO;
      }
      return false;
    }
    return true;
  }
  *got = 0;
  while (*got < kChunk) {
    ssize_t n = pread(from->fd, buf + *got, kChunk - *got, from->at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    *got += static_cast<size_t>(n);
    from->at += n;
  }
  return true;
}

// Whether the streams hold the same bytes from where they are to their ends.
// False with errno 0 when they differ, with errno set on a read error.
bool same_bytes(ChunkSource a, ChunkSource b) {
  MallocBuffer abuf(static_cast<char *>(malloc(2 * kChunk)));
  if (abuf == nullptr) {
    errno = ENOMEM;
    return false;
  }
  char *bbuf = abuf.get() + kChunk;
  for (;;) {
    size_t na = 0;
    size_t nb = 0;
    if (!read_chunk(&a, abuf.get(), &na) || !read_chunk(&b, bbuf, &nb)) {
      return false;
    }
    if (na != nb || memcmp(abuf.get(), bbuf, na) != 0) {
      errno = 0;
      return false;
    }
    if (na < kChunk) {
      return true;
    }
  }
}

// Where the chunks of a copy go: `write` takes each, false with errno set.
struct ChunkSink {
  bool (*write)(const char *buf, size_t len, void *to);
  void *to;
};

// Feeds the rest of `from` to `sink`, chunk by chunk: the one copy loop of
// the whole file. False with errno set; `*read_failed` says whether the
// read (not the sink) failed.
bool pump_chunks(ChunkSource from, ChunkSink sink, bool *read_failed) {
  *read_failed = false;
  MallocBuffer buf(static_cast<char *>(malloc(kChunk)));
  if (buf == nullptr) {
    errno = ENOMEM;
    return false;
  }
  for (;;) {
    size_t n = 0;
    if (!read_chunk(&from, buf.get(), &n)) {
      *read_failed = true;
      return false;
    }
    if (n > 0 && !sink.write(buf.get(), n, sink.to)) {
      return false;
    }
    if (n < kChunk) {
      return true;
    }
  }
}

bool write_to_stream(const char *buf, size_t len, void *to) {
  errno = 0;
  if (fwrite(buf, 1, len, static_cast<FILE *>(to)) == len) {
    return true;
  }
  if (errno == 0) {
    errno = EIO;
  }
  return false;
}

bool write_to_fd(const char *buf, size_t len, void *to) {
  return write_all(*static_cast<const int *>(to), buf, len);
}

// One of the caller's descriptors, looked at before it is read: a regular
// file, which a read can neither block on nor find endless. Failures
// recorded.
NTSTATUS check_given(int fd, const char *what) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ErrnoKeeper keep;
    KOV_FAIL(kInstallOp, kov_cause_of_errno(errno), errno,
             "%s: unable to look at the %s. Error was %s\n", kInstallOp, what, strerror(errno));
    return kov_record_errno(kInstallOp, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    KOV_FAIL(kInstallOp, kov_cause_of_errno(EINVAL), EINVAL, "%s: the %s is not a regular file\n",
             kInstallOp, what);
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// The file's bytes to `fd`, from an open session; a failure logged and
// recorded.
NTSTATUS write_file_to(FILE *from, int fd, const char *pfile) {
  bool read_failed = false;
  if (pump_chunks(stream_source(from), ChunkSink{write_to_fd, &fd}, &read_failed)) {
    return STATUS_SUCCESS;
  }
  int err = errno;
  if (read_failed) {
    KOV_FAIL(kCopyOp, kov_cause_of_errno(err), err, "%s: read error on file %s. Error was %s\n",
             kCopyOp, pfile, strerror(err));
  } else {
    KOV_FAIL(kCopyOp, kov_cause_of_errno(err), err,
             "%s: unable to write the copy of file %s. Error was %s\n", kCopyOp, pfile,
             strerror(err));
  }
  return kov_record_errno(kCopyOp, err);
}

}  // namespace

NTSTATUS copy_kovfile(struct kovpasswd_privates *state, int fd) {
  const char *pfile = state->kovpasswd_file;
  StoreSession file(&state->pw_file_lock_depth);
  if (!file.open(pfile, PWF_READ)) {
    return file.failed(kCopyOp);
  }
  return write_file_to(file.stream(), fd, pfile);
}

NTSTATUS install_kovfile(struct kovpasswd_privates *state, int edited_fd, int original_fd) {
  const char *pfile = state->kovpasswd_file;
  // Declared first, so the password file is closed before the replacement.
  FileReplacement copy(kInstallOp);
  if (!copy.reserve()) {
    return kov_record_errno(kInstallOp, ENOMEM);
  }
  NTSTATUS given = check_given(original_fd, "copy the edit started from");
  if (given == STATUS_SUCCESS) {
    given = check_given(edited_fd, "edited copy");
  }
  if (given != STATUS_SUCCESS) {
    return given;
  }
  StoreSession file(&state->pw_file_lock_depth);
  if (!file.open(pfile, PWF_UPDATE)) {
    return file.failed(kInstallOp);
  }
  // A rename in progress would write its last step over the install (or the
  // install undo its first): the whole file waits for it.
  if (struct kov_renaming r = kov_any_renaming(pfile);
      r.role == KOV_RENAMING_FROM || r.role == KOV_RENAMING_TO) {
    KOV_DEBUG_AS(kInstallOp, 0, "%s: a rename is in progress (process %ld). No changes made.\n",
                 kInstallOp, static_cast<long>(r.pid));
    return kov_record_failure(kInstallOp, PDB_CAUSE_RENAME_IN_PROGRESS, 0);
  }
  if (!same_bytes(stream_source(file.stream()), fd_source(original_fd))) {
    if (errno != 0) {
      ErrnoKeeper keep;
      KOV_FAIL(kInstallOp, kov_cause_of_errno(errno), errno,
               "%s: read error while comparing file %s. Error was %s\n", kInstallOp, pfile,
               strerror(errno));
      return kov_record_errno(kInstallOp, errno);
    }
    KOV_DEBUG_AS(kInstallOp, 1, "%s: file %s changed since the edit began; not replaced\n",
                 kInstallOp, pfile);
    return STATUS_FILE_INVALID;
  }
  if (!copy.hold_beside(pfile, file.fd())) {
    return kov_record_errno(kInstallOp, errno);
  }
  bool read_failed = false;
  if (!pump_chunks(fd_source(edited_fd), ChunkSink{write_to_stream, copy.stream()}, &read_failed)) {
    ErrnoKeeper keep;
    KOV_FAIL(kInstallOp, kov_cause_of_errno(errno), errno,
             "%s: unable to copy the edited copy to %s. Error was %s\n", kInstallOp, copy.path(),
             strerror(errno));
    return kov_record_errno(kInstallOp, errno);
  }
  errno = 0;
  return copy.commit() ? STATUS_SUCCESS : kov_record_errno(kInstallOp, errno);
}
