// What the backend's log tells kovadmin.
//
// The backend says little in its statuses: a lookup that cannot open the file,
// one that waits in vain for the lock and one that finds no line all answer
// STATUS_UNSUCCESSFUL. Its log says more, in messages of fixed wording. A sink
// on the host's log shows each level-0 message to the user as one plain line,
// and keeps what the messages tell about the cause, so that kovadmin can name
// it in words and pick the exit status. The texts are matched here and
// nowhere else.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

namespace {

BackendNotes g_notes;
bool g_plain = false;
unsigned g_withholding = 0;           // the kinds of line kept back (withheld_line)
std::vector<std::string> g_withheld;  // plain lines kept back, ready to print

// The backend's lock wait ran out (it logs nothing else on a timeout).
constexpr std::string_view kLockTimeout = "do_file_lock: failed to lock file";
// An account the backend cannot build: "... username NAME with uid N is not
// in unix passwd database!".
constexpr std::string_view kNoUnixUser =
    "build_sam_account: kovpasswd database is corrupt!  username ";
constexpr std::string_view kWithUid = " with uid ";
// An addition that found the name taken: "... entry with name NAME already
// exists".
constexpr std::string_view kNameTaken = "add_kovfilepwd_entry: entry with name ";

// Whether the plain line of `text` is one of the kinds kept back.
bool withheld(std::string_view text) {
  return g_withholding == kWithholdEveryLine ||
         ((g_withholding & kWithholdMissingUnixUser) != 0 && text.starts_with(kNoUnixUser)) ||
         ((g_withholding & kWithholdNameTaken) != 0 && text.starts_with(kNameTaken));
}

void note(std::string_view text) {
  if (text.starts_with(kLockTimeout)) {
    g_notes.lock_timeouts++;
  } else if (text.starts_with(kNoUnixUser)) {
    std::string_view rest = text.substr(kNoUnixUser.size());
    size_t end = rest.rfind(kWithUid);
    g_notes.unbuildable++;
    g_notes.unbuildable_name = std::string(rest.substr(0, end));
  }
  for (int err : {EACCES, EPERM, EROFS, EIO}) {
    const char *why = strerror(err);
    if (text.find(std::string("Error was: ") + why) != std::string_view::npos ||
        text.find(std::string("Error was ") + why) != std::string_view::npos) {
      (err == EIO ? g_notes.io_error : g_notes.permission_error) = why;
    }
  }
}

// Whether the full log, on standard error, left its last line open: some of
// the backend's messages have no line end of their own.
bool g_log_line_open = false;

void sink(int level, int, const char *, const char *, const char *text, void *) {
  std::string_view t = text != nullptr ? text : "";
  if (level == 0) {
    note(t);
  }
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
  if (withheld(t)) {
    g_withheld.push_back(std::move(line));
    return;
  }
  fputs(line.c_str(), stderr);
}

}  // namespace

void watch_backend_log(bool plain) {
  g_plain = plain;
  debug_set_sink(sink, nullptr);
}

void withhold_lines(unsigned kinds) { g_withholding = kinds; }

void release_withheld_lines(bool show) {
  if (show) {
    for (const auto &line : g_withheld) {
      fputs(line.c_str(), stderr);
    }
  }
  g_withheld.clear();
  g_withholding = 0;
}

void forget_backend_notes() {
  g_notes = BackendNotes{};
  unix_users_clear_failure();
}

const BackendNotes &noted() { return g_notes; }

void complain(const std::string &text) {
  fprintf(stderr, "%skovadmin: %s\n", g_log_line_open ? "\n" : "", text.c_str());
  g_log_line_open = false;
}

}  // namespace kovadmin
