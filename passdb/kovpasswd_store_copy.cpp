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

// Writes the copy's bytes laid out (kovpasswd_store_copy.h): the bytes come
// in any pieces, lines are told by their newlines, and a line that would lie
// across a block offset of the copy gets the padding before it. A line is
// held back until its newline shows how long it is, up to a block's worth;
// a longer one goes out as it comes. What goes out is gathered in pieces of
// kCopyPieceSize bytes, each one fwrite (which glibc passes straight to one
// write): lines cut apart by padding would otherwise go out in the stream's
// 4 KiB writes, three fifths again on the time of a large copy. The held line and
// the pieces may hold hashes: wiped when the writer goes.
//
// Bytes taken from the password file come with their offset there, so that
// the file's own padding is known and left out: a line of the padding's form
// that ends at a block offset of the file (kov_is_layout_padding).
class LaidOutWriter {
 public:
  explicit LaidOutWriter(FILE *to) : to_(to), out_(static_cast<char *>(malloc(kCopyPieceSize))) {}
  ~LaidOutWriter() {
    explicit_bzero(held_, sizeof held_);
    if (out_ != nullptr) {
      explicit_bzero(out_, kCopyPieceSize);
      free(out_);
    }
  }
  LaidOutWriter(const LaidOutWriter &) = delete;
  LaidOutWriter &operator=(const LaidOutWriter &) = delete;

  // `from`: where `bytes` begin in the password file; negative for bytes of
  // the change's own.
  bool put(std::string_view bytes, off_t from);
  // The last line, when it has no newline, laid out as any other, and every
  // byte given to the stream.
  bool finish();
  bool ready() const { return out_ != nullptr; }

 private:
  bool emit(const char *p, size_t n);
  bool flush();
  bool line(const char *p, size_t n);
  bool put_held(std::string_view *bytes, off_t *from);
  // Whole lines from the front of `*bytes`, then what follows the last
  // newline to put_held.
  bool put_lines(std::string_view *bytes, off_t *from);
  // True for a line of the file's padding: `n` bytes that end at `end`.
  static bool old_padding(const char *p, size_t n, off_t end) {
    return end > 0 && end % kWriteBlock == 0 && kov_is_layout_padding(p, n);
  }

  FILE *to_;
  char *out_;  // kCopyPieceSize bytes gathered for the stream
  size_t out_len_ = 0;
  off_t at_ = 0;            // bytes written to the copy
  bool long_line_ = false;  // within a line longer than a block
  size_t held_len_ = 0;
  off_t held_from_ = -1;  // where the held line began in the file; negative: not all of it is there
  char held_[kWriteBlock];
};

bool LaidOutWriter::flush() {
  if (out_len_ != 0 && fwrite(out_, 1, out_len_, to_) != out_len_) {
    return false;
  }
  out_len_ = 0;
  return true;
}

bool LaidOutWriter::emit(const char *p, size_t n) {
  at_ += static_cast<off_t>(n);
  if (out_len_ + n > kCopyPieceSize && !flush()) {
    return false;
  }
  if (n >= kCopyPieceSize) {
    return fwrite(p, 1, n, to_) == n;
  }
  memcpy(out_ + out_len_, p, n);
  out_len_ += n;
  return true;
}

// A whole line of at most a block, after its padding when it needs one.
bool LaidOutWriter::line(const char *p, size_t n) {
  if (size_t gap = layout_gap(at_, n); gap != 0) {
    char pad[kWriteBlock];
    if (!emit(pad, static_cast<size_t>(kov_put_layout_padding(pad, gap) - pad))) {
      return false;
    }
  }
  return emit(p, n);
}

// Goes on with the held line (or the long one) from the front of `*bytes`.
bool LaidOutWriter::put_held(std::string_view *bytes, off_t *from) {
  const size_t nl = bytes->find('\n');
  const size_t take = nl == bytes->npos ? bytes->size() : nl + 1;
  if (long_line_) {
    long_line_ = nl == bytes->npos;
    bool ok = emit(bytes->data(), take);
    bytes->remove_prefix(take);
    *from = *from < 0 ? *from : *from + static_cast<off_t>(take);
    return ok;
  }
  if (held_len_ + take > sizeof held_) {
    // Longer than a block: written where it falls, the rest as it comes.
    long_line_ = true;
    bool ok = emit(held_, held_len_);
    held_len_ = 0;
    return ok;
  }
  if (held_len_ == 0) {
    held_from_ = *from;
  } else if (*from < 0 || held_from_ < 0 || held_from_ + static_cast<off_t>(held_len_) != *from) {
    held_from_ = -1;
  }
  memcpy(held_ + held_len_, bytes->data(), take);
  held_len_ += take;
  bytes->remove_prefix(take);
  *from = *from < 0 ? *from : *from + static_cast<off_t>(take);
  if (nl == std::string_view::npos) {
    return true;
  }
  const size_t n = held_len_;
  held_len_ = 0;
  if (held_from_ >= 0 && old_padding(held_, n, held_from_ + static_cast<off_t>(n))) {
    return true;
  }
  return line(held_, n);
}

