// The audit trail: records built here, sent to the syslog socket or
// appended to a file, as the "audit records" setting says.
//
// The record is sent by hand rather than through syslog(3), which always
// writes to /dev/log: the socket can then be named by the "audit socket"
// setting, so that a chroot (or a test) receives the records on a socket of
// its own. Only the settings file (or -o) names it, never the environment:
// the environment of a command run through sudo is the asker's, and the
// trail is what records the asker. The wire form is the
// one syslog(3) writes: "<PRI>" and a local "Mmm dd hh:mm:ss" time, then
// "kovadmin[PID]: " and the text, as one datagram; a stream socket gets the
// same bytes followed by a NUL, which ends a record there.
#include "kovadmin_audit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kovadmin.h"

namespace kovadmin {

namespace {

// The longest record: what syslog daemons take whole. No text makes a record
// reach it: each quoted text is shortened first (kMaxQuoted), so a record
// always holds every field, down to its file.
constexpr size_t kMaxRecord = 2048;
// The longest quoted text, quotes and escapes included; a longer one ends
// with a marker after its closing quote: "aaa..."...(2000 bytes). Four such
// texts and the fixed fields stay well within kMaxRecord.
constexpr size_t kMaxQuoted = 320;
// Longest wait for a congested syslog daemon; the change is already made.
constexpr time_t kSendTimeoutSeconds = 1;

constexpr std::string_view kAuditedCommands[] = {"init",   "add",    "passwd", "set",
                                                 "delete", "rename", "import", "edit"};

// The cause of each exit status, as --help lists them.
const char *status_cause(int status) {
  switch (status) {
    case 0:
      return "done";
    case 2:
      return "usage";
    case 3:
      return "settings or module";
    case 4:
      return "no such account or Unix user";
    case 5:
      return "already exists";
    case 6:
      return "busy";
    case 7:
      return "permission or I/O error";
    default:
      return "failed";
  }
}

// `text` in double quotes; quotes, backslashes and every byte outside
// printable ASCII as escapes, so the record stays one line of plain fields.
// A text too long for kMaxQuoted is cut at a whole character (escapes are
// never split) and marked after its closing quote with its length, which no
// text inside the quotes can forge.
std::string quoted(std::string_view text) {
  std::string q = "\"";
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    char esc[8];
    if (ch == '"' || ch == '\\') {
      esc[0] = '\\', esc[1] = ch, esc[2] = '\0';
    } else if (b < 0x20 || b >= 0x7F) {
      snprintf(esc, sizeof esc, "\\x%02X", b);
    } else {
      esc[0] = ch, esc[1] = '\0';
    }
    if (q.size() + strlen(esc) + 1 > kMaxQuoted) {
      return q + "\"...(" + std::to_string(text.size()) + " bytes)";
    }
    q += esc;
  }
  return q + "\"";
}

std::string record_text(const AuditRecord &e) {
  std::string t = "command=" + std::string(e.command);
  if (!e.action.empty()) {
    t += " action=" + std::string(e.action);
  }
  if (!e.account.empty()) {
    t += " account=" + quoted(e.account);
  }
  if (!e.new_name.empty()) {
    t += " new_name=" + quoted(e.new_name);
  }
  if (e.lines != nullptr) {
    t += " lines_added=" + std::to_string(e.lines->added) +
         " lines_removed=" + std::to_string(e.lines->removed) +
         " lines_changed=" + std::to_string(e.lines->changed);
  }
  t += e.status == 0 ? std::string(" result=ok")
                     : " result=failed status=" + std::to_string(e.status) + " (" +
                           status_cause(e.status) + ")";
  t += " uid=" + std::to_string(getuid());
  if (geteuid() != getuid()) {
    t += " euid=" + std::to_string(geteuid());
  }
  const char *sudo_user = getenv("SUDO_USER");
  if (sudo_user != nullptr && *sudo_user != '\0') {
    t += " sudo_user=" + quoted(sudo_user);
  }
  return t + " file=" + quoted(e.file);
}

std::string wire_form(int priority, const std::string &text) {
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr) {
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  }
  char head[96];
  snprintf(head, sizeof head, "<%d>%s kovadmin[%ld]: ", priority, stamp,
           static_cast<long>(getpid()));
  std::string wire = head + text;
  if (wire.size() > kMaxRecord) {
    wire.resize(kMaxRecord);  // never reached with quoted() bounded; a last bound
  }
  return wire;
}

