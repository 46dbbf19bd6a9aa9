// What kovadmin prints: aligned tables for people, JSON for programs.
//
// Account texts come from the password file and the Unix users, so they are
// untrusted: in a table, control characters are shown as '?' (a name must not
// be able to move the cursor or recolour the terminal); in JSON they are
// escaped, and bytes that are not UTF-8 become U+FFFD so that the output is
// always valid JSON. Hashes are only ever shown as present or absent.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  size_t next = i;
  uint32_t cp;
  return utf8_next_code_point(s, &next, &cp) ? next - i : 0;
}

}  // namespace

cell table_cell(std::string_view s) {
  cell c{{}, 0};
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (len == 0 || b0 < 0x20 || b0 == 0x7F) {
      c.text += '?';
      i += 1;
    } else {
      c.text.append(s.substr(i, len));
      i += len;
    }
    c.width++;
  }
  return c;
}

void print_table(const std::vector<std::vector<cell>> &rows) {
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

std::string flags_text(uint32_t acct_flags) {
  const char *t = pdb_encode_acct_ctrl(acct_flags, 14);
  return t != nullptr ? t : "";
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += "\\ufffd";
      i += 1;
    } else if (b0 == '"' || b0 == '\\') {
      out += '\\';
      out += static_cast<char>(b0);
      i += 1;
    } else if (b0 < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", b0);
      out += buf;
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string printable(std::string_view text) { return table_cell(text).text; }

namespace {

constexpr size_t kListColumns = 5;

// The cells of one row of the list table.
std::array<cell, kListColumns> list_cells(const list_row &r) {
  std::string flags = flags_text(r.acct_flags);
  return {table_cell(std::to_string(r.rid)),
          table_cell(flags.empty() ? hex_flags(r.acct_flags) : flags), table_cell(r.name),
          table_cell(r.fullname), table_cell(r.description)};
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
// column, no blanks at the end. A cell's text never holds a tab or a line end,
// so the spool keeps a row as "cell\tcell...\n".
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

// A spooled row, "cell\tcell...\n", printed as a table line.
void print_spooled(std::string_view row, const std::vector<size_t> &widths) {
  if (!row.empty() && row.back() == '\n') {
    row.remove_suffix(1);
  }
  std::vector<std::string_view> cells;
  size_t tab;
  while ((tab = row.find('\t')) != std::string_view::npos) {
    cells.push_back(row.substr(0, tab));
    row.remove_prefix(tab + 1);
  }
  cells.push_back(row);
  print_line(cells, widths);
}

// The rows spooled to a temporary file, read back one at a time.
bool replay_file(FILE *spool, const std::vector<size_t> &widths) {
  rewind(spool);
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, spool)) > 0) {
    print_spooled(std::string_view(buf, static_cast<size_t>(n)), widths);
  }
  free(buf);
  return !ferror(spool);
}

// The rows spooled to memory.
void replay_memory(std::string_view rows, const std::vector<size_t> &widths) {
  size_t end;
  while ((end = rows.find('\n')) != std::string_view::npos) {
    print_spooled(rows.substr(0, end + 1), widths);
    rows.remove_prefix(end + 1);
  }
}

}  // namespace

list_printer::list_printer(bool json) : json_(json) {
  if (json_) {
    printf("[");
    return;
  }
  widths_.assign(kListColumns, 0);
  spool_ = tmpfile();
  if (spool_ == nullptr) {
    // No temporary file (a full or read-only /tmp): the rows wait in memory.
    spool_ = open_memstream(&memory_, &memory_len_);
    in_memory_ = true;
  }
  row_cells({table_cell("RID"), table_cell("FLAGS"), table_cell("NAME"), table_cell("FULL NAME"),
             table_cell("DESCRIPTION")});
  count_ = 0;
}

list_printer::~list_printer() {
  if (spool_ != nullptr) {
    fclose(spool_);
  }
  free(memory_);
}

void list_printer::row_cells(const std::array<cell, 5> &cells) {  // five columns
  for (size_t i = 0; i < cells.size(); i++) {
    widths_[i] = std::max(widths_[i], cells[i].width);
    if (spool_ != nullptr) {
      fputs(cells[i].text.c_str(), spool_);
      fputc(i + 1 < cells.size() ? '\t' : '\n', spool_);
    }
  }
  count_++;
}

void list_printer::row(const list_row &r) {
  if (!json_) {
    row_cells(list_cells(r));
    return;
  }
  printf("%s\n  {\"idx\": %" PRIu32 ", \"rid\": %" PRIu32 ", \"acct_flags\": %" PRIu32
         ", \"flags\": %s, \"name\": %s, \"fullname\": %s, \"description\": %s}",
         count_ == 0 ? "" : ",", r.idx, r.rid, r.acct_flags, json_flags_text(r.acct_flags).c_str(),
         json_string(r.name).c_str(), json_string(r.fullname).c_str(),
         json_string(r.description).c_str());
  count_++;
}

bool list_printer::finish() {
  if (json_) {
    printf("%s]\n", count_ == 0 ? "" : "\n");
    return true;
  }
  if (spool_ == nullptr || fflush(spool_) != 0 || ferror(spool_)) {
    return false;
  }
  bool ok = true;
  if (in_memory_) {
    replay_memory(std::string_view(memory_, memory_len_), widths_);
  } else {
    ok = replay_file(spool_, widths_);
  }
  printf("%zu account%s\n", count_, count_ == 1 ? "" : "s");
  return ok;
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
  if (json) {
    printf("{\"name\": %s, \"rid\": %" PRIu32 ", \"sid\": %s, \"acct_flags\": %" PRIu32
           ", \"flags\": %s, \"lm_hash\": %s, \"nt_hash\": %s, \"pass_last_set_time\": %lld"
           ", \"pass_can_change_time\": %lld, \"fullname\": %s, \"description\": %s}\n",
           json_string(pdb_get_username(acct)).c_str(), rid, json_string(sid).c_str(), flags,
           json_flags_text(flags).c_str(), lm ? "true" : "false", nt ? "true" : "false",
           static_cast<long long>(last_set), static_cast<long long>(can_change),
           json_string(pdb_get_fullname(acct)).c_str(),
           json_string(pdb_get_acct_desc(acct)).c_str());
    return;
  }
  std::string ftext = flags_text(flags);
  std::vector<std::vector<cell>> t = {
      {table_cell("name:"), table_cell(pdb_get_username(acct))},
      {table_cell("rid:"), table_cell(std::to_string(rid))},
      {table_cell("sid:"), table_cell(sid)},
      {table_cell("flags:"), table_cell(hex_flags(flags) + (ftext.empty() ? "" : " " + ftext))},
      {table_cell("LM hash:"), table_cell(lm ? "present" : "absent")},
      {table_cell("NT hash:"), table_cell(nt ? "present" : "absent")},
      {table_cell("password last set:"), table_cell(time_text(last_set))},
      {table_cell("password can change:"), table_cell(time_text(can_change))},
      {table_cell("full name:"), table_cell(pdb_get_fullname(acct))},
      {table_cell("description:"), table_cell(pdb_get_acct_desc(acct))},
  };
  print_table(t);
}

}  // namespace kovadmin