// Bytes from `at` to the next kWriteBlock-aligned offset after it (1 to a
// block).
size_t to_next_block(off_t at) { return static_cast<size_t>(kWriteBlock - at % kWriteBlock); }

// Where the line that holds the byte before `end` begins, looking back no
// further than `first`, which begins a line.
size_t line_start(const char *b, size_t first, size_t end) {
  const void *nl = memrchr(b + first, '\n', end - first);
  return nl == nullptr ? first : static_cast<size_t>(static_cast<const char *>(nl) - b) + 1;
}

bool LaidOutWriter::put_lines(std::string_view *bytes, off_t *from) {
  // Only two kinds of line need anything, and each lies at a block offset:
  // one across an offset of the copy (padded), and the file's padding, which
  // ends at an offset of the file (left out). So the lines are not looked at
  // one by one: the next offset of each kind is looked at, and the run of
  // bytes before it goes out as it is.
  const char *const b = bytes->data();
  const size_t size = bytes->size();
  constexpr size_t kNone = std::string_view::npos;
  size_t run = 0;  // the bytes not yet given out begin here, at a line
  size_t c = 0;    // a line begins here; the bytes from `run` to it need nothing
  size_t in = *from < 0 ? kNone : to_next_block(*from);  // the file's next block offset
  for (;;) {
    const size_t out = c + to_next_block(at_ + static_cast<off_t>(c - run));  // the copy's
    if (in <= size && in <= out) {
      // A line that ends at a block offset of the file: its padding, when it
      // has the form.
      if (b[in - 1] == '\n') {
        const size_t s = line_start(b, c, in - 1);
        if (kov_is_layout_padding(b + s, in - s)) {
          if (!emit(b + run, s - run)) {
            return false;
          }
          run = in;
        }
        c = in;
      }
      in += static_cast<size_t>(kWriteBlock);
      continue;
    }
    if (out >= size) {
      break;
    }
    // The line that holds the copy's block offset lies across it, unless it
    // begins there.
    const size_t s = line_start(b, c, out);
    if (s == out) {
      c = out;
      continue;
    }
    const void *nl = memchr(b + out, '\n', size - out);
    if (nl == nullptr) {
      break;  // the rest of it comes later: held
    }
    const size_t end = static_cast<size_t>(static_cast<const char *>(nl) - b) + 1;
    const bool padding = *from >= 0 && old_padding(b + s, end - s, *from + static_cast<off_t>(end));
    if (padding || end - s <= static_cast<size_t>(kWriteBlock)) {
      if (!emit(b + run, s - run) || (!padding && !line(b + s, end - s))) {
        return false;
      }
      run = end;
    }
    c = end;
    if (in != kNone && in <= c) {
      in = c + to_next_block(*from + static_cast<off_t>(c));
    }
  }
  // Every line up to the last newline fits where it falls.
  const void *nl = memrchr(b + c, '\n', size - c);
  const size_t tail =
      nl == nullptr ? c : static_cast<size_t>(static_cast<const char *>(nl) - b) + 1;
  if (!emit(b + run, tail - run)) {
    return false;
  }
  bytes->remove_prefix(tail);
  *from = *from < 0 ? *from : *from + static_cast<off_t>(tail);
  return bytes->empty() || put_held(bytes, from);  // a line without its newline yet
}

bool LaidOutWriter::put(std::string_view bytes, off_t from) {
  while (!bytes.empty()) {
    if (!(long_line_ || held_len_ != 0 ? put_held(&bytes, &from) : put_lines(&bytes, &from))) {
      return false;
    }
  }
  return true;
}

