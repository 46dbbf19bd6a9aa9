// What kovadmin prints: aligned tables for people, JSON for programs.
//
// Account texts come from the password file and the Unix users, so they are
// untrusted: in a table, control characters, the bidirectional controls and
// bytes that are not UTF-8 are shown as '?' (a name must not be able to move
// the cursor, recolour the terminal or turn the rest of the line around); in
// JSON the same characters are escaped, bytes that are not UTF-8 becoming
// U+FFFD so that the output is always valid JSON. Which characters those are
// is the host's rule (text_safety.h), the log's too. Hashes are only ever shown as present or
// absent.
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

// A table shows each character that text_safety.h does not call plain as
// '?' (one column, like any other character).
Cell table_cell(std::string_view s) {
  Cell c{{}, 0};
  for (size_t i = 0; i < s.size();) {
    kov_char ch = kov_char_at(s.data(), s.size(), i);
    if (ch.kind == KOV_CHAR_PLAIN) {
      c.text.append(s.substr(i, ch.len));
    } else {
      c.text += '?';
    }
    i += ch.len;
    c.width++;
  }
  return c;
}

void print_table(const std::vector<std::vector<Cell>> &rows) {
  std::vector<size_t> widths;
  for (const auto &r : rows) {
    widths.resize(std::max(widths.size(), r.size()), 0);
    for (size_t i = 0; i < r.size(); i++) {
      widths[i] = std::max(widths[i], r[i].width);
    }
  }
  for (const auto &r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      line += r[i].text;
      if (i + 1 < r.size()) {
        line.append(widths[i] - r[i].width + 2, ' ');
      }
    }
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    printf("%s\n", line.c_str());
  }
}

namespace {

std::string hex_flags(uint32_t flags) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08" PRIX32, flags);
  return buf;
}

std::string json_flags_text(uint32_t flags) {
  std::string t = flags_text(flags);
  return t.empty() ? "null" : json_string(t);
}

// "2026-12-20 19:30:00 UTC (1797795000)", or "0 (never)".
std::string time_text(time_t t) {
  if (t == 0) {
    return "0 (never)";
  }
  struct tm tm;
  char buf[64];
  if (gmtime_r(&t, &tm) == nullptr ||
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(static_cast<long long>(t));
  }
  return std::string(buf) + " (" + std::to_string(static_cast<long long>(t)) + ")";
}

}  // namespace

PasswordAge password_age(time_t last_set, time_t now) {
  if (last_set == 0) {
    return {PasswordAge::kNeverSet, 0};
  }
  if (last_set > now) {
    return {PasswordAge::kFuture, 0};
  }
  return {PasswordAge::kDays, static_cast<int64_t>((now - last_set) / 86400)};
}

namespace {

// "12 days", "never set", or why there is no age.
std::string age_text(time_t last_set, time_t now) {
  const PasswordAge age = password_age(last_set, now);
  switch (age.kind) {
    case PasswordAge::kNeverSet:
      return "never set";
    case PasswordAge::kFuture:
      return "unknown: the last change is in the future";
    case PasswordAge::kDays:
      break;
  }
  return std::to_string(age.days) + (age.days == 1 ? " day" : " days");
}

// The JSON value of the age: a number of days, or null.
std::string age_json(time_t last_set, time_t now) {
  const PasswordAge age = password_age(last_set, now);
  return age.kind == PasswordAge::kDays ? std::to_string(age.days) : "null";
}

}  // namespace

std::string flags_text(uint32_t acct_flags) {
  const char *t = pdb_encode_acct_ctrl(acct_flags, 14);
  return t != nullptr ? t : "";
}

