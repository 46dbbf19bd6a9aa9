// What the tests know of the layout of the password file: no line of at most
// a block lies across a 4096-aligned offset, and the padding that keeps it
// so is a comment of dashes (or, one byte before the offset, a blank line)
// that ends at such an offset.
#pragma once

#include <string>

namespace kovtest {

inline constexpr size_t kLayoutBlock = 4096;

// True for the padding's form: "\n", or "#", dashes, "\n".
inline bool is_padding_line(const std::string &line_with_newline) {
  const std::string &l = line_with_newline;
  if (l == "\n") {
    return true;
  }
  return l.size() >= 2 && l[0] == '#' && l.back() == '\n' &&
         l.find_first_not_of('-', 1) == l.size() - 1;
}

// `text` without its padding lines (those of the form that end at a block
// offset): the lines as they would be without the layout.
inline std::string without_padding(const std::string &text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    const std::string line = text.substr(at, end - at);
    if (!(end % kLayoutBlock == 0 && is_padding_line(line))) {
      out += line;
    }
    at = end;
  }
  return out;
}

// The offset of the first line of at most a block that lies across a block
// offset, or npos when none does.
inline size_t first_crossing_line(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (end - at <= kLayoutBlock && at / kLayoutBlock != (end - 1) / kLayoutBlock) {
      return at;
    }
    at = end;
  }
  return std::string::npos;
}

}  // namespace kovtest
