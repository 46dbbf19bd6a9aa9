// The editor of an edit, and the question after a check that found
// problems.
//
// The editor is chosen as sudo and git choose it: $VISUAL, then $EDITOR,
// then the system's "editor", then vi. Its value is split at blanks and run
// directly, with the copy's path as the last argument: no shell reads the
// value or the path, so neither can run anything else. A value needs no
// quoting for that, and gets none: a program whose path holds a blank is
// named through a small script.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovadmin_edit.h"
#include "kovadmin_signals.h"

namespace kovadmin {

namespace {

std::vector<std::string> split_at_blanks(const char *value) {
  std::vector<std::string> words;
  std::string word;
  for (const char *p = value; *p != '\0'; p++) {
    if (*p == ' ' || *p == '\t') {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    } else {
      word += *p;
    }
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

// Whether `program` is an executable file in a directory of $PATH.
bool on_path(const char *program) {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    std::string dir = dirs.substr(start, end - start);
    std::string file = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

[[noreturn]] void exec_editor(const std::vector<std::string> &editor, const std::string &path) {
  reset_ending_signals_for_child();
  std::vector<char *> argv;
  for (const auto &w : editor) {
    argv.push_back(const_cast<char *>(w.c_str()));
  }
  argv.push_back(const_cast<char *>(path.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(errno == ENOENT ? 127 : 126);
}

}  // namespace

std::vector<std::string> editor_command() {
  for (const char *var : {"VISUAL", "EDITOR"}) {
    const char *value = getenv(var);
    if (value != nullptr) {
      std::vector<std::string> words = split_at_blanks(value);
      if (!words.empty()) {
        return words;
      }
    }
  }
  return {on_path("editor") ? "editor" : "vi"};
}

bool run_editor(const std::vector<std::string> &editor, const std::string &path, std::string *why) {
  // A ^C at the terminal is the editor's to handle, and must not end
  // kovadmin under it; a SIGTERM or SIGHUP is passed on to the editor, and
  // ends the edit once the editor has ended (the caller asks caught_signal()).
  CatchEndingSignals catching(true);
  pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("cannot start the editor: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    exec_editor(editor, path);
  }
  int status = 0;
  if (!wait_editor(pid, &status)) {
    *why = std::string("cannot wait for the editor: ") + strerror(errno);
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return true;
  }
  if (WIFSIGNALED(status)) {
    *why = "the editor " + editor[0] + " was ended by signal " + std::to_string(WTERMSIG(status));
  } else if (WEXITSTATUS(status) == 127) {
    *why = "cannot run the editor " + editor[0] + " (not found; see $VISUAL and $EDITOR)";
  } else {
    *why = "the editor " + editor[0] + " ended with status " + std::to_string(WEXITSTATUS(status));
  }
  return false;
}

EditChoice ask_what_now(bool force) {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    return EditChoice::kNone;
  }
  std::string prompt = force ? "What now? (e)dit again, (x) discard the edit, (Q) install anyway: "
                             : "What now? (e)dit again, (x) discard the edit: ";
  EditChoice choice = EditChoice::kNone;
  // A ^C or a hang-up at the question ends the read (kNone); the caller
  // asks caught_signal() and says what it keeps.
  CatchEndingSignals catching(false);
  for (;;) {
    if (write(tty, prompt.data(), prompt.size()) < 0) {
      break;
    }
    std::string answer;
    char ch;
    ssize_t n = -1;
    while (wait_readable(tty) && (n = ::read(tty, &ch, 1)) == 1 && ch != '\n') {
      answer += ch;
      n = -1;  // a wait that ends by a signal leaves no answer
    }
    if (n != 1) {
      break;  // the end of the terminal's input: no answer
    }
    if (answer == "e") {
      choice = EditChoice::kEditAgain;
    } else if (answer == "x") {
      choice = EditChoice::kDiscard;
    } else if (answer == "Q" && force) {
      choice = EditChoice::kInstall;
    } else {
      continue;
    }
    break;
  }
  close(tty);
  return choice;
}

}  // namespace kovadmin
