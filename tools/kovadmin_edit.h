// kovadmin edit: the pieces of an edit of the password file by hand.
//
//   edit_dir dir;                          // a private directory, 0700
//   dir.make("kovpasswd")                  // its three names: the original
//                                          // (what the edit starts from),
//                                          // the copy to edit, and the file
//                                          // as it is now (after a conflict)
//   run_editor(editor_command(), path)     // $VISUAL, $EDITOR, editor, vi
//   differing_lines(before, after)         // which lines differ, and counts
//   ask_what_now(force)                    // (e)dit again, (x) discard, (Q)
//
// The backend makes the copy and installs the edit (copy_file and
// install_file of the host's method table); nothing here opens the password
// file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovadmin {

// A directory made by mkdtemp (mode 0700, a name no one can guess or plant)
// under $TMPDIR or /tmp, and the files of one edit in it, each created
// exclusively with mode 0600. Every access to the files goes through the
// directory's descriptor; the paths are for the editor and the backend.
// The destructor removes the directory and every file in it unless keep()
// was called, which removes all but the file kept.
class EditDir {
 public:
  EditDir() = default;
  ~EditDir();
  EditDir(const EditDir &) = delete;
  EditDir &operator=(const EditDir &) = delete;

  // Makes the directory; the copy to edit is called `copy_name` (the
  // password file's own name, so that the editor shows it). False with the
  // cause in `*why`.
  bool make(const std::string &copy_name, std::string *why);
  std::string path() const { return path_; }
  std::string original_path() const { return path_ + "/" + kOriginal; }
  std::string copy_path() const { return path_ + "/" + copy_name_; }
  std::string current_path() const { return path_ + "/" + kCurrent; }
  // The bytes that the check reads: written by kovadmin from what it took
  // of the copy, under a name the editor is not told.
  std::string checked_path() const { return path_ + "/" + kChecked; }

  // A new file `name` in the directory, 0600, open for writing; -1 with the
  // cause in `*why`.
  int create(const char *name, std::string *why);
  int create_original(std::string *why) { return create(kOriginal, why); }
  int create_current(std::string *why) { return create(kCurrent, why); }
  // Writes `text` as the copy to edit, or as the bytes to check; false with
  // the cause in `*why`.
  bool write_copy(const std::string &text, std::string *why) {
    return write(copy_name_.c_str(), text, why);
  }
  bool write_checked(const std::string &text, std::string *why);
  // Reads a file of the directory: a regular file of this user, never
  // through a link (an editor may have replaced it by a new file), and
  // opened without waiting (an editor may have left a FIFO or a device).
  bool read(const char *name, std::string *text, std::string *why) const;
  bool read_original(std::string *text, std::string *why) const {
    return read(kOriginal, text, why);
  }
  bool read_copy(std::string *text, std::string *why) const {
    return read(copy_name_.c_str(), text, why);
  }
  bool read_current(std::string *text, std::string *why) const { return read(kCurrent, text, why); }
  // Whether the directory's path still names the directory made.
  bool still_ours() const;
  // Keeps one file (and the directory) when this goes away, and gives its
  // path: the edited copy while it is a regular file of this user, else the
  // copy the edit started from (`*edited` says which).
  std::string keep(bool *edited);

 private:
  bool write(const char *name, const std::string &text, std::string *why);
  bool is_own_file(const char *name) const;
  static constexpr const char *kOriginal = ".original";
  static constexpr const char *kCurrent = ".current";
  static constexpr const char *kChecked = ".checked";
  std::string path_;
  std::string copy_name_;
  int fd_ = -1;
  std::string kept_;  // the name kept; empty: none
};

// A sealed memfd that holds `bytes` (no one can change them any more), for
// the backend's install; -1 with the cause in `*why`.
int sealed_bytes(const std::string &bytes, const char *name, std::string *why);

// The editor as words: the first of $VISUAL, $EDITOR that is set and not
// blank, else "editor" when it is a program on the PATH, else "vi"; split at
// blanks (spaces and tabs), with no quotes or escapes (as sudo does), so
// that "emacs -nw" is a program and its argument.
std::vector<std::string> editor_command();
// Runs the editor on `path` (as its last argument, never through a shell),
// waits for it, and returns true when it ended with status 0. SIGINT and
// SIGQUIT, which a terminal sends to the editor too, are ignored here while
// it runs; a SIGTERM or SIGHUP is passed on to the editor and noted for
// caught_signal() (kovadmin_signals.h). False with the cause in `*why`.
bool run_editor(const std::vector<std::string> &editor, const std::string &path, std::string *why);

// The lines of `text`, each with its newline (the last may have none).
std::vector<std::string_view> lines_of(std::string_view text);
// A run of lines that differ: `old_count` lines from line `old_first` of the
// old text in place of `new_count` lines from line `new_first` of the new one
// (lines count from 1; a count of 0 names the line before which the run is).
struct LineRun {
  size_t old_first, old_count, new_first, new_count;
};
// The runs of a shortest edit from `before` to `after` (a longer edit than
// the search follows is one run over all that differs).
std::vector<LineRun> differing_lines(const std::vector<std::string_view> &before,
                                     const std::vector<std::string_view> &after);
// In each run, lines that take the place of others are changed, the rest
// added or removed.
struct LineCounts {
  size_t added = 0, removed = 0, changed = 0;
};
LineCounts count_lines(const std::vector<LineRun> &runs);

// The check of an edited copy, as kovadmin check makes it. A problem stops
// the install when it makes accounts unreadable, duplicated or unchangeable
// and the file the edit started from did not have it already (the same kind
// for the same account): an edit is not held back by what it did not do.
struct EditProblem {
  size_t line;  // in the edited copy; 0: the file as a whole
  std::string kind;
  std::string message;
  bool stops;   // the install waits for an answer
  bool before;  // the file had it before the edit
};
// The problems of the copy at `copy`, beside those of the original at
// `original`, each read by a new instance of the backend `backend` on it;
// false with the cause in `*why` and the exit status in `*status` when
// either cannot be read, or the Unix user database cannot be (then no
// account's Unix user is known, and an edit cannot be checked).
bool check_edited_copy(const char *backend, const std::string &copy, const std::string &original,
                       std::vector<EditProblem> *problems, std::string *why, int *status);
// The account names of the lines of the file at `path` by line number (an
// empty name for a line that names no account), as the backend reads them.
std::vector<std::string> account_names_by_line(const char *backend, const std::string &path);

// What to do with an edited copy that has problems, asked on the terminal
// (/dev/tty) as visudo asks. `install` is offered (and taken) only with
// `force`. `none` when there is no terminal or it gave no answer, or an
// ending signal came (see caught_signal()).
enum class EditChoice { kEditAgain, kDiscard, kInstall, kNone };
EditChoice ask_what_now(bool force);

}  // namespace kovadmin
