// What an in-place update may do to a file, shared by the update fuzz target
// and the test that replays its findings through the loaded module.
//
// Input layout of one case (bytes):
//   [0]       n, the length of the name (taken modulo 64)
//   [1..n]    the name (a NUL ends it early)
//   [n+1]     bit 0: no LM hash, bit 1: no NT hash; bits 2-5: the fields the
//             update keeps as the file holds them (kov_keep: LM, NT, flags,
//             time)
//   [n+2..3]  acct_ctrl, little endian
//   [n+4..7]  the last-change time, little endian
//   [n+8..23] the LM hash, [n+24..39] the NT hash
//   the rest  the contents of the password file
//
// The property: a failed update changes nothing; a successful one changes
// nothing outside the first line that the reader takes as a record of the
// name (see target_stretch). In place, the file keeps its length and only
// the stretch at L of that line changes: it holds exactly the replacement
// text, the hashes (66 bytes), and possibly the flags field and the time (93
// bytes), each field the record keeps as it was. A line with a flags field is
// never left with flags or time the record asked for unwritten. By
// replacement, that line becomes the full form of the record: its name, its
// uid in decimal, and every field the record does not keep with the new
// value, followed by every byte the old line had after its last field
// (another program's text, a broken time), so that nothing of it is lost.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "acct_codec.h"
#include "util_str.h"

