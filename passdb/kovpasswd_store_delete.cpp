// Deleting a record: del_kovfilepwd_entry.
//
// The password file is copied into a new file beside it, without the records
// of the name, and the copy then replaces the password file by a rename:
// another process sees the old file or the complete new one, never a mixture.
//
// What is copied: every line that is not a record of the name, byte for
// byte, whatever it holds and however long it is: comments, blank lines,
// lines the reader skips, lines longer than the reader's view, older and
// hand-made forms. A deletion changes nothing but the lines it leaves out.
// Which lines those are is the reader's decision, made as every other
// operation makes it: the lines go through getkovfilepwent one at a time
// (LineFeed below), and a line that it returns as a record of the name
// (without regard to case) is left out, the whole line.
//
// Calling sequence and invariants:
//   1. room for the copy's path is made, so that running out of memory
//      leaves the file unopened;
//   2. the password file is opened for update (exclusive lock, same file as
//      the path);
//   3. with the lock held, the path is resolved and the copy is created
//      exclusively beside the file it names, with that file's owner and
//      group (a symlink at the path stays; a leftover file or a symlink at
//      the copy's path makes this fail and is left alone);
//   4. copy; a read error of the password file abandons the copy, since
//      renaming an incomplete copy over the password file would lose every
//      line after the error;
//   5. flush and fsync the copy, check that its path still names it, rename
//      it over the password file, fsync the directory.
// Until the rename every failure removes the copy and leaves the password
// file as it was. The password file is closed first, then the copy, which
// stays locked until after the rename so no one uses the new password file
// before it is complete. Steps 3 and 5 are the FileReplacement's hold and
// commit (kovpasswd_store_replace.h), which also keeps a file-size limit from
// killing the process.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_replace.h"
#include "kovpasswd_store_session.h"
#include "util_str.h"

namespace {

constexpr const char *kOp = "del_kovfilepwd_entry";  // in the log headers

// The password file's lines handed to the reader one at a time, through a
// stream of their own, so that the line the reader has just returned as a
// record is known whole and can be left out or copied.
//
// The stream's read function gives out at most the rest of the current line
// per call, and the C library asks for more only when the reader wants the
// next line. So when it asks, the reader is done with the current line and
// has not returned it (it returns a record as soon as it has read its
// line): a line the reader skipped, which is copied then. A line that the
// reader returns as a record is settled by the caller: keep() or drop().
class LineFeed {
 public:
  LineFeed(FILE *from, FILE *to) : from_(from), to_(to) {}
  ~LineFeed();
  LineFeed(const LineFeed &) = delete;
  LineFeed &operator=(const LineFeed &) = delete;

  // The stream for getkovfilepwent; null (errno set) when it cannot be made.
  FILE *open();
  // The line of the record the reader has just returned.
  bool keep() { return settle(true); }
  void drop() { settle(false); }
  // At the end of the file: copies a last line that the reader skipped.
  bool finish() { return !unsettled_ || settle(true); }
  // Why the reader's stream failed: the read of the password file
  // (read_error) or the write of a skipped line (write_error); 0 for none.
  int read_error() const { return read_error_; }
  int write_error() const { return write_error_; }

 private:
  static ssize_t read_cookie(void *cookie, char *buf, size_t size);
  ssize_t give(char *buf, size_t size);
  bool next_line();
  bool settle(bool keep);

