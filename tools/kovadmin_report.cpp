// How kovadmin reports a result: the cause in words, then the backend's status
// for the record, and an exit status chosen by the cause the backend recorded
// (never by the status: the statuses are the host's, the exits kovadmin's).
#include <limits.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kovadmin.h"
#include "kovadmin_log.h"

namespace kovadmin {

namespace {

// Turns outcomes into text and an exit status. Success text goes to standard output and notices go
// through complain; quiet mode drops both, while failures ignore it. Both failure reporters ask
// cause_of_failure, which prefers what the backend noted over the caller's own words, then print
// one line and return the status the command exits with.
bool g_quiet = false;

}  // namespace

void set_quiet(bool q) { g_quiet = q; }

bool quiet() { return g_quiet; }

void report_done(const std::string &text) {
  if (!g_quiet) {
    printf("%s\n", text.c_str());
  }
}

void notice(const std::string &text) {
  if (!g_quiet) {
    complain(text);
  }
}

std::string status_text(NTSTATUS status) {
  char num[16];
  snprintf(num, sizeof num, "0x%08X", static_cast<unsigned>(status));
  std::string name = nt_errstr(status);
  // nt_errstr can answer with the bare number when it has no name for the status; without this
  // test the text would read "0x... 0x...".
  if (name == num) {
    return name;
  }
  return name + " " + num;
}

std::string with_status(const std::string &why, NTSTATUS status) {
  return why + " (" + status_text(status) + ")";
}

void complain_status(const char *command, NTSTATUS status, const std::string &why) {
  complain(std::string(command) + ": " + with_status(why, status));
}

// Leaves the cause untouched when it returns false, so the caller can go on to the next candidate.
bool unix_users_failed(FailureCause *cause) {
  const struct unix_users_failure *f = unix_users_last_failure();
  if (f == nullptr) {
    return false;
  }
  cause->words = std::string("cannot read the Unix user database ") + printable(f->path) + ": " +
                 strerror(f->err);
  // Running out of memory says nothing about the file, so it is a general failure and not an I/O
  // one.
  cause->status = f->cause == UNIX_USERS_NO_MEMORY ? kExitFailed : kExitIo;
  cause->with_status = false;
  cause->named_by_backend = true;
  return true;
}

std::string seconds_text(double seconds) {
  // Adding 0.5 before the cast truncates rounds to the nearest second: 2.4 gives 2, 2.5 gives 3. A
  // negative time counts as 0.
  return std::to_string(static_cast<long long>(seconds < 0 ? 0 : seconds + 0.5)) + " s";
}

std::string busy_words(const std::string &file, double seconds) {
  return file + " is busy: another process held its lock for " + seconds_text(seconds) +
         "; try again later";
}

std::string rename_in_progress_words(const Context &ctx, const std::string &name) {
  struct pdb_rename_in_progress progress;
  if (pdb_call_rename_in_progress(ctx.methods, name.c_str(), &progress) != STATUS_SUCCESS) {
    return "";
  }
  const std::string from = printable(progress.old_name), to = printable(progress.new_name);
  if (from.empty() && to.empty()) {
    return "";
  }
  return "a rename " + (from.empty() ? "" : "of " + from) +
         (!from.empty() && !to.empty() ? " " : "") + (to.empty() ? "" : "to " + to) +
         " is in progress";
}

// A refused access met by a command that may write the file (kovadmin
// checked that before) is most often the directory where a change that
// cannot be made in place writes its copy: said, when the backend says that
// this process may not write there.
std::string copy_place_words(const Context &ctx) {
  struct pdb_copy_place place;
  if (pdb_call_copy_place(ctx.methods, &place) != STATUS_SUCCESS || place.unix_error == 0) {
    return "";
  }
  char real[PATH_MAX];
  const std::string file = realpath(ctx.file.c_str(), real) != nullptr ? real : ctx.file;
  const std::string dir = printable(place.directory);
  return "; cannot write the directory " + dir + " (" + strerror(place.unix_error) +
         "): whoever changes " + printable(file) + " must be able to write " + dir +
         ", because a change that cannot be made in place writes a copy of the file beside it";
}

// The record's cause decides, every cause by name. A lock not granted and a
// refused access say why the call could not even look; otherwise a Unix user
// database that could not be read, which the host's lookups record whatever
// the backend made of it, comes before the file's own failures.
//
// STATUS_UNSUCCESSFUL is the one status that says the call's outcome is not
// the recorded failure of a step: a lookup that found nothing, a rename left
// half done whatever stopped its last step. The record still names the
// cause, but the exit status is the command's.
FailureCause cause_of_failure(const Context &ctx, NTSTATUS st, const std::string &words, int status,
                              double seconds) {
  const struct pdb_failure f = backend_failure();
  if (FailureCause unix_users; !could_not_look(f) && unix_users_failed(&unix_users)) {
    return unix_users;
  }
  switch (f.cause) {
    case PDB_CAUSE_BUSY:
      return {busy_words(ctx.file, seconds), kExitBusy, true};
    // The change is in the file, so the exit status must not read as
    // "nothing happened", nor as a success: an I/O failure's.
    case PDB_CAUSE_NOT_DURABLE:
      return {"the change is made and visible in " + ctx.file +
                  ", but its directory could not be synced (" + strerror(f.unix_error) +
                  "): the change may not survive a power cut",
              kExitIo, true};
    case PDB_CAUSE_PERMISSION:
      return {"cannot use " + ctx.file + ": " + strerror(f.unix_error) + copy_place_words(ctx),
              kExitIo, true};
    case PDB_CAUSE_IO:
      return {"cannot use " + ctx.file + ": " + strerror(f.unix_error), kExitIo, true};
    // The file is gone, its file system full, or it would pass the size
    // limit: failures of the file system under it, with the I/O exit status.
    case PDB_CAUSE_NOT_FOUND:
    case PDB_CAUSE_NO_SPACE:
    case PDB_CAUSE_TOO_LARGE:
    case PDB_CAUSE_UNIX_USERS:  // what the host's lookups recorded is said above
      return {words, st == STATUS_UNSUCCESSFUL ? status : kExitIo, false};
    // Refused before anything changed, as a busy lock is: the change can be
    // made once the rename has ended.
    case PDB_CAUSE_RENAME_IN_PROGRESS: {
      // No account: a change of the whole file, which any rename stops.
      std::string renaming = f.account != nullptr ? rename_in_progress_words(ctx, f.account)
                                                  : "a rename is in progress";
      if (renaming.empty()) {
        // Ended since: the refusal stands, its pair is no longer known.
        renaming = "a rename of " + printable(f.account) + " was in progress";
      }
      return {"busy: " + renaming, kExitBusy, true, false};
    }
    // As the command words them: what the file holds, what was asked, what
    // memory allowed, or a failure with no class of its own.
    case PDB_CAUSE_NONE:
    case PDB_CAUSE_NOT_REGULAR:
    case PDB_CAUSE_CORRUPT:
    case PDB_CAUSE_NO_MEMORY:
    case PDB_CAUSE_EXISTS:
    case PDB_CAUSE_NO_UNIX_USER:
    case PDB_CAUSE_REFUSED:
    case PDB_CAUSE_OTHER:
      break;
  }
  return {words, status, false};
}

int report_failure(const Context &ctx, const char *command, NTSTATUS st, const std::string &words,
                   int status, double seconds) {
  FailureCause cause = cause_of_failure(ctx, st, words, status, seconds);
  if (cause.with_status) {
    complain_status(command, st, cause.words);
  } else {
    complain(std::string(command) + ": " + cause.words);
  }
  return cause.status;
}

int report_miss(const Context &ctx, const char *command, NTSTATUS st, const std::string &words,
                double seconds) {
  FailureCause cause = cause_of_failure(ctx, st, words, kExitNoSuch, seconds);
  // A plain miss, with kExitNoSuch and no cause named by the backend, is told without the
  // NTSTATUS.
  if (cause.with_status && (cause.named_by_backend || cause.status != kExitNoSuch)) {
    complain_status(command, st, cause.words);
  } else {
    complain(std::string(command) + ": " + cause.words);
  }
  return cause.status;
}

}  // namespace kovadmin