namespace kovfuzz {

struct UpdateCase {
  std::string name;
  bool has_lm = true, has_nt = true;
  uint8_t lm[16] = {}, nt[16] = {};
  uint8_t keep = 0;  // kKeep* bits of the store: LM 1, NT 2, flags 4, time 8
  uint16_t acct_ctrl = 0;
  uint32_t lct = 0;
  std::string file;
};

inline bool parse_update_case(const uint8_t *data, size_t size, UpdateCase *c) {
  if (size < 1) {
    return false;
  }
  size_t n = data[0] % 64;
  if (size < 1 + n + 39) {
    return false;
  }
  c->name.assign(reinterpret_cast<const char *>(data + 1), n);
  c->name.resize(strnlen(c->name.c_str(), n));
  const uint8_t *p = data + 1 + n;
  c->has_lm = (p[0] & 1) == 0;
  c->has_nt = (p[0] & 2) == 0;
  c->keep = static_cast<uint8_t>((p[0] >> 2) & 0xF);
  c->acct_ctrl = static_cast<uint16_t>(p[1] | (p[2] << 8));
  c->lct = static_cast<uint32_t>(p[3]) | (static_cast<uint32_t>(p[4]) << 8) |
           (static_cast<uint32_t>(p[5]) << 16) | (static_cast<uint32_t>(p[6]) << 24);
  memcpy(c->lm, p + 7, 16);
  memcpy(c->nt, p + 23, 16);
  c->file.assign(reinterpret_cast<const char *>(p + 39), size - (1 + n + 39));
  return true;
}

// The offset of the LM field (L) of the first line the update takes for
// `name`, or npos when it takes none: the first line that the record reader
// (and so every lookup) returns for the name. Lines end at their newline. The
// reader looks at most at the first 255 bytes of a line, and a NUL byte ends
// the text it looks at, but never hides the newline: the next line is the one
// after it. A record has a ':' after the name, a uid of digits that fits in
// 32 bits and a ':' after it, and the 32 characters of the LM field with
// their ':' within the text.
inline size_t target_stretch(const std::string &file, const std::string &name) {
  size_t start = 0;
  while (start < file.size()) {
    size_t nl = file.find('\n', start);
    size_t end = nl == std::string::npos ? file.size() : nl + 1;  // the newline included
    std::string text = file.substr(start, std::min<size_t>(end - start, 255));
    text.resize(strlen(text.c_str()));
    size_t len = text.size();  // as the reader counts it: with a newline it reached
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    size_t colon = text.find(':');
    if (!text.empty() && text[0] != '#' && colon != std::string::npos &&
        strequal(text.substr(0, colon).c_str(), name.c_str())) {
      size_t d = colon + 1;
      uint64_t uid = 0;
      while (d < text.size() && text[d] >= '0' && text[d] <= '9' && uid <= 0xFFFFFFFFu) {
        uid = uid * 10 + static_cast<uint64_t>(text[d] - '0');
        d++;
      }
      size_t L = d + 1;
      bool record = d > colon + 1 && uid <= 0xFFFFFFFFu && d < text.size() && text[d] == ':' &&
                    L + 33 <= len && text[L + 32] == ':';
      if (record) {
        return start + L;
      }
    }
    if (nl == std::string::npos) {
      break;
    }
    start = nl + 1;
  }
  return std::string::npos;
}

// Where the fields of the record line `line` (its newline removed) end: after
// the NT field's ':', the flags field and its ':', and the time and its ':',
// as far as the line has each whole; the whole line when it has no NT field.
inline size_t fields_end(const std::string &line) {
  const size_t name_end = line.find(':');
  const size_t uid_end = name_end == std::string::npos ? name_end : line.find(':', name_end + 1);
  if (uid_end == std::string::npos) {
    return line.size();
  }
  const size_t L = uid_end + 1;
  if (line.size() < L + 66 || line[L + 32] != ':' || line[L + 65] != ':') {
    return line.size();
  }
  size_t p = L + 66;
  if (p < line.size() && line[p] == '[') {
    const size_t close = line.find(']', p);
    if (close == std::string::npos) {
      return line.size();
    }
    p = close + 1;
    if (p < line.size() && line[p] == ':') {
      p++;
      auto hex = [](char ch) { return isxdigit(static_cast<unsigned char>(ch)) != 0; };
      if (line.size() - p >= 12 && strncasecmp(line.c_str() + p, "LCT-", 4) == 0 &&
          std::all_of(line.begin() + static_cast<long>(p) + 4,
                      line.begin() + static_cast<long>(p) + 12, hex)) {
        p += 12;
        if (p < line.size() && line[p] == ':') {
          p++;
        }
      }
    }
  }
  return p;
}

// Empty when `after` holds the line whose LM field is at `at` rewritten in
// full form by replacement, else why not.
inline std::string check_rewritten(const UpdateCase &c, const std::string &after, size_t at) {
  const std::string &before = c.file;
  size_t start = before.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t nl = before.find('\n', at);
  size_t end = nl == std::string::npos ? before.size() : nl + 1;
  size_t tail = before.size() - end;
  if (after.size() < start + tail || after.compare(0, start, before, 0, start) != 0 ||
      after.compare(after.size() - tail, tail, before, end, tail) != 0) {
    return "bytes outside the rewritten line changed";
  }
  std::string line = after.substr(start, after.size() - tail - start);
  size_t colon = before.find(':', start);
  uint64_t uid = 0;
  for (size_t d = colon + 1; before[d] >= '0' && before[d] <= '9'; d++) {
    uid = uid * 10 + static_cast<uint64_t>(before[d] - '0');
  }
  std::string head = before.substr(start, colon - start) + ":" + std::to_string(uid) + ":";
  const std::string old_line = before.substr(start, (nl == std::string::npos ? end : nl) - start);
  const std::string kept = old_line.substr(fields_end(old_line));
  if (line.size() != head.size() + 94 + kept.size() || line.compare(0, head.size(), head) != 0 ||
      line.back() != '\n') {
    return "the rewritten line is not in full form";
  }
  if (line.compare(head.size() + 93, kept.size(), kept) != 0) {
    return "the rewritten line lost what followed its fields";
  }
  std::string f = line.substr(head.size(), 93);
  if (f[32] != ':' || f[65] != ':' || f[79] != ':' || f[92] != ':') {
    return "the rewritten line is not in full form";
  }
  uint32_t acct = (c.keep & 4) != 0 ? pdb_decode_acct_ctrl(f.substr(66, 13).c_str()) : c.acct_ctrl;
  char lm[33], nt[33], time_text[16];
  pdb_sethexpwd(lm, c.has_lm ? c.lm : nullptr, acct);
  pdb_sethexpwd(nt, c.has_nt ? c.nt : nullptr, acct);
  const char *flags = pdb_encode_acct_ctrl(c.acct_ctrl, 14);
  snprintf(time_text, sizeof time_text, "LCT-%08X", c.lct);
  if (((c.keep & 1) == 0 && f.compare(0, 32, lm) != 0) ||
      ((c.keep & 2) == 0 && f.compare(33, 32, nt) != 0) ||
      ((c.keep & 4) == 0 && (flags == nullptr || f.compare(66, 13, flags) != 0)) ||
      ((c.keep & 8) == 0 && f.compare(80, 12, time_text) != 0)) {
    return "a field asked for was not written";
  }
  return "";
}

inline std::string check_in_place(const UpdateCase &c, const std::string &after, size_t at);

// Empty when `after` is a file the update may leave, else why not.
inline std::string check_update(const UpdateCase &c, const std::string &after, bool ok) {
  const std::string &before = c.file;
  if (!ok) {
    return after == before ? "" : "a failed update changed the file";
  }
  size_t at = target_stretch(before, c.name);
  if (at == std::string::npos) {
    return "success without a line of the name";
  }
  std::string in_place = check_in_place(c, after, at);
  if (in_place.empty() || check_rewritten(c, after, at).empty()) {
    return "";
  }
  return in_place;
}

inline std::string check_in_place(const UpdateCase &c, const std::string &after, size_t at) {
  const std::string &before = c.file;
  if (after.size() != before.size()) {
    return "the length changed";
  }
  // A hash without a value is written as the flags say: those the line
  // keeps when it has a flags field, else the record's.
  bool flags_field = at + 66 < before.size() && before[at + 66] == '[';
  uint32_t acct = (c.keep & 4) != 0 && flags_field
                      ? pdb_decode_acct_ctrl(before.substr(at + 66, 13).c_str())
                      : c.acct_ctrl;
  char lm[33], nt[33];
  pdb_sethexpwd(lm, c.has_lm ? c.lm : nullptr, acct);
  pdb_sethexpwd(nt, c.has_nt ? c.nt : nullptr, acct);
  auto field = [&](size_t off, size_t n, bool keep, const std::string &fresh) {
    return keep ? before.substr(at + off, n) : fresh.substr(0, n);
  };
  std::string hashes =
      field(0, 32, (c.keep & 1) != 0, lm) + ":" + field(33, 32, (c.keep & 2) != 0, nt) + ":";
  if (at + 66 > after.size() || after.compare(at, 66, hashes) != 0) {
    return "the hash fields are not the new ones";
  }
  if (after.compare(0, at, before, 0, at) != 0) {
    return "bytes before the stretch changed";
  }
  size_t tail = at + 66;
  bool asked = (c.keep & 12) != 12;
  if (after.compare(tail, std::string::npos, before, tail, std::string::npos) == 0 &&
      !(asked && flags_field)) {
    return "";
  }
  const char *flags = pdb_encode_acct_ctrl(c.acct_ctrl, 14);
  if (flags == nullptr && (c.keep & 4) == 0) {
    return "flags that cannot be encoded were written";
  }
  char time_text[16];
  snprintf(time_text, sizeof time_text, "LCT-%08X:", c.lct);
  std::string rest =
      field(66, 14, (c.keep & 4) != 0, std::string(flags != nullptr ? flags : "") + ":") +
      field(80, 13, (c.keep & 8) != 0, time_text);
  if (rest.size() != 27 || tail + 27 > after.size() || after.compare(tail, 27, rest) != 0) {
    return asked && flags_field ? "flags or time asked for a flags field were not written"
                                : "the flags and time are not the new ones";
  }
  if (after.compare(tail + 27, std::string::npos, before, tail + 27, std::string::npos) != 0) {
    return "bytes after the stretch changed";
  }
  return "";
}

}  // namespace kovfuzz