bool LaidOutWriter::finish() {
  bool ok = held_len_ == 0 || line(held_, held_len_);
  held_len_ = 0;
  long_line_ = false;
  return ok && flush();
}

// Copies stretches of the password file into the copy: pread into a buffer
// of kCopyPieceSize bytes, written out laid out. The buffer held hashes: it
// is wiped when the copier goes.
class RangeCopy {
 public:
  RangeCopy(int from, FILE *to)
      : from_(from), out_(to), buf_(static_cast<char *>(malloc(kCopyPieceSize))) {}
  ~RangeCopy() {
    if (buf_ != nullptr) {
      rep_memset_s(buf_, kCopyPieceSize, 0, kCopyPieceSize);
      free(buf_);
    }
  }
  RangeCopy(const RangeCopy &) = delete;
  RangeCopy &operator=(const RangeCopy &) = delete;

  bool ready() const { return buf_ != nullptr && out_.ready(); }
  // The file's bytes from `begin` to `end`, or to the end of the file when
  // `end` is negative.
  bool copy(off_t begin, off_t end);
  // Bytes of the change's own.
  bool put(std::string_view text) { return put_at(text, -1); }
  bool finish();
  // Why the last copy or put failed: the read of the password file or the
  // write of the copy; 0 for none.
  int read_error() const { return read_error_; }
  int write_error() const { return write_error_; }

 private:
  bool put_at(std::string_view text, off_t from);

  int from_;
  LaidOutWriter out_;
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
    if (!put_at(std::string_view(buf_, static_cast<size_t>(got)), begin)) {
      return false;
    }
    begin += got;
  }
  return true;
}

bool RangeCopy::put_at(std::string_view text, off_t from) {
  if (!out_.put(text, from)) {
    write_error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool RangeCopy::finish() {
  if (!out_.finish()) {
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
bool copy_lines(struct kovpasswd_privates *state, int from, RangeCopy &out,
                const FileReplacement &copy, const FileChange &change, const char *pfile) {
  const char *op = copy.log_name();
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
  RangeCopy out(file.fd(), copy->stream());
  if (!out.ready()) {
    KOV_FAIL(op, PDB_CAUSE_NO_MEMORY, ENOMEM, "%s: unable to read file %s. Error was %s\n", op,
             pfile, strerror(ENOMEM));
    return false;
  }
  if (!copy_lines(state, file.fd(), out, *copy, change, pfile)) {
    return false;
  }
  if (change.complete != nullptr && !change.complete(change.arg)) {
    return false;
  }
  if (!out.put(change.append) || !out.finish()) {
    KOV_FAIL(op, kov_cause_of_errno(out.write_error()), out.write_error(),
             "%s(write): Failed to write to file %s. Error was %s\n", op, copy->path(),
             strerror(out.write_error()));
    return false;
  }
  if (!copy->commit()) {
    kov_record_errno(op, errno);  // the commit records its failed step; this what it did not
    return false;
  }
  return true;
}

bool kov_read_whole_line(int fd, off_t pos, const char *op, const char *name, const char *then,
                         std::string *out) {
  // The piece is wiped when it goes, and the line's buffer is sized once for
  // a line of a piece, so that no copy is left behind by its growth.
  struct Piece {
    char bytes[4096];
    ~Piece() { explicit_bzero(bytes, sizeof bytes); }
  } buffer;
  char *const piece = buffer.bytes;
  constexpr size_t kPiece = sizeof buffer.bytes;
  out->reserve(kPiece);
  for (off_t at = pos;;) {
    ssize_t got;
    do {
      got = pread(fd, piece, kPiece, at);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      ErrnoKeeper keep;
      KOV_FAIL(op, kov_cause_of_errno(errno), errno,
               "%s: read fail on the line of user %s. Error was %s\n", op, name, strerror(errno));
      return false;
    }
    const char *nl = static_cast<const char *>(memchr(piece, '\n', static_cast<size_t>(got)));
    const size_t take =
        nl != nullptr ? static_cast<size_t>(nl - piece) + 1 : static_cast<size_t>(got);
    if (out->size() + take > kRewriteLineMax) {
      KOV_FAIL(op, PDB_CAUSE_CORRUPT, 0,
               "%s: the line of user %s is longer than %zu bytes; it is not rewritten.%s\n", op,
               name, kRewriteLineMax, then);
      return false;
    }
    out->append(piece, take);
    if (nl != nullptr || got == 0) {
      return true;
    }
    at += got;
  }
}
