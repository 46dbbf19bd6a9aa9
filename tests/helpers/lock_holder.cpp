// A second process for the locking tests: takes an fcntl lock on byte 0 of a
// file and holds it.
//
//   lock_holder PATH r|w|t HOLD_MS [REPLACEMENTS]
//
// "t" holds only the turnstile, byte 1, exclusively: a change that waits for
// byte 0 holds it so.
//
// Writes "ready\n" to standard output once the lock is held, then holds it
// for HOLD_MS milliseconds, or until standard input reaches its end when
// HOLD_MS is negative (closing the pipe releases it at once either way).
//
// With REPLACEMENTS n > 0 it imitates a deletion that replaces the file n
// times in a row: after each hold it writes a new file "PATH.new<i>" holding
// the one record "new<i>:<i>:...", locks it exclusively, renames it over PATH
// and only then gives up the lock on the file it held before, so a process
// that waited for that lock finds a new file at the path, already locked.
// After the last replacement it holds the newest file for one more HOLD_MS.
// With REPLACEMENTS -1 it removes PATH after the hold, then gives the lock up.
//
// Exit status 0 on success, 2 on a usage or system error (reported on
// standard error).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lock_probe.h"

namespace {

int fail(const char *what) {
  fprintf(stderr, "lock_holder: %s: %s\n", what, strerror(errno));
  return 2;
}

bool lock_byte0(int fd, short type) { return kovtest::lock_byte0(fd, type); }

// Waits `ms` milliseconds (forever when negative) or until stdin ends.
// Returns false when stdin ended (the test asked for the release).
bool hold(int ms) {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r == 0) {
      return true;  // time is up
    }
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return true;
    }
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n <= 0) {
      return false;
    }
  }
}

std::string record_line(int i) {
  std::string x32(32, 'X');
  return "new" + std::to_string(i) + ":" + std::to_string(i) + ":" + x32 + ":" + x32 +
         ":[U          ]:LCT-00000000:\n";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 ||
      (strcmp(argv[2], "r") != 0 && strcmp(argv[2], "w") != 0 && strcmp(argv[2], "t") != 0)) {
    fprintf(stderr, "usage: lock_holder PATH r|w|t HOLD_MS [REPLACEMENTS]\n");
    return 2;
  }
  const char *path = argv[1];
  const bool turnstile = strcmp(argv[2], "t") == 0;
  const bool write_lock = turnstile || strcmp(argv[2], "w") == 0;
  const int hold_ms = atoi(argv[3]);
  const int replacements = argc > 4 ? atoi(argv[4]) : 0;

  int fd = open(path, write_lock ? O_RDWR : O_RDONLY);
  if (fd < 0) {
    return fail("open");
  }
  if (turnstile ? !kovtest::lock_byte(fd, 1, F_WRLCK)
                : !lock_byte0(fd, write_lock ? F_WRLCK : F_RDLCK)) {
    return fail("lock");
  }
  if (write(STDOUT_FILENO, "ready\n", 6) != 6) {
    return fail("write ready");
  }

  bool go_on = hold(hold_ms);
  if (go_on && replacements < 0 && unlink(path) != 0) {
    return fail("unlink");
  }
  for (int i = 1; go_on && i <= replacements; i++) {
    std::string tmp = std::string(path) + ".new" + std::to_string(i);
    int nfd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (nfd < 0) {
      return fail("create replacement");
    }
    std::string line = record_line(i);
    if (write(nfd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return fail("write replacement");
    }
    if (!lock_byte0(nfd, F_WRLCK)) {
      return fail("lock replacement");
    }
    if (rename(tmp.c_str(), path) != 0) {
      return fail("rename");
    }
    close(fd);  // gives up the lock on the file that no longer has a name
    fd = nfd;
    go_on = hold(hold_ms);
  }
  close(fd);
  return 0;
}
