// The file's copy with a change; the manual is kovpasswd_store_copy.h.
#include "kovpasswd_store_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_session.h"

namespace {

// The password file's lines handed to the reader one at a time, through a
// stream of their own, so that the line the reader has just returned as a
// record is known and can be kept, left out or replaced.
//
// The stream's read function gives out at most the rest of the current
// piece per call, and the C library asks for more only when the reader wants
// it. When it asks and the current line has ended, the reader is done with
// that line and has not returned it (it returns a record as soon as it has
// read its line): a line the reader skipped, which is copied then. A line
// that the reader returns as a record is settled by the caller: keep(),
// drop() or replace().
//
// A line is read in pieces of at most kCopyPieceSize bytes (fgets into a
// buffer kept zeroed behind the text, so that a NUL byte in the line cannot
// hide its newline). A line of one piece is copied from the buffer; a longer
// one, whose first pieces are gone by the time it is settled, is copied from
// the file itself, by pread from where it begins.
class LineFeed {
 public:
  LineFeed(FILE *from, FILE *to) : from_(from), from_fd_(fileno(from)), to_(to) {}
  ~LineFeed();
  LineFeed(const LineFeed &) = delete;
  LineFeed &operator=(const LineFeed &) = delete;

  // The stream for getkovfilepwent; null (errno set) when it cannot be made.
  FILE *open();
  // The line of the record the reader has just returned.
  bool keep() { return settle(true); }
  void drop() { settle(false); }
  bool replace(std::string_view text);
  // At the end of the file: copies a last line that the reader skipped.
  bool finish() { return !unsettled_ || settle(true); }
  off_t line_offset() const { return line_start_; }
  // Why the reader's stream failed: the read of the password file
  // (read_error) or the write of a skipped line (write_error); 0 for none.
  int read_error() const { return read_error_; }
  int write_error() const { return write_error_; }

 private:
  static ssize_t read_cookie(void *cookie, char *buf, size_t size);
  ssize_t give(char *buf, size_t size);
  bool next_line();
  bool read_piece();
  bool settle(bool keep);
  bool copy_from_file();
  bool put(const char *p, size_t n);

