// The chunked reader of the password file's lines; the manual is the
// KovLineReader part of kovpasswd_store.h.
//
// Why it exists: a scan through a stream copies every line out of stdio's
// buffer into a line buffer, with a system call every kilobyte, only to find
// most lines of no interest. Here a line is found with one search for its
// newline in a 64 KiB chunk and handed out where it lies.
//
// The rules of a line (its text, lengths, flags, the end and read errors)
// are in the header; a second reader over stdio (fuzz/stdio_oracle.h) is
// kept outside the module to check this one against, line for line.
//
// Layout of the buffer: at most kLineMax bytes of a line cut by the end of a
// chunk are moved to its front, and the next chunk is read behind them; a
// line longer than that keeps its first kLineBufSize bytes at the front
// while the rest of it is read through. buf_[end_] is always a NUL, so that
// strchrnul stops at the end of what was read.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kovpasswd_store.h"
#include "util_mem.h"

namespace {

// Room for a line's start kept at the front, a chunk behind it, the NUL,
// and the window that kov_line_is_plain_record may look at from a short
// last line.
size_t capacity_for(size_t chunk) { return kLineBufSize + chunk + 1 + kPlainRecordWindow; }

// The reads near the start of the file are smaller than the chunk: a
// lookup whose line is among the first (and every call on a small file)
// copies 4 KiB out of the page cache, not 64. A read at offset `at` is four
// times the bytes before it, from kFirstChunk up to the chunk, so a scan of
// a large file makes at most two more reads than with whole chunks, both at
// its start. The size never shrinks as the offset grows, which bounds what
// the buffer ever held.
constexpr size_t kFirstChunk = 4 * 1024;
size_t read_size(size_t chunk, off_t at) {
  const size_t grown =
      at < static_cast<off_t>(kFirstChunk / 4) ? kFirstChunk : 4 * static_cast<size_t>(at);
  return grown < chunk ? grown : chunk;
}

// The NUL behind the bytes read and the window after it, so that what a
// search may look at beyond the end is always set (to zeros).
void clear_behind(char *buf, size_t end) { memset(buf + end, 0, 1 + kPlainRecordWindow); }

}  // namespace

// Only the front is cleared here, and each fill clears behind what it read:
// a lookup that stops in the first read touches only the bytes it reads,
// not the whole 64 KiB.
KovLineReader::KovLineReader(int fd, off_t from, size_t chunk)
    : fd_(fd),
      buf_(static_cast<char *>(malloc(capacity_for(chunk > 0 ? chunk : 1)))),
      chunk_(chunk > 0 ? chunk : 1),
      base_(from),
      next_read_(from) {
  if (buf_ == nullptr) {
    error_ = ENOMEM;
    return;
  }
  clear_behind(buf_, 0);
}

// Every byte ever written lies within the room of the largest read made,
// which is the last one (read_size grows with the offset).
KovLineReader::~KovLineReader() {
  if (buf_ != nullptr) {
    const size_t used = capacity_for(read_size(chunk_, next_read_));
    rep_memset_s(buf_, capacity_for(chunk_), 0, used);
    free(buf_);
  }
}

// Moves the bytes from begin_ on to the front and reads the next chunk
// behind them. False on a read error; at the end of the file eof_ is set.
bool KovLineReader::fill() {
  size_t kept = end_ - begin_;
  memmove(buf_, buf_ + begin_, kept);
  base_ += static_cast<off_t>(begin_);
  begin_ = 0;
  end_ = kept;
  ssize_t got;
  do {
    got = pread(fd_, buf_ + end_, read_size(chunk_, next_read_), next_read_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error_ = errno != 0 ? errno : EIO;
    clear_behind(buf_, end_);
    return false;
  }
  eof_ = got == 0;
  end_ += static_cast<size_t>(got);
  next_read_ += got;
  clear_behind(buf_, end_);
  return true;
}

// The line of `n` bytes at `start` (its newline, when `newline`, right
// after them; `total` its bytes in the file), by the rules of the header.
// `may_hold_nul`: the first min(n, kLineMax) bytes have not been seen free
// of NUL bytes.
void KovLineReader::give(struct kov_line *line, size_t start, size_t n, bool newline, size_t total,
                         bool may_hold_nul) {
  char *text = buf_ + start;
  size_t shown = n < kLineMax ? n : kLineMax;
  const void *nul = may_hold_nul ? memchr(text, '\0', shown) : nullptr;
  size_t text_len =
      nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text) : shown;
  line->text = text;
  line->has_newline = newline && n < kLineMax;
  line->len = line->has_newline && nul == nullptr ? n + 1 : text_len;
  line->bytes = total;
  line->ends_in_newline = newline;
  line->whole = n <= kLineMax;
  line->offset = base_ + static_cast<off_t>(start);
  text[shown] = '\0';
}

// A line that has no newline within its first kLineMax + 1 bytes: its first
// kLineBufSize bytes stay at the front while the rest is read through to
// its newline or the end of the file, and dropped.
enum kov_read_result KovLineReader::long_line(struct kov_line *line) {
  const off_t start = base_ + static_cast<off_t>(begin_);
  size_t total = end_ - begin_;  // the line's bytes read so far
  end_ = begin_ + kLineBufSize;  // what lies beyond its start goes
  for (;;) {
    if (!fill()) {
      return KOV_READ_ERROR;
    }
    const void *nl = memchr(buf_ + kLineBufSize, '\n', end_ - kLineBufSize);
    if (nl == nullptr && !eof_) {
      total += end_ - kLineBufSize;
      end_ = kLineBufSize;
      continue;
    }
    size_t at = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - buf_) : end_;
    total += at - kLineBufSize;
    // The bytes behind the line are where the file has them again.
    base_ = next_read_ - static_cast<off_t>(end_);
    give(line, 0, total, nl != nullptr, total + (nl != nullptr ? 1 : 0), true);
    line->offset = start;
    begin_ = nl != nullptr ? at + 1 : end_;
    return KOV_READ_LINE;
  }
}

// Every line but the common one that next() gives itself.
enum kov_read_result KovLineReader::next_other(struct kov_line *line) {
  if (error_ != 0) {
    return KOV_READ_ERROR;
  }
  for (;;) {
    char *p = buf_ + begin_;
    char *end = buf_ + end_;
    char *q = strchrnul(p, '\n');  // the newline, a NUL byte in the line, or the end
    bool nul_seen = *q != '\n' && q != end;
    if (nul_seen) {
      q = static_cast<char *>(memchr(q, '\n', static_cast<size_t>(end - q)));
    }
    if (q != nullptr && q != end) {
      size_t n = static_cast<size_t>(q - p);
      give(line, begin_, n, true, n + 1, nul_seen);
      begin_ += n + 1;
      return KOV_READ_LINE;
    }
    size_t partial = end_ - begin_;
    if (eof_) {
      if (partial == 0) {
        return KOV_READ_END;
      }
      give(line, begin_, partial, false, partial, true);
      begin_ = end_;
      return KOV_READ_LINE;
    }
    if (partial > kLineMax) {
      return long_line(line);
    }
    if (!fill()) {
      return KOV_READ_ERROR;
    }
  }
}
