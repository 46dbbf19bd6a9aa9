// Reading new passwords and turning them into NT hashes.
//
// A password lives only in a `secret` (wiped when it goes away) and in fixed
// local buffers that are wiped before they go out of scope. It is read with
// read(2), byte by byte, so that no stdio buffer keeps a copy and standard
// input is consumed only up to the end of the password's line.
#include <fcntl.h>
#include <nettle/md4.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kovadmin.h"

namespace kovadmin {

void Secret::wipe() {
  if (!s_.empty()) {
    rep_memset_s(s_.data(), s_.size(), 0, s_.size());
  }
  s_.clear();
}

Secret::~Secret() {
  wipe();
  s_.shrink_to_fit();
}

namespace {

std::string too_long_text() {
  return "the password is longer than " + std::to_string(kMaxPassword) + " bytes";
}

enum class LineResult { kOk, kEof, kTooLong, kHasNul, kError };

// Reads one line from `fd` into `out` without its newline.
LineResult read_line(int fd, Secret *out) {
  std::string &s = out->str();
  s.clear();
  s.reserve(kMaxPassword + 1);  // no reallocation, so no unwiped old copies
  bool fits = true;
  bool has_nul = false;
  for (;;) {
    char ch;
    ssize_t n = read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return LineResult::kError;
    }
    if (n == 0) {
      if (s.empty() && fits) {
        return LineResult::kEof;
      }
      break;
    }
    if (ch == '\n') {
      break;
    }
    if (ch == '\0') {
      has_nul = true;
    }
    fits = line_push(&s, ch, kMaxPassword) && fits;
    ch = 0;
  }
  if (!line_done(&s, kMaxPassword) || !fits) {
    return LineResult::kTooLong;
  }
  return has_nul ? LineResult::kHasNul : LineResult::kOk;
}

// The terminal's settings while echo is off, so that a signal that ends the
// program gives the user a terminal that echoes again. Stopping (^Z) is left
// alone: the shell restores the modes of a stopped job, and turning echo on
// before stopping would echo what is typed after "fg".
int g_tty_fd = -1;
struct termios g_tty_saved;

void restore_tty_and_die(int sig) {
  if (g_tty_fd >= 0) {
    tcsetattr(g_tty_fd, TCSAFLUSH, &g_tty_saved);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off for the guard's life.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) {
      return;
    }
    g_tty_saved = saved_;
    g_tty_fd = fd_;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction sa = {};
      sa.sa_handler = restore_tty_and_die;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, &old_[index(sig)]);
    }
    struct termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    active_ = tcsetattr(fd_, TCSAFLUSH, &t) == 0;
  }
  ~EchoOff() {
    if (g_tty_fd < 0) {
      return;
    }
    if (active_) {
      tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    g_tty_fd = -1;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      sigaction(sig, &old_[index(sig)], nullptr);
    }
  }
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;
  bool active() const { return active_; }

 private:
  static size_t index(int sig) {
    switch (sig) {
      case SIGINT:
        return 0;
      case SIGTERM:
        return 1;
      case SIGHUP:
        return 2;
      default:
        return 3;
    }
  }
  int fd_;
  bool active_ = false;
  struct termios saved_ = {};
  struct sigaction old_[4] = {};
};

