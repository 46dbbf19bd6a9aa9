// The host's text codecs (hashes, account flags, SIDs), the RID mapping,
// string comparison, status names and secure zeroing.
#include <cerrno>
#include <cstring>
#include <string>

#include "kovtest.h"

namespace {

// Pins down exact texts, values and limits for a set of small conversion helpers, mostly by
// running tables of cases through an encoder and its decoder and comparing both directions.
// Outputs are often filled with a marker first, so a test can tell a refused input that left them
// alone from one that was half written. The tests stand alone except for those on the global SID,
// which change process-wide settings and reset them at the end so that later tests start from the
// defaults.
TEST(HashCodecTest, RoundTripsAsUpperCaseHex) {
  uint8_t in[16];
  for (int i = 0; i < 16; i++) {
    // The cast keeps the low 8 bits: i = 14 gives 248 (F8), and i = 15 gives 265, which becomes
    // 09. The low digits run through all sixteen hex values, so a wrong entry for any digit shows
    // up.
    in[i] = static_cast<uint8_t>(i * 17 + 0x0A);
  }
  // Room for 32 digits, two for each of the 16 bytes, and the terminator.
  char text[33];
  // The marker makes the check of text[32] meaningful: a zero there can only have been written by
  // the encoder.
  memset(text, '#', sizeof text);
  pdb_sethexpwd(text, in, 0);
  EXPECT_EQ(std::string(text), "0A1B2C3D4E5F708192A3B4C5D6E7F809");
  EXPECT_EQ(text[32], '\0');
  uint8_t out[16] = {};
  ASSERT_TRUE(pdb_gethexpwd(text, out));
  EXPECT_EQ(memcmp(in, out, 16), 0);
}

TEST(HashCodecTest, EveryByteValueRoundTrips) {
  for (int b = 0; b < 256; b++) {
    uint8_t in[16];
    // All 16 bytes hold the same value, so the number printed on failure names the byte that did
    // not survive.
    memset(in, b, sizeof in);
    char text[33];
    pdb_sethexpwd(text, in, ACB_PWNOTREQ);  // flags do not matter for a hash
    uint8_t out[16];
    ASSERT_TRUE(pdb_gethexpwd(text, out)) << b;
    EXPECT_EQ(memcmp(in, out, 16), 0) << b;
  }
}

// A null hash is written as a text of the same width as a real one, and ACB_PWNOTREQ alone decides
// which of the two it is, whatever other flags are set.
TEST(HashCodecTest, MissingHashGivesThePlaceholderOfTheFlags) {
  struct Case {
    uint32_t flags;
    const char *expected;
  } cases[] = {
      {0, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"},
      {ACB_NORMAL, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"},
      {ACB_PWNOTREQ, "NO PASSWORDXXXXXXXXXXXXXXXXXXXXX"},
      {ACB_PWNOTREQ | ACB_NORMAL | ACB_DISABLED, "NO PASSWORDXXXXXXXXXXXXXXXXXXXXX"},
  };
  for (const auto &c : cases) {
    char text[33];
    pdb_sethexpwd(text, nullptr, c.flags);
    EXPECT_EQ(std::string(text), c.expected) << c.flags;
    // "NO PASSWORD" takes 11 characters and 21 X's fill the rest, so a record keeps its column
    // width with or without a hash.
    EXPECT_EQ(strlen(text), 32u);
    uint8_t out[16];
    // Neither N nor X is a hex digit, so both placeholders fail on their first character and
    // cannot be taken for a real hash.
    EXPECT_FALSE(pdb_gethexpwd(text, out)) << "a placeholder is no hash";
  }
}

TEST(HashCodecTest, DecodingAcceptsEitherCaseAndRefusesAnythingElse) {
  uint8_t out[16];
  ASSERT_TRUE(pdb_gethexpwd("abcdefABCDEF0123456789aBcDeF0011", out));
  const uint8_t expected[16] = {0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef, 0x01, 0x23,
                                0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x11};
  EXPECT_EQ(memcmp(out, expected, 16), 0);
  // Only the first 32 characters count.
  EXPECT_TRUE(pdb_gethexpwd("00000000000000000000000000000000:trailing", out));

  const char *bad[] = {
      "0000000000000000000000000000000G",  // non-hex at the end
      "G0000000000000000000000000000000",  // at the start
      "0000000000000000 000000000000000",  // a blank
      "000000000000000000000000000000",    // too short
      "",
      "*0000000000000000000000000000000",
      "0x000000000000000000000000000000",
  };
  for (const char *b : bad) {
    uint8_t keep[16];
    // The first bad text has 31 good digits before its G. A decoder that stored bytes as it went
    // would have overwritten 15 of these before refusing, so the whole text has to be checked
    // before anything is stored.
    memset(keep, 0x5A, sizeof keep);
    EXPECT_FALSE(pdb_gethexpwd(b, keep)) << b;
    for (uint8_t k : keep) {
      EXPECT_EQ(k, 0x5A) << "a refused text leaves the output alone: " << b;
    }
  }
  EXPECT_FALSE(pdb_gethexpwd(nullptr, out));
}

// Pairs one account flag bit with the letter that stands for it in the bracketed field.
struct FlagLetter {
  uint32_t flag;
  char letter;
};
// Sixteen entries for the low 16 bits, listed in the order the encoder writes them. A new flag
// needs its entry here, or the single-flag test will not cover it.
constexpr FlagLetter kLetters[] = {
    {ACB_DISABLED, 'D'},
    {ACB_HOMDIRREQ, 'H'},
    {ACB_PWNOTREQ, 'N'},
    {ACB_TEMPDUP, 'T'},
    {ACB_NORMAL, 'U'},
    {ACB_MNS, 'M'},
    {ACB_DOMTRUST, 'I'},
    {ACB_WSTRUST, 'W'},
    {ACB_SVRTRUST, 'S'},
    {ACB_PWNOEXP, 'X'},
    {ACB_AUTOLOCK, 'L'},
    {ACB_ENC_TXT_PWD_ALLOWED, 'E'},
    {ACB_SMARTCARD_REQUIRED, 'C'},
    {ACB_TRUSTED_FOR_DELEGATION, 'G'},
    {ACB_NOT_DELEGATED, 'A'},
    {ACB_USE_DES_KEY_ONLY, 'K'},
};

TEST(FlagCodecTest, EverySingleFlagRoundTrips) {
  for (const auto &f : kLetters) {
    // 14 is the smallest buffer size accepted: two brackets, eleven letter positions and the
    // terminator.
    const char *text = pdb_encode_acct_ctrl(f.flag, 14);
    ASSERT_NE(text, nullptr) << f.letter;
    EXPECT_EQ(std::string(text), std::string("[") + f.letter + "          ]");
    EXPECT_EQ(pdb_decode_acct_ctrl(text), f.flag) << f.letter;
  }
}

// The order comes from the bit values and not from how the caller combined them: ACB_NORMAL |
// ACB_DISABLED is written as DU. A given set of flags therefore has just one text.
TEST(FlagCodecTest, CombinationsAreWrittenInBitOrder) {
  struct Case {
    uint32_t flags;
    const char *text;
  } cases[] = {
      {0, "[           ]"},
      {ACB_NORMAL | ACB_DISABLED, "[DU         ]"},
      {ACB_NORMAL | ACB_PWNOTREQ, "[NU         ]"},
      {ACB_WSTRUST, "[W          ]"},
      {ACB_NORMAL | ACB_PWNOEXP | ACB_AUTOLOCK, "[UXL        ]"},
      // Eleven flags fill the field exactly.
      {0x07FF, "[DHNTUMIWSXL]"},
      {0xF800 | 0x003F, "[DHNTUMECGAK]"},
  };
  for (const auto &c : cases) {
    const char *text = pdb_encode_acct_ctrl(c.flags, 14);
    ASSERT_NE(text, nullptr) << c.flags;
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(pdb_decode_acct_ctrl(text), c.flags) << c.text;
  }
}

// The field has eleven positions, and 0x0FFF has twelve bits set. The encoder gives null instead
// of dropping a letter, since a shortened text would decode to different flags; callers have to
// check for null.
TEST(FlagCodecTest, WhatDoesNotFitGivesNull) {
  EXPECT_EQ(pdb_encode_acct_ctrl(0x0FFF, 14), nullptr) << "twelve flags";
  EXPECT_EQ(pdb_encode_acct_ctrl(0xFFFF, 14), nullptr);
  // 13 bytes would hold the field but not its terminator.
  EXPECT_EQ(pdb_encode_acct_ctrl(ACB_NORMAL, 13), nullptr) << "short buffer";
  EXPECT_EQ(pdb_encode_acct_ctrl(ACB_NORMAL, 0), nullptr);
  // Bits above the low 16 have no letter: they are not written.
  const char *text = pdb_encode_acct_ctrl(0x00010000 | ACB_NORMAL, 14);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "[U          ]");
  // A longer buffer still gives the 13-character field.
  EXPECT_STREQ(pdb_encode_acct_ctrl(ACB_DISABLED, 100), "[D          ]");
}

// The text must begin with '['. From there letters are combined until the first ']' or the end of
// the string, so position and repeats do not matter, and the decoder takes more letters than the
// encoder can write.
TEST(FlagCodecTest, DecodingIgnoresBlanksAndUnknownLetters) {
  struct Case {
    const char *text;
    uint32_t flags;
  } cases[] = {
      {"[U          ]", ACB_NORMAL},
      {"[  U  D     ]", ACB_NORMAL | ACB_DISABLED},
      {"[UuZz9?-    ]", ACB_NORMAL},  // lower case and unknown characters
      {"[U]", ACB_NORMAL},
      {"[]", 0},
      {"[", 0},
      {"[NU", ACB_PWNOTREQ | ACB_NORMAL},  // no ']': to the end
      {"[U ] D", ACB_NORMAL},              // stops at ']'
      {"[UUUU]", ACB_NORMAL},              // repeats
      {"[DHNTUMIWSXLECGAK]", 0xFFFF},      // longer than the field
      {"U          ]", 0},                 // no '['
      {" [U]", 0},
      {"", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(pdb_decode_acct_ctrl(c.text), c.flags) << c.text;
  }
  // Null, a missing '[' and an empty field all give 0, so the result alone does not tell a
  // malformed field from an account without flags.
  EXPECT_EQ(pdb_decode_acct_ctrl(nullptr), 0u);
}

// Returns a std::string so that the text is copied out before the local buffer goes away.
std::string sid_text(const struct dom_sid &sid) {
  struct dom_sid_buf buf;
  return dom_sid_str_buf(&sid, &buf);
}

TEST(SidTest, TextRoundTrips) {
  const char *texts[] = {
      "S-1-5-21-1000-2000-3000",
      "S-1-5-21-1000-2000-3000-1002",
      "S-1-5",
      "S-1-0-0",
      "S-0-0",
      "S-255-4294967295-4294967295",
      "S-1-5-21-4294967295-0-1-2-3-4-5-6-7-8-9-10-11-12",  // 15 sub-authorities
      "S-1-0x000100000000-1",                              // an authority of 2^32 and above
      "S-1-0xFFFFFFFFFFFF",
  };
  // The printed text must equal the input, so this list can only hold texts already in the form
  // the printer uses: an authority of 2^32 or more has twelve hex digits after 0x.
  for (const char *t : texts) {
    struct dom_sid sid;
    ASSERT_TRUE(dom_sid_parse(t, &sid)) << t;
    EXPECT_EQ(sid_text(sid), t);
    struct dom_sid again;
    ASSERT_TRUE(dom_sid_parse(sid_text(sid).c_str(), &again));
    EXPECT_TRUE(dom_sid_equal(&sid, &again)) << t;
  }
  // Decimal authorities at 2^32 and above come back in the hexadecimal form.
  struct dom_sid big;
  // 4294967296 is 2^32, the first authority to be printed in hexadecimal. The text changes but the
  // value does not.
  ASSERT_TRUE(dom_sid_parse("S-1-4294967296-7", &big));
  EXPECT_EQ(sid_text(big), "S-1-0x000100000000-7");
}

TEST(SidTest, MalformedTextIsRefused) {
  const char *bad[] = {
      "",
      "S",
      "S-",
      "S-1",
      "S-1-",
      "S-1-5-",
      "S-1-5--21",
      "s-1-5-21",
      "X-1-5-21",
      "S-256-5",
      "S-1-281474976710656",  // authority above 48 bits
      "S-1-5-4294967296",     // sub-authority above 32 bits
      "S-1-5-21-1000-2000-3000 ",
      " S-1-5-21",
      "S-1-5-+21",
      "S-1-5--1",
      "S-1-5-21a",
      "S-1-0x",
      "S-1-5-21-0-1-2-3-4-5-6-7-8-9-10-11-12-13-14",  // 16 sub-authorities
  };
  // Several entries lie one step past an accepted limit: revision 256 after 255, authority 2^48
  // after 0xFFFFFFFFFFFF, sub-authority 2^32 after 4294967295, and sixteen sub-authorities after
  // fifteen. Signs, blanks and trailing characters are refused too.
  for (const char *t : bad) {
    struct dom_sid sid;
    // Many of these texts have a valid revision before the fault, so a parser that stored it at
    // once would overwrite the 0x77 checked below.
    memset(&sid, 0x77, sizeof sid);
    EXPECT_FALSE(dom_sid_parse(t, &sid)) << "'" << t << "'";
    EXPECT_EQ(sid.sid_rev_num, 0x77) << "a refused text leaves the SID alone: " << t;
  }
  struct dom_sid sid;
  EXPECT_FALSE(dom_sid_parse(nullptr, &sid));
}

TEST(SidTest, PeekAndCheckTheRid) {
  struct dom_sid domain, user, other, nested, bare;
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3", &domain));
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1002", &user));
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-4-1002", &other));
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1002-7", &nested));
  ASSERT_TRUE(dom_sid_parse("S-1-5", &bare));
  // States outright that this SID has no sub-authorities, the case in which there is no last one
  // to read as a RID.
  bare.num_auths = 0;

  uint32_t rid = 0;
  EXPECT_TRUE(sid_peek_check_rid(&domain, &user, &rid));
  EXPECT_EQ(rid, 1002u);
  // A marker value: after the three refusals below it must still be 77, so a failed check does not
  // touch the caller's variable.
  rid = 77;
  EXPECT_FALSE(sid_peek_check_rid(&domain, &other, &rid)) << "another domain";
  EXPECT_FALSE(sid_peek_check_rid(&domain, &nested, &rid)) << "two sub-authorities more";
  EXPECT_FALSE(sid_peek_check_rid(&domain, &domain, &rid)) << "the domain itself";
  EXPECT_EQ(rid, 77u);

  // Unlike the check against a domain, this takes the last sub-authority whatever comes before it,
  // here the 7 after 1002.
  EXPECT_TRUE(sid_peek_rid(&nested, &rid));
  EXPECT_EQ(rid, 7u);
  EXPECT_FALSE(sid_peek_rid(&bare, &rid));

  struct dom_sid composed;
  ASSERT_TRUE(sid_compose(&composed, &domain, 1002));
  EXPECT_TRUE(dom_sid_equal(&composed, &user));
  struct dom_sid full;
  // 21 followed by 0 to 13 makes fifteen sub-authorities, the most a SID can hold.
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-0-1-2-3-4-5-6-7-8-9-10-11-12-13", &full));
  EXPECT_FALSE(sid_compose(&composed, &full, 1)) << "no room for a sixteenth";
  // A corrupt count is refused, not followed.
  struct dom_sid corrupt = user;
  // Far above the limit of fifteen; using it as an index or loop bound would read beyond the
  // array.
  corrupt.num_auths = 100;
  EXPECT_FALSE(sid_peek_rid(&corrupt, &rid));
  EXPECT_FALSE(sid_peek_check_rid(&domain, &corrupt, &rid));
  // A SID with a bad count does not even equal itself, so equality must not be assumed from
  // identical pointers.
  EXPECT_FALSE(dom_sid_equal(&corrupt, &corrupt));
}

TEST(SidTest, GlobalSamSidFollowsTheSetting) {
  kovtest::reset_settings();
  EXPECT_EQ(sid_text(*get_global_sam_sid()), "S-1-5-21-1000-2000-3000");
  kovtest::reset_settings({{"domain sid", "S-1-5-21-7-8-9"}});
  EXPECT_EQ(sid_text(*get_global_sam_sid()), "S-1-5-21-7-8-9");
  kovtest::reset_settings();
}

// The SID is parsed once per change of the settings: every kind of change is seen.
TEST(SidTest, GlobalSamSidFollowsEveryKindOfChange) {
  kovtest::TempDir dir;
  kovtest::reset_settings();
  // The pointer is kept to show below that a change rewrites the SID in place. Code that needs the
  // earlier value after a change must copy the struct, not the pointer.
  const struct dom_sid *sid = get_global_sam_sid();
  std::string err;
  ASSERT_TRUE(settings_set("domain sid", "S-1-5-21-1-2-3", &err)) << err;
  EXPECT_EQ(sid_text(*get_global_sam_sid()), "S-1-5-21-1-2-3");
  EXPECT_EQ(get_global_sam_sid(), sid) << "one place, parsed anew";
  // The refused value leaves the earlier override in force.
  EXPECT_FALSE(settings_set("domain sid", "not a sid", &err));
  EXPECT_EQ(sid_text(*get_global_sam_sid()), "S-1-5-21-1-2-3");
  kovtest::write_file(dir.file("kov.conf"), "domain sid = S-1-5-21-4-5-6\n");
  ASSERT_TRUE(settings_load_file(dir.file("kov.conf").c_str(), &err)) << err;
  EXPECT_EQ(sid_text(*get_global_sam_sid()), "S-1-5-21-1-2-3") << "the override still wins";
  // Drops the override and the loaded file together: the default comes back, not the file's 4-5-6,
  // until the file is loaded again.
  settings_reset();
  EXPECT_EQ(sid_text(*get_global_sam_sid()), "S-1-5-21-1000-2000-3000");
  ASSERT_TRUE(settings_load_file(dir.file("kov.conf").c_str(), &err)) << err;
  EXPECT_EQ(sid_text(*get_global_sam_sid()), "S-1-5-21-4-5-6");
  kovtest::reset_settings();
}

// The RID is uid * 2 + 1000, so user RIDs are even and start at 1000: 65534 gives 131068 + 1000 =
// 132068. The way back subtracts 1000 and halves.
TEST(RidMapTest, UidsMapToEvenRidsFromTheBase) {
  struct Case {
    uint32_t uid;
    uint32_t rid;
  } cases[] = {
      {0, 1000},
      {1, 1002},
      {1000, 3000},
      {65534, 132068},
      {2147483147u, 4294967294u},  // the largest uid that does not wrap
  };
  for (const auto &c : cases) {
    EXPECT_EQ(algorithmic_pdb_uid_to_user_rid(c.uid), c.rid) << c.uid;
    EXPECT_EQ(algorithmic_pdb_user_rid_to_uid(c.rid), c.uid) << c.rid;
    EXPECT_TRUE(algorithmic_pdb_rid_is_user(c.rid)) << c.rid;
  }
  // Wraps in 32 bits.
  EXPECT_EQ(algorithmic_pdb_uid_to_user_rid(2147483148u), 0u);
  // Either below the base of 1000 or odd. The 0 that the wrapped uid above produces is among them,
  // so it is not taken for a user.
  const uint32_t not_users[] = {0, 1, 500, 501, 999, 1001, 1003, 4294967295u};
  for (uint32_t rid : not_users) {
    EXPECT_FALSE(algorithmic_pdb_rid_is_user(rid)) << rid;
  }
}

TEST(StringCompareTest, CaseIsIgnored) {
  EXPECT_TRUE(strequal("Bob", "bob"));
  EXPECT_TRUE(strequal("", ""));
  EXPECT_FALSE(strequal("bob", "bobby"));
  // Null equals only null; it differs from the empty string.
  EXPECT_TRUE(strequal(nullptr, nullptr));
  EXPECT_FALSE(strequal("bob", nullptr));
  EXPECT_FALSE(strequal(nullptr, ""));
  EXPECT_TRUE(strnequal("No Password here", "NO PASSWORD", 11));
  // Ten characters against eleven: the terminator is compared with the D, so a prefix is no match.
  EXPECT_FALSE(strnequal("NO PASSWOR", "NO PASSWORD", 11));
  EXPECT_EQ(strncasecmp_m("lct-12345678", "LCT-", 4), 0);
  EXPECT_NE(strncasecmp_m("LCX-", "LCT-", 4), 0);
  EXPECT_NE(strncasecmp_m(nullptr, "LCT-", 4), 0);
  const char *line = "bob:1000:rest]";
  // The first of the two colons is found, at offset 3 and not 8.
  EXPECT_EQ(strchr_m(line, ':'), line + 3);
  EXPECT_EQ(strchr_m(line, ']'), line + 13);
  EXPECT_EQ(strchr_m(line, '['), nullptr);
  EXPECT_EQ(strchr_m(nullptr, ':'), nullptr);
}

TEST(StatusTest, ErrnoMapping) {
  struct Case {
    int err;
    NTSTATUS status;
  } cases[] = {
      {ENOENT, STATUS_OBJECT_NAME_NOT_FOUND},
      {EACCES, STATUS_ACCESS_DENIED},
      {EPERM, STATUS_ACCESS_DENIED},
      {ENOSPC, STATUS_DISK_FULL},
      {EDQUOT, STATUS_QUOTA_EXCEEDED},
      {EEXIST, STATUS_OBJECT_NAME_COLLISION},
      {ENOMEM, STATUS_NO_MEMORY},
      {EISDIR, STATUS_FILE_IS_A_DIRECTORY},
      {ENOTDIR, STATUS_NOT_A_DIRECTORY},
      {EIO, STATUS_IO_DEVICE_ERROR},
      {EROFS, STATUS_MEDIA_WRITE_PROTECTED},
      {EBADF, STATUS_INVALID_HANDLE},
      {EMFILE, STATUS_TOO_MANY_OPENED_FILES},
      {ENFILE, STATUS_TOO_MANY_OPENED_FILES},
      {ENAMETOOLONG, STATUS_NAME_TOO_LONG},
      {EFBIG, STATUS_FILE_TOO_LARGE},
      {EPIPE, STATUS_PIPE_BROKEN},
      {EINVAL, STATUS_INVALID_PARAMETER},
      {ENOTEMPTY, STATUS_DIRECTORY_NOT_EMPTY},
      {ENOSYS, STATUS_NOT_SUPPORTED},
      {EBUSY, STATUS_SHARING_VIOLATION},
      {EAGAIN, STATUS_FILE_LOCK_CONFLICT},
      {EINTR, STATUS_IO_TIMEOUT},
      {0, STATUS_UNSUCCESSFUL},
      {-1, STATUS_UNSUCCESSFUL},
      {EHOSTUNREACH, STATUS_UNSUCCESSFUL},
      {99999, STATUS_UNSUCCESSFUL},
  };
  // Several errors may share one status, so it cannot be turned back into errno. Values without an
  // entry, 0 included, give STATUS_UNSUCCESSFUL, so a failure reported with errno 0 does not turn
  // into success.
  for (const auto &c : cases) {
    EXPECT_EQ(map_nt_error_from_unix(c.err), c.status)
        << c.err << ": " << nt_errstr(map_nt_error_from_unix(c.err));
  }
}

TEST(StatusTest, NamesOfStatuses) {
  EXPECT_STREQ(nt_errstr(STATUS_SUCCESS), "STATUS_SUCCESS");
  EXPECT_STREQ(nt_errstr(STATUS_USER_EXISTS), "STATUS_USER_EXISTS");
  EXPECT_STREQ(nt_errstr(STATUS_NO_MEMORY), "STATUS_NO_MEMORY");
  EXPECT_STREQ(nt_errstr(STATUS_FILE_TOO_LARGE), "STATUS_FILE_TOO_LARGE");
  // A code without a name is printed as 0x and eight upper-case digits, padded with zeros.
  EXPECT_STREQ(nt_errstr(0xC00000FF), "0xC00000FF");
  EXPECT_STREQ(nt_errstr(0x00000103), "0x00000103");
}

TEST(SecureZeroTest, ClearsAtMostTheObject) {
  unsigned char buf[8];
  memset(buf, 0xEE, sizeof buf);
  // The arguments are the buffer, its size, the fill value and the count. Bytes 3 and 4 lie on
  // either side of the limit, so an error of one in either direction is caught.
  EXPECT_EQ(rep_memset_s(buf, 4, 0, 4), 0);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(buf[4], 0xEE);
  // A count of 100 is cut to the size of 6 and still returns 0, so the return value does not
  // reveal the cut.
  EXPECT_EQ(rep_memset_s(buf, 6, 0x11, 100), 0);  // bounded by destsz
  EXPECT_EQ(buf[5], 0x11);
  EXPECT_EQ(buf[6], 0xEE);
  EXPECT_EQ(rep_memset_s(nullptr, 4, 0, 4), EINVAL);
}

}  // namespace
