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
// character in them could drive the terminal of whoever reads the log, and a
// line end could forge a line of its own. The format's own text goes out as it
// is, line ends included; what its conversions put in is escaped
// (debug_format.h).
//
// The log never ends its process: every write runs with SIGXFSZ blocked, and
// a write to the log file that fails (EFBIG at the file-size limit, ENOSPC,
// EIO) drops that piece of the message, with one warning on standard error
// for the log file (not one per message). The sink sees every message
// whatever its writing did.
//
// The log file is opened only when it is a regular file, or the null device,
// or does not exist yet (then it is created, never through a symbolic link),
// on a file system that stores data (not /proc, /sys and the like). A
// symbolic link at its path is followed only when root (or the process's
// own user) owns it and its directory and no one else may write there. Anything else, a FIFO above
// all (which would stop every command until someone reads it), is refused with one warning, and the
// messages go to standard error.
//
// A program that shows the messages itself, through the sink, can keep them
// off standard error (debug_set_stderr); they then go to the log file alone,
// or without one only to the sink.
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
#include <string>

#include "debug_format.h"
#include "file_size_signal.h"
#include "owners.h"
#include "settings.h"
#include "system.h"

namespace {

int g_levels[DEBUG_CLASS_COUNT];
int g_fd = -1;  // -1: standard error, when g_to_stderr allows it
bool g_to_stderr = true;
bool g_at_line_start = true;
char g_path[512] = "";        // the log file's path, for the warning
bool g_warned_write = false;  // a failed write to it has been warned about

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

// Where the log goes: the log file, else standard error, else nowhere (-1).
int out_fd() { return g_fd >= 0 ? g_fd : g_to_stderr ? STDERR_FILENO : -1; }

// Writes all of `p[0..n)` to `fd`; false with errno set when a write failed.
bool write_fd(int fd, const char *p, size_t n) {
  FileSizeSignalBlock no_sigxfsz;
  while (fd >= 0 && n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The one warning of a log file that takes no more writes.
void warn_write_failed(int err) {
  if (g_warned_write) {
    return;
  }
  g_warned_write = true;
  char msg[768];
  int n =
      snprintf(msg, sizeof msg, "debug: cannot write to log file %s: %s; messages are dropped\n",
               g_path, strerror(err));
  if (n > 0) {
    write_fd(STDERR_FILENO, msg,
             static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
  }
}

void write_all(const char *p, size_t n) {
  int fd = out_fd();
  if (!write_fd(fd, p, n) && fd == g_fd) {
    warn_write_failed(errno);
  }
}

bool valid_class(int cls) { return cls >= 0 && cls < DEBUG_CLASS_COUNT; }

// The one warning of a log file that cannot be used, on standard error
// whether the log may go there or not.
void warn_unusable(const char *path, const char *why) {
  char msg[512];
  int n = snprintf(msg, sizeof msg, "debug: cannot open log file %s: %s; %s\n", path, why,
                   g_to_stderr ? "logging to stderr" : "not logging");
  if (n > 0) {
    write_fd(STDERR_FILENO, msg,
             static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
  }
}

// A file the log may be written to: a regular file, or the null device.
bool fit_for_log(const struct stat &st) {
  return S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
}

constexpr const char *kNotRegular = "not a regular file";

// A "regular file" of a kernel interface (/proc/sys/kernel/hostname): a
// message written there would set the host name. True after the warning.
bool refuse_kernel_interface(const char *path, const char *kind) {
  if (kind == nullptr) {
    return false;
  }
  char why[128];
  snprintf(why, sizeof why, "on a %s file system, which stores no data", kind);
  warn_unusable(path, why);
  return true;
}

// Who may be trusted with a link to the log or its directory: root, and the
// process's own user (who could write the log anyway).
bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// A symbolic link at the log's path is followed only when no one else could
// have put it there or can change it: the link and its directory belong to
// root (or to this process's user) and no one else may write the directory.
// Anyone else could point it at a file of their choosing (another user's
// file, one to be made by the log's first message). Null when it may be
// followed, else why not.
const char *untrusted_link(const char *path, const struct stat &link_st) {
  if (!trusted_owner(link_st.st_uid)) {
    return "a symbolic link owned by another user";
  }
  const char *slash = strrchr(path, '/');
  std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  struct stat dir_st;
  if (stat(dir.c_str(), &dir_st) != 0 || !trusted_owner(dir_st.st_uid) ||
      (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "a symbolic link in a directory that others may write";
  }
  return nullptr;
}

// A descriptor of the log file at `path`, opened for append without waiting
// (a FIFO would block the open), or -1 after one warning. A missing file is
// created, never through a symbolic link: the last part of the path is
// opened without following a link, unless it is a link that untrusted_link
// lets through, which must name a file that is there.
int open_log(const char *path) {
  struct stat st;
  int follow = O_NOFOLLOW | O_CREAT;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (const char *why = untrusted_link(path, st)) {
      warn_unusable(path, why);
      return -1;
    }
    if (stat(path, &st) != 0) {
      warn_unusable(path, "a symbolic link to nothing, through which no log file is created");
      return -1;
    }
    follow = 0;
  }
  if (stat(path, &st) == 0 && !fit_for_log(st)) {
    warn_unusable(path, kNotRegular);  // not even opened: opening a device may act on it
    return -1;
  }
  if (refuse_kernel_interface(path, kov_path_fs_without_data(path))) {
    return -1;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | follow, 0600);
  if (fd < 0) {
    // ELOOP: a link put at the path since the look above.
    warn_unusable(
        path, errno == ELOOP ? "a symbolic link (put there while it was opened)" : strerror(errno));
    return -1;
  }
  if (fstat(fd, &st) != 0 || !fit_for_log(st)) {
    close(fd);  // replaced between the stat and the open
    warn_unusable(path, kNotRegular);
    return -1;
  }
  if (refuse_kernel_interface(path, kov_fs_without_data(fd))) {
    close(fd);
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
  if (out_fd() < 0) {
    return true;  // for the sink alone
  }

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
  DebugText text;
  va_list ap;
  va_start(ap, format);
  text.format(format, ap);
  va_end(ap);
  if (text.size() > 0) {
    write_all(text.c_str(), text.size());
    g_at_line_start = text.c_str()[text.size() - 1] == '\n';
  }
  if (g_sink != nullptr) {
    g_sink(g_hdr.level, g_hdr.cls, g_hdr.location, g_hdr.func, text.c_str(), g_sink_priv);
  }
  return true;
}

void debug_set_sink(debug_sink_fn fn, void *priv) {
  g_sink = fn;
  g_sink_priv = fn != nullptr ? priv : nullptr;
}

void debug_set_stderr(bool on) { g_to_stderr = on; }

void debug_reopen(void) {
  ErrnoKeeper keep;
  g_levels[DBGC_PASSDB] = lp_log_level();
  if (g_fd >= 0) {
    close(g_fd);
    g_fd = -1;
  }
  const char *path = lp_log_file();
  g_warned_write = false;
  snprintf(g_path, sizeof g_path, "%s", path);
  if (*path != '\0') {
    g_fd = open_log(path);
  }
  g_at_line_start = true;
}
