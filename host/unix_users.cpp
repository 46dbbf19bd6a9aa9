// The host's view of Unix users: a passwd(5) file, or the system's name
// service.
//
// The file is trusted no more than any input: lines that do not have the
// seven fields, a name and numeric ids are skipped, nothing read is kept
// beyond one copy of the file in the index, and an index is made only of a
// file that fits the index's 32-bit offsets.
//
// States of the file's cache (g_state):
//   unknown   nothing known; the next lookup stats the file.
//   counted   the file's identity is known and `lookups` counts the lookups
//             of it; each lookup reads the file up to the first line of the
//             name.
//   indexed   the file is held in memory with a table by name; a lookup
//             that finds the file unchanged probes the table.
// Any change of the identity (path, device, inode, size, times) goes back to
// counted with a count of 1. Pinning keeps the state as the first pin found
// it and lets lookups skip the identity check.
#include "unix_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace {

// From this lookup of an unchanged file on, the file is indexed: reading it
// whole into an index costs about as much as three scans to a match.
constexpr unsigned kIndexFromLookup = 4;
constexpr size_t kReadChunk = 64 * 1024;

// The fields of one passwd line, pointing into the line.
struct Fields {
  std::string_view name, passwd, gecos, dir, shell;
  uid_t uid;
  gid_t gid;
};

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

// One line, without its newline; false when it is not a passwd entry.
bool parse_line(std::string_view line, Fields *e) {
  std::string_view f[7];
  size_t n = 0;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); i++) {
    if (i == line.size() || line[i] == ':') {
      if (n == 7) {
        return false;
      }
      f[n++] = line.substr(start, i - start);
      start = i + 1;
    }
  }
  unsigned long uid = 0, gid = 0;
  if (n != 7 || f[0].empty() || !parse_id(f[2], &uid) || !parse_id(f[3], &gid)) {
    return false;
  }
  *e = Fields{f[0], f[1], f[4], f[5], f[6], static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
  return true;
}

// The name of a line: what comes before its first ':' (the whole line without one).
std::string_view name_of(std::string_view line) { return line.substr(0, line.find(':')); }

// Lines of a descriptor, read in large pieces; a line is valid until the next call.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(new char[kReadChunk]) {}

  // The next line without its newline; false at the end or on a read error.
  bool next(std::string_view *line) {
    for (;;) {
      const char *nl = static_cast<const char *>(memchr(buf_.get() + pos_, '\n', len_ - pos_));
      if (nl != nullptr) {
        size_t end = static_cast<size_t>(nl - buf_.get());
        *line = take(end);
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
        *line = held_;
        return true;
      }
    }
  }

 private:
  bool fill() {
    for (;;) {
      ssize_t n = read(fd_, buf_.get(), kReadChunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      failed_ = n < 0;
      len_ = n > 0 ? static_cast<size_t>(n) : 0;
      return n > 0;
    }
  }
  // The line ending at `end` in the buffer, joined to what was spilled before.
  std::string_view take(size_t end) {
    std::string_view piece(buf_.get() + pos_, end - pos_);
    if (spill_.empty()) {
      return piece;
    }
    held_ = spill_;
    held_.append(piece);
    spill_.clear();
    return held_;
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, len_ = 0;
  bool failed_ = false;
  std::string spill_;  // the start of a line longer than what the buffer held
  std::string held_;   // a joined line handed out
};

// A descriptor closed at scope end.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

struct passwd *copy_entry(NESTMEM_CTX *ctx, const Fields &e) {
  auto *pw =
      static_cast<struct passwd *>(nestmem_zero(ctx, sizeof(struct passwd), "struct passwd"));
  if (pw == nullptr) {
    return nullptr;
  }
  pw->pw_name = nestmem_strndup(pw, e.name.data(), e.name.size());
  pw->pw_passwd = nestmem_strndup(pw, e.passwd.data(), e.passwd.size());
  pw->pw_gecos = nestmem_strndup(pw, e.gecos.data(), e.gecos.size());
  pw->pw_dir = nestmem_strndup(pw, e.dir.data(), e.dir.size());
  pw->pw_shell = nestmem_strndup(pw, e.shell.data(), e.shell.size());
  pw->pw_uid = e.uid;
  pw->pw_gid = e.gid;
  if (pw->pw_name == nullptr || pw->pw_passwd == nullptr || pw->pw_gecos == nullptr ||
      pw->pw_dir == nullptr || pw->pw_shell == nullptr) {
    nestmem_free(pw);
    return nullptr;
  }
  return pw;
}

// The first entry of `name` in the file at `path`, read up to that line.
struct passwd *scan_for(NESTMEM_CTX *ctx, const char *path, std::string_view name) {
  Fd file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    return nullptr;
  }
  LineReader reader(file.fd);
  std::string_view line;
  while (reader.next(&line)) {
    Fields e;
    // Whole name and its ':' first: most lines are refused by two bytes.
    if (line.size() > name.size() && line[name.size()] == ':' && line.starts_with(name) &&
        parse_line(line, &e)) {
      return copy_entry(ctx, e);
    }
  }
  return nullptr;
}

