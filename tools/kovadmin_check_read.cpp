// kovadmin check: reading the password file and checking the form of its lines.
//
// The form is the one the store's header documents:
//
//   name:uid:LMHASH(32):NTHASH(32):[FLAGS 11 ]:LCT-XXXXXXXX:
//
// and the older forms the backend still reads: the line may end after the LM
// field's ':', after the NT field's ':', or after the flags. A hash field is
// 32 hexadecimal digits or a placeholder (starting with '*' or 'X', or "NO
// PASSWORD"). A line is reported when the backend would skip it, misread it,
// or silently lose part of it (a hash that is not hexadecimal reads as no
// hash; the part of a line beyond the reader's 255 bytes is dropped).
//
// Threat model: the file may hold anything. Only the first kMaxLine + 1 bytes
// of a line are kept, so a hostile file costs no more memory than its number
// of lines; no text of a line other than its name reaches a message (the
// hashes are secrets).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "kovadmin.h"
#include "kovadmin_check.h"
#include "owners.h"

namespace kovadmin {

namespace {

// The store's reader takes at most 255 bytes of a line, its newline included
// when it fits; a longer line loses the rest.
constexpr size_t kMaxLine = 255;
constexpr size_t kHashField = 32;
constexpr size_t kFlagsField = 13;  // '[' 11 letters or blanks ']'
constexpr std::string_view kLctTag = "LCT-";
constexpr size_t kLctDigits = 8;
constexpr uint64_t kMaxUid = 0xFFFFFFFFu;
// Readers and writers of the file wait at most this long for its lock.
constexpr int kLockWaitMs = 5000;
constexpr int kLockPollMs = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) {
      return false;
    }
  }
  return true;
}

bool hash_field_ok(std::string_view f) {
  return f[0] == '*' || f[0] == 'X' || f.starts_with("NO PASSWORD") || is_hex(f);
}

bool flags_field_ok(std::string_view f) {
  if (f.size() < kFlagsField || f[0] != '[' || f[kFlagsField - 1] != ']') {
    return false;
  }
  for (char c : f.substr(1, kFlagsField - 2)) {
    const char one[] = {'[', c, ']', '\0'};
    if (c != ' ' && pdb_decode_acct_ctrl(one) == 0) {
      return false;
    }
  }
  return true;
}

// What follows the NT field's ':': nothing, or the flags, optionally followed
// by ':' and optionally by the last-change field and its ':'.
const char *tail_fault(std::string_view rest) {
  if (rest.empty()) {
    return nullptr;
  }
  if (rest[0] != '[') {
    return "unexpected text after the NT hash field (the backend ignores it)";
  }
  if (!flags_field_ok(rest)) {
    return "the flags field is not '[', 11 flag letters or blanks, ']'";
  }
  rest.remove_prefix(kFlagsField);
  if (rest.empty() || rest == ":") {
    return nullptr;
  }
  if (rest[0] != ':') {
    return "no ':' after the flags field";
  }
  rest.remove_prefix(1);
  size_t lct_len = kLctTag.size() + kLctDigits;
  if (rest.size() < lct_len || strncasecmp_m(rest.data(), kLctTag.data(), kLctTag.size()) != 0 ||
      !is_hex(rest.substr(kLctTag.size(), kLctDigits))) {
    return "the last-change field is not LCT- and 8 hexadecimal digits";
  }
  rest.remove_prefix(lct_len);
  if (rest.empty()) {
    return "no ':' after the last-change field";
  }
  return rest == ":" ? nullptr : "text after the last field";
}

// The hash fields and the rest of the line, from L (just after the uid's
// ':'). `*skipped` tells whether the backend skips the whole line.
const char *fields_fault(std::string_view rest, bool *skipped) {
  if (rest.size() <= kHashField || rest[kHashField] != ':') {
    *skipped = true;
    return "the LM hash field is not 32 characters and ':' (the backend skips the line)";
  }
  if (!hash_field_ok(rest.substr(0, kHashField))) {
    return "the LM hash is not hexadecimal (the backend reads no LM hash)";
  }
  rest.remove_prefix(kHashField + 1);
  if (rest.empty()) {
    return nullptr;  // the oldest form: no NT field
  }
  if (rest.size() <= kHashField || rest[kHashField] != ':') {
    return "the NT hash field is not 32 characters and ':' (the backend reads no NT hash)";
  }
  if (!hash_field_ok(rest.substr(0, kHashField))) {
    return "the NT hash is not hexadecimal (the backend reads no NT hash)";
  }
  return tail_fault(rest.substr(kHashField + 1));
}

// The name and uid of a line; `*skipped` as above.
const char *head_fault(std::string_view line, check_account *acct, size_t *lm_pos, bool *skipped) {
  *skipped = true;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return "no ':' after the name (the backend skips the line)";
  }
  acct->name = std::string(line.substr(0, colon));
  size_t p = colon + 1;
  if (p < line.size() && line[p] == '-') {
    return "negative uid (the backend skips the line)";
  }
  uint64_t uid = 0;
  size_t digits = p;
  while (p < line.size() && is_digit(line[p])) {
    uid = uid > kMaxUid ? uid : uid * 10 + static_cast<uint64_t>(line[p] - '0');
    p++;
  }
  if (p == digits) {
    return "the uid is not a number (the backend skips the line)";
  }
  if (p >= line.size() || line[p] != ':') {
    return "no ':' after the uid (the backend skips the line)";
  }
  *skipped = false;
  acct->uid = static_cast<uint32_t>(uid);
  *lm_pos = p + 1;
  if (uid > kMaxUid) {
    return "the uid is above 4294967295 (the backend misreads it)";
  }
  if (colon == 0) {
    return "empty name";
  }
  return nullptr;
}