// JSON escapes the same characters as the table: controls (C0 as the
// grammar demands, DEL, C1) and the bidirectional controls as \uXXXX, bytes
// that are not UTF-8 (the raw C1 range among them) as U+FFFD.
void json_append(std::string *out, std::string_view s) {
  *out += '"';
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII but the quote and the backslash is plain and needs no
    // escape: it goes in runs, without a look at each character's kind.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 &&
           static_cast<unsigned char>(s[run]) < 0x7f && s[run] != '"' && s[run] != '\\') {
      run++;
    }
    out->append(s.substr(i, run - i));
    if ((i = run) == s.size()) {
      break;
    }
    kov_char ch = kov_char_at(s.data(), s.size(), i);
    bool utf8 = ch.kind != KOV_CHAR_NOT_UTF8 && !(ch.len == 1 && ch.cp >= 0x80);
    if (!utf8) {
      *out += "\\ufffd";
    } else if (ch.kind != KOV_CHAR_PLAIN) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(ch.cp));
      *out += buf;
    } else if (s[i] == '"' || s[i] == '\\') {
      *out += '\\';
      *out += s[i];
    } else {
      out->append(s.substr(i, ch.len));
    }
    i += ch.len;
  }
  *out += '"';
}

std::string json_string(std::string_view s) {
  std::string out;
  json_append(&out, s);
  return out;
}

std::string printable(std::string_view text) { return table_cell(text).text; }

namespace {

constexpr size_t kListColumns = 5;
constexpr std::array<std::string_view, kListColumns> kListHeads = {"RID", "FLAGS", "NAME",
                                                                   "FULL NAME", "DESCRIPTION"};

void append_number(std::string *out, uint32_t v) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out->append(buf, end);
}

// What follows the name of a row that no lookup reaches.
constexpr std::string_view kUnreachableMark = " (unreachable)";

// The FLAGS cell of a row: the codec's text, or the number when the codec
// cannot write the flags.
std::string flags_cell(uint32_t acct_flags) {
  std::string flags = flags_text(acct_flags);
  return flags.empty() ? hex_flags(acct_flags) : flags;
}

size_t digits(uint32_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

// Width of a cell's text: its characters (a cell holds only valid UTF-8).
size_t width_of(std::string_view text) {
  size_t w = 0;
  for (char ch : text) {
    w += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }
  return w;
}

// One table line: cells separated by two blanks beyond the widest of their
// column, no blanks at the end.
void print_line(const std::vector<std::string_view> &cells, const std::vector<size_t> &widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); i++) {
    line += cells[i];
    if (i + 1 < cells.size()) {
      line.append(widths[i] - width_of(cells[i]) + 2, ' ');
    }
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  printf("%s\n", line.c_str());
}

// A waiting row (see ListPrinter::row_cells) and where the next one starts.
// Its number and flags wait as numbers, its texts as table cells, each
// ending in a NUL (a cell shows a NUL as '?').
struct WaitingRow {
  uint32_t rid;
  uint32_t acct_flags;
  bool unreachable;
  std::string_view name, fullname, description;
};

size_t read_row(std::string_view rows, WaitingRow *r) {
  memcpy(&r->rid, rows.data(), 4);
  memcpy(&r->acct_flags, rows.data() + 4, 4);
  r->unreachable = rows[8] != 0;
  size_t at = 9;
  for (std::string_view *text : {&r->name, &r->fullname, &r->description}) {
    const size_t end = rows.find('\0', at);
    *text = rows.substr(at, end - at);
    at = end + 1;
  }
  return at;
}

}  // namespace

// The rows wait in memory until every width is known: a few dozen bytes
// each, where a temporary file would make the listing depend on the free
// space (and the file-size limit) of a directory it has no business with.
// A row's number and flags wait as numbers and are written out when the
// table is printed, so that a row costs little beyond its texts.
ListPrinter::ListPrinter(bool json, bool names) : json_(json), names_(names) {
  if (names_) {
    return;
  }
  if (json_) {
    printf("[");
    out_.reserve(kOutChunk + 4096);
    return;
  }
  widths_.assign(kListColumns, 0);
  for (size_t i = 0; i < kListColumns; i++) {
    widths_[i] = width_of(kListHeads[i]);
  }
}

