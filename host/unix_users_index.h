// The two ways the Unix users answer many lookups of one passwd file (see
// unix_users.h for when each is used):
//
// UserIndex holds the file in memory with an open-addressing table from name
// to the offset of the name's first entry: a lookup is one probe, and memory
// grows with the file.
//
// UserCursor reads the file from where the last lookup found its entry, and
// from the start again when it reaches the end: when the lookups come in the
// file's order (an enumeration of accounts kept in the order the users were
// made), all of them together read the file about once, in memory that does
// not grow with the file beyond one hash per name that has two lines (and,
// while it opens, one hash per line).
//
// Both answer as a scan from the start would: the first well-formed line of
// the name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "owners.h"
#include "passwd_lines.h"

class UserIndex {
 public:
  // Read the file from `fd` (about `size_hint` bytes). False, with nothing
  // held, when it cannot be read whole or does not fit 32-bit offsets.
  bool build(int fd, off_t size_hint);
  // The entry of `name` (pointing into the index), or false.
  bool find(std::string_view name, passwd_lines::Fields *f) const;

 private:
  std::string_view line_at(uint32_t off) const;
  void insert(std::string_view name, uint32_t off);

  std::string data_;
  std::vector<uint32_t> slots_;  // offset + 1 of a line, 0 for an empty slot
};

class UserCursor {
 public:
  // Open the file at `path` and read it once to learn its number of lines and
  // which names have more than one entry. False, errno set, when it cannot be
  // read whole.
  bool open(const char *path);
  // The first entry of `name` (valid until the next call), or false: no such
  // entry when error() is 0, otherwise a read of the file failed.
  bool find(std::string_view name, passwd_lines::Fields *f);
  int error() const { return reader_ ? reader_->error() : 0; }
  // Lines read by find() so far, and the lines of the file.
  size_t lines_read() const { return lines_read_; }
  size_t lines() const { return lines_; }

 private:
  bool try_answer(const passwd_lines::PasswdLine &line, passwd_lines::Fields *f);
  bool first_before(std::string_view name, off_t end, passwd_lines::Fields *f);
  bool first_of_duplicated(std::string_view name, off_t start, passwd_lines::Fields *f);
  bool maybe_duplicated(std::string_view name) const;

  UniqueFd fd_;
  std::unique_ptr<passwd_lines::LineReader> reader_;
  std::vector<uint64_t> duplicated_;  // sorted hashes of names with two or more entries
  size_t lines_ = 0;
  size_t lines_read_ = 0;
  off_t cursor_ = 0;  // where the next lookup starts reading
  bool reader_at_cursor_ = true;
  std::string answer_;  // the line of the last answer
};