  FILE *from_;
  FILE *to_;
  FILE *stream_ = nullptr;
  char *line_ = nullptr;  // getline's buffer
  size_t capacity_ = 0;
  size_t length_ = 0;       // of the current line, newline included
  size_t given_ = 0;        // how much of it the reader has
  bool unsettled_ = false;  // the current line is neither copied nor dropped
  int read_error_ = 0;
  int write_error_ = 0;
};

LineFeed::~LineFeed() {
  if (stream_ != nullptr) {
    fclose(stream_);
  }
  free(line_);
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
  if (given_ == length_ && !next_line()) {
    return read_error_ != 0 || write_error_ != 0 ? -1 : 0;
  }
  size_t n = length_ - given_ < size ? length_ - given_ : size;
  memcpy(buf, line_ + given_, n);
  given_ += n;
  return static_cast<ssize_t>(n);
}

// The reader wants more than the current line: that line was skipped and is
// copied; then the next line is read whole. False at the end of the file
// and on an error. A last line without a newline is not settled here: the
// reader is still reading it when it asks for more.
bool LineFeed::next_line() {
  if (length_ > 0 && line_[length_ - 1] != '\n') {
    return false;
  }
  if (unsettled_ && !settle(true)) {
    return false;
  }
  errno = 0;
  ssize_t got = getline(&line_, &capacity_, from_);
  length_ = got > 0 ? static_cast<size_t>(got) : 0;
  given_ = 0;
  // A line ends in its newline or at the end of the file; one that ends
  // otherwise was cut by a read error (or memory ran out for it), which must
  // not pass for the end of the file.
  if (length_ == 0 || (line_[length_ - 1] != '\n' && !feof(from_))) {
    if (!feof(from_)) {
      read_error_ = errno != 0 ? errno : EIO;
    }
    length_ = 0;
    return false;
  }
  unsettled_ = true;
  return true;
}

bool LineFeed::settle(bool keep) {
  unsettled_ = false;
  if (keep && fwrite(line_, 1, length_, to_) != length_) {
    write_error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

// Copies every line of `from` but the records of `name` to the copy.
// False on a failed copy or a read error of `from`.
bool copy_all_but(struct kovpasswd_privates *state, const char *name, FILE *from,
                  const FileReplacement &copy, const char *pfile) {
  LineFeed lines(from, copy.stream());
  FILE *feed = lines.open();
  if (feed == nullptr) {
    KOV_DEBUG_AS(kOp, 0, "del_kovfilepwd_entry: unable to read file %s. Error was %s\n", pfile,
                 strerror(errno));
    return false;
  }
  struct kov_passwd *pwd;
  while ((pwd = getkovfilepwent(state, feed)) != nullptr) {
    if (strequal(name, pwd->kov_name)) {
      KOV_DEBUG_AS(kOp, 10, "del_kovfilepwd_entry: found entry with name %s - deleting it.\n",
                   name);
      lines.drop();
    } else if (!lines.keep()) {
      KOV_DEBUG_AS(kOp, 0,
                   "del_kovfilepwd_entry(write): Failed to copy entry for user %s to file %s. "
                   "Error was %s\n",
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
    KOV_DEBUG_AS(kOp, 0,
                 "del_kovfilepwd_entry(write): Failed to copy a line to file %s. Error was %s\n",
                 copy.path(), strerror(lines.write_error()));
    return false;
  }
  if (lines.read_error() != 0 || ferror(feed)) {
    int err = lines.read_error() != 0 ? lines.read_error() : EIO;
    KOV_DEBUG_AS(kOp, 0,
                 "del_kovfilepwd_entry: read error on file %s, keeping it unchanged. Error was "
                 "%s\n",
                 pfile, strerror(err));
    return false;
  }
  return true;
}

}  // namespace

bool del_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const char *name) {
  const char *pfile = kovpasswd_state->kovpasswd_file;
  // Declared first, so the password file is closed before the copy.
  FileReplacement copy(kOp);
  if (!copy.reserve()) {
    return false;
  }
  StoreSession file(&kovpasswd_state->pw_file_lock_depth);
  if (!file.open(pfile, PWF_UPDATE)) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: unable to open file %s.\n", pfile);
    return false;
  }
  if (!copy.hold_beside(pfile, file.fd())) {
    KOV_DEBUG(0, "del_kovfilepwd_entry: unable to open file %s.\n", copy.path());
    return false;
  }
  if (!copy_all_but(kovpasswd_state, name, file.stream(), copy, pfile)) {
    return false;
  }
  return copy.commit();
}
