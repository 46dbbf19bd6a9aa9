// The text of a log message, from the caller's printf-style format.
//
// The format is the program's own: its text, line ends included, goes out as
// it is (any other control character in it escaped). What its conversions
// put in, above all the texts of %s, comes from files and command lines: a
// line end there would let a name forge a log line of its own, a terminal
// sequence would drive the terminal of whoever reads the log. So every
// character that text_safety.h calls control or bidi in a conversion's output
// is written escaped: a single byte as "\xhh", a UTF-8 sequence as "\uhhhh".
// Other bytes go out as they are.
//
// The text grows in malloc'd memory past its first 1024 bytes; without
// memory it keeps what fits. Nothing here allocates from nestmem.
#pragma once

#include <cstdarg>
#include <cstddef>

class DebugText {
 public:
  DebugText() = default;
  ~DebugText();
  DebugText(const DebugText &) = delete;
  DebugText &operator=(const DebugText &) = delete;

  // Formats `format` with `ap` onto the end of the text.
  void format(const char *format, va_list ap);

  const char *c_str() const { return heap_ != nullptr ? heap_ : small_; }
  size_t size() const { return len_; }

  void append(const char *p, size_t n);
  // `p[0..n)` with its control and bidi characters escaped; line ends too
  // unless `keep_line_ends`.
  void append_escaped(const char *p, size_t n, bool keep_line_ends);

 private:
  bool reserve(size_t more);

  char small_[1024] = "";
  char *heap_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = sizeof small_;
};