// Checks one line (`head`: its first bytes, at most kMaxLine + 1; `length`:
// its full length without the newline). Returns the fault or null;
// `*is_account` tells whether the backend reads an account from it.
const char *line_fault(std::string_view head, size_t length, check_account *acct,
                       bool *is_account) {
  *is_account = false;
  if (length == 0 || head[0] == '#') {
    return nullptr;
  }
  if (head.find('\0') != std::string_view::npos) {
    return "holds a NUL byte";
  }
  bool skipped = false;
  size_t lm_pos = 0;
  const char *fault = head_fault(head, acct, &lm_pos, &skipped);
  if (skipped) {
    return fault;
  }
  const char *fields = fields_fault(head.substr(lm_pos, kMaxLine - lm_pos), &skipped);
  *is_account = !skipped;
  if (length > kMaxLine) {
    return "longer than 255 bytes (the backend reads only the first 255)";
  }
  if (fault != nullptr) {
    return fault;
  }
  if (head.back() == '\r') {
    return "ends in a carriage return (the file was saved with DOS line ends)";
  }
  return fields;
}

// Reads one line: its first kMaxLine + 1 bytes into `head`, its full length
// (without the newline) into `*length`. False at the end of the file.
bool read_line(FILE *fp, std::string *head, size_t *length, bool *has_newline) {
  head->clear();
  *length = 0;
  *has_newline = false;
  int c;
  while ((c = getc_unlocked(fp)) != EOF) {
    if (c == '\n') {
      *has_newline = true;
      return true;
    }
    if (head->size() <= kMaxLine) {
      head->push_back(static_cast<char>(c));
    }
    ++*length;
  }
  return *length > 0;
}

// One byte of the lock protocol, shared or released, polling until
// `*waited` reaches kLockWaitMs.
bool poll_byte(int fd, short type, off_t byte, int *waited) {
  struct flock lk = {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = byte;
  lk.l_len = 1;
  for (;; *waited += kLockPollMs) {
    if (fcntl(fd, F_SETLK, &lk) == 0) {
      return true;
    }
    if ((errno != EAGAIN && errno != EACCES) || *waited >= kLockWaitMs) {
      return false;
    }
    struct timespec ts = {0, kLockPollMs * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

// The shared lock on byte 0, waiting at most kLockWaitMs in all. A reader
// passes the turnstile on byte 1 first (shared, given back at once once byte
// 0 is held), so that a change waiting for the file is not kept out by reads.
bool lock_for_reading(int fd) {
  int waited = 0;
  if (!poll_byte(fd, F_RDLCK, 1, &waited)) {
    return false;
  }
  bool held = poll_byte(fd, F_RDLCK, 0, &waited);
  ErrnoKeeper keep;
  int ignored = 0;
  poll_byte(fd, F_UNLCK, 1, &ignored);
  return held;
}

void add_problem(check_report *r, size_t line, const char *kind, std::string account,
                 std::string message) {
  r->problems.push_back(check_problem{line, kind, std::move(account), std::move(message)});
}

void check_lines(FILE *fp, check_report *r) {
  std::string head;
  size_t length = 0;
  bool has_newline = false;
  while (read_line(fp, &head, &length, &has_newline)) {
    r->lines++;
    check_account acct{r->lines, {}, 0};
    bool is_account = false;
    const char *fault = line_fault(head, length, &acct, &is_account);
    if (fault == nullptr && !has_newline) {
      fault = "the last line has no newline";
    }
    if (fault != nullptr) {
      std::string who = acct.name.empty() ? "" : "'" + printable(acct.name) + "': ";
      add_problem(r, r->lines, "malformed", acct.name, who + fault);
    }
    if (is_account) {
      r->accounts.push_back(std::move(acct));
    }
  }
  rep_memset_s(head.data(), head.size(), 0, head.size());  // it held hashes
}

struct fd_owner {
  int fd;
  ~fd_owner() {
    if (fd >= 0) {
      ErrnoKeeper keep;
      close(fd);  // gives up the lock
    }
  }
};

}  // namespace

check_read_result check_read_file(check_report *report) {
  const char *path = report->file.c_str();
  struct stat st;
  if (stat(path, &st) != 0) {
    return errno == ENOENT ? check_read_result::missing : check_read_result::error;
  }
  if (!S_ISREG(st.st_mode)) {
    return check_read_result::not_regular;
  }
  // Opened without blocking: the path may have become a FIFO since the stat.
  fd_owner f{open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0 || fstat(f.fd, &st) != 0) {
    return check_read_result::error;
  }
  if (!S_ISREG(st.st_mode)) {
    return check_read_result::not_regular;
  }
  if (!lock_for_reading(f.fd)) {
    return errno == EAGAIN || errno == EACCES ? check_read_result::busy : check_read_result::error;
  }
  FILE *fp = fdopen(f.fd, "r");
  if (fp == nullptr) {
    return check_read_result::error;
  }
  f.fd = -1;  // the stream owns it now
  check_lines(fp, report);
  bool failed = ferror(fp) != 0;
  {
    ErrnoKeeper keep;
    fclose(fp);  // gives up the lock
  }
  if (failed) {
    return check_read_result::error;
  }
  mode_t mode = st.st_mode & 07777;
  if (mode != 0600) {
    char text[96];
    snprintf(text, sizeof text,
             "mode %04o, not 0600 (the other commands refuse it without --force)",
             static_cast<unsigned>(mode));
    add_problem(report, 0, "mode", {}, text);
  }
  return check_read_result::ok;
}

}  // namespace kovadmin
