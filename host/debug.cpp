// The debug log.
//
// dbghdrclass() decides whether a message is written and, when it is, writes
// its header line and remembers the header's fields; the dbgtext() calls that
// follow write their text and hand it, with the remembered fields, to the
// sink. Each piece goes out with one write(2) on a descriptor opened for
// append, so processes sharing the log (forked children included) do not tear
// each other's lines. Nothing here allocates from nestmem, so that a log
// message never disturbs the allocator's fault injection.
//
// Writing a message leaves errno as it was: a caller logs "Error was %s" with
// strerror(errno) among the arguments, which are evaluated after the header
// has been written.
//
// Texts carry names and lines from files and from callers, so a control
// character in them could drive the terminal of whoever reads the log, or
// forge a line of its own. Every control character except the line end is
// written escaped ("\x1b"); all other bytes, UTF-8 included, go out as they
// are. Line ends stay: a message ends its line with one, and names cannot hold
// one (the files they come from are split at line ends).
//
// The log file is opened only when it is a regular file, or the null device,
// or does not exist yet (then it is created). Anything else, a FIFO above all
// (which would stop every command until someone reads it), is refused with
// one warning, and the messages go to standard error.
#include "debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "owners.h"
#include "settings.h"

namespace {

int g_levels[DEBUG_CLASS_COUNT];
int g_fd = -1;  // -1: standard error
bool g_at_line_start = true;

struct Header {
  bool active = true;  // text outside any header is written at level 0
  int level = 0;
  int cls = DBGC_ALL;
  const char *location = "";
  const char *func = "";
};
Header g_hdr;

debug_sink_fn g_sink = nullptr;
void *g_sink_priv = nullptr;

int out_fd() { return g_fd >= 0 ? g_fd : STDERR_FILENO; }

void write_all(const char *p, size_t n) {
  int fd = out_fd();
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool valid_class(int cls) { return cls >= 0 && cls < DEBUG_CLASS_COUNT; }

bool is_control(unsigned char c) { return (c < 0x20 && c != '\n') || c == 0x7f; }

// `text` with each control character but the line end written as "\xhh": the
// text itself when it holds none, else a copy owned by `*copy`. Without
// memory for the copy, the controls are replaced by '?' in place.
char *escape_controls(char *text, MallocBuffer *copy) {
  size_t len = 0;
  size_t controls = 0;
  for (; text[len] != '\0'; len++) {
    controls += is_control(static_cast<unsigned char>(text[len])) ? 1 : 0;
  }
  if (controls == 0) {
    return text;
  }
  copy->reset(static_cast<char *>(malloc(len + 3 * controls + 1)));
  if (*copy == nullptr) {
    for (char *p = text; *p != '\0'; p++) {
      *p = is_control(static_cast<unsigned char>(*p)) ? '?' : *p;
    }
    return text;
  }
  static const char kHex[] = "0123456789abcdef";
  char *out = copy->get();
  for (const char *p = text; *p != '\0'; p++) {
    auto c = static_cast<unsigned char>(*p);
    if (is_control(c)) {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xf];
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  return copy->get();
}

// The one warning of a log file that cannot be used, on standard error.
void warn_unusable(const char *path, const char *why) {
  char msg[512];
  int n = snprintf(msg, sizeof msg, "debug: cannot open log file %s: %s; logging to stderr\n", path,
                   why);
  if (n > 0) {
    write_all(msg, static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
  }
}

// A file the log may be written to: a regular file, or the null device.
bool fit_for_log(const struct stat &st) {
  return S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
}

constexpr const char *kNotRegular = "not a regular file";

// A descriptor of the log file at `path`, opened for append without waiting
// (a FIFO would block the open), or -1 after one warning.
int open_log(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0 && !fit_for_log(st)) {
    warn_unusable(path, kNotRegular);  // not even opened: opening a device may act on it
    return -1;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    warn_unusable(path, strerror(errno));
    return -1;
  }
  if (fstat(fd, &st) != 0 || !fit_for_log(st)) {
    close(fd);  // replaced between the stat and the open
    warn_unusable(path, kNotRegular);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace

int debuglevel_get_class(int cls) { return g_levels[valid_class(cls) ? cls : DBGC_ALL]; }

void debuglevel_set_class(int cls, int level) {
  if (valid_class(cls)) {
    g_levels[cls] = level;
  }
}

bool dbghdrclass(int level, int cls, const char *location, const char *func) {
  ErrnoKeeper keep;
  g_hdr.active = level <= debuglevel_get_class(cls);
  if (!g_hdr.active) {
    return false;
  }
  g_hdr.level = level;
  g_hdr.cls = cls;
  g_hdr.location = location != nullptr ? location : "";
  g_hdr.func = func != nullptr ? func : "";

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  char line[512];
  int n = snprintf(line, sizeof line, "%s[%s.%06ld, level %d, class %d] %s(%s)\n",
                   g_at_line_start ? "" : "\n", stamp, static_cast<long>(tv.tv_usec), level, cls,
                   g_hdr.location, g_hdr.func);
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (line[len - 1] != '\n') {
      line[len - 1] = '\n';  // a cut header still ends its line
    }
    write_all(line, len);
  }
  g_at_line_start = true;
  return true;
}

bool dbgtext(const char *format, ...) {
  if (!g_hdr.active) {
    return false;
  }
  ErrnoKeeper keep;
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  char small[1024];
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  char *text = small;
  MallocBuffer big;
  if (n >= static_cast<int>(sizeof small)) {
    big.reset(static_cast<char *>(malloc(static_cast<size_t>(n) + 1)));
    if (big != nullptr) {
      vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, ap2);
      text = big.get();
    } else {
      n = static_cast<int>(sizeof small) - 1;  // keep what fits
    }
  }
  va_end(ap2);
  if (n < 0) {
    return false;
  }
  MallocBuffer escaped;
  text = escape_controls(text, &escaped);
  size_t len = strlen(text);
  if (len > 0) {
    write_all(text, len);
    g_at_line_start = text[len - 1] == '\n';
  }
  if (g_sink != nullptr) {
    g_sink(g_hdr.level, g_hdr.cls, g_hdr.location, g_hdr.func, text, g_sink_priv);
  }
  return true;
}

void debug_set_sink(debug_sink_fn fn, void *priv) {
  g_sink = fn;
  g_sink_priv = fn != nullptr ? priv : nullptr;
}

void debug_reopen(void) {
  ErrnoKeeper keep;
  g_levels[DBGC_PASSDB] = lp_log_level();
  if (g_fd >= 0) {
    close(g_fd);
    g_fd = -1;
  }
  const char *path = lp_log_file();
  if (*path != '\0') {
    g_fd = open_log(path);
  }
  g_at_line_start = true;
}
