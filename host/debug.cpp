// The debug log.
//
// dbghdrclass() decides whether a message is written and, when it is, writes
// its header line and remembers the header's fields; the dbgtext() calls that
// follow write their text and hand it, with the remembered fields, to the
// sink. Each piece goes out with one write(2) on a descriptor opened for
// append, so processes sharing the log (forked children included) do not tear
// each other's lines. Nothing here allocates from nestmem, so that a log
// message never disturbs the allocator's fault injection.
#include "debug.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

}  // namespace

int debuglevel_get_class(int cls) { return g_levels[valid_class(cls) ? cls : DBGC_ALL]; }

void debuglevel_set_class(int cls, int level) {
  if (valid_class(cls)) {
    g_levels[cls] = level;
  }
}

bool dbghdrclass(int level, int cls, const char *location, const char *func) {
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
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  char small[1024];
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  char *text = small;
  char *big = nullptr;
  if (n >= static_cast<int>(sizeof small)) {
    big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (big != nullptr) {
      vsnprintf(big, static_cast<size_t>(n) + 1, format, ap2);
      text = big;
    } else {
      n = static_cast<int>(sizeof small) - 1;  // keep what fits
    }
  }
  va_end(ap2);
  if (n < 0) {
    return false;
  }
  size_t len = strlen(text);
  if (len > 0) {
    write_all(text, len);
    g_at_line_start = text[len - 1] == '\n';
  }
  if (g_sink != nullptr) {
    g_sink(g_hdr.level, g_hdr.cls, g_hdr.location, g_hdr.func, text, g_sink_priv);
  }
  free(big);
  return true;
}

void debug_set_sink(debug_sink_fn fn, void *priv) {
  g_sink = fn;
  g_sink_priv = fn != nullptr ? priv : nullptr;
}

void debug_reopen(void) {
  g_levels[DBGC_PASSDB] = lp_log_level();
  if (g_fd >= 0) {
    close(g_fd);
    g_fd = -1;
  }
  const char *path = lp_log_file();
  if (path != nullptr && *path != '\0') {
    g_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (g_fd < 0) {
      int err = errno;
      char msg[512];
      int n = snprintf(msg, sizeof msg, "debug: cannot open log file %s: %s; logging to stderr\n",
                       path, strerror(err));
      if (n > 0) {
        write_all(msg,
                  static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
      }
    }
  }
  g_at_line_start = true;
}