void ListPrinter::row_cells(const ListRow &r) {
  if (r.acct_flags != flags_ || flags_width_ == 0) {
    flags_ = r.acct_flags;
    flags_width_ = flags_cell(r.acct_flags).size();
  }
  char head[9];
  memcpy(head, &r.rid, 4);
  memcpy(head + 4, &r.acct_flags, 4);
  head[8] = r.unreachable ? 1 : 0;
  std::string &row = row_;
  row.assign(head, sizeof head);
  widths_[0] = std::max(widths_[0], digits(r.rid));
  widths_[1] = std::max(widths_[1], flags_width_);
  size_t i = 2;
  for (std::string_view text : {r.name, r.fullname, r.description}) {
    Cell c = table_cell(text);
    const size_t mark = i == 2 && r.unreachable ? kUnreachableMark.size() : 0;
    widths_[i] = std::max(widths_[i], c.width + mark);
    row += c.text;
    row += '\0';
    i++;
  }
  // The rows fill blocks that keep their place: a text that grew by doubling
  // would hold the old and the new copy at once, half again the rows.
  if (rows_.empty() || rows_.back().size() + row.size() > rows_.back().capacity()) {
    rows_.emplace_back();
    rows_.back().reserve(std::max(kRowBlock, row.size()));
  }
  rows_.back() += row;
  count_++;
}

void ListPrinter::row(const ListRow &r) {
  unreachable_ += r.unreachable ? 1 : 0;
  if (names_) {  // for the shell's completion and for scripts: nothing kept
    printf("%s\n", printable(r.name).c_str());
    return;
  }
  if (!json_) {
    row_cells(r);
    return;
  }
  json_row(r);
  count_++;
}

// The rows go out through one buffer that keeps its memory: no text of a row
// is allocated, and stdio sees one write per 64 KiB. The bytes are those of
// one printf per row.
void ListPrinter::json_row(const ListRow &r) {
  std::string &b = out_;
  b += count_ == 0 ? "\n  {\"idx\": " : ",\n  {\"idx\": ";
  append_number(&b, r.idx);
  b += ", \"rid\": ";
  append_number(&b, r.rid);
  b += ", \"acct_flags\": ";
  append_number(&b, r.acct_flags);
  b += ", \"flags\": ";
  if (r.acct_flags != flags_ || flags_json_.empty()) {
    flags_ = r.acct_flags;
    flags_json_ = json_flags_text(r.acct_flags);
  }
  b += flags_json_;
  if (ages_) {
    b += ", \"pass_last_set_time\": ";
    b += r.has_last_set ? std::to_string(static_cast<long long>(r.last_set)) : "null";
    b += ", \"password_age_days\": ";
    b += r.has_last_set ? age_json(r.last_set, now_) : "null";
  }
  b += ", \"name\": ";
  json_append(&b, r.name);
  b += ", \"fullname\": ";
  json_append(&b, r.fullname);
  b += ", \"description\": ";
  json_append(&b, r.description);
  if (r.unreachable) {
    b += ", \"unreachable\": true";
  }
  b += '}';
  if (b.size() >= kOutChunk) {
    flush_out();
  }
}

void ListPrinter::flush_out() {
  fwrite(out_.data(), 1, out_.size(), stdout);
  out_.clear();
}

void ListPrinter::finish(unsigned passed_over, unsigned malformed) {
  if (names_) {
    return;
  }
  if (json_) {
    flush_out();
    printf("%s]\n", count_ == 0 ? "" : "\n");
    return;
  }
  print_line({kListHeads.begin(), kListHeads.end()}, widths_);
  std::string rid, flags, name;
  uint32_t flags_of = 0;
  for (std::string_view rows : rows_) {
    while (!rows.empty()) {
      WaitingRow r;
      rows.remove_prefix(read_row(rows, &r));
      rid = std::to_string(r.rid);
      if (r.acct_flags != flags_of || flags.empty()) {
        flags_of = r.acct_flags;
        flags = flags_cell(r.acct_flags);
      }
      name.assign(r.name);
      if (r.unreachable) {
        name += kUnreachableMark;
      }
      print_line({rid, flags, name, r.fullname, r.description}, widths_);
    }
  }
  std::string last = std::to_string(count_) + (count_ == 1 ? " account" : " accounts");
  if (unreachable_ > 0) {
    last += ", " + std::to_string(unreachable_) +
            " unreachable (the name of an earlier line, as lookups compare names)";
  }
  if (passed_over > 0) {
    last += "; " + std::to_string(passed_over) +
            (passed_over == 1 ? " record passed over: its" : " records passed over: their") +
            " Unix user is missing";
  }
  if (malformed > 0) {
    last += "; " + std::to_string(malformed) +
            (malformed == 1 ? " malformed line passed over" : " malformed lines passed over") +
            " (kovadmin check names each)";
  }
  printf("%s\n", last.c_str());
}

