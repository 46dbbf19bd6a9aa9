// kovadmin edit: the password file edited by hand, checked before it
// replaces the file, while the server keeps working.
//
//   copy        the backend copies the file (under its shared lock) into a
//               private directory: ".original", what the edit starts from,
//               and the copy to edit
//   edit        the editor runs on the copy; no lock is held, so lookups and
//               changes go on meanwhile
//   check       the copy's bytes are taken once; unchanged, they install
//               nothing; otherwise those very bytes get kovadmin check's
//               check (no Unix users to check against: no install), and
//               problems that the edit brought
//               in and that make accounts unreadable, duplicated or
//               unchangeable stop it: edit again, discard, or (--force only)
//               install anyway; without a terminal nothing is installed
//   install     the backend replaces the file by the checked bytes (handed
//               over sealed in memory, whatever the editor writes later)
//               under its exclusive lock, but only while the file still
//               holds the bytes of ".original"; a change that came in
//               meanwhile refuses the install (which lines differ is told)
//               rather than be lost
// Whatever is not installed is kept: the edited copy stays where it was
// edited (or, when the editor left no regular file there, the copy the edit
// started from), and its path is printed. Everything else in the directory
// goes.
//
// Ending signals (SIGINT, SIGTERM, SIGHUP) are held from the start to the
// end, but for the times a person is waited for: while the editor runs, and
// at the question. One that comes then ends the edit, which keeps the copy
// and says where; one held ends kovadmin once the outcome is said.
#include "kovadmin_edit.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kovadmin.h"
#include "kovadmin_audit.h"
#include "kovadmin_signals.h"
#include "owners.h"

