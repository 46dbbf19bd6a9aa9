// The ending signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while a person is
// asked for something: the editor of an edit, or the question after it.
//
// Outside such a time they are held (hold_signals() in kovadmin.h) and end
// the program once the command is done. While a CatchEndingSignals lives
// they are caught instead: the first one is noted for caught_signal(), and
// a blocking call (waitpid, a read of the terminal) returns with EINTR, so
// that the command can end what it was doing, say what it keeps, and then
// end by the signal with end_by_signal().
#pragma once

namespace kovadmin {

class CatchEndingSignals {
 public:
  // With `leave_terminal_keys`, SIGINT and SIGQUIT are ignored instead: the
  // terminal sends them to the editor too, whose they are.
  explicit CatchEndingSignals(bool leave_terminal_keys);
  // Holds the signals again (one that comes now waits for the end of the
  // command) and gives them back their actions.
  ~CatchEndingSignals();
  CatchEndingSignals(const CatchEndingSignals &) = delete;
  CatchEndingSignals &operator=(const CatchEndingSignals &) = delete;
};

// The first ending signal caught so far, or 0.
int caught_signal();
// Whether an ending signal is held, waiting for the end of the command.
bool signal_waiting();
// Makes `sig` end the program once the command is done (exit 128 + sig), as
// a held one does.
void end_by_signal(int sig);
// The ending signals' default actions, and none blocked: for a child before
// it runs another program.
void reset_ending_signals_for_child();

}  // namespace kovadmin
