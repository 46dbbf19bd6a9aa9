// kovadmin's audit trail: one record for every change it attempts.
//
// Each change (init, add, passwd, set, delete, rename, every row of an
// import, and every edit that is installed or tried to be) writes one
// record, for syslog with facility authpriv and ident "kovadmin", after the
// change has been tried, successful or not:
//
//   <PRI>Mmm dd hh:mm:ss kovadmin[PID]: command=add account="alice" result=ok
//       uid=0 sudo_user="bob" file="/var/lib/kovpasswd/kovpasswd"
//
// `result` is "ok" or "failed" followed by the exit status and its cause
// ("failed status=5 (already exists)"). Who asked: the real uid, the effective
// uid when it differs, and SUDO_USER when it is set. Texts are quoted, with
// quotes, backslashes and bytes outside printable ASCII escaped, so that no
// name can forge a field or a second record. A record never carries a
// password or a hash: the callers give it names and statuses only.
//
// The "audit records" setting says where records go: "syslog" (the
// default) to the syslog socket, /dev/log or the one the "audit socket"
// setting names (for a chroot without /dev/log); an absolute path appends
// them to that file, one line each, created with mode 0600; "off" keeps
// none. A record that cannot be kept (no syslog daemon, a file that cannot
// be written) is reported with one warning on standard error per command,
// naming the setting; the exit status stays that of the change.
//
// A record always holds every field: a text longer than about 300 bytes
// (escapes counted) is shortened, and marked after its closing quote with
// its length: account="aaa..."...(2000 bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovadmin {

struct CommandArgs;

// Whether the command changes the password file, and is therefore audited.
bool command_is_audited(std::string_view command);

// How many lines an edit by hand added, removed and changed.
struct AuditLines {
  size_t added, removed, changed;
};

// The record of one change of `account` (with `new_name` for a rename)
// that ended with exit status `status`; `file` is the password file.
struct AuditRecord {
  std::string_view command;
  std::string_view action;  // what an import row did ("add", "update"), or empty
  std::string_view account;
  std::string_view new_name;  // empty unless the change gives a new name
  std::string_view file;
  int status;
  const AuditLines *lines = nullptr;  // an edit's counts, or none
};
void audit_change(const AuditRecord &event);

// The record of a command as it was parsed, when it is one that is audited.
void audit_command(const CommandArgs &args, std::string_view file, int status);

}  // namespace kovadmin