  FILE *from_;
  int from_fd_;
  FILE *to_;
  FILE *stream_ = nullptr;
  char piece_[kCopyPieceSize] = {};  // zero behind the text of the piece
  size_t piece_len_ = 0;
  size_t given_ = 0;           // how much of the piece the reader has
  off_t offset_ = 0;           // in the file, after the piece
  off_t line_start_ = 0;       // where the current line begins
  off_t line_len_ = 0;         // of the current line so far, newline included
  bool line_ended_ = true;     // the piece ends the line (newline or end of file)
  bool unterminated_ = false;  // the line ends at the end of the file, without a newline
  bool unsettled_ = false;     // the current line is neither copied nor dropped
  int read_error_ = 0;
  int write_error_ = 0;
};

LineFeed::~LineFeed() {
  if (stream_ != nullptr) {
    fclose(stream_);
  }
}

FILE *LineFeed::open() {
  cookie_io_functions_t io = {read_cookie, nullptr, nullptr, nullptr};
  stream_ = fopencookie(this, "r", io);
  return stream_;
}

ssize_t LineFeed::read_cookie(void *cookie, char *buf, size_t size) {
  return static_cast<LineFeed *>(cookie)->give(buf, size);
}

ssize_t LineFeed::give(char *buf, size_t size) {
  if (given_ == piece_len_) {
    bool more = line_ended_ ? next_line() : read_piece();
    if (!more) {
      return read_error_ != 0 || write_error_ != 0 ? -1 : 0;
    }
  }
  size_t n = piece_len_ - given_ < size ? piece_len_ - given_ : size;
  memcpy(buf, piece_ + given_, n);
  given_ += n;
  return static_cast<ssize_t>(n);
}

// The reader wants more than the current line: that line was skipped and is
// copied; then the first piece of the next line is read. False at the end of
// the file and on an error. A last line without a newline is not settled
// here: the reader is still reading it when it asks for more.
bool LineFeed::next_line() {
  if (unterminated_) {
    return false;
  }
  if (unsettled_ && !settle(true)) {
    return false;
  }
  line_start_ = offset_;
  line_len_ = 0;
  if (!read_piece()) {
    return false;
  }
  unsettled_ = true;
  return true;
}

// The next piece of the current line: up to its newline, the end of the
// file or a full buffer. False at the end of the file and on a read error.
bool LineFeed::read_piece() {
  memset(piece_, 0, piece_len_ + 1 < sizeof(piece_) ? piece_len_ + 1 : sizeof(piece_));
  piece_len_ = 0;
  given_ = 0;
  errno = 0;
  if (fgets(piece_, sizeof(piece_), from_) == nullptr) {
    if (ferror(from_)) {
      read_error_ = errno != 0 ? errno : EIO;
    }
    return false;
  }
  const void *nl = memchr(piece_, '\n', sizeof(piece_) - 1);
  if (nl != nullptr) {
    piece_len_ = static_cast<size_t>(static_cast<const char *>(nl) - piece_) + 1;
    line_ended_ = true;
  } else if (feof(from_)) {
    off_t end = ftello(from_);
    if (end < offset_ || end - offset_ >= static_cast<off_t>(sizeof(piece_))) {
      read_error_ = EIO;
      return false;
    }
    piece_len_ = static_cast<size_t>(end - offset_);
    line_ended_ = true;
    unterminated_ = true;
  } else {
    piece_len_ = sizeof(piece_) - 1;
    line_ended_ = false;
  }
  offset_ += static_cast<off_t>(piece_len_);
  line_len_ += static_cast<off_t>(piece_len_);
  return piece_len_ > 0;
}

bool LineFeed::put(const char *p, size_t n) {
  if (n != 0 && fwrite(p, 1, n, to_) != n) {
    write_error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

// A line of several pieces, from where it begins in the file. The buffer
// is zeroed again afterwards for the next piece.
bool LineFeed::copy_from_file() {
  off_t at = line_start_;
  off_t left = line_len_;
  bool ok = true;
  while (ok && left > 0) {
    size_t want =
        left < static_cast<off_t>(sizeof(piece_)) ? static_cast<size_t>(left) : sizeof(piece_);
    ssize_t got = pread(from_fd_, piece_, want, at);
    if (got <= 0) {
      read_error_ = got < 0 && errno != 0 ? errno : EIO;
      ok = false;
      break;
    }
    ok = put(piece_, static_cast<size_t>(got));
    at += got;
    left -= got;
  }
  memset(piece_, 0, sizeof(piece_));
  piece_len_ = given_ = 0;
  return ok;
}

bool LineFeed::settle(bool keep) {
  unsettled_ = false;
  if (!keep) {
    return true;
  }
  if (line_len_ == static_cast<off_t>(piece_len_)) {
    return put(piece_, piece_len_);
  }
  return copy_from_file();
}

bool LineFeed::replace(std::string_view text) {
  settle(false);
  return put(text.data(), text.size());
}

// The fate of the record the reader has just returned, carried out.
bool settle_record(LineFeed *lines, const FileChange &change, const struct kov_passwd *pwd) {
  std::string_view text;
  LineFate fate = LineFate::kKeep;
  if (change.choose != nullptr) {
    fate = change.choose(change.arg, CopyLine{pwd, lines->line_offset()}, &text);
  }
  switch (fate) {
    case LineFate::kDrop:
      lines->drop();
      return true;
    case LineFate::kReplace:
      return lines->replace(text);
    case LineFate::kKeep:
    default:
      return lines->keep();
  }
}

// Copies every line of `from` into the copy, with the change. False on a
// failed write of the copy or a read error of `from`.
bool copy_lines(struct kovpasswd_privates *state, FILE *from, const FileReplacement &copy,
                const FileChange &change, const char *pfile) {
  const char *op = copy.log_name();
  LineFeed lines(from, copy.stream());
  FILE *feed = lines.open();
  if (feed == nullptr) {
    KOV_FAIL(op, kov_cause_of_errno(errno), errno, "%s: unable to read file %s. Error was %s\n", op,
             pfile, strerror(errno));
    return false;
  }
  struct kov_passwd *pwd;
  auto next_record = [&]() {
    return change.name != nullptr ? getkovfilepwnam(state, feed, change.name)
                                  : getkovfilepwent(state, feed);
  };
  while ((pwd = next_record()) != nullptr) {
    if (!settle_record(&lines, change, pwd)) {
      KOV_FAIL(op, kov_cause_of_errno(lines.write_error()), lines.write_error(),
               "%s(write): Failed to copy entry for user %s to file %s. Error was %s\n", op,
               pwd->kov_name, copy.path(), strerror(lines.write_error()));
      return false;
    }
  }
  // The reader gives no record both at the end and after an error; only the
  // feed tells the two apart. A last line without a newline that the reader
  // skipped is still to be copied.
  if (lines.read_error() == 0 && lines.write_error() == 0) {
    lines.finish();
  }
  if (lines.write_error() != 0) {
    KOV_FAIL(op, kov_cause_of_errno(lines.write_error()), lines.write_error(),
             "%s(write): Failed to copy a line to file %s. Error was %s\n", op, copy.path(),
             strerror(lines.write_error()));
    return false;
  }
  if (lines.read_error() != 0 || ferror(feed)) {
    int err = lines.read_error() != 0 ? lines.read_error() : EIO;
    KOV_FAIL(op, kov_cause_of_errno(err), err,
             "%s: read error on file %s, keeping it unchanged. Error was %s\n", op, pfile,
             strerror(err));
    return false;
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
    KOV_DEBUG_AS(op, 0, "%s: unable to open file %s.\n", op, copy->path());
    return false;
  }
  if (fseeko(file.stream(), 0, SEEK_SET) != 0) {
    KOV_FAIL(op, kov_cause_of_errno(errno), errno, "%s: seek fail on file %s. Error was %s\n", op,
             pfile, strerror(errno));
    return false;
  }
  if (!copy_lines(state, file.stream(), *copy, change, pfile)) {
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
  return copy->commit();
}
