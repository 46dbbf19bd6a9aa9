// The backend's log lines and kovadmin's own words (kovadmin_log.cpp).
//
// Without -d the backend's log never reaches the terminal: its level-0
// messages go to the system log (or to the "log file" when one is set),
// and the user reads one line per problem in kovadmin's words, made from the
// backend's failure record. With -d N the full log is on standard error.
#pragma once

#include <string>

namespace kovadmin {

// "FILE is busy: another process held its lock for 5 s; try again later":
// a lock not granted within the bound, after a wait of `seconds`.
std::string busy_words(const std::string &file, double seconds);

// The password file the backend was given, for the lines below.
void watch_password_file(const char *file);
// "COMMAND: warning: the backend passed over N malformed lines of FILE, ..."
// once per command: a command that words the count itself calls this, and
// settle_backend_notes() says it for the others.
void tell_malformed_lines(const char *command, unsigned malformed);
// At the end of a command, while the backend is still there: the warning of
// malformed lines the command's calls passed over, unless it was told (or
// the command is check, whose report names each line). The backend is
// forgotten afterwards.
void settle_backend_notes(const char *command);

}  // namespace kovadmin
