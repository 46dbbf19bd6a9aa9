// Hash and account-flag text codecs.
#include "acct_codec.h"

#include <cstring>

#include "samu.h"

namespace {

// Letter of each of the low 16 flag bits, bit 0 first.
constexpr char kFlagLetters[16] = {'D', 'H', 'N', 'T', 'U', 'M', 'I', 'W',
                                   'S', 'X', 'L', 'E', 'C', 'G', 'A', 'K'};
constexpr size_t kFlagWidth = 11;

// Value of each byte as a hexadecimal digit, -1 for any other byte.
constexpr struct HexTable {
  int8_t v[256];
  constexpr HexTable() : v() {
    for (int c = 0; c < 256; c++) {
      v[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
             : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
             : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                                    : static_cast<int8_t>(-1);
    }
  }
} kHex;

int hex_value(char c) { return kHex.v[static_cast<unsigned char>(c)]; }

// The flag bit of each byte as a flag letter, 0 for any other byte.
constexpr struct FlagTable {
  uint16_t bit[256];
  constexpr FlagTable() : bit() {
    for (int b = 0; b < 16; b++) bit[static_cast<unsigned char>(kFlagLetters[b])] = 1u << b;
  }
} kFlagBits;

}  // namespace

void pdb_sethexpwd(char p[33], const uint8_t *pwd, uint32_t acct_ctrl) {
  if (pwd != nullptr) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; i++) {
      p[2 * i] = kHexDigits[pwd[i] >> 4];
      p[2 * i + 1] = kHexDigits[pwd[i] & 0x0f];
    }
  } else if (acct_ctrl & ACB_PWNOTREQ) {
    memcpy(p, "NO PASSWORDXXXXXXXXXXXXXXXXXXXXX", 32);
  } else {
    memset(p, 'X', 32);
  }
  p[32] = '\0';
}

bool pdb_gethexpwd(const char *p, uint8_t *pwd) {
  if (p == nullptr || pwd == nullptr) {
    return false;
  }
  // Stops at the first byte that is no digit (a NUL included), so nothing
  // behind a shorter text is read.
  uint8_t out[16];
  for (int i = 0; i < 16; i++) {
    int hi = hex_value(p[2 * i]);
    if (hi < 0) {
      return false;
    }
    int lo = hex_value(p[2 * i + 1]);
    if (lo < 0) {
      return false;
    }
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  memcpy(pwd, out, sizeof out);
  return true;
}

const char *pdb_encode_acct_ctrl(uint32_t acct_ctrl, size_t length) {
  static thread_local char buf[kFlagWidth + 3];
  if (length < sizeof buf) {
    return nullptr;
  }
  size_t n = 0;
  buf[n++] = '[';
  for (int bit = 0; bit < 16; bit++) {
    if (acct_ctrl & (1u << bit)) {
      if (n - 1 == kFlagWidth) {
        return nullptr;  // more flags than the field holds
      }
      buf[n++] = kFlagLetters[bit];
    }
  }
  while (n - 1 < kFlagWidth) {
    buf[n++] = ' ';
  }
  buf[n++] = ']';
  buf[n] = '\0';
  return buf;
}

uint32_t pdb_decode_acct_ctrl(const char *p) {
  if (p == nullptr || *p != '[') {
    return 0;
  }
  uint32_t flags = 0;
  for (const char *c = p + 1; *c != '\0' && *c != ']'; c++) {
    flags |= kFlagBits.bit[static_cast<unsigned char>(*c)];
  }
  return flags;
}