void print_account(const struct samu *acct, bool json) {
  struct dom_sid_buf sid_buf;
  const char *sid = dom_sid_str_buf(pdb_get_user_sid(acct), &sid_buf);
  uint32_t rid = pdb_get_user_rid(acct);
  uint32_t flags = pdb_get_acct_ctrl(acct);
  bool lm = pdb_get_lanman_passwd(acct) != nullptr;
  bool nt = pdb_get_nt_passwd(acct) != nullptr;
  time_t last_set = pdb_get_pass_last_set_time(acct);
  time_t can_change = pdb_get_pass_can_change_time(acct);
  const time_t now = time(nullptr);
  if (json) {
    printf("{\"name\": %s, \"rid\": %" PRIu32 ", \"sid\": %s, \"acct_flags\": %" PRIu32
           ", \"flags\": %s, \"lm_hash\": %s, \"nt_hash\": %s, \"pass_last_set_time\": %lld"
           ", \"password_age_days\": %s"
           ", \"pass_can_change_time\": %lld, \"fullname\": %s, \"description\": %s}\n",
           json_string(pdb_get_username(acct)).c_str(), rid, json_string(sid).c_str(), flags,
           json_flags_text(flags).c_str(), lm ? "true" : "false", nt ? "true" : "false",
           static_cast<long long>(last_set), age_json(last_set, now).c_str(),
           static_cast<long long>(can_change), json_string(pdb_get_fullname(acct)).c_str(),
           json_string(pdb_get_acct_desc(acct)).c_str());
    return;
  }
  std::string ftext = flags_text(flags);
  std::vector<std::vector<Cell>> t = {
      {table_cell("name:"), table_cell(pdb_get_username(acct))},
      {table_cell("rid:"), table_cell(std::to_string(rid))},
      {table_cell("sid:"), table_cell(sid)},
      {table_cell("flags:"), table_cell(hex_flags(flags) + (ftext.empty() ? "" : " " + ftext))},
      {table_cell("LM hash:"), table_cell(lm ? "present" : "absent")},
      {table_cell("NT hash:"), table_cell(nt ? "present" : "absent")},
      {table_cell("password last set:"), table_cell(time_text(last_set))},
      {table_cell("password age:"), table_cell(age_text(last_set, now))},
      {table_cell("password can change:"), table_cell(time_text(can_change))},
      {table_cell("full name:"), table_cell(pdb_get_fullname(acct))},
      {table_cell("description:"), table_cell(pdb_get_acct_desc(acct))},
  };
  print_table(t);
}

}  // namespace kovadmin

namespace kovadmin {

int finish_standard_output(const char *command, int status, bool change_made) {
  // After a change, a closed pipe is EPIPE here, not the end of the program
  // by SIGPIPE, which would read as a command that was stopped. Any other
  // command meets a closed pipe as it always has (`list | head`).
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  if (change_made && status == kExitOk) {
    sigaddset(&pipe_set, SIGPIPE);
  }
  sigprocmask(SIG_BLOCK, &pipe_set, &old);
  const bool written = fflush(stdout) == 0;
  const int err = errno;
  if (!written) {
    // The signal the failed write raised is taken back before it is let
    // through again.
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &now) == SIGPIPE) {
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (written || status != kExitOk) {
    return status;
  }
  if (change_made) {
    // The change is in the file: an exit status that reads as a failure
    // would have the caller try it again, or believe the file unchanged.
    complain(std::string(command) +
             ": done, and the change is made, but the line that says so could not be written "
             "to standard output: " +
             strerror(err));
    return kExitOk;
  }
  complain(std::string("cannot write the output: ") + strerror(err));
  return kExitIo;
}

}  // namespace kovadmin
