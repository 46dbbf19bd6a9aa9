// What kovadmin prints: aligned tables for people, JSON for programs.
//
// Account texts come from the password file and the Unix users, so they are
// untrusted: in a table, control characters are shown as '?' (a name must not
// be able to move the cursor or recolour the terminal); in JSON they are
// escaped, and bytes that are not UTF-8 become U+FFFD so that the output is
// always valid JSON. Hashes are only ever shown as present or absent.
#include <cinttypes>
#include <cstdio>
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

// A text safe to print in a table, and its width in terminal columns (one per
// character; good enough for names).
struct cell {
  std::string text;
  size_t width;
};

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

void print_list_table(const std::vector<list_row> &rows) {
  std::vector<std::vector<cell>> t;
  t.push_back({table_cell("RID"), table_cell("FLAGS"), table_cell("NAME"), table_cell("FULL NAME"),
               table_cell("DESCRIPTION")});
  for (const auto &r : rows) {
    std::string flags = flags_text(r.acct_flags);
    t.push_back({table_cell(std::to_string(r.rid)),
                 table_cell(flags.empty() ? hex_flags(r.acct_flags) : flags), table_cell(r.name),
                 table_cell(r.fullname), table_cell(r.description)});
  }
  print_table(t);
  printf("%zu account%s\n", rows.size(), rows.size() == 1 ? "" : "s");
}

void print_list_json(const std::vector<list_row> &rows) {
  printf("[");
  for (size_t i = 0; i < rows.size(); i++) {
    const list_row &r = rows[i];
    printf("%s\n  {\"idx\": %" PRIu32 ", \"rid\": %" PRIu32 ", \"acct_flags\": %" PRIu32
           ", \"flags\": %s, \"name\": %s, \"fullname\": %s, \"description\": %s}",
           i == 0 ? "" : ",", r.idx, r.rid, r.acct_flags, json_flags_text(r.acct_flags).c_str(),
           json_string(r.name).c_str(), json_string(r.fullname).c_str(),
           json_string(r.description).c_str());
  }
  printf("%s]\n", rows.empty() ? "" : "\n");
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
