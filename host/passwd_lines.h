// Reading passwd(5) files line by line: the host's Unix users come from one.
//
//   LineReader reader(fd);                 // from the descriptor's offset 0
//   PasswdLine line;
//   while (reader.next(&line)) {
//     Fields f;
//     if (line.has_name(name) && parse_passwd_line(line.text, &f)) ...
//   }
//
// A line is valid until the next call of next() or rewind(). Nothing here
// allocates per line, except for a line longer than one read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace passwd_lines {

// The fields of one passwd line, pointing into the line.
struct Fields {
  std::string_view name, passwd, gecos, dir, shell;
  uid_t uid;
  gid_t gid;
};

// One line without its newline; false when it is not a passwd entry (not seven
// fields, an empty name, or ids that are not decimal 32-bit numbers).
bool parse_passwd_line(std::string_view line, Fields *f);

// The name of a line: what comes before its first ':' (the whole line without one).
inline std::string_view name_of(std::string_view line) { return line.substr(0, line.find(':')); }

// Whether `line` starts with `name` and a ':'.
inline bool starts_with_name(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' && line.starts_with(name);
}

// A hash of a name for tables of names.
uint64_t name_hash(std::string_view name);

struct PasswdLine {
  std::string_view text;  // without the newline
  off_t offset;           // where it starts in the file
};

// Lines of a descriptor, read in large pieces from where it stands.
class LineReader {
 public:
  explicit LineReader(int fd);
  // The next line; false at the end or on a read error.
  bool next(PasswdLine *line);
  // The next line that starts with `name` and a ':' (starts_with_name), as
  // next() would find it; the lines before it are passed over where they
  // lie in the buffer. False as for next().
  bool next_of(std::string_view name, PasswdLine *line);
  // Go on reading at offset `to` of the file; false when the seek fails.
  bool rewind(off_t to);
  // The errno of the first read or seek that failed since the reader was
  // made or clear_error() was called; 0 when none did. A false next() with
  // an error is no end of the file: the lines after it were never seen.
  int error() const { return error_; }
  void clear_error() { error_ = 0; }

 private:
  bool fill();
  std::string_view take(size_t end);

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, len_ = 0;
  off_t next_offset_ = 0;  // where the next line starts
  bool failed_ = false;
  int error_ = 0;
  std::string spill_;  // the start of a line longer than what the buffer held
  std::string held_;   // a joined line handed out
};

}  // namespace passwd_lines
