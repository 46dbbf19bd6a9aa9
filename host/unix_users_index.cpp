// Many lookups of one passwd file: an index in memory, or a cursor that reads on.
#include "unix_users_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using passwd_lines::Fields;
using passwd_lines::LineReader;
using passwd_lines::name_hash;
using passwd_lines::name_of;
using passwd_lines::parse_passwd_line;
using passwd_lines::PasswdLine;
using passwd_lines::starts_with_name;

bool UserIndex::build(int fd, off_t size_hint) {
  size_t len = 0;
  data_.resize(static_cast<size_t>(size_hint > 0 ? size_hint : 0) + 1);
  for (;;) {
    if (len == data_.size()) {
      data_.resize(2 * data_.size());  // the file grew while it was read
    }
    ssize_t n = read(fd, data_.data() + len, data_.size() - len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 || len + static_cast<size_t>(n) >= UINT32_MAX) {
      data_.clear();
      return false;
    }
    if (n == 0) {
      break;
    }
    len += static_cast<size_t>(n);
  }
  data_.resize(len);
  size_t lines = 1 + static_cast<size_t>(std::count(data_.begin(), data_.end(), '\n'));
  size_t size = 16;
  while (size < 2 * lines) {
    size *= 2;
  }
  slots_.assign(size, 0);
  for (size_t off = 0; off < data_.size();) {
    std::string_view line = line_at(static_cast<uint32_t>(off));
    Fields e;
    if (parse_passwd_line(line, &e)) {
      insert(e.name, static_cast<uint32_t>(off));
    }
    off += line.size() + 1;
  }
  return true;
}

std::string_view UserIndex::line_at(uint32_t off) const {
  std::string_view rest(data_.data() + off, data_.size() - off);
  return rest.substr(0, rest.find('\n'));
}

void UserIndex::insert(std::string_view name, uint32_t off) {
  size_t mask = slots_.size() - 1;
  for (size_t i = name_hash(name) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      slots_[i] = off + 1;
      return;
    }
    if (name_of(line_at(slots_[i] - 1)) == name) {
      return;  // the first entry of a name wins
    }
  }
}

bool UserIndex::find(std::string_view name, Fields *e) const {
  if (slots_.empty()) {
    return false;
  }
  size_t mask = slots_.size() - 1;
  for (size_t i = name_hash(name) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    std::string_view line = line_at(slots_[i] - 1);
    if (name_of(line) == name) {
      return parse_passwd_line(line, e);
    }
  }
  return false;
}

bool UserCursor::open(const char *path) {
  fd_.reset(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd_.get() < 0) {
    return false;
  }
  reader_ = std::make_unique<LineReader>(fd_.get());
  std::vector<uint64_t> names;
  PasswdLine line;
  while (reader_->next(&line)) {
    lines_++;
    // Every name, well-formed line or not: a few more names taken for
    // duplicated cost a closer look, never a wrong answer.
    names.push_back(name_hash(name_of(line.text)));
  }
  if (reader_->error() != 0) {
    errno = reader_->error();
    return false;
  }
  std::sort(names.begin(), names.end());
  for (size_t i = 1; i < names.size(); i++) {
    if (names[i] == names[i - 1] && (duplicated_.empty() || duplicated_.back() != names[i])) {
      duplicated_.push_back(names[i]);  // or two names of one hash: looked at closer, still right
    }
  }
  reader_at_cursor_ = false;
  return true;
}

bool UserCursor::maybe_duplicated(std::string_view name) const {
  return std::binary_search(duplicated_.begin(), duplicated_.end(), name_hash(name));
}

// When `line` is well-formed, keep it as the answer and move the cursor past it.
bool UserCursor::try_answer(const PasswdLine &line, Fields *f) {
  answer_.assign(line.text);
  if (!parse_passwd_line(answer_, f)) {
    return false;
  }
  cursor_ = line.offset + static_cast<off_t>(line.text.size()) + 1;
  return true;
}

// The first entry of `name` among the lines that start before `end`.
bool UserCursor::first_before(std::string_view name, off_t end, Fields *f) {
  reader_at_cursor_ = false;
  if (end <= 0 || !reader_->rewind(0)) {
    return false;
  }
  PasswdLine line;
  while (reader_->next(&line) && line.offset < end) {
    lines_read_++;
    if (starts_with_name(line.text, name) && try_answer(line, f)) {
      return true;
    }
  }
  return false;
}

bool UserCursor::find(std::string_view name, Fields *f) {
  reader_->clear_error();
  if (!reader_at_cursor_ && !reader_->rewind(cursor_)) {
    return false;
  }
  reader_at_cursor_ = true;
  off_t start = cursor_;
  PasswdLine line;
  while (reader_->next(&line)) {
    lines_read_++;
    if (starts_with_name(line.text, name) && try_answer(line, f)) {
      if (maybe_duplicated(name)) {
        return first_of_duplicated(name, start, f);
      }
      return true;
    }
  }
  return first_before(name, start, f);
}

// `*f` is an entry of a name that may have more than one, found reading on
// from `start`: the entry itself, unless one stands before `start`.
bool UserCursor::first_of_duplicated(std::string_view name, off_t start, Fields *f) {
  std::string found = answer_;
  off_t found_cursor = cursor_;
  Fields earlier;
  if (first_before(name, start, &earlier)) {
    *f = earlier;
    return true;
  }
  if (reader_->error() != 0) {
    return false;  // an earlier entry may stand where the read failed
  }
  answer_ = std::move(found);
  cursor_ = found_cursor;
  return parse_passwd_line(answer_, f);
}