// The file in memory and a table from name to the offset of its first entry.
class Index {
 public:
  // False (and an empty index) when the file cannot be read whole or is too
  // large for the table's offsets.
  bool build(int fd, off_t size_hint);
  // The entry of `name`, or false.
  bool find(std::string_view name, Fields *e) const;

 private:
  static uint64_t hash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : s) {
      h = (h ^ c) * 1099511628211ull;
    }
    return h;
  }
  std::string_view line_at(uint32_t off) const {
    std::string_view rest(data_.data() + off, data_.size() - off);
    return rest.substr(0, rest.find('\n'));
  }
  void insert(std::string_view name, uint32_t off);

  std::string data_;
  std::vector<uint32_t> slots_;  // offset + 1 of a line, 0 for an empty slot
};

bool Index::build(int fd, off_t size_hint) {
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
    if (parse_line(line, &e)) {
      insert(e.name, static_cast<uint32_t>(off));
    }
    off += line.size() + 1;
  }
  return true;
}

void Index::insert(std::string_view name, uint32_t off) {
  size_t mask = slots_.size() - 1;
  for (size_t i = hash(name) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      slots_[i] = off + 1;
      return;
    }
    if (name_of(line_at(slots_[i] - 1)) == name) {
      return;  // the first entry of a name wins
    }
  }
}

bool Index::find(std::string_view name, Fields *e) const {
  if (slots_.empty()) {
    return false;
  }
  size_t mask = slots_.size() - 1;
  for (size_t i = hash(name) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    std::string_view line = line_at(slots_[i] - 1);
    if (name_of(line) == name) {
      return parse_line(line, e);
    }
  }
  return false;
}

// What identifies the file as the one read before.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};
};

FileId id_of(const struct stat &st) {
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const FileId &a, const FileId &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime);
}

int64_t nanoseconds(const struct timespec &t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// File times come from a clock that may run a tick behind, so a change made
// while (or just after) the file was read can carry the same times as the
// file read. A file changed less than this before its reading began is not
// indexed: its lookups read the file each time until it has been quiet.
constexpr int64_t kTimestampSlackNs = 50 * 1000 * 1000;

struct timespec now() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Whether the file was changed so shortly before `at` that a change after
// `at` could carry the same times.
bool changed_shortly_before(const FileId &id, const struct timespec &at) {
  int64_t changed =
      nanoseconds(id.mtime) > nanoseconds(id.ctime) ? nanoseconds(id.mtime) : nanoseconds(id.ctime);
  return changed + kTimestampSlackNs > nanoseconds(at);
}

struct State {
  bool known = false;  // `path` and `id` name the file the rest is about
  std::string path;
  FileId id;
  unsigned lookups = 0;
  std::unique_ptr<Index> index;
  bool index_trusted = false;  // read long enough after the file's last change
  int pin_depth = 0;
  std::string pinned_path;      // the file as the first pin found it ...
  bool pinned_missing = false;  // ... could not be read
};
State g_state;

void forget() {
  g_state.known = false;
  g_state.path.clear();
  g_state.lookups = 0;
  g_state.index.reset();
  g_state.index_trusted = false;
}

// Stat the file at `path` and bring the state to it: false when it cannot be read.
bool check_file(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    forget();
    return false;
  }
  FileId id = id_of(st);
  if (!g_state.known || g_state.path != path || !same_file(g_state.id, id)) {
    forget();
    g_state.known = true;
    g_state.path = path;
    g_state.id = id;
  }
  return true;
}

