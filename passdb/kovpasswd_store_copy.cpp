// The file's copy with a change; the manual is kovpasswd_store_copy.h.
#include "kovpasswd_store_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_session.h"
#include "owners.h"
#include "util_mem.h"

namespace {

// Copies stretches of the password file into the copy: pread into a buffer
// of kCopyPieceSize bytes, fwrite out. The buffer held hashes: it is wiped
// when the copier goes.
class RangeCopy {
 public:
  RangeCopy(int from, FILE *to)
      : from_(from), to_(to), buf_(static_cast<char *>(malloc(kCopyPieceSize))) {}
  ~RangeCopy() {
    if (buf_ != nullptr) {
      rep_memset_s(buf_, kCopyPieceSize, 0, kCopyPieceSize);
      free(buf_);
    }
  }
  RangeCopy(const RangeCopy &) = delete;
  RangeCopy &operator=(const RangeCopy &) = delete;

  bool ready() const { return buf_ != nullptr; }
  // The file's bytes from `begin` to `end`, or to the end of the file when
  // `end` is negative.
  bool copy(off_t begin, off_t end);
  bool put(std::string_view text);
  // Why the last copy or put failed: the read of the password file or the
  // write of the copy; 0 for none.
  int read_error() const { return read_error_; }
  int write_error() const { return write_error_; }

 private:
  int from_;
  FILE *to_;
  char *buf_;
  int read_error_ = 0;
  int write_error_ = 0;
};

bool RangeCopy::copy(off_t begin, off_t end) {
  while (end < 0 || begin < end) {
    size_t want = end < 0 || end - begin > static_cast<off_t>(kCopyPieceSize)
                      ? kCopyPieceSize
                      : static_cast<size_t>(end - begin);
    ssize_t got = pread(from_, buf_, want, begin);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 && end < 0) {
      return true;
    }
    if (got <= 0) {
      // Short of a stretch the scan saw under the same lock: the file is not
      // what it was, which is a failed read as much as an I/O error is.
      read_error_ = got < 0 && errno != 0 ? errno : EIO;
      return false;
    }
    if (!put(std::string_view(buf_, static_cast<size_t>(got)))) {
      return false;
    }
    begin += got;
  }
  return true;
}

bool RangeCopy::put(std::string_view text) {
  if (!text.empty() && fwrite(text.data(), 1, text.size(), to_) != text.size()) {
    write_error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

// Logs why a copy failed, as a read of the password file or a write of the
// copy, and gives false.
bool copy_failed(const char *op, const RangeCopy &out, const char *pfile, const char *copy_path,
                 const char *name) {
  if (out.write_error() != 0) {
    int err = out.write_error();
    if (name != nullptr) {
      KOV_FAIL(op, kov_cause_of_errno(err), err,
               "%s(write): Failed to copy entry for user %s to file %s. Error was %s\n", op, name,
               copy_path, strerror(err));
    } else {
      KOV_FAIL(op, kov_cause_of_errno(err), err,
               "%s(write): Failed to copy a line to file %s. Error was %s\n", op, copy_path,
               strerror(err));
    }
    return false;
  }
  int err = out.read_error() != 0 ? out.read_error() : EIO;
  KOV_FAIL(op, kov_cause_of_errno(err), err,
           "%s: read error on file %s, keeping it unchanged. Error was %s\n", op, pfile,
           strerror(err));
  return false;
}

// Copies every line of the file behind `from` into the copy, with the
// change: the reader scans the file for the records the change is asked
// about, and the stretches between the lines that are dropped or replaced
// go over as they are. False on a failed write of the copy or a read error
// of the file.
bool copy_lines(struct kovpasswd_privates *state, int from, const FileReplacement &copy,
                const FileChange &change, const char *pfile) {
  const char *op = copy.log_name();
  RangeCopy out(from, copy.stream());
  if (!out.ready()) {
    KOV_FAIL(op, PDB_CAUSE_NO_MEMORY, ENOMEM, "%s: unable to read file %s. Error was %s\n", op,
             pfile, strerror(ENOMEM));
    return false;
  }
  off_t settled = 0;  // the bytes before it are copied, dropped or replaced
  if (change.choose != nullptr) {
    KovLineReader lines(from);
    struct kov_line line;
    const struct kov_passwd *pwd;
    while ((pwd = change.name != nullptr ? kov_scan_name(state, &lines, change.name, &line)
                                         : kov_scan_all(state, &lines, &line)) != nullptr) {
      std::string_view text;
      LineFate fate = change.choose(change.arg, CopyLine{pwd, line.offset}, &text);
      if (fate == LineFate::kKeep) {
        continue;
      }
      if (!out.copy(settled, line.offset) || (fate == LineFate::kReplace && !out.put(text))) {
        return copy_failed(op, out, pfile, copy.path(), pwd->kov_name);
      }
      settled = line.offset + static_cast<off_t>(line.bytes);
    }
    // The reader gives no record both at the end and after an error.
    if (state->pw_read_error != 0) {
      int err = state->pw_read_error;
      KOV_FAIL(op, kov_cause_of_errno(err), err,
               "%s: read error on file %s, keeping it unchanged. Error was %s\n", op, pfile,
               strerror(err));
      return false;
    }
  }
  if (!out.copy(settled, -1)) {
    return copy_failed(op, out, pfile, copy.path(), nullptr);
  }
  return true;
}

}  // namespace

bool copy_with_change(struct kovpasswd_privates *state, StoreSession &file, FileReplacement *copy,
                      const FileChange &change) {
  const char *pfile = state->kovpasswd_file;
  const char *op = copy->log_name();
  if (!copy->reserve()) {
    KOV_FAIL(op, PDB_CAUSE_NO_MEMORY, ENOMEM,
             "%s: unable to make a copy of file %s. Error was %s\n", op, pfile, strerror(ENOMEM));
    return false;
  }
  if (!copy->hold_beside(pfile, file.fd())) {
    ErrnoKeeper keep;
    // The hold records its failed step; this records what it did not.
    kov_record_errno(op, errno);
    KOV_DEBUG_AS(op, 0, "%s: unable to open file %s.\n", op, copy->path());
    return false;
  }
  if (!copy_lines(state, file.fd(), *copy, change, pfile)) {
    return false;
  }
  if (change.complete != nullptr && !change.complete(change.arg)) {
    return false;
  }
  if (!change.append.empty() && fwrite(change.append.data(), 1, change.append.size(),
                                       copy->stream()) != change.append.size()) {
    KOV_FAIL(op, kov_cause_of_errno(errno), errno,
             "%s(write): Failed to write to file %s. Error was %s\n", op, copy->path(),
             strerror(errno));
    return false;
  }
  if (!copy->commit()) {
    kov_record_errno(op, errno);  // the commit records its failed step; this what it did not
    return false;
  }
  return true;
}
