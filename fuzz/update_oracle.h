// What an in-place update may do to a file, shared by the update fuzz target
// and the test that replays its findings through the loaded module.
//
// Input layout of one case (bytes):
//   [0]       n, the length of the name (taken modulo 64)
//   [1..n]    the name (a NUL ends it early)
//   [n+1]     bit 0: no LM hash, bit 1: no NT hash
//   [n+2..3]  acct_ctrl, little endian
//   [n+4..7]  the last-change time, little endian
//   [n+8..23] the LM hash, [n+24..39] the NT hash
//   the rest  the contents of the password file
//
// The property: the file keeps its length; a failed update changes nothing;
// a successful one changes nothing outside the stretch at L of the first
// line whose name equals the record's (see target_stretch; comments, blank
// lines and lines without ':' skipped), and that stretch holds exactly the replacement text: the
// hashes (66 bytes), and possibly the flags field and the time (93 bytes).
#pragma once

#include <algorithm>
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
  c->acct_ctrl = static_cast<uint16_t>(p[1] | (p[2] << 8));
  c->lct = static_cast<uint32_t>(p[3]) | (static_cast<uint32_t>(p[4]) << 8) |
           (static_cast<uint32_t>(p[5]) << 16) | (static_cast<uint32_t>(p[6]) << 24);
  memcpy(c->lm, p + 7, 16);
  memcpy(c->nt, p + 23, 16);
  c->file.assign(reinterpret_cast<const char *>(p + 39), size - (1 + n + 39));
  return true;
}

// The offset of the LM field (L) of the first line the update takes for
// `name`, or npos when it takes none or the line's uid does not parse.
// Lines end at their newline. The update looks at most at the first 254
// bytes of a line, and a NUL byte ends the text it looks at, but never
// hides the newline: the next line is the one after it, exactly as the
// record reader (and so every lookup) sees the file.
inline size_t target_stretch(const std::string &file, const std::string &name) {
  size_t start = 0;
  while (start < file.size()) {
    size_t nl = file.find('\n', start);
    size_t end = nl == std::string::npos ? file.size() : nl;
    std::string line = file.substr(start, std::min<size_t>(end - start, 254));
    line.resize(strlen(line.c_str()));
    size_t colon = line.find(':');
    if (!line.empty() && line[0] != '#' && colon != std::string::npos &&
        strequal(line.substr(0, colon).c_str(), name.c_str())) {
      size_t d = colon + 1;
      while (d < line.size() && line[d] >= '0' && line[d] <= '9') {
        d++;
      }
      if (d == colon + 1 || d >= line.size() || line[d] != ':') {
        return std::string::npos;
      }
      return start + d + 1;
    }
    if (nl == std::string::npos) {
      break;
    }
    start = nl + 1;
  }
  return std::string::npos;
}

// Empty when `after` is a file the update may leave, else why not.
inline std::string check_update(const UpdateCase &c, const std::string &after, bool ok) {
  const std::string &before = c.file;
  if (after.size() != before.size()) {
    return "the length changed";
  }
  if (!ok) {
    return after == before ? "" : "a failed update changed the file";
  }
  size_t at = target_stretch(before, c.name);
  if (at == std::string::npos) {
    return "success without a line of the name";
  }
  char lm[33], nt[33];
  pdb_sethexpwd(lm, c.has_lm ? c.lm : nullptr, c.acct_ctrl);
  pdb_sethexpwd(nt, c.has_nt ? c.nt : nullptr, c.acct_ctrl);
  std::string hashes = std::string(lm) + ":" + nt + ":";
  if (at + 66 > after.size() || after.compare(at, 66, hashes) != 0) {
    return "the hash fields are not the new ones";
  }
  if (after.compare(0, at, before, 0, at) != 0) {
    return "bytes before the stretch changed";
  }
  size_t tail = at + 66;
  if (after.compare(tail, std::string::npos, before, tail, std::string::npos) == 0) {
    return "";
  }
  const char *flags = pdb_encode_acct_ctrl(c.acct_ctrl, 14);
  if (flags == nullptr) {
    return "flags that cannot be encoded were written";
  }
  char rest[64];
  snprintf(rest, sizeof rest, "%s:LCT-%08X:", flags, c.lct);
  if (strlen(rest) != 27 || tail + 27 > after.size() || after.compare(tail, 27, rest) != 0) {
    return "the flags and time are not the new ones";
  }
  if (after.compare(tail + 27, std::string::npos, before, tail + 27, std::string::npos) != 0) {
    return "bytes after the stretch changed";
  }
  return "";
}

}  // namespace kovfuzz
