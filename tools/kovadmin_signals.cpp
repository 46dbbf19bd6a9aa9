// Signals during a change.
//
// A change in the backend is several steps on the file (a rename adds the new
// line, runs the rename script, then removes the old line); ending the program
// between two of them would leave, for example, an account without its Unix
// user. So the signals that ask a program to end are held off from the first
// change on, and take effect once the command is done, with their default
// action: the program ends by the signal, which its parent sees as 128 + N.
// The rename script runs with no signal held (the host clears the mask for
// it), but in a session of its own: a terminal's Ctrl-C or hang-up reaches
// kovadmin, which holds it, and never the script, which runs to its end.
//
// An edit waits for a person (the editor, the question after a check), for
// as long as they like: a signal held then would be one that does nothing.
// There it is caught instead (kovadmin_signals.h), noted by a handler that
// does nothing else but pass it on to the editor, and the edit ends in its
// own words before the program ends by the signal. The signals stay blocked
// but inside the wait itself (waitpid with them unblocked, ppoll with a mask
// that lets them in), so that one that comes just before the wait is
// delivered in it, never lost in front of a wait that then blocks for ever.
#include "kovadmin_signals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "kovadmin.h"

namespace kovadmin {

namespace {

constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kEndingCount = sizeof kEnding / sizeof kEnding[0];

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEnding) {
    sigaddset(&set, sig);
  }
  return set;
}

bool g_held = false;
sigset_t g_before;  // the mask before the first hold
volatile sig_atomic_t g_caught = 0;
volatile pid_t g_editor = 0;  // a child to pass a caught signal on to
struct sigaction g_actions[kEndingCount];

void note_signal(int sig) {
  if (g_caught == 0) {
    g_caught = sig;
  }
  if (g_editor > 0) {
    kill(g_editor, sig);
  }
}

// The current mask without the ending signals: the mask of a wait.
sigset_t mask_letting_in() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int sig : kEnding) {
    sigdelset(&mask, sig);
  }
  return mask;
}

}  // namespace

void hold_signals() {
  if (g_held) {
    return;
  }
  sigset_t set = ending_signals();
  g_held = sigprocmask(SIG_BLOCK, &set, &g_before) == 0;
}

void release_signals() {
  if (!g_held) {
    return;
  }
  g_held = false;
  sigprocmask(SIG_SETMASK, &g_before, nullptr);  // a pending one is delivered here
}

CatchEndingSignals::CatchEndingSignals(bool leave_terminal_keys) {
  hold_signals();
  struct sigaction act = {};
  sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < kEndingCount; i++) {
    bool key = kEnding[i] == SIGINT || kEnding[i] == SIGQUIT;
    // No SA_RESTART: the wait that the signal interrupts returns, to look.
    act.sa_handler = key && leave_terminal_keys ? SIG_IGN : note_signal;
    sigaction(kEnding[i], &act, &g_actions[i]);
  }
}

CatchEndingSignals::~CatchEndingSignals() {
  for (size_t i = 0; i < kEndingCount; i++) {
    sigaction(kEnding[i], &g_actions[i], nullptr);
  }
}

bool wait_editor(pid_t pid, int *status) {
  g_editor = pid;
  sigset_t set = ending_signals();
  sigset_t before;
  sigprocmask(SIG_UNBLOCK, &set, &before);  // one held until now is passed on here
  pid_t got;
  while ((got = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  int err = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  g_editor = 0;
  errno = err;
  return got == pid;
}

bool wait_readable(int fd) {
  sigset_t mask = mask_letting_in();
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    if (caught_signal() != 0) {
      errno = EINTR;
      return false;
    }
    int n = ppoll(&p, 1, nullptr, &mask);
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
}

int caught_signal() { return g_caught; }

bool signal_waiting() {
  sigset_t pending;
  if (sigpending(&pending) != 0) {
    return false;
  }
  for (int sig : kEnding) {
    if (sigismember(&pending, sig) == 1) {
      return true;
    }
  }
  return false;
}

void end_by_signal(int sig) {
  hold_signals();
  raise(sig);  // held: delivered by release_signals()
}

void reset_ending_signals_for_child() {
  sigset_t set = ending_signals();
  for (int sig : kEnding) {
    signal(sig, SIG_DFL);
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace kovadmin