void write_all(int fd, const char *text) {
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

bool check_line(const char *command, LineResult r, const char *source) {
  std::string c(command);
  switch (r) {
    case LineResult::kOk:
      return true;
    case LineResult::kEof:
      complain(c + ": no password on " + source);
      return false;
    case LineResult::kTooLong:
      complain(c + ": " + too_long_text());
      return false;
    case LineResult::kHasNul:
      complain(c + ": the password contains a NUL byte");
      return false;
    case LineResult::kError:
      complain(c + ": cannot read the password from " + source + ": " + strerror(errno));
      return false;
  }
  return false;
}

// Asks for a password on the terminal, with `prompt`; with `retype`, a second
// time, and the two must match.
bool read_from_tty(const char *command, const char *prompt, const char *retype, Secret *out) {
  UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    complain(std::string(command) + ": no terminal to ask for the password (use --password-stdin)");
    return false;
  }
  EchoOff guard(tty.get());
  if (!guard.active()) {
    complain(std::string(command) +
             ": cannot turn off the echo of the terminal (use --password-stdin)");
    return false;
  }
  write_all(tty.get(), prompt);
  LineResult r = read_line(tty.get(), out);
  write_all(tty.get(), "\n");
  if (!check_line(command, r, "the terminal")) {
    return false;
  }
  if (retype == nullptr) {
    return true;
  }
  Secret again;
  write_all(tty.get(), retype);
  r = read_line(tty.get(), &again);
  write_all(tty.get(), "\n");
  if (!check_line(command, r, "the terminal")) {
    return false;
  }
  if (out->str() != again.str()) {
    complain(std::string(command) + ": the passwords do not match");
    return false;
  }
  return true;
}

}  // namespace

bool read_new_password(const char *command, bool from_stdin, Secret *out) {
  bool ok = from_stdin ? check_line(command, read_line(STDIN_FILENO, out), "standard input")
                       : read_from_tty(command, "New password: ", "Retype new password: ", out);
  if (ok && out->str().empty()) {
    // An empty password is almost always a slip (an empty line, a missing
    // pipe); an account without a password is asked for explicitly, where
    // the command has the option for it.
    const CommandRow *c = find_command(command);
    bool has_no_password = c != nullptr && (c->options & kOptNoPassword) != 0;
    complain(std::string(command) + ": empty password refused" +
             (has_no_password ? " (--no-password makes an account without one)" : ""));
    ok = false;
  }
  return ok;
}

bool read_password(const char *command, bool from_stdin, Secret *out) {
  return from_stdin ? check_line(command, read_line(STDIN_FILENO, out), "standard input")
                    : read_from_tty(command, "Password: ", nullptr, out);
}

__attribute__((noinline)) void scrub_stack() {
  constexpr size_t kDepth = 64 * 1024;
  unsigned char area[kDepth];
  rep_memset_s(area, sizeof area, 0, sizeof area);
}

bool nt_hash_of_password(const std::string &password, uint8_t hash[16], std::string *why) {
  // UTF-16LE: at most two units of two bytes per byte of UTF-8.
  uint8_t utf16[kMaxPassword * 4];
  if (password.size() > kMaxPassword) {
    *why = too_long_text();
    return false;
  }
  size_t n = 0;
  bool ok = true;
  for (size_t i = 0; i < password.size();) {
    uint32_t cp;
    if (!utf8_next_code_point(password, &i, &cp)) {
      ok = false;
      break;
    }
    uint32_t units[2];
    int count = 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units[0] = 0xD800 | (cp >> 10);
      units[1] = 0xDC00 | (cp & 0x3FF);
      count = 2;
    } else {
      units[0] = cp;
    }
    for (int k = 0; k < count; k++) {
      utf16[n++] = static_cast<uint8_t>(units[k] & 0xFF);
      utf16[n++] = static_cast<uint8_t>(units[k] >> 8);
    }
    cp = 0;
  }
  const NettleCalls *nettle = nullptr;
  if (!ok) {
    *why = "the password is not valid UTF-8";
  } else if ((nettle = nettle_calls(why)) == nullptr) {
    ok = false;
  } else {
    struct md4_ctx ctx;
    nettle->md4_init(&ctx);
    nettle->md4_update(&ctx, n, utf16);
    nettle->md4_digest(&ctx, MD4_DIGEST_SIZE, hash);
    rep_memset_s(&ctx, sizeof ctx, 0, sizeof ctx);
  }
  rep_memset_s(utf16, sizeof utf16, 0, sizeof utf16);
  return ok;
}

}  // namespace kovadmin
