// Reading passwd(5) files line by line.
#include "passwd_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util_str.h"

namespace passwd_lines {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

bool parse_id(std::string_view s, unsigned long *out) {
  if (s.empty() || s.size() > 10) {
    return false;
  }
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 0xffffffffUL) {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

bool parse_passwd_line(std::string_view line, Fields *e) {
  // Exactly six ':' make the seven fields.
  std::string_view f[7];
  size_t start = 0;
  for (size_t n = 0; n < 6; n++) {
    size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      return false;
    }
    f[n] = line.substr(start, colon - start);
    start = colon + 1;
  }
  f[6] = line.substr(start);
  unsigned long uid = 0, gid = 0;
  if (f[6].find(':') != std::string_view::npos || f[0].empty() || !parse_id(f[2], &uid) ||
      !parse_id(f[3], &gid)) {
    return false;
  }
  *e = Fields{f[0], f[1], f[4], f[5], f[6], static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
  return true;
}

uint64_t name_hash(std::string_view name) { return fnv1a_hash(name); }

LineReader::LineReader(int fd) : fd_(fd), buf_(new char[kReadChunk]) {}

bool LineReader::next(PasswdLine *line) {
  for (;;) {
    const char *nl = static_cast<const char *>(memchr(buf_.get() + pos_, '\n', len_ - pos_));
    if (nl != nullptr) {
      size_t end = static_cast<size_t>(nl - buf_.get());
      line->text = take(end);
      line->offset = next_offset_;
      next_offset_ += static_cast<off_t>(line->text.size() + 1);
      pos_ = end + 1;
      return true;
    }
    spill_.append(buf_.get() + pos_, len_ - pos_);
    pos_ = len_ = 0;
    if (!fill()) {
      if (spill_.empty() || failed_) {
        return false;
      }
      held_.swap(spill_);  // a last line without its newline
      spill_.clear();
      line->text = held_;
      line->offset = next_offset_;
      next_offset_ += static_cast<off_t>(held_.size());
      return true;
    }
  }
}

bool LineReader::next_of(std::string_view name, PasswdLine *line) {
  for (;;) {
    // The lines wholly in the buffer are looked at where they lie, at the
    // name's first byte and at its ':' first; a line cut by the buffer's
    // end, or one that may be of the name, goes to next().
    if (spill_.empty() && !name.empty()) {
      const char *p = buf_.get() + pos_;
      const char *const end = buf_.get() + len_;
      while (const char *nl = static_cast<const char *>(memchr(p, '\n', end - p))) {
        size_t n = static_cast<size_t>(nl - p);
        if (n > name.size() && p[0] == name[0] && p[name.size()] == ':' &&
            memcmp(p, name.data(), name.size()) == 0) {
          break;
        }
        next_offset_ += static_cast<off_t>(n + 1);
        p = nl + 1;
      }
      pos_ = static_cast<size_t>(p - buf_.get());
    }
    if (!next(line)) {
      return false;
    }
    if (starts_with_name(line->text, name)) {
      return true;
    }
  }
}

bool LineReader::rewind(off_t to) {
  pos_ = len_ = 0;
  spill_.clear();
  failed_ = false;
  next_offset_ = to;
  if (lseek(fd_, to, SEEK_SET) != to) {
    error_ = error_ != 0 ? error_ : (errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

bool LineReader::fill() {
  for (;;) {
    ssize_t n = read(fd_, buf_.get(), kReadChunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    failed_ = n < 0;
    if (failed_ && error_ == 0) {
      error_ = errno != 0 ? errno : EIO;
    }
    len_ = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0;
  }
}

// The line ending at `end` in the buffer, joined to what was spilled before.
std::string_view LineReader::take(size_t end) {
  std::string_view piece(buf_.get() + pos_, end - pos_);
  if (spill_.empty()) {
    return piece;
  }
  held_ = spill_;
  held_.append(piece);
  spill_.clear();
  return held_;
}

}  // namespace passwd_lines
