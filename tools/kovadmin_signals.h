// The ending signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while a person is
// waited for: the editor of an edit, or the question after it.
//
// Outside such a time they are held (hold_signals() in kovadmin.h) and end
// the program once the command is done. While a CatchEndingSignals lives
// they are still held, but one that comes is noted for caught_signal() when
// it is let in: by wait_editor(), which passes it on to the editor, or by
// wait_readable(), which then returns. Either way none is missed between a
// look at caught_signal() and the wait, and the command can end what it was
// doing, say what it keeps, and then end by the signal with end_by_signal().
#pragma once

#include <sys/types.h>

namespace kovadmin {

class CatchEndingSignals {
 public:
  // With `leave_terminal_keys`, SIGINT and SIGQUIT are ignored instead: the
  // terminal sends them to the editor too, whose they are.
  explicit CatchEndingSignals(bool leave_terminal_keys);
  // Gives the signals back their actions; they stay held, so that one that
  // comes now waits for the end of the command.
  ~CatchEndingSignals();
  CatchEndingSignals(const CatchEndingSignals &) = delete;
  CatchEndingSignals &operator=(const CatchEndingSignals &) = delete;
};

// Waits for the child `pid` (the editor) to end, letting the ending signals
// in meanwhile and passing each on to it; false with errno set when waitpid
// fails otherwise.
bool wait_editor(pid_t pid, int *status);
// Waits until `fd` can be read; false when an ending signal came first (or
// the wait failed), with errno set.
bool wait_readable(int fd);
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