// The time of a record in a file: local, with its offset from UTC, so that
// lines of a file moved between zones still sort.
std::string file_stamp() {
  char stamp[40] = "";
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr) {
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
  }
  return stamp;
}

// Sends one record; false with errno set when the socket does not take it.
bool send_record(const char *path, std::string wire) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  strcpy(addr.sun_path, path);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    struct timeval tv = {kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      if (err == EPROTOTYPE) {
        continue;  // a stream socket: try again as one
      }
      return false;
    }
    if (type == SOCK_STREAM) {
      wire.push_back('\0');
    }
    ssize_t n = send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    int err = errno;
    close(fd);
    errno = err;
    return n == static_cast<ssize_t>(wire.size());
  }
  return false;
}

// What append_record gives for a path that is no regular file: no errno
// says it.
constexpr int kNotRegular = -1;

// Why a record was not kept: an errno of the failed step, or kNotRegular.
std::string why_not_kept(int err) {
  switch (err) {
    case kNotRegular:
      return "not a regular file";
    case ELOOP:
      return "a symbolic link, which is not followed";
    default:
      return strerror(err);
  }
}

// Appends one record, as one line, to the audit file at `path`, created with
// mode 0600 when missing. Only a regular file takes records, never through a
// symbolic link at the path: a link or a FIFO put there by someone else
// would carry the trail elsewhere, or stop the command. One write(2) with
// O_APPEND, so that records of commands run at once do not mix. Gives 0, or
// why the file did not take it (an errno, or kNotRegular).
int append_record(const char *path, const std::string &text) {
  int fd = open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errno;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kNotRegular;
  }
  std::string line = file_stamp() + " kovadmin[" + std::to_string(getpid()) + "]: " + text + "\n";
  // main blocks SIGXFSZ: a file at its size limit fails the write with EFBIG.
  ssize_t n = write(fd, line.data(), line.size());
  // A short write: the file system took only part of the line.
  int err = n == static_cast<ssize_t>(line.size()) ? 0 : n < 0 ? errno : EIO;
  if (close(fd) != 0 && err == 0) {
    err = errno;
  }
  return err;
}

}  // namespace

bool command_is_audited(std::string_view command) {
  for (std::string_view c : kAuditedCommands) {
    if (c == command) {
      return true;
    }
  }
  return false;
}

void audit_change(const AuditRecord &event) {
  const std::string_view where = lp_audit_records();
  if (where == "off") {
    return;
  }
  const bool to_syslog = where == "syslog";
  const char *path = to_syslog ? lp_audit_socket() : lp_audit_records();
  int priority = LOG_AUTHPRIV | (event.status == 0 ? LOG_INFO : LOG_WARNING);
  const std::string text = record_text(event);
  int err = 0;
  if (!to_syslog) {
    err = append_record(path, text);
  } else if (!send_record(path, wire_form(priority, text))) {
    err = errno != 0 ? errno : EIO;
  }
  // One warning per command, however many records it fails to keep (an
  // import writes one per row); the exit status stays the change's.
  static bool warned = false;
  if (err != 0 && !warned) {
    warned = true;
    const std::string why = why_not_kept(err);
    complain(std::string("audit: cannot ") +
             (to_syslog ? "send the record to " : "append the record to ") + printable(path) +
             ": " + why + " (the \"audit records\" setting chooses where " +
             "records go: syslog, a file, or off)");
  }
}

void audit_command(const CommandArgs &args, std::string_view file, int status) {
  // An import writes the record of each of its rows itself, an edit the
  // record of its install.
  if (!command_is_audited(args.command) || args.command == "import" || args.command == "edit") {
    return;
  }
  AuditRecord e{
      args.command,
      {},
      args.operands.empty() ? std::string_view() : args.operands[0],
      args.command == "rename" && args.operands.size() > 1 ? args.operands[1] : std::string_view(),
      file,
      status};
  audit_change(e);
}

}  // namespace kovadmin
