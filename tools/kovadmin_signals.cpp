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
// There they are caught instead (kovadmin_signals.h), noted by a handler that
// does nothing else, and the edit ends in its own words before the program
// ends by the signal.
#include "kovadmin_signals.h"

#include <signal.h>

#include "kovadmin.h"

namespace kovadmin {

namespace {

constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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
struct sigaction g_actions[sizeof kEnding / sizeof kEnding[0]];

void note_signal(int sig) {
  if (g_caught == 0) {
    g_caught = sig;
  }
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
  struct sigaction act = {};
  sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; i++) {
    bool key = kEnding[i] == SIGINT || kEnding[i] == SIGQUIT;
    // No SA_RESTART: the wait that the signal interrupts returns, to look.
    act.sa_handler = key && leave_terminal_keys ? SIG_IGN : note_signal;
    sigaction(kEnding[i], &act, &g_actions[i]);
  }
  // One held until now is caught here.
  sigset_t set = ending_signals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

CatchEndingSignals::~CatchEndingSignals() {
  sigset_t set = ending_signals();
  if (g_held) {
    sigprocmask(SIG_BLOCK, &set, nullptr);
  } else {
    g_held = sigprocmask(SIG_BLOCK, &set, &g_before) == 0;
  }
  for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; i++) {
    sigaction(kEnding[i], &g_actions[i], nullptr);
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
