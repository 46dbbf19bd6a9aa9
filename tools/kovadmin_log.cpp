// What kovadmin shows of the backend's log and of its own complaints, and
// what the backend says of the cause of its last call.
//
// A sink on the host's log shows each level-0 message to the user as one
// plain line, or keeps the lines of a call back until the command knows
// whether it words their cause itself. Even a line shown is due first, not
// printed (kovadmin_log.h): the command that learns that the call waited
// out the lock says so in one line and drops the backend's. Why a call
// failed (busy, permission, an I/O error, an account without Unix user) is
// the backend's data, read through its last_failure method: no text of the
// log is matched here or anywhere else.
#include "kovadmin_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

namespace {

struct pdb_methods *g_methods = nullptr;
bool g_plain = false;
bool g_withholding = false;
std::vector<std::string> g_withheld;  // plain lines kept back, ready to print
std::vector<std::string> g_due;       // plain lines to show before kovadmin's next line
bool g_holding_complaints = false;
std::vector<std::string> g_held_complaints;  // texts of complain(), not yet shown

// Whether the full log, on standard error, left its last line open: some of
// the backend's messages have no line end of their own.
bool g_log_line_open = false;

void sink(int level, int, const char *, const char *, const char *text, void *) {
  std::string_view t = text != nullptr ? text : "";
  if (!g_plain) {
    if (!t.empty()) {
      g_log_line_open = t.back() != '\n';
    }
    return;
  }
  if (level != 0) {
    return;
  }
  // One line: the message's own line ends become blanks, and what is left
  // is made safe for the terminal (names in it come from the file).
  std::string line(t);
  for (char &c : line) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  line = "kovadmin: " + printable(line) + "\n";
  (g_withholding ? g_withheld : g_due).push_back(std::move(line));
}

}  // namespace

void show_due_lines() {
  for (const auto &line : g_due) {
    fputs(line.c_str(), stderr);
  }
  g_due.clear();
}

void drop_due_lines() { g_due.clear(); }

void watch_backend_log(bool plain) {
  static bool shown_at_exit = false;
  if (!shown_at_exit) {
    shown_at_exit = atexit(show_due_lines) == 0;
  }
  g_plain = plain;
  debug_set_sink(sink, nullptr);
}

void withhold_lines() { g_withholding = true; }

void release_withheld_lines(bool show) {
  if (show) {
    g_due.insert(g_due.end(), g_withheld.begin(), g_withheld.end());
  }
  g_withheld.clear();
  g_withholding = false;
}

void watch_backend(struct pdb_methods *methods) { g_methods = methods; }

void forget_backend_notes() {
  show_due_lines();  // a new call: the lines of the last one are settled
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
  show_due_lines();
  fprintf(stderr, "%skovadmin: %s\n", g_log_line_open ? "\n" : "", text.c_str());
  g_log_line_open = false;
}

}  // namespace kovadmin
