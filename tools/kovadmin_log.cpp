// What kovadmin does with the backend's log, and its own complaints.
//
// A sink on the host's log sees every message the backend writes. Its
// level-0 messages are the backend's account of a failure in its own terms
// (a step's name, an errno text): useful in the log, noise on the terminal
// next to kovadmin's line that says the same in the user's terms. So without
// -d they reach the terminal no more. They go where a careful administrator
// looks for a program's detail: the "log file" when one is set (the host
// writes it), else the system log through syslog(3), facility authpriv, as
// the messages may name accounts. With -d N the host writes the full log to
// standard error, and the level-0 messages still go to the system log.
//
// Why a call failed (busy, permission, an I/O error, an account without
// Unix user) is the backend's data, read through its last_failure method: no
// text of the log is matched here or anywhere else. The count of malformed
// lines a call passed over is such data too; it becomes one warning per
// command.
#include "kovadmin_log.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

namespace {

struct pdb_methods *g_methods = nullptr;
std::string g_file;
bool g_holding_complaints = false;
std::vector<std::string> g_held_complaints;  // texts of complain(), not yet shown

// The most malformed lines one call of the command passed over (each scan
// of the file meets the same ones), and whether the command said so.
unsigned g_malformed = 0;
bool g_malformed_told = false;

// Whether the full log, on standard error, left its last line open: some of
// the backend's messages have no line end of their own.
bool g_log_line_open = false;
bool g_log_on_stderr = false;

// One line for the system log: the message's own line ends become blanks,
// and what is left is made safe (names in it come from the file).
std::string one_line(std::string_view text) {
  std::string line(text);
  for (char &c : line) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return printable(line);
}

void sink(int level, int, const char *, const char *, const char *text, void *) {
  std::string_view t = text != nullptr ? text : "";
  if (g_log_on_stderr && !t.empty()) {
    g_log_line_open = t.back() != '\n';
  }
  // A log file that is set holds every message already, at its level.
  if (level != 0 || *lp_log_file() != '\0') {
    return;
  }
  static bool opened = false;
  if (!opened) {
    openlog("kovadmin", LOG_PID, LOG_AUTHPRIV);
    opened = true;
  }
  const std::string line = one_line(t);
  if (!line.empty()) {
    syslog(LOG_AUTHPRIV | LOG_ERR, "%s", line.c_str());
  }
}

// Takes the malformed count of the backend's last call into the command's.
void note_last_call() {
  if (g_methods != nullptr) {
    g_malformed = std::max(g_malformed, backend_failure().malformed);
  }
}

}  // namespace

void watch_backend_log(bool plain) {
  g_log_on_stderr = !plain;
  debug_set_sink(sink, nullptr);
}

void watch_backend(struct pdb_methods *methods) { g_methods = methods; }

void watch_password_file(const char *file) { g_file = file != nullptr ? file : ""; }

void forget_backend_notes() {
  note_last_call();  // a new call: the record of the last one is settled
  unix_users_clear_failure();
}

struct pdb_failure backend_failure() {
  struct pdb_failure f;
  pdb_call_last_failure(g_methods, &f);
  return f;
}

std::string failure_account(const struct pdb_failure &f, enum pdb_cause cause) {
  return f.cause == cause && f.account != nullptr ? f.account : "";
}

bool could_not_look(const struct pdb_failure &f) {
  return f.cause == PDB_CAUSE_BUSY || f.cause == PDB_CAUSE_PERMISSION;
}

void tell_malformed_lines(const char *command, unsigned malformed) {
  g_malformed_told = true;
  complain(std::string(command) + ": warning: the backend passed over " +
           std::to_string(malformed) + (malformed == 1 ? " malformed line" : " malformed lines") +
           " of " + printable(g_file) + ", which it reads no account from; kovadmin check names " +
           (malformed == 1 ? "it" : "each"));
}

void settle_backend_notes(const char *command) {
  note_last_call();
  g_methods = nullptr;
  if (g_malformed > 0 && !g_malformed_told && strcmp(command, "check") != 0) {
    tell_malformed_lines(command, g_malformed);
  }
}

void hold_complaints() { g_holding_complaints = true; }

std::vector<std::string> stop_holding_complaints() {
  g_holding_complaints = false;
  std::vector<std::string> held;
  held.swap(g_held_complaints);
  return held;
}

void complain(const std::string &text) {
  if (g_holding_complaints) {
    g_held_complaints.push_back(text);
    return;
  }
  fprintf(stderr, "%skovadmin: %s\n", g_log_line_open ? "\n" : "", text.c_str());
  g_log_line_open = false;
}

}  // namespace kovadmin
