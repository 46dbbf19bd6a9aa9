// The backend's plain lines on their way to the user (kovadmin_log.cpp).
//
// A level-0 line of the backend is not printed as it comes: it is due, and
// shown just before kovadmin's own next line (a complaint, or the report of
// a success), at the start of the next call to the backend, or at exit,
// whichever comes first. That leaves the command the time to learn the
// call's cause and, where its one line says all that the backend's lines
// say (a lock not granted in time, a change made whose directory could not
// be synced), to drop them: the log keeps them.
#pragma once

namespace kovadmin {

// Prints the lines that are due, in the order they came.
void show_due_lines();
// Forgets the lines that are due: the command's own line says what they said.
void drop_due_lines();

}  // namespace kovadmin
