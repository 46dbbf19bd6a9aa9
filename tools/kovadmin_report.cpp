// How kovadmin reports a result: the cause in words, then the backend's status
// for the record, and an exit status chosen by the cause.
#include <cstdio>
#include <cstring>
#include <string>

#include "kovadmin.h"

namespace kovadmin {

namespace {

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

namespace {

// Statuses the backend maps from an errno of the file system: whatever the
// command, they are permission or I/O errors.
constexpr NTSTATUS kIoStatuses[] = {
    STATUS_ACCESS_DENIED,         STATUS_MEDIA_WRITE_PROTECTED, STATUS_DISK_FULL,
    STATUS_QUOTA_EXCEEDED,        STATUS_FILE_TOO_LARGE,        STATUS_IO_DEVICE_ERROR,
    STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND, STATUS_NOT_A_DIRECTORY,
    STATUS_FILE_IS_A_DIRECTORY,   STATUS_TOO_MANY_OPENED_FILES, STATUS_NO_SUCH_FILE,
};

bool is_io_status(NTSTATUS st) {
  for (NTSTATUS io : kIoStatuses) {
    if (st == io) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool unix_users_failed(FailureCause *cause) {
  const struct unix_users_failure *f = unix_users_last_failure();
  if (f == nullptr) {
    return false;
  }
  cause->words = std::string("cannot read the Unix user database ") + printable(f->path) + ": " +
                 strerror(f->err);
  cause->status = f->cause == UNIX_USERS_NO_MEMORY ? kExitFailed : kExitIo;
  cause->with_status = false;
  cause->named_by_backend = true;
  return true;
}

std::string seconds_text(double seconds) {
  return std::to_string(static_cast<long long>(seconds < 0 ? 0 : seconds + 0.5)) + " s";
}

FailureCause cause_of_failure(const Context &ctx, NTSTATUS st, const std::string &words, int status,
                              double seconds) {
  const BackendNotes &n = noted();
  if (n.lock_timeouts > 0) {
    return {ctx.file + " is busy: another process held its lock for " + seconds_text(seconds),
            kExitBusy, true};
  }
  if (!n.permission_error.empty()) {
    return {"cannot use " + ctx.file + ": " + n.permission_error, kExitIo, true};
  }
  if (FailureCause unix_users; unix_users_failed(&unix_users)) {
    return unix_users;
  }
  if (!n.io_error.empty()) {
    return {"cannot use " + ctx.file + ": " + n.io_error, kExitIo, true};
  }
  return {words, is_io_status(st) ? kExitIo : status, false};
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
  if (cause.with_status && (cause.named_by_backend || cause.status != kExitNoSuch)) {
    complain_status(command, st, cause.words);
  } else {
    complain(std::string(command) + ": " + cause.words);
  }
  return cause.status;
}

}  // namespace kovadmin