// Index the file at `path` when that pays: from the kIndexFromLookup-th
// lookup of a file that has been quiet long enough to trust its times, and at
// once while pinned (trusted or not: a pinned lookup checks nothing). The
// state's identity becomes that of the file read.
void maybe_index(const char *path, bool pinned) {
  struct timespec at = now();
  if (g_state.index ||
      (!pinned && (g_state.lookups < kIndexFromLookup || changed_shortly_before(g_state.id, at)))) {
    return;
  }
  Fd file(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (file.fd < 0 || fstat(file.fd, &st) != 0) {
    return;
  }
  auto index = std::make_unique<Index>();
  if (index->build(file.fd, st.st_size)) {
    g_state.id = id_of(st);
    g_state.index = std::move(index);
    g_state.index_trusted = !changed_shortly_before(g_state.id, at);
  }
}

struct passwd *from_file(NESTMEM_CTX *ctx, const char *path, const char *name) {
  bool pinned = g_state.pin_depth > 0 && g_state.pinned_path == path;
  if (pinned && g_state.pinned_missing) {
    return nullptr;
  }
  if (!pinned || !g_state.known) {
    if (!check_file(path)) {
      return nullptr;
    }
    g_state.lookups++;
    if (!pinned && !g_state.index_trusted) {
      g_state.index.reset();  // made while pinned of a file changed just before
    }
  }
  maybe_index(path, pinned);
  if (g_state.index) {
    Fields e;
    return g_state.index->find(name, &e) ? copy_entry(ctx, e) : nullptr;
  }
  return scan_for(ctx, path, name);
}

struct passwd *from_system(NESTMEM_CTX *ctx, const char *name) {
  std::vector<char> buf(1024);
  struct passwd pwbuf;
  struct passwd *result = nullptr;
  for (;;) {
    int rc = getpwnam_r(name, &pwbuf, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) {
      return nullptr;
    }
    break;
  }
  auto text = [](const char *s) { return std::string_view(s != nullptr ? s : ""); };
  return copy_entry(
      ctx, Fields{text(result->pw_name), text(result->pw_passwd), text(result->pw_gecos),
                  text(result->pw_dir), text(result->pw_shell), result->pw_uid, result->pw_gid});
}

}  // namespace

struct passwd *Get_Pwnam_alloc(NESTMEM_CTX *ctx, const char *name) {
  if (name == nullptr || *name == '\0') {
    return nullptr;
  }
  try {
    const char *path = lp_unix_passwd_file();
    if (*path == '\0') {
      return from_system(ctx, name);
    }
    return from_file(ctx, path, name);
  } catch (...) {
    // Out of memory while reading: no answer rather than an exception in the caller.
    forget();
    return nullptr;
  }
}

void unix_users_flush_cache(void) {
  forget();
  g_state.pinned_missing = false;
}

void unix_users_pin(void) {
  if (g_state.pin_depth++ > 0) {
    return;
  }
  try {
    const char *path = lp_unix_passwd_file();
    g_state.pinned_path = path;
    g_state.pinned_missing = *path != '\0' && !check_file(path);
    if (!g_state.index_trusted) {
      g_state.index.reset();
    }
  } catch (...) {
    // Out of memory: the lookups of this pin check the file as unpinned ones do.
    forget();
    g_state.pinned_path.clear();
    g_state.pinned_missing = false;
  }
}

void unix_users_unpin(void) {
  if (g_state.pin_depth > 0 && --g_state.pin_depth == 0) {
    g_state.pinned_path.clear();
    g_state.pinned_missing = false;
  }
}