namespace kovadmin {

namespace {

// Lines of runs and names told after a refused install; the rest is counted.
constexpr size_t kRunsTold = 20;
constexpr size_t kNamesTold = 5;

struct EditState {
  const Context &ctx;
  bool force;
  EditDir dir;
  std::string original;  // the bytes the edit started from
  std::string edited;
};

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps what the edit has, and says what and where: only a path that is
// there.
std::string keep_what_was_edited(EditState *s) {
  bool edited = false;
  std::string path = s->dir.keep(&edited);
  return (edited ? "the edited copy is kept at " : "the copy the edit started from is kept at ") +
         path;
}

int keep_and_say(EditState *s, const std::string &why, int status = kExitFailed) {
  complain("edit: " + why + "; nothing is installed: " + keep_what_was_edited(s));
  return status;
}

// A signal while a person was waited for ends the edit; the program ends by
// it once the edit has said what it keeps.
int end_by(EditState *s, int sig, const char *when) {
  complain("edit: ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ") " + when +
           "; nothing is installed: " + keep_what_was_edited(s));
  end_by_signal(sig);
  return kExitFailed;
}

// The file through the backend into a new file of the directory; the status
// after a report when it fails.
int copy_through_backend(EditState *s, int fd, const char *what) {
  BackendCall call;
  NTSTATUS st = pdb_call_copy_file(s->ctx.methods, fd);
  close(fd);
  if (st != STATUS_SUCCESS) {
    return report_failure(s->ctx, "edit", st, std::string("could not copy ") + s->ctx.file + what,
                          kExitFailed, call.seconds());
  }
  return kExitOk;
}

int start_edit(EditState *s) {
  std::string why;
  if (!s->dir.make(base_name(s->ctx.file), &why)) {
    complain("edit: " + why);
    return kExitIo;
  }
  int fd = s->dir.create_original(&why);
  if (fd < 0) {
    complain("edit: " + why);
    return kExitIo;
  }
  int rc = copy_through_backend(s, fd, "");
  if (rc != kExitOk) {
    return rc;
  }
  if (!s->dir.read_original(&s->original, &why) || !s->dir.write_copy(s->original, &why)) {
    complain("edit: " + why);
    return kExitIo;
  }
  return kExitOk;
}

// Prints the problems of the copy; true when one of them stops the install.
bool tell_problems(const EditState &s, const std::vector<EditProblem> &problems) {
  bool stops = false;
  for (const auto &p : problems) {
    std::string where = s.dir.copy_path() + (p.line == 0 ? "" : ":" + std::to_string(p.line));
    complain("edit: " + where + ": " + p.message + (p.before ? " (so before the edit too)" : ""));
    stops = stops || p.stops;
  }
  if (stops) {
    complain("edit: the edit makes accounts unreadable, duplicated or unchangeable; " + s.ctx.file +
             " is not changed yet");
  }
  return stops;
}

std::string line_span(size_t first, size_t count) {
  return count == 1 ? "line " + std::to_string(first)
                    : "lines " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

std::string names_on(const std::vector<std::string> &names, size_t first, size_t count) {
  std::string text;
  size_t told = 0;
  for (size_t l = first; l < first + count && l < names.size(); l++) {
    if (names[l].empty()) {
      continue;
    }
    if (told++ == kNamesTold) {
      return text + ", ...)";
    }
    text += (text.empty() ? " (" : ", ") + printable(names[l]);
  }
  return text.empty() ? text : text + ")";
}

// One run of lines that changed meanwhile, by line numbers and the accounts
// on them: their text holds hashes.
std::string describe_run(const LineRun &r, const std::vector<std::string> &was,
                         const std::vector<std::string> &now) {
  if (r.new_count == 0) {
    return line_span(r.old_first, r.old_count) + " of the file as it was copied: removed" +
           names_on(was, r.old_first, r.old_count);
  }
  return line_span(r.new_first, r.new_count) + (r.old_count == 0 ? ": added" : ": changed") +
         names_on(now, r.new_first, r.new_count);
}

// The install found the file changed since the copy: which lines differ.
int refuse_changed_file(EditState *s) {
  complain("edit: " + s->ctx.file +
           " changed while it was being edited; the edit is not installed, so that the "
           "change is not lost:");
  std::string why;
  std::string now;
  int fd = s->dir.create_current(&why);
  if (fd >= 0 && copy_through_backend(s, fd, " again") == kExitOk &&
      s->dir.read_current(&now, &why)) {
    std::vector<LineRun> runs = differing_lines(lines_of(s->original), lines_of(now));
    std::vector<std::string> was =
        account_names_by_line(s->ctx.methods->name, s->dir.original_path());
    std::vector<std::string> names =
        account_names_by_line(s->ctx.methods->name, s->dir.current_path());
    for (size_t i = 0; i < runs.size() && i < kRunsTold; i++) {
      complain("edit:   " + describe_run(runs[i], was, names));
    }
    if (runs.size() > kRunsTold) {
      complain("edit:   and " + std::to_string(runs.size() - kRunsTold) + " more runs of lines");
    }
  } else if (fd < 0) {
    complain("edit: " + why);
  }
  complain("edit: " + keep_what_was_edited(s) +
           " (run kovadmin edit again and carry the edit over)");
  return kExitFailed;
}

// After an install: bytes that the editor wrote to the copy after it
// returned were neither checked nor installed. They are kept, and told.
void keep_a_late_save(EditState *s) {
  std::string now;
  std::string why;
  if (!s->dir.read_copy(&now, &why) || now == s->edited) {
    return;
  }
  bool edited = false;
  std::string kept = s->dir.keep(&edited);
  complain("edit: " + s->dir.copy_path() +
           " was written again after the editor returned; that is not installed, and is kept "
           "at " +
           kept);
}

int install(EditState *s) {
  if (!s->dir.still_ours()) {
    return keep_and_say(s, "the private directory " + s->dir.path() + " was moved");
  }
  LineCounts n = count_lines(differing_lines(lines_of(s->original), lines_of(s->edited)));
  AuditLines lines{n.added, n.removed, n.changed};
  hold_signals();
  std::string why;
  UniqueFd edited(sealed_bytes(s->edited, "edited copy", &why));
  UniqueFd original(
      edited.get() < 0 ? -1 : sealed_bytes(s->original, "copy the edit started from", &why));
  if (original.get() < 0) {
    return keep_and_say(s, why, kExitIo);
  }
  BackendCall call;
  NTSTATUS st = pdb_call_install_file(s->ctx.methods, edited.get(), original.get());
  int rc = kExitOk;
  if (st == STATUS_FILE_INVALID) {
    rc = refuse_changed_file(s);
  } else if (st != STATUS_SUCCESS) {
    rc = report_failure(s->ctx, "edit", st,
                        "could not install the edit (" + s->ctx.file + " is as it was)",
                        kExitFailed, call.seconds());
    complain("edit: " + keep_what_was_edited(s));
  } else {
    report_done("installed the edit of " + s->ctx.file + ": " + std::to_string(n.added) +
                (n.added == 1 ? " line" : " lines") + " added, " + std::to_string(n.removed) +
                " removed, " + std::to_string(n.changed) + " changed");
    keep_a_late_save(s);
  }
  audit_change({"edit", {}, {}, {}, s->ctx.file, rc, &lines});
  if (signal_waiting()) {
    complain(
        "edit: a signal came after the editor returned; it ends kovadmin now that the install is " +
        std::string(rc == kExitOk ? "done" : "over"));
  }
  return rc;
}

// Edits until the copy is unchanged, good, or settled at the question.
int edit_until_settled(EditState *s) {
  std::vector<std::string> editor = editor_command();
  for (;;) {
    std::string why;
    bool ended = run_editor(editor, s->dir.copy_path(), &why);
    // Signals are held again from here to the end of the install.
    if (caught_signal() != 0) {
      return end_by(s, caught_signal(), "while the editor ran");
    }
    if (!ended) {
      return keep_and_say(s, why);
    }
    // The bytes are taken once: the check reads these, the install writes
    // these, whatever the editor does to the copy meanwhile.
    if (!s->dir.read_copy(&s->edited, &why)) {
      return keep_and_say(s, why);
    }
    if (s->edited == s->original) {
      report_done("no changes to " + s->ctx.file);
      return kExitOk;
    }
    std::vector<EditProblem> problems;
    int status = kExitFailed;
    if (!s->dir.write_checked(s->edited, &why)) {
      return keep_and_say(s, why, kExitIo);
    }
    if (!check_edited_copy(s->ctx.methods->name, s->dir.checked_path(), s->dir.original_path(),
                           &problems, &why, &status)) {
      return keep_and_say(s, why, status);
    }
    if (!tell_problems(*s, problems)) {
      return install(s);
    }
    EditChoice choice = ask_what_now(s->force);
    if (caught_signal() != 0) {
      return end_by(s, caught_signal(), "at the question");
    }
    switch (choice) {
      case EditChoice::kEditAgain:
        continue;
      case EditChoice::kDiscard:
        printf("discarded the edit; %s is as it was\n", s->ctx.file.c_str());
        return kExitFailed;
      case EditChoice::kInstall:
        return install(s);
      case EditChoice::kNone:
        return keep_and_say(s, "no terminal to ask what to do");
    }
  }
}

}  // namespace

int cmd_edit(const Context &ctx, const CommandArgs &a) {
  if (!pdb_offers(ctx.methods, PDB_SLOT_COPY_FILE) ||
      !pdb_offers(ctx.methods, PDB_SLOT_INSTALL_FILE)) {
    complain_status("edit", STATUS_NOT_IMPLEMENTED,
                    "the backend cannot copy and replace its file whole");
    return kExitFailed;
  }
  hold_signals();
  EditState s{ctx, (a.given & kOptForce) != 0, {}, {}, {}};
  int rc = start_edit(&s);
  return rc != kExitOk ? rc : edit_until_settled(&s);
}

}  // namespace kovadmin
