// The line format: the record reader against a table of line fixtures (each
// with the records it must give and every message it must log, in order), the
// line writer and its round trip through the reader, and the check of which
// records can be stored.

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kovpasswd_store.h"
#include "kovtest.h"
#include "stdio_oracle.h"

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::LogCapture;
using kovtest::TempDir;

namespace {

// H11 and H22 are the text forms of the byte arrays B11 and B22 further down, so a fixture line
// written with H11 and a record built on B11 describe the same hash.
const std::string H11 = hex32(0x11);
const std::string H22 = hex32(0x22);
// An X-filled field keeps the 32-character width of a hash but stands for none: the reader gives a
// null pointer for it, and the writer puts it where a hash is null and the no-password flag is not
// set.
const std::string X32(32, 'X');
// "NO PASSWORD" has 11 characters, so 21 X bring the field to the 32 that the reader requires of a
// hash field.
const std::string NOPW = "NO PASSWORD" + std::string(21, 'X');

// What a returned record must hold. Hashes as 32 upper-case hex digits, or
// nullopt for a null pointer.
struct Rec {
  std::string name;
  uint32_t uid;
  std::optional<std::string> lm;
  std::optional<std::string> nt;
  uint16_t acct_ctrl;
  // Must hold more than 32 bits, since one table case expects 0x123456789 from a nine-digit time.
  time_t lct;
};

// One log entry as the reader must write it. The text includes the final newline, because
// check_scan joins entries without adding separators.
struct Msg {
  int level;
  std::string text;
};

// Reads exactly 16 bytes, so callers must rule out a null pointer first. The digits come out in
// upper case; hashes read from lower-case text therefore compare equal to upper-case expectations.
std::string hex_of(const unsigned char *p) {
  std::string s;
  char b[3];
  for (int i = 0; i < 16; i++) {
    snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// Text for failure messages. Null hashes are printed as "null", so it works on any record whose
// name is set.
std::string describe(const kov_passwd &pw) {
  char buf[512];
  // The strings made by hex_of are temporaries that live until the end of this whole call, which
  // keeps the c_str pointers valid while snprintf reads them. A very long name is cut at the
  // buffer size instead of overrunning it.
  snprintf(buf, sizeof buf, "{%s, %u, %s, %s, 0x%04x, %lld}", pw.kov_name, pw.kov_userid,
           pw.kov_passwd ? hex_of(pw.kov_passwd).c_str() : "null",
           pw.kov_nt_passwd ? hex_of(pw.kov_nt_passwd).c_str() : "null", pw.acct_ctrl,
           static_cast<long long>(pw.pass_last_set_time));
  return buf;
}

// Compares field by field. A failing ASSERT leaves only this function, not the test that called
// it, so a caller that goes on to use the record needs a null check of its own.
void expect_record(const kov_passwd *pw, const Rec &want) {
  ASSERT_NE(pw, nullptr) << "expected " << want.name;
  EXPECT_STREQ(pw->kov_name, want.name.c_str());
  EXPECT_EQ(pw->kov_userid, want.uid);
  if (want.lm) {
    // The null check has to stop the function here, because hex_of on the next line reads through
    // the pointer.
    ASSERT_NE(pw->kov_passwd, nullptr) << describe(*pw);
    EXPECT_EQ(hex_of(pw->kov_passwd), *want.lm);
  } else {
    EXPECT_EQ(pw->kov_passwd, nullptr) << describe(*pw);
  }
  if (want.nt) {
    ASSERT_NE(pw->kov_nt_passwd, nullptr) << describe(*pw);
    EXPECT_EQ(hex_of(pw->kov_nt_passwd), *want.nt);
  } else {
    EXPECT_EQ(pw->kov_nt_passwd, nullptr) << describe(*pw);
  }
  EXPECT_EQ(pw->acct_ctrl, want.acct_ctrl) << describe(*pw);
  EXPECT_EQ(pw->pass_last_set_time, want.lct) << describe(*pw);
}

// The uid is a signed long because the reader logs it as a signed int: for uid 4294967295 the
// expected text ends in "uid -1", and the tests pass -1 for it.
Msg returning(const std::string &name, long uid) {
  return {5, "getkovfilepwent: returning passwd entry for user " + name + ", uid " +
                 std::to_string(uid) + "\n"};
}
// Expected once at the end of each scan that reaches end of file. A read error ends the scan
// without it.
const Msg END = {5, "getkovfilepwent: end of file reached.\n"};
// Comment lines and empty lines share this message. A line holding just a space is not empty and
// gets NO_COLON instead.
const Msg SKIP = {6, "getkovfilepwent: skipping comment or blank line\n"};
// Carries no user name, since without a colon the reader cannot tell where a name would end.
const Msg NO_COLON = {0, "getkovfilepwent: malformed password entry (no :)\n"};
// The line is dropped after this message, and the reader goes on to the next line within the same
// call.
Msg malformed(const std::string &name, const std::string &why) {
  return {0, "getkovfilepwent: malformed password entry for user " + name + " (" + why + ")\n"};
}
Msg negative(const std::string &name) {
  return {0, "getkovfilepwent: user name " + name + " has a negative uid.\n"};
}
// Logged when the LM field starts with '*' or 'X'. The record is still returned, with a null LM
// pointer. An NT field of that kind gives a null pointer too, but no message.
Msg invalidated(const std::string &name) {
  return {10, "getkovfilepwent: LM password for user " + name + " invalidated\n"};
}
// A level-0 message that does not cost the record: it is returned with a null LM pointer, so a
// "returning" message must follow in the expected list.
Msg non_hex_lm(const std::string &name) {
  return {0, "getkovfilepwent: Malformed Lanman password entry for user " + name +
                 " (non hex chars)\n"};
}

// The tail goes in unchanged right after the ']', so a case can leave out the colon, the time
// marker or everything. For example, tail ":LCT-00000009:" gives "...]:LCT-00000009:" and an empty
// tail ends the line at the bracket.
std::string full(const std::string &name, const std::string &uid, const std::string &lm,
                 const std::string &nt, const std::string &flags, const std::string &tail) {
  return name + ":" + uid + ":" + lm + ":" + nt + ":[" + flags + "]" + tail + "\n";
}

// Reads `content` from a real file with one backend state, calling the reader
// until it gives null; the records and the whole log must be as listed. Read
// both by the module's scan (KovLineReader) and through a stream by the
// second reader, which must agree.
void check_scan(const std::string &content, const std::vector<Rec> &records,
                const std::vector<Msg> &messages) {
  TempDir dir;
  std::string path = dir.file("kovpasswd");
  kovtest::write_file(path, content);
  for (bool by_module : {true, false}) {
    SCOPED_TRACE(by_module ? "the module's reader" : "the stream reader");
    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    KovLineReader lines(fileno(fp));
    kovpasswd_privates state{};
    auto next = [&] {
      return by_module ? kov_scan_all(&state, &lines) : getkovfilepwent(&state, fp);
    };
    LogCapture log;
    for (const Rec &want : records) {
      kov_passwd *pw = next();
      ASSERT_NE(pw, nullptr) << "expected " << want.name << "\n" << log.dump();
      EXPECT_EQ(pw, &state.pw_buf) << "the record lives in the backend state";
      if (pw->kov_passwd != nullptr) {
        EXPECT_EQ(pw->kov_passwd, state.kovpwd);
      }
      if (pw->kov_nt_passwd != nullptr) {
        EXPECT_EQ(pw->kov_nt_passwd, state.kovntpwd);
      }
      EXPECT_EQ(pw->kov_name, state.user_name);
      expect_record(pw, want);
    }
    kov_passwd *last = next();
    EXPECT_EQ(last, nullptr) << describe(*last);
    fclose(fp);

    std::string want_log;
    for (const Msg &m : messages) want_log += "[" + std::to_string(m.level) + "] " + m.text;
    std::string got_log;
    for (const auto &e : log.entries()) {
      if (e.cls == DBGC_PASSDB) got_log += "[" + std::to_string(e.level) + "] " + e.text;
    }
    EXPECT_EQ(got_log, want_log);
  }
}

// One row of the reader table. The messages cover the scan to its end, so each list has to finish
// with END even when no record comes out.
struct ScanCase {
  const char *what;
  std::string content;
  std::vector<Rec> records;
  std::vector<Msg> messages;
};

// GoogleTest finds this function by argument lookup, so it must stay in the namespace of ScanCase.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.what; }

class StoreReaderTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(StoreReaderTable, GivesTheRecordsAndMessages) {
  const ScanCase &c = GetParam();
  check_scan(c.content, c.records, c.messages);
}

// Rows differ from a valid line in one respect where possible. Lines that give no record are often
// followed by bob, which shows that the scan carries on at the right place after them.
std::vector<ScanCase> reader_cases() {
  const std::string bob = kov_line("bob", 1000, H11, H22, "U          ", "5F5E1000");
  // The letter U stands for 0x0010, and the time digits are read as hexadecimal, so the text
  // "5F5E1000" becomes 0x5F5E1000.
  const Rec bob_rec{"bob", 1000, H11, H22, 0x0010, 0x5F5E1000};
  const std::string alice = kov_line("alice", 1001, H22, H11, "DU         ", "00000001");
  // Flag letters are combined by OR: D is 0x0001 and U is 0x0010, giving 0x0011. The hashes are
  // swapped against bob so that a mix-up of the two fields or the two records shows.
  const Rec alice_rec{"alice", 1001, H22, H11, 0x0011, 1};
  // Stops before the colon that must close the LM field; the cases add a newline, a colon or
  // nothing to it.
  const std::string lm_only = "bob:1:" + H11;

  // A valid line padded to 300 characters: the reader sees its first 255 and
  // must throw the rest away, not read it as a line of its own.
  std::string long_line = full("long", "7", H11, H22, "U          ", ":LCT-00000002:");
  // The newline comes off before the padding and goes back on after it, otherwise the 'z' would
  // form a second line. The meaningful part is 100 characters long, well inside what the reader
  // sees, and 200 'z' follow.
  long_line.pop_back();
  long_line += std::string(300 - long_line.size(), 'z') + "\n";

  // Without a flags field the reader picks defaults: 0x0010, or 0x0080 for a name ending in '$',
  // plus 0x0004 for NO PASSWORD, hence 0x0014 and 0x0084. With a flags field neither the name nor
  // NO PASSWORD counts, and flags that decode to 0 become 0x0010. "D U W" gives 0x0001 + 0x0010 +
  // 0x0080 = 0x0091. When the ']' is missing, the text after "DU" is decoded as flags too, which
  // adds bits to 0x0011 and leaves the time at 0.
  return {
      {"empty file", "", {}, {END}},
      {"only comments and blanks", "# a comment\n\n#\n\n", {}, {SKIP, SKIP, SKIP, SKIP, END}},
      {"malformed then valid in one call",
       "no colon here\n" + bob,
       {bob_rec},
       {NO_COLON, returning("bob", 1000), END}},
      {"blank with a space is no blank",
       " \n" + bob,
       {bob_rec},
       {NO_COLON, returning("bob", 1000), END}},
      {"comment then record then comment",
       "# header\n" + bob + "#bob:1:\n" + alice,
       {bob_rec, alice_rec},
       {SKIP, returning("bob", 1000), SKIP, returning("alice", 1001), END}},
      {"uid -5",
       full("neg", "-5", H11, H22, "U          ", ":LCT-00000000:"),
       {},
       {negative("neg"), END}},
      {"uid 12x",
       full("bad", "12x", H11, H22, "U          ", ":LCT-00000000:"),
       {},
       {malformed("bad", "no : after uid"), END}},
      {"uid x12",
       full("bad", "x12", H11, H22, "U          ", ":LCT-00000000:"),
       {},
       {malformed("bad", "uid not number"), END}},
      {"empty uid",
       full("bad", "", H11, H22, "U          ", ":LCT-00000000:"),
       {},
       {malformed("bad", "uid not number"), END}},
      {"name only and a colon", "bad:\n", {}, {malformed("bad", "uid not number"), END}},
      {"uid 007",
       full("lead", "007", H11, H22, "U          ", ":LCT-00000000:"),
       {{"lead", 7, H11, H22, 0x0010, 0}},
       {returning("lead", 7), END}},
      {"uid 4294967295 is logged as -1",
       full("max", "4294967295", H11, H22, "U          ", ":LCT-00000000:"),
       {{"max", 4294967295u, H11, H22, 0x0010, 0}},
       {returning("max", -1), END}},
      {"uid beyond 32 bits",
       full("big", "99999999999", H11, H22, "U          ", ":LCT-00000000:"),
       {},
       {malformed("big", "uid out of range"), END}},
      {"uid 4294967296 is no uid 0",
       full("wrap", "4294967296", H11, H22, "U          ", ":LCT-00000000:") + bob,
       {bob_rec},
       {malformed("wrap", "uid out of range"), returning("bob", 1000), END}},
      {"uid of 20 digits",
       full("huge", "18446744073709551617", H11, H22, "U          ", ":LCT-00000000:"),
       {},
       {malformed("huge", "uid out of range"), END}},
      {"uid 4294967295 after leading zeros",
       full("max", "0004294967295", H11, H22, "U          ", ":LCT-00000000:"),
       {{"max", 4294967295u, H11, H22, 0x0010, 0}},
       {returning("max", -1), END}},
      {"uid 0",
       full("root", "0", H11, H22, "U          ", ":LCT-00000000:"),
       {{"root", 0, H11, H22, 0x0010, 0}},
       {returning("root", 0), END}},
      {"empty name",
       full("", "5", H11, H22, "U          ", ":LCT-00000000:"),
       {{"", 5, H11, H22, 0x0010, 0}},
       {returning("", 5), END}},
      {"line ends right after the LM field",
       lm_only + "\n",
       {},
       {malformed("bob", "no terminating :"), END}},
      {"last line ends right after the LM field, no final newline",
       lm_only,
       {},
       {malformed("bob", "passwd too short"), END}},
      {"LM field one short",
       "bob:1:" + H11.substr(1) + ":\n",
       {},
       {malformed("bob", "no terminating :"), END}},
      {"LM field too long",
       "bob:1:" + H11 + "1:\n",
       {},
       {malformed("bob", "no terminating :"), END}},
      {"line ends at the LM field's colon",
       lm_only + ":\n",
       {{"bob", 1, H11, std::nullopt, 0x0010, 0}},
       {returning("bob", 1), END}},
      {"line ends at the LM field's colon, machine account",
       "ws$:2:" + H11 + ":\n",
       {{"ws$", 2, H11, std::nullopt, 0x0080, 0}},
       {returning("ws$", 2), END}},
      {"old form NO PASSWORD",
       "np:3:" + NOPW + ":" + X32 + ":\n",
       {{"np", 3, std::nullopt, std::nullopt, 0x0014, 0}},
       {returning("np", 3), END}},
      {"old form NO PASSWORD, machine account",
       "np$:3:" + NOPW + ":" + X32 + ":\n",
       {{"np$", 3, std::nullopt, std::nullopt, 0x0084, 0}},
       {returning("np$", 3), END}},
      {"old form NO PASSWORD with trailing text",
       "np:3:" + NOPW + ":" + H22 + ":whatever:\n",
       {{"np", 3, std::nullopt, H22, 0x0014, 0}},
       {returning("np", 3), END}},
      {"full form NO PASSWORD takes the flags field",
       full("np", "3", NOPW, X32, "U          ", ":LCT-00000009:"),
       {{"np", 3, std::nullopt, std::nullopt, 0x0010, 9}},
       {returning("np", 3), END}},
      {"full form NO PASSWORD with N in the flags",
       full("np", "3", NOPW, X32, "NU         ", ":LCT-00000009:"),
       {{"np", 3, std::nullopt, std::nullopt, 0x0014, 9}},
       {returning("np", 3), END}},
      {"full form machine account takes the flags field",
       full("ws$", "4", H11, H22, "U          ", ":LCT-00000000:"),
       {{"ws$", 4, H11, H22, 0x0010, 0}},
       {returning("ws$", 4), END}},
      {"old form machine account",
       "ws$:4:" + H11 + ":" + H22 + ":\n",
       {{"ws$", 4, H11, H22, 0x0080, 0}},
       {returning("ws$", 4), END}},
      {"a lone dollar is a machine name too",
       "$:4:" + H11 + ":\n",
       {{"$", 4, H11, std::nullopt, 0x0080, 0}},
       {returning("$", 4), END}},
      {"flags decoding to 0",
       full("f0", "5", H11, H22, "           ", ":LCT-00000000:"),
       {{"f0", 5, H11, H22, 0x0010, 0}},
       {returning("f0", 5), END}},
      {"empty flags field",
       full("f0", "5", H11, H22, "", ":LCT-00000010:"),
       {{"f0", 5, H11, H22, 0x0010, 16}},
       {returning("f0", 5), END}},
      {"wide flags field",
       full("fw", "5", H11, H22, "D U W         ", ":LCT-00000010:"),
       {{"fw", 5, H11, H22, 0x0091, 16}},
       {returning("fw", 5), END}},
      {"flags field without ']' decodes the rest of the line",
       "fb:5:" + H11 + ":" + H22 + ":[DU:LCT-00000010:\n",
       {{"fb", 5, H11, H22, 0x1419, 0}},
       {returning("fb", 5), END}},
      {"lct- in lower case",
       full("t", "6", H11, H22, "U          ", ":lct-0000ABCD:"),
       {{"t", 6, H11, H22, 0x0010, 0xABCD}},
       {returning("t", 6), END}},
      {"lower-case digits",
       full("t", "6", H11, H22, "U          ", ":LCT-deadbeef:"),
       {{"t", 6, H11, H22, 0x0010, 0xDEADBEEF}},
       {returning("t", 6), END}},
      {"7 digits give time 0",
       full("t", "6", H11, H22, "U          ", ":LCT-1234567:"),
       {{"t", 6, H11, H22, 0x0010, 0}},
       {returning("t", 6), END}},
      {"9 digits are all taken",
       full("t", "6", H11, H22, "U          ", ":LCT-123456789:"),
       {{"t", 6, H11, H22, 0x0010, 0x123456789LL}},
       {returning("t", 6), END}},
      {"a non-hex digit among the eight",
       full("t", "6", H11, H22, "U          ", ":LCT-1234G678:"),
       {{"t", 6, H11, H22, 0x0010, 0}},
       {returning("t", 6), END}},
      {"no time marker",
       full("t", "6", H11, H22, "U          ", ":XYZ-12345678:"),
       {{"t", 6, H11, H22, 0x0010, 0}},
       {returning("t", 6), END}},
      {"no colon after the flags",
       full("t", "6", H11, H22, "U          ", "LCT-12345678:"),
       {{"t", 6, H11, H22, 0x0010, 0}},
       {returning("t", 6), END}},
      {"nothing after the flags",
       full("t", "6", H11, H22, "U          ", ""),
       {{"t", 6, H11, H22, 0x0010, 0}},
       {returning("t", 6), END}},
      {"colon and nothing after the flags",
       full("t", "6", H11, H22, "U          ", ":"),
       {{"t", 6, H11, H22, 0x0010, 0}},
       {returning("t", 6), END}},
      {"digits followed by more text",
       full("t", "6", H11, H22, "U          ", ":LCT-0000000F:x:"),
       {{"t", 6, H11, H22, 0x0010, 15}},
       {returning("t", 6), END}},
      {"no NT field, flags after the LM field",
       "nont:8:" + H11 + ":[DU         ]:LCT-00000020:\n",
       {{"nont", 8, H11, std::nullopt, 0x0011, 0x20}},
       {returning("nont", 8), END}},
      {"no NT field, other text after the LM field",
       "nont:8:" + H11 + ":something\n",
       {{"nont", 8, H11, std::nullopt, 0x0010, 0}},
       {returning("nont", 8), END}},
      {"a 300-character line followed by a normal one",
       long_line + bob,
       {{"long", 7, H11, H22, 0x0010, 2}, bob_rec},
       {returning("long", 7), returning("bob", 1000), END}},
      {"non-hex LM: record with a message",
       full("nh", "9", std::string(32, 'g'), H22, "U          ", ":LCT-00000000:"),
       {{"nh", 9, std::nullopt, H22, 0x0010, 0}},
       {non_hex_lm("nh"), returning("nh", 9), END}},
      {"non-hex NT: record without a message",
       full("nh", "9", H11, std::string(32, 'g'), "U          ", ":LCT-00000000:"),
       {{"nh", 9, H11, std::nullopt, 0x0010, 0}},
       {returning("nh", 9), END}},
      {"'*' LM is invalidated, 'X' NT is none",
       full("st", "9", "*" + std::string(31, 'A'), "X" + H22.substr(1), "U          ",
            ":LCT-00000000:"),
       {{"st", 9, std::nullopt, std::nullopt, 0x0010, 0}},
       {invalidated("st"), returning("st", 9), END}},
      {"'X' LM is invalidated, '*' NT is none",
       full("st", "9", X32, "*" + H22.substr(1), "U          ", ":LCT-00000000:"),
       {{"st", 9, std::nullopt, std::nullopt, 0x0010, 0}},
       {invalidated("st"), returning("st", 9), END}},
      {"lower-case hex hashes",
       full("lc", "9", std::string(32, 'a'), std::string(32, 'b'), "U          ", ":LCT-00000000:"),
       {{"lc", 9, std::string(32, 'A'), std::string(32, 'B'), 0x0010, 0}},
       {returning("lc", 9), END}},
      {"last line without a final newline",
       bob.substr(0, bob.size() - 1),
       {bob_rec},
       {returning("bob", 1000), END}},
      {"carriage return before the newline",
       full("cr", "9", H11, H22, "U          ", ":LCT-00000003:\r"),
       {{"cr", 9, H11, H22, 0x0010, 3}},
       {returning("cr", 9), END}},
      {"skipped lines do not leak into the next record",
       "np:3:" + NOPW + "\n" + "x:1:" + H11 + ":\n",
       {{"x", 1, H11, std::nullopt, 0x0010, 0}},
       {malformed("np", "no terminating :"), returning("x", 1), END}},
      // A NUL byte inside a line: the line is parsed up to the NUL, and the
      // line after it is still read as a line of its own.
      {"NUL inside a line",
       std::string("ab\0cd:1:\n", 9) + bob,
       {bob_rec},
       {NO_COLON, returning("bob", 1000), END}},
      {"NUL at the start of a line",
       std::string("\0bob:1:\n", 8) + bob,
       {bob_rec},
       {returning("bob", 1000), END}},
      {"NUL at the start of a long line",
       std::string("\0", 1) + long_line + bob,
       {bob_rec},
       {returning("bob", 1000), END}},
  };
}

// Runs the table test once for each row; the lambda builds the suffix of each test name.
INSTANTIATE_TEST_SUITE_P(Lines, StoreReaderTable, ::testing::ValuesIn(reader_cases()),
                         [](const ::testing::TestParamInfo<ScanCase> &info) {
                           // GoogleTest requires unique names, and the row's index provides that
                           // even if two descriptions become equal once their punctuation is
                           // replaced.
                           std::string name = std::to_string(info.index) + "_";
                           for (const char *p = info.param.what; *p != '\0'; p++) {
                             // Test names may hold only letters, digits and underscores. The cast
                             // is needed because isalnum is undefined for negative char values.
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// ---- the reader outside the table ----

TEST(StoreReader, NullStream) {
  kovpasswd_privates state{};
  LogCapture log;
  EXPECT_EQ(getkovfilepwent(&state, nullptr), nullptr);
  // Must stop the test when it fails, since the lines below index the first entry.
  ASSERT_EQ(log.entries().size(), 1u) << log.dump();
  EXPECT_EQ(log.entries()[0].level, 0);
  EXPECT_EQ(log.entries()[0].text, "getkovfilepwent: Bad password file pointer.\n");
}

// Pins down the lifetime of a returned record: it is valid until the next call with the same
// state, and a caller that needs it longer must copy the name and the hashes, not the pointers.
TEST(StoreReader, RecordIsOverwrittenByTheNextCall) {
  TempDir dir;
  std::string path = dir.file("kovpasswd");
  // eve differs from bob in name, hashes and flags, so each of these fields shows whether it was
  // overwritten. Her X-filled fields also check that a hash pointer goes back to null after a
  // record that had one.
  kovtest::write_file(path, kov_line("bob", 1000, H11, H22) + "eve:1001:" + X32 + ":" + X32 +
                                ":[DU         ]:LCT-00000000:\n");
  FILE *fp = fopen(path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  kovpasswd_privates state{};
  kov_passwd *first = getkovfilepwent(&state, fp);
  ASSERT_NE(first, nullptr);
  const char *first_name = first->kov_name;
  const unsigned char *first_lm = first->kov_passwd;
  ASSERT_NE(first_lm, nullptr);
  // The copy has to be taken before the second call, after which first_name reads differently.
  std::string copied = first_name;

  kov_passwd *second = getkovfilepwent(&state, fp);
  // With first and second the same pointer, the checks through first below look at eve's data.
  ASSERT_EQ(second, first) << "one buffer per backend state";
  EXPECT_STREQ(first_name, "eve") << "the name pointer of the first record now reads eve";
  EXPECT_EQ(first->kov_passwd, nullptr);
  EXPECT_EQ(first->acct_ctrl, 0x0011);
  EXPECT_EQ(copied, "bob") << "a caller keeps what it copied";
  fclose(fp);
}

// Two streams on one file, each with its own position and its own state. The second is read one
// record further than the first; if the buffers were shared, ra would then name eve instead of
// bob.
TEST(StoreReader, TwoStatesAreIndependent) {
  TempDir dir;
  std::string path = dir.file("kovpasswd");
  kovtest::write_file(path, kov_line("bob", 1000, H11, H22) + kov_line("eve", 1001, H22, H11));
  FILE *a = fopen(path.c_str(), "rb");
  FILE *b = fopen(path.c_str(), "rb");
  kovpasswd_privates sa{};
  kovpasswd_privates sb{};
  kov_passwd *ra = getkovfilepwent(&sa, a);
  kov_passwd *rb1 = getkovfilepwent(&sb, b);
  kov_passwd *rb2 = getkovfilepwent(&sb, b);
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(rb2, nullptr);
  // Within one state the pointer stays the same from call to call; only what it points to changes.
  EXPECT_EQ(rb1, rb2);
  EXPECT_STREQ(ra->kov_name, "bob");
  EXPECT_STREQ(rb2->kov_name, "eve");
  fclose(a);
  fclose(b);
}

// A failed read gives null just like end of file, but without the end-of-file message. A caller
// that must tell the two apart can ask ferror, which is still set after the call.
TEST(StoreReader, ReadErrorEndsTheScanWithoutAMessage) {
  TempDir dir;
  std::string path = dir.file("kovpasswd");
  // The file holds a valid record, so the null below cannot come from an empty file.
  kovtest::write_file(path, kov_line("bob", 1000, H11, H22));
  FILE *fp = fopen(path.c_str(), "ab");  // a stream that cannot be read
  ASSERT_NE(fp, nullptr);
  kovpasswd_privates state{};
  LogCapture log;
  EXPECT_EQ(getkovfilepwent(&state, fp), nullptr);
  EXPECT_TRUE(ferror(fp));
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  fclose(fp);
}

// Every field gets a non-zero value first, so one that the init function leaves alone would fail
// its check. Both hash pointers must end up null, not merely point at zeroed bytes.
TEST(StoreReader, InitClearsEveryField) {
  unsigned char bytes[16] = {1};
  kov_passwd pw;
  pw.kov_userid = 5;
  pw.kov_name = "x";
  pw.kov_passwd = bytes;
  pw.kov_nt_passwd = bytes;
  pw.acct_ctrl = 0x10;
  pw.pass_last_set_time = 77;
  pdb_init_kov(&pw);
  EXPECT_EQ(pw.kov_userid, 0u);
  EXPECT_EQ(pw.kov_name, nullptr);
  EXPECT_EQ(pw.kov_passwd, nullptr);
  EXPECT_EQ(pw.kov_nt_passwd, nullptr);
  EXPECT_EQ(pw.acct_ctrl, 0);
  EXPECT_EQ(pw.pass_last_set_time, 0);
}

// A whole file of the kinds of line a real installation collects.
TEST(StoreReader, MixedFixtureFile) {
  std::string content =
      kovtest::read_file(std::string(KOV_FIXTURE_DIR) + "/format/mixed.kovpasswd");
  // Reports an empty fixture directly, before the scan would fail on the first missing record.
  ASSERT_FALSE(content.empty());
  // mallory and broken appear only among the messages, because a negative uid and a bad LM field
  // cost the record. carol loses just her LM hash: her line still gives the NT hash, flags and
  // time.
  check_scan(
      content,
      {
          {"alice", 1000, H11, H22, 0x0010, 0x5F5E1000},
          {"oldstyle", 1001, H11, std::nullopt, 0x0010, 0},
          {"guest", 1002, std::nullopt, std::nullopt, 0x0014, 0},
          {"host$", 1003, H11, H22, 0x0080, 0},
          {"carol", 1005, std::nullopt, H22, 0x0211, 0x61000000},
          {"dave", 1006, H11, H22, 0x0010, 0},
      },
      {SKIP, SKIP, returning("alice", 1000), returning("oldstyle", 1001), returning("guest", 1002),
       SKIP, returning("host$", 1003), negative("mallory"), malformed("broken", "no terminating :"),
       invalidated("carol"), returning("carol", 1005), returning("dave", 1006), END});
}

// `content` as a password file in `dir`, open for reading (null on failure).
FILE *open_written(const TempDir &dir, const std::string &content) {
  std::string path = dir.file("kovpasswd");
  kovtest::write_file(path, content);
  return fopen(path.c_str(), "rb");
}

// Every message of the reader carries the reader's name in its header,
// whichever step of it writes the message.
TEST(StoreReader, LogHeadersNameTheReader) {
  // Holds at least one line for each kind of complaint: no colon, negative uid, uid too large, uid
  // not a number, LM field too short and too long, an invalidated LM hash and a non-hex one, with
  // bob as an ordinary record at the end.
  const std::string file =
      "# comment\n\nno colon\nneg:-1:\nbig:4294967296:\nbad:x:\n" + std::string("short:1:0123\n") +
      "lm:1:" + H11 + "X\n" + "inv:1:" + X32 + ":" + H22 + ":[U          ]:LCT-00000000:\n" +
      "hex:1:" + std::string(32, 'G') + ":" + H22 + ":\n" + kov_line("bob", 1000, H11, H22);
  TempDir dir;
  FILE *fp = open_written(dir, file);
  ASSERT_NE(fp, nullptr);
  kovpasswd_privates state{};
  LogCapture log;
  // The body is empty because only the log matters here. Bad lines do not stop the loop; it ends
  // at end of file.
  while (getkovfilepwent(&state, fp) != nullptr) {
  }
  // Goes back to the start and clears the end-of-file mark, so the scan by name passes over the
  // same lines again.
  rewind(fp);
  EXPECT_EQ(getkovfilepwnam(&state, fp, "nobody"), nullptr);
  fclose(fp);
  // The first pass logs 14 messages: two skips, six dropped lines, inv and hex with two each, bob
  // with one, and the end. The scan by name repeats at least the six complaints about dropped
  // lines, which makes 20. The bound keeps the loop below from passing on a nearly empty log.
  EXPECT_GE(log.entries().size(), 20u) << log.dump();
  for (const auto &e : log.entries()) {
    // This holds for the messages of getkovfilepwnam too: its scan logs under the reader's name,
    // not its own.
    EXPECT_EQ(e.func, "getkovfilepwent") << e.text;
  }
}

// The scan for one name returns the first record of it, compared as the
// lookups compare names, and gives every line before it the same checks and
// level-0 messages as the reader; only the record returned is decoded.
TEST(StoreReader, ScanForANameChecksEveryLineAndDecodesTheMatch) {
  // Three lines are bad: neg, big and the first bob, whose LM field is one character too long.
  // That bob must be passed over although its name matches, which leaves Bob with uid 1000 as the
  // first match and bob with uid 1001 as the second.
  const std::string file =
      "neg:-1:\nbig:4294967296:\n" + kov_line("alice", 1, H11, H22) + "bob:1:" + H11 + "X\n" +
      kov_line("Bob", 1000, H11, H22, "DU         ", "0000ABCD") + kov_line("bob", 1001, H22, H11);
  TempDir dir;
  FILE *fp = open_written(dir, file);
  ASSERT_NE(fp, nullptr);
  // Collects the texts of level-0 entries only, as the lower-priority messages of the two kinds of
  // scan differ: the reader also reports alice as returned.
  auto level0 = [](const LogCapture &log) {
    std::vector<std::string> texts;
    for (const auto &e : log.entries()) {
      if (e.level == 0) texts.push_back(e.text);
    }
    return texts;
  };
  kovpasswd_privates state{};
  std::vector<std::string> by_reader;
  {
    // The plain reader sets the standard. The block ends this capture before the next one starts,
    // so the two logs do not mix.
    LogCapture log;
    while (kov_passwd *pw = getkovfilepwent(&state, fp)) {
      // Stops at the same record the scan by name must stop at, so both logs cover the same
      // stretch of the file.
      if (strcasecmp(pw->kov_name, "bob") == 0) break;
    }
    by_reader = level0(log);
  }
  rewind(fp);
  LogCapture log;
  // Asked for in capitals to show that case is ignored; the record keeps the spelling of the file,
  // "Bob".
  kov_passwd *got = getkovfilepwnam(&state, fp, "BOB");
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->kov_name, "Bob");
  EXPECT_EQ(got->kov_userid, 1000u);
  ASSERT_NE(got->kov_passwd, nullptr);
  EXPECT_EQ(hex_of(got->kov_passwd), H11);
  ASSERT_NE(got->kov_nt_passwd, nullptr);
  EXPECT_EQ(hex_of(got->kov_nt_passwd), H22);
  EXPECT_EQ(got->acct_ctrl, 0x0011);
  EXPECT_EQ(got->pass_last_set_time, 0xABCD);
  EXPECT_EQ(level0(log), by_reader);
  EXPECT_EQ(level0(log).size(), 3u) << log.dump();
  EXPECT_EQ(log.count_containing("returning passwd entry"), 1) << "only the match is decoded";
  // No rewind comes before this call, so the scan goes on after the last match and finds the other
  // bob. The call after it runs to the end and gives null.
  EXPECT_EQ(getkovfilepwnam(&state, fp, "bob")->kov_userid, 1001u) << "the next one from there";
  EXPECT_EQ(getkovfilepwnam(&state, fp, "bob"), nullptr);

  // The same for a test of the uid.
  rewind(fp);
  // Empties the capture, otherwise the counts below would include the messages of the scans by
  // name.
  log.clear();
  const uint32_t want_uid = 1001;
  // Captures nothing, so it can be passed as a plain function pointer. The uid it looks for
  // travels through the void pointer and must outlive the call.
  auto uid_is = [](uint32_t uid, const void *arg) {
    return uid == *static_cast<const uint32_t *>(arg);
  };
  // This scan runs past Bob to the last line. Its level-0 messages still equal by_reader, because
  // no bad line stands between the two records.
  got = getkovfilepwuid(&state, fp, uid_is, &want_uid);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->kov_name, "bob");
  ASSERT_NE(got->kov_passwd, nullptr);
  // H22 shows that the second bob was decoded, since Bob with uid 1000 has H11 as his LM hash.
  EXPECT_EQ(hex_of(got->kov_passwd), H22);
  EXPECT_EQ(level0(log), by_reader);
  EXPECT_EQ(log.count_containing("returning passwd entry"), 1);
  fclose(fp);
}

// ---- the kernel of the grammar on its own ----

TEST(StoreGrammar, ParseUid) {
  struct Case {
    const char *line;
    kov_uid_result result;
    // Signed like the function's output, so the largest uid, 4294967295, appears as -1.
    int uid;
    // Index of the first character after the uid's colon, where the LM field starts. For
    // "bob:1000:" that is 3 + 1 + 4 + 1 = 9.
    size_t lm_pos;
  };
  const Case cases[] = {
      {"bob:1000:rest", KOV_UID_OK, 1000, 9},
      {"bob:007:", KOV_UID_OK, 7, 8},
      {"b:4294967295:", KOV_UID_OK, -1, 13},
      {"bob:-5:", KOV_UID_NEGATIVE, 0, 0},
      {"bob:x12:", KOV_UID_NOT_NUMBER, 0, 0},
      {"bob::", KOV_UID_NOT_NUMBER, 0, 0},
      {"bob:", KOV_UID_NOT_NUMBER, 0, 0},
      {"bob:+5:", KOV_UID_NOT_NUMBER, 0, 0},
      {"bob: 5:", KOV_UID_NOT_NUMBER, 0, 0},
      {"bob:12x:", KOV_UID_NO_COLON, 0, 0},
      {"bob:12", KOV_UID_NO_COLON, 0, 0},
      {"b:4294967296:", KOV_UID_OUT_OF_RANGE, 0, 0},
      {"b:99999999999999999999999:", KOV_UID_OUT_OF_RANGE, 0, 0},
      {"b:000000000004294967295:", KOV_UID_OK, -1, 24},
      {"b:4294967296x:", KOV_UID_NO_COLON, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    int uid = 0;
    size_t lm = 0;
    // The parser is given the index of the first colon, so each line in the table has to contain
    // one.
    size_t name_end = strchr(c.line, ':') - c.line;
    EXPECT_EQ(kov_parse_uid(c.line, name_end, &uid, &lm), c.result);
    // The outputs are compared only on success; the zeros in the other rows are fillers.
    if (c.result == KOV_UID_OK) {
      EXPECT_EQ(uid, c.uid);
      EXPECT_EQ(lm, c.lm_pos);
    }
  }
}

// Only the first eight characters count, and whatever follows them is ignored. A shorter string
// fails at its terminating NUL. Signs and blanks are refused although strtol would skip over them.
// This is why the reader gives time 0 for seven digits.
TEST(StoreGrammar, IsHex8) {
  EXPECT_TRUE(kov_is_hex8("0123abcD"));
  EXPECT_TRUE(kov_is_hex8("FFFFFFFF:"));
  EXPECT_TRUE(kov_is_hex8("123456789"));
  EXPECT_FALSE(kov_is_hex8("1234567"));
  EXPECT_FALSE(kov_is_hex8("1234567:"));
  EXPECT_FALSE(kov_is_hex8("1234G678"));
  EXPECT_FALSE(kov_is_hex8("-1234567"));
  EXPECT_FALSE(kov_is_hex8(""));
  EXPECT_FALSE(kov_is_hex8(" 1234567"));
}

// The one grammar function, line by line from a real file through the
// module's reader: the verdict, the fields and what is lost of a record.
TEST(StoreGrammar, ParseLineGivesVerdictFieldsAndLoss) {
  struct Case {
    const char *what;
    std::string line;  // with its newline, or without for the last line
    kov_line_verdict verdict;
    size_t name_end = 0;  // from KOV_LINE_NEGATIVE_UID on
    int uid = 0;          // a record's
    size_t L = 0;         // a record's
    const char *why = nullptr;
    const char *loss = nullptr;  // a record's, null: nothing lost
  };
  const std::string fields = H11 + ":" + H22 + ":[U          ]:LCT-00000000:";
  const std::vector<Case> cases = {
      {"full form", "bob:1000:" + fields + "\n", KOV_LINE_RECORD, 3, 1000, 9},
      {"ten uid digits (past the quick look)", "b:4294967295:" + fields + "\n", KOV_LINE_RECORD, 1,
       -1, 13},
      {"name past the quick look's window", std::string(40, 'n') + ":7:" + fields + "\n",
       KOV_LINE_RECORD, 40, 7, 43},
      {"oldest form", "old:5:" + H11 + ":\n", KOV_LINE_RECORD, 3, 5, 6},
      {"empty", "\n", KOV_LINE_BLANK},
      {"comment", "# bob:1000:" + fields + "\n", KOV_LINE_BLANK},
      {"NUL first", std::string("\0bob:1:", 7) + fields + "\n", KOV_LINE_NUL_FIRST},
      {"no colon", "no colon here\n", KOV_LINE_NO_COLON},
      {"negative uid", "neg:-5:" + fields + "\n", KOV_LINE_NEGATIVE_UID, 3, 0, 0, "negative uid"},
      {"uid not number", "bad:x1:" + fields + "\n", KOV_LINE_MALFORMED, 3, 0, 0, "uid not number"},
      {"uid out of range", "big:4294967296:" + fields + "\n", KOV_LINE_MALFORMED, 3, 0, 0,
       "uid out of range"},
      {"no ':' after the uid", "bob:12x:" + fields + "\n", KOV_LINE_MALFORMED, 3, 0, 0,
       "no : after uid"},
      {"passwd too short", "bob:1:" + H11.substr(1) + "\n", KOV_LINE_MALFORMED, 3, 0, 0,
       "passwd too short"},
      {"no terminating ':'", "bob:1:" + H11 + "X\n", KOV_LINE_MALFORMED, 3, 0, 0,
       "no terminating :"},
      {"carriage return", "bob:1000:" + fields + "\r\n", KOV_LINE_RECORD, 3, 1000, 9, nullptr,
       "ends in a carriage return (the file was saved with DOS line ends)"},
      {"NUL in the fields", "bob:1000:" + H11 + ":" + std::string("\0", 1) + fields + "\n",
       KOV_LINE_RECORD, 3, 1000, 9, nullptr, "holds a NUL byte: what follows it is not read"},
      {"longer than the reader takes", "bob:1000:" + fields + std::string(200, 'z') + "\n",
       KOV_LINE_RECORD, 3, 1000, 9, nullptr,
       "longer than 255 bytes: the rest of the line is not read"},
      {"LM not hexadecimal", "bob:1000:" + std::string(32, 'g') + fields.substr(32) + "\n",
       KOV_LINE_RECORD, 3, 1000, 9, nullptr, "the LM hash is not hexadecimal: no LM hash is read"},
      {"text after the NT field", "bob:1000:" + H11 + ":" + H22 + ":junk\n", KOV_LINE_RECORD, 3,
       1000, 9, nullptr, "text after the NT hash field, which is ignored"},
      {"time tag in lower case", "bob:1000:" + H11 + ":" + H22 + ":[U          ]:lct-0000abcd:\n",
       KOV_LINE_RECORD, 3, 1000, 9},
      {"seven time digits", "bob:1000:" + H11 + ":" + H22 + ":[U          ]:LCT-1234567:\n",
       KOV_LINE_RECORD, 3, 1000, 9, nullptr,
       "the last-change field is not LCT- and 8 hexadecimal digits"},
      {"last line without a newline", "bob:1000:" + fields, KOV_LINE_RECORD, 3, 1000, 9, nullptr,
       "the last line has no newline"},
  };
  std::string content;
  for (const Case &c : cases) content += c.line;
  TempDir dir;
  const std::string path = dir.file("kovpasswd");
  kovtest::write_file(path, content);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  KovLineReader lines(fd);
  LogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    struct kov_line line;
    ASSERT_EQ(lines.next(&line), KOV_READ_LINE);
    struct kov_line_fields f = {};
    EXPECT_EQ(kov_parse_line(&line, &f, true), c.verdict);
    if (c.verdict != KOV_LINE_BLANK && c.verdict != KOV_LINE_NUL_FIRST &&
        c.verdict != KOV_LINE_NO_COLON) {
      EXPECT_EQ(f.name_end, c.name_end);
    }
    if (c.verdict == KOV_LINE_RECORD) {
      EXPECT_EQ(f.uid, c.uid);
      EXPECT_EQ(f.L, c.L);
      EXPECT_STREQ(f.loss, c.loss);
      struct kov_line_fields unjudged = {};
      kov_parse_line(&line, &unjudged);
      EXPECT_EQ(unjudged.loss, nullptr) << "the loss is judged only when asked";
    } else {
      EXPECT_STREQ(f.why, c.why);
      EXPECT_EQ(f.loss, nullptr);
    }
  }
  struct kov_line end;
  EXPECT_EQ(lines.next(&end), KOV_READ_END);
  close(fd);
  EXPECT_TRUE(log.entries().empty()) << "the grammar logs nothing\n" << log.dump();
}

// The form of a record line from L, which decides whether a change can
// rewrite its fields in place.
TEST(StoreGrammar, FormOfALine) {
  struct Case {
    const char *what;
    std::string tail;  // what follows "bob:1000:" up to the end of the text
    kov_line_form form;
    size_t seen = 0;  // 0: the whole text, as if it ended in a newline
  };
  const std::string hashes = H11 + ":" + H22 + ":";
  const std::vector<Case> cases = {
      {"full form", hashes + "[U          ]:LCT-12345678:", KOV_FORM_FULL},
      {"time tag in lower case", hashes + "[U          ]:lct-1234abcd:", KOV_FORM_FULL},
      {"text after the full form", hashes + "[U          ]:LCT-12345678:more", KOV_FORM_FULL},
      {"full form, the last ':' not seen",
       hashes + "[U          ]:LCT-12345678:", KOV_FORM_FLAGS_ONLY, 9 + kLineEndFromL},
      {"no NT field", H11 + ":", KOV_FORM_NO_NT},
      {"NT field without its ':'", H11 + ":" + H22 + "X", KOV_FORM_NO_NT},
      {"old form", hashes, KOV_FORM_OLD},
      {"old form with text", hashes + "no flags", KOV_FORM_OLD},
      {"flags of 10", hashes + "[U         ]:LCT-12345678:", KOV_FORM_OTHER_FLAGS},
      {"flags of 12", hashes + "[U           ]:LCT-12345678:", KOV_FORM_OTHER_FLAGS},
      {"flags without a time", hashes + "[U          ]:", KOV_FORM_FLAGS_ONLY},
      {"seven time digits", hashes + "[U          ]:LCT-1234567:", KOV_FORM_FLAGS_ONLY},
      {"another tag", hashes + "[U          ]:XYZ-12345678:", KOV_FORM_FLAGS_ONLY},
      {"no ':' after the time", hashes + "[U          ]:LCT-12345678X", KOV_FORM_FLAGS_ONLY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "bob:1000:" + c.tail;
    const size_t seen = c.seen != 0 ? c.seen : text.size() + 1;
    EXPECT_EQ(kov_form_of(text.c_str(), seen, 9), c.form);
  }
}

// ---- the writer ----

struct Line {
  char *p;
  explicit Line(char *q) : p(q) {}
  ~Line() { free(p); }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
};

// Stores the pointers as given, without copying, so the name and the hash arrays must outlive the
// record. Initialising first means no field stays undefined.
kov_passwd record(const char *name, uint32_t uid, const unsigned char *lm, const unsigned char *nt,
                  uint16_t flags, time_t lct) {
  kov_passwd pw;
  pdb_init_kov(&pw);
  pw.kov_name = name;
  pw.kov_userid = uid;
  pw.kov_passwd = lm;
  pw.kov_nt_passwd = nt;
  pw.acct_ctrl = flags;
  pw.pass_last_set_time = lct;
  return pw;
}

const unsigned char B11[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                               0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
const unsigned char B22[16] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                               0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
// Uses every hex digit, and starts with 0x00 and 0x01 so that a lost leading zero or a wrong byte
// order shows in the text.
const unsigned char BMIX[16] = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
                                0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0xFF};

// A null hash is written as NO PASSWORD when flag 0x0004 is set and as X otherwise. Times are cut
// to their low 32 bits, so -1 becomes FFFFFFFF and 0x100000000 becomes 00000000. The writer
// accepts an empty name as well.
TEST(StoreWriter, WritesTheFullForm) {
  struct Case {
    kov_passwd pw;
    std::string line;
  };
  const Case cases[] = {
      {record("bob", 1000, B11, B22, 0x0010, 0x5F5E1000),
       "bob:1000:" + H11 + ":" + H22 + ":[U          ]:LCT-5F5E1000:\n"},
      {record("np", 0, nullptr, nullptr, 0x0014, 0),
       "np:0:" + NOPW + ":" + NOPW + ":[NU         ]:LCT-00000000:\n"},
      {record("x", 4294967295u, nullptr, nullptr, 0x0010, -1),
       "x:4294967295:" + X32 + ":" + X32 + ":[U          ]:LCT-FFFFFFFF:\n"},
      {record("ws$", 12, BMIX, B22, 0x0080, 1),
       "ws$:12:000123456789ABCDEFFEDCBA987654FF:" + H22 + ":[W          ]:LCT-00000001:\n"},
      {record("", 1, B11, B11, 0x0011, 0x100000000LL),
       ":1:" + H11 + ":" + H11 + ":[DU         ]:LCT-00000000:\n"},
  };
  for (const Case &c : cases) {
    Line line(format_new_kovpasswd_entry(&c.pw));
    ASSERT_NE(line.p, nullptr);
    EXPECT_EQ(std::string(line.p), c.line);
    size_t uid_digits = std::to_string(c.pw.kov_userid).size();
    // The fixed part is 96 characters: 2 colons around the uid, 33 for each hash with its colon,
    // 13 for the bracketed flags, 14 for the time with its marker and colons, and the newline.
    EXPECT_EQ(strlen(line.p), strlen(c.pw.kov_name) + uid_digits + 96);
  }
}

// The pieces a change writes the fields from L with are the bytes of the
// whole line the append writes.
TEST(StoreWriter, PiecesWriteTheLineFromL) {
  const kov_passwd records[] = {
      record("bob", 1000, B11, B22, 0x0010, 0x5F5E1000),
      record("np", 0, nullptr, nullptr, 0x0014, 0),
      record("x", 4294967295u, nullptr, B22, 0x0010, -1),
      record("ws$", 12, BMIX, nullptr, 0x0080, 0x100000001LL),
  };
  for (const kov_passwd &pw : records) {
    SCOPED_TRACE(pw.kov_name);
    Line line(format_new_kovpasswd_entry(&pw));
    ASSERT_NE(line.p, nullptr);
    char fields[kFullFromL + 1] = {};
    char *p = kov_put_hash_fields(fields, pw.kov_passwd, pw.kov_nt_passwd, pw.acct_ctrl);
    EXPECT_EQ(p, fields + kFlagsFromL);
    p = kov_put_flags_field(p, pw.acct_ctrl);
    EXPECT_EQ(p, fields + kFlagsColonFromL);
    *p++ = ':';
    p = kov_put_time_field(p, pw.pass_last_set_time);
    EXPECT_EQ(p, fields + kFullFromL);
    const std::string whole(line.p);
    const size_t L = strlen(pw.kov_name) + 1 + std::to_string(pw.kov_userid).size() + 1;
    EXPECT_EQ(whole.substr(L), std::string(fields, kFullFromL) + "\n");
  }
}

TEST(StoreWriter, EveryStorableRecordReadsBackEqual) {
  // Both long names sit exactly on the limit of 158 characters for name and uid digits: 157 + 1
  // and 148 + 10. The resulting line has 253 characters and a newline, which the reader sees
  // whole.
  const std::string name157(157, 'n');
  const std::string name148(148, 'm');
  // Only values that survive a round trip belong here: times between 0 and 0xFFFFFFFF, and flags
  // other than 0, because 0 reads back as 0x0010.
  const kov_passwd cases[] = {
      record("bob", 1000, B11, B22, 0x0010, 0x5F5E1000),
      record("mix", 77, BMIX, BMIX, 0x0010, 123456789),
      record("root", 0, B11, nullptr, 0x0010, 0),
      record("nopw", 5, nullptr, nullptr, 0x0014, 0),    // NO PASSWORD placeholder
      record("nohash", 6, nullptr, nullptr, 0x0010, 0),  // X placeholder
      record("ntonly", 7, nullptr, B22, 0x0011, 4),
      record("max", 4294967295u, B11, B22, 0x0010, 0xFFFFFFFF),
      record("ws$", 1010, B11, B22, 0x0080, 1),
      record("srv$", 1011, B11, B22, 0x0100, 1),
      record("many", 8, B11, B22, 0x07FF, 2),  // eleven flags: the field is full
      record("high", 9, B11, B22, 0xF010, 3),
      record("dxl", 10, B11, B22, 0x0611, 0x7FFFFFFF),
      record("has space", 12, B11, B22, 0x0010, 6),
      record("x#y", 13, B11, B22, 0x0010, 7),
      record(name157.c_str(), 1, B11, B22, 0x0211, 0x12345678),  // 157 + 1 = 158
      record(name148.c_str(), 4294967295u, B11, B22, 0x0211, 0x12345678),
  };
  TempDir dir;
  std::string path = dir.file("kovpasswd");
  std::string content;
  for (const kov_passwd &pw : cases) {
    // Ties the two halves together: whatever this check lets through must come back unchanged from
    // the reader.
    ASSERT_EQ(kov_record_unstorable_reason(&pw), nullptr) << pw.kov_name;
    Line line(format_new_kovpasswd_entry(&pw));
    ASSERT_NE(line.p, nullptr);
    content += line.p;
  }
  kovtest::write_file(path, content);
  FILE *fp = fopen(path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  kovpasswd_privates state{};
  LogCapture log;
  for (const kov_passwd &want : cases) {
    SCOPED_TRACE(want.kov_name);
    kov_passwd *got = getkovfilepwent(&state, fp);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->kov_name, want.kov_name);
    EXPECT_EQ(got->kov_userid, want.kov_userid);
    // Stops the test if just one side is null, because memcmp below must not get a null pointer.
    ASSERT_EQ(got->kov_passwd == nullptr, want.kov_passwd == nullptr);
    if (want.kov_passwd) {
      EXPECT_EQ(memcmp(got->kov_passwd, want.kov_passwd, 16), 0);
    }
    ASSERT_EQ(got->kov_nt_passwd == nullptr, want.kov_nt_passwd == nullptr);
    if (want.kov_nt_passwd) {
      EXPECT_EQ(memcmp(got->kov_nt_passwd, want.kov_nt_passwd, 16), 0);
    }
    EXPECT_EQ(got->acct_ctrl, want.acct_ctrl);
    EXPECT_EQ(got->pass_last_set_time, want.pass_last_set_time);
  }
  EXPECT_EQ(getkovfilepwent(&state, fp), nullptr);
  fclose(fp);
  for (const auto &e : log.entries()) {
    // Level 0 is where the reader complains about a line. Messages such as "returning" or
    // "invalidated" have higher levels and are expected here.
    EXPECT_GT(e.level, 0) << "no complaint about written lines: " << e.text;
  }
}

TEST(StoreWriter, TimesAreWrittenAsTheirLow32Bits) {
  struct Case {
    time_t written;
    const char *digits;
    // Differs from the written value when that does not fit 32 bits: the digits are read as an
    // unsigned number, so -1 comes back as 4294967295 and 0x100000001 as 1.
    time_t read_back;
  };
  const Case cases[] = {
      {0, "00000000", 0},
      {-1, "FFFFFFFF", 4294967295LL},
      {0xFFFFFFFFLL, "FFFFFFFF", 4294967295LL},
      {0x100000001LL, "00000001", 1},
      {0xABCDEF, "00ABCDEF", 0xABCDEF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.digits);
    kov_passwd pw = record("t", 1, B11, B22, 0x0010, c.written);
    Line line(format_new_kovpasswd_entry(&pw));
    ASSERT_NE(line.p, nullptr);
    std::string s = line.p;
    EXPECT_NE(s.find(std::string(":LCT-") + c.digits + ":\n"), std::string::npos) << s;
    check_scan(s, {{"t", 1, H11, H22, 0x0010, c.read_back}}, {returning("t", 1), END});
  }
}

// Flags of 0 can be written but not told apart from 0x0010 afterwards, because the reader replaces
// a decoded 0 with that default.
TEST(StoreWriter, AcctCtrlZeroReadsBackAsNormal) {
  kov_passwd pw = record("z", 1, B11, B22, 0, 0);
  Line line(format_new_kovpasswd_entry(&pw));
  ASSERT_NE(line.p, nullptr);
  check_scan(line.p, {{"z", 1, H11, H22, 0x0010, 0}}, {returning("z", 1), END});
}

// The field is dropped as a whole, not cut to eleven letters, which leaves "::" in the line. The
// reader finds no '[' there and treats the line as old form, so the flags come back as 0x0010 and
// the time 3 as 0.
TEST(StoreWriter, TooManyFlagsForTheFieldLeaveNoFlagsField) {
  kov_passwd pw = record("all", 1, B11, B22, 0x0FFF, 3);  // twelve flags
  Line line(format_new_kovpasswd_entry(&pw));
  ASSERT_NE(line.p, nullptr);
  EXPECT_EQ(std::string(line.p), "all:1:" + H11 + ":" + H22 + "::LCT-00000003:\n");
  check_scan(line.p, {{"all", 1, H11, H22, 0x0010, 0}}, {returning("all", 1), END});
}

TEST(StoreWriter, ALongNameGivesALineTheReaderSeesOnlyPartly) {
  // Name, uid and their colons take 203 characters and the LM field with its colon 33, so only 19
  // of the NT digits lie within the first 255. The record after it shows that the cut-off rest of
  // the line is not read as a line of its own.
  const std::string name(200, 'a');
  kov_passwd pw = record(name.c_str(), 1, B11, B22, 0x0011, 0x12345678);
  Line line(format_new_kovpasswd_entry(&pw));
  ASSERT_NE(line.p, nullptr);
  EXPECT_GE(strlen(line.p), 297u);
  EXPECT_EQ(strlen(line.p), 200u + 1 + 96);
  // Within 255 characters only the LM field fits: the NT field counts as
  // absent, so the NT digits stand where the flags would be (old form).
  check_scan(std::string(line.p) + kov_line("next", 2, H11, H22),
             {{name, 1, H11, std::nullopt, 0x0010, 0}, {"next", 2, H11, H22, 0x0010, 0}},
             {returning(name, 1), returning("next", 2), END});
}

TEST(StoreWriter, OneCharacterPastTheBoundLosesTheTime) {
  // The line has 162 + 95 = 257 characters before the newline. The reader keeps 255 and so loses
  // the closing colon and the last time digit; the seven digits left are no valid time, which
  // gives 0, while the flags are still complete.
  const std::string name(161, 'n');  // 161 + 1 uid digit = 162
  kov_passwd pw = record(name.c_str(), 1, B11, B22, 0x0011, 0x12345678);
  EXPECT_NE(kov_record_unstorable_reason(&pw), nullptr);
  Line line(format_new_kovpasswd_entry(&pw));
  ASSERT_NE(line.p, nullptr);
  check_scan(line.p, {{name, 1, H11, H22, 0x0011, 0}}, {returning(name, 1), END});
}

// ---- which records can be stored ----

TEST(StoreUnstorable, Reasons) {
  struct Case {
    std::string name;
    uint32_t uid;
    const char *reason;
  };
  const Case cases[] = {
      {"bob", 1000, nullptr},
      {"", 0, "empty user name"},
      {"bo#b", 1, nullptr},
      {"ws$", 1, nullptr},
      {"a b", 1, nullptr},
      {"a:b", 1, "user name contains ':'"},
      {":", 1, "user name contains ':'"},
      {"a\nb", 1, "user name contains a line break"},
      {"a\rb", 1, "user name contains a line break"},
      {"bob\n", 1, "user name contains a line break"},
      {"#bob", 1, "user name begins with '#'"},
      {"#", 1, "user name begins with '#'"},
      // Up to 161 characters of name and uid digits the reader sees every
      // field up to the last digit of the time.
      {std::string(160, 'n'), 1, nullptr},
      {std::string(161, 'n'), 0, "user name and uid too long for a line"},
      {std::string(161, 'n'), 1, "user name and uid too long for a line"},
      {std::string(162, 'n'), 1, "user name and uid too long for a line"},
      {std::string(163, 'n'), 1, "user name and uid too long for a line"},
      {std::string(159, 'n'), 10, nullptr},
      {std::string(160, 'n'), 10, "user name and uid too long for a line"},
      {std::string(151, 'n'), 4294967295u, nullptr},
      {std::string(152, 'n'), 4294967295u, "user name and uid too long for a line"},
      {std::string(254, 'n'), 1, "user name and uid too long for a line"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " chars" : c.name);
    kov_passwd pw = record(c.name.c_str(), c.uid, nullptr, nullptr, 0x0010, 0);
    const char *got = kov_record_unstorable_reason(&pw);
    if (c.reason == nullptr) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.reason);
    }
  }
}

// Flags are storable when their text fills the 11 places of the field
// exactly; the twelfth flag has no place.
TEST(StoreUnstorable, FlagsBeyondTheField) {
  // What counts is the number of flags set, not which ones: 0x07FF has eleven and fits, while
  // 0x0FFF and 0x1FFE have twelve each and do not.
  const struct {
    uint16_t flags;
    bool storable;
  } cases[] = {{0x0000, true},  {0x0010, true},  {0x07FF, true}, {0xF010, true},
               {0x0FFF, false}, {0xFFFF, false}, {0x1FFE, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(kov_flags_fit(c.flags), c.storable);
    const char *why = kov_flags_unstorable_reason(c.flags);
    // The yes-or-no function and the one giving a reason must agree for every value, as callers
    // may use either.
    EXPECT_EQ(why == nullptr, c.storable);
    if (why != nullptr) {
      EXPECT_STREQ(why, "account flags do not fit the flags field");
    }
  }
}

// The writer does not check names, so callers must ask kov_record_unstorable_reason first. This
// line would be read as user "a" with the uid text "b", which the reader rejects as not a number.
TEST(StoreUnstorable, WriterItselfRefusesNothing) {
  kov_passwd pw = record("a:b", 1, B11, B22, 0x0010, 0);
  Line line(format_new_kovpasswd_entry(&pw));
  ASSERT_NE(line.p, nullptr);
  EXPECT_EQ(std::string(line.p).substr(0, 6), "a:b:1:");
}

}  // namespace
