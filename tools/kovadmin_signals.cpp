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
#include <signal.h>

#include "kovadmin.h"

namespace kovadmin {

namespace {

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&set, sig);
  }
  return set;
}

bool g_held = false;
sigset_t g_before;  // the mask before the first hold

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

}  // namespace kovadmin
