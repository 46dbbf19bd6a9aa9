// Text codecs for password hashes and account flags, as they appear in
// account files.
//
// Hashes: 32 upper-case hexadecimal digits. A missing hash is written as a
// 32-character placeholder: "NO PASSWORD" followed by 21 'X' when the flags
// have ACB_PWNOTREQ, 32 'X' otherwise. Decoding accepts either case.
//
// Flags: '[', 11 characters, ']'. Each set flag of the low 16 bits is one
// letter, in the order of the bits, padded with blanks to 11 characters:
//
//   D 0x0001 disabled            H 0x0002 home dir required   N 0x0004 no password required
//   T 0x0008 temp duplicate      U 0x0010 normal user         M 0x0020 MNS logon
//   I 0x0040 interdomain trust   W 0x0080 workstation trust   S 0x0100 server trust
//   X 0x0200 password no expire  L 0x0400 auto locked         E 0x0800 encrypted text pw allowed
//   C 0x1000 smartcard required  G 0x2000 trusted for deleg.  A 0x4000 not delegated
//   K 0x8000 DES key only
//
// Bits above the low 16 have no letter and are not encoded. A set of more than
// 11 flags does not fit: the encoder then gives null.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes exactly 32 characters and a terminator into `p` (33 bytes).
void pdb_sethexpwd(char p[33], const uint8_t *pwd, uint32_t acct_ctrl);
// Decodes the first 32 characters of `p`; true when all are hexadecimal digits.
bool pdb_gethexpwd(const char *p, uint8_t *pwd);

// The flags field for `acct_ctrl`, at most `length` - 1 characters (length 14
// gives the full 13-character field), in a buffer of the calling thread that
// the next call overwrites. Null when the flags do not fit or length < 14.
const char *pdb_encode_acct_ctrl(uint32_t acct_ctrl, size_t length);
// Reads letters after the '[' at `p` up to ']' or the end; blanks and unknown
// characters are ignored. 0 when `p` does not begin with '['.
uint32_t pdb_decode_acct_ctrl(const char *p);
