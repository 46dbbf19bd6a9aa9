// The chunked reader (KovLineReader) against the stream reader
// (kov_read_line): the same lines, byte for byte and flag for flag, from the
// same files, at every chunk size from one byte up, so that every line end,
// NUL byte and long line falls on a chunk boundary somewhere; the scans over
// it give the records and messages of the scans over a stream; and the
// quick record check never says "record" where the full check does not.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "kovadmin_check_cases.h"
#include "kovpasswd_store.h"
#include "kovtest.h"
#include "stdio_oracle.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::LogCapture;

// What a test compares of one line.
struct Seen {
  std::string text;   // up to the first NUL, as every parse sees it
  std::string shown;  // the first min(bytes, kLineMax) bytes of the buffer
  size_t len, bytes;
  bool has_newline, ends_in_newline, whole;
  bool operator==(const Seen &) const = default;
};

std::string describe(const std::vector<Seen> &lines) {
  std::string out;
  for (const Seen &s : lines) {
    out += "[" + s.text + "] len " + std::to_string(s.len) + " bytes " + std::to_string(s.bytes) +
           (s.has_newline ? " nl" : "") + (s.ends_in_newline ? " ends" : "") +
           (s.whole ? " whole" : "") + "\n";
  }
  return out;
}

Seen seen(const struct kov_line &line) {
  size_t shown = line.bytes - (line.ends_in_newline ? 1 : 0);
  shown = shown < kLineMax ? shown : kLineMax;
  return {line.text,        std::string(line.text, shown), line.len,  line.bytes,
          line.has_newline, line.ends_in_newline,          line.whole};
}

// The lines of `path` by kov_read_line, and how the reading ended.
std::vector<Seen> stream_lines(const std::string &path, kov_read_result *end) {
  std::vector<Seen> lines;
  FILE *fp = fopen(path.c_str(), "rb");
  EXPECT_NE(fp, nullptr);
  struct kov_stdio_line line;
  while ((*end = kov_read_line(fp, &line)) == KOV_READ_LINE) {
    lines.push_back(seen(line));
  }
  fclose(fp);
  return lines;
}

// The same by a KovLineReader in chunks of `chunk` bytes; the offsets are
// checked on the way: each line begins where the one before ended.
std::vector<Seen> chunk_lines(const std::string &path, size_t chunk, kov_read_result *end) {
  std::vector<Seen> lines;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  {
    KovLineReader reader(fd, 0, chunk);
    struct kov_line line;
    off_t at = 0;
    while ((*end = reader.next(&line)) == KOV_READ_LINE) {
      EXPECT_EQ(line.offset, at) << "line " << lines.size();
      at += static_cast<off_t>(line.bytes);
      EXPECT_EQ(reader.position(), at);
      lines.push_back(seen(line));
    }
    EXPECT_EQ(reader.error(), 0);
  }
  close(fd);
  return lines;
}

struct Content {
  const char *what;
  std::string bytes;
};

std::vector<Content> contents() {
  const std::string rec = kov_line("alice", 1000, hex32(0x11), hex32(0x12));
  auto line_of = [](size_t n, char c) { return std::string(n, c) + "\n"; };
  std::string many;
  for (int i = 0; i < 300; i++) {
    many += kov_line("user" + std::to_string(i), 1000 + i, hex32(i), hex32(i + 1));
  }
  // Lines of the old form (no flags, no time) in runs long and short among
  // common ones, a Bob of each form among them.
  std::string forms;
  for (int i = 0; i < 400; i++) {
    std::string l = kov_line(i % 50 == 49 ? "Bob" : "user" + std::to_string(i), 1000 + i, hex32(i),
                             hex32(i + 1));
    bool old_form = i < 150 || i % 7 == 0 || (i > 300 && i < 330);
    forms += old_form ? l.substr(0, l.find(':', l.find(':', l.find(':') + 1) + 1) + 34) + "\n" : l;
  }
  return {
      {"empty", ""},
      {"one newline", "\n"},
      {"blank lines", "\n\n\n"},
      {"one record", rec},
      {"no final newline", rec + rec.substr(0, rec.size() - 1)},
      {"NUL first", std::string("\0bob:1:\n", 8) + rec},
      {"NUL inside", std::string("bob\0:1:x\n", 9) + rec},
      {"NUL inside, no newline", rec + std::string("bob:1\0x", 7)},
      {"only NUL bytes", std::string(300, '\0') + "\n" + rec},
      {"line of 253", line_of(253, 'a') + rec},
      {"line of 254", line_of(254, 'a') + rec},
      {"line of 255", line_of(255, 'a') + rec},
      {"line of 256", line_of(256, 'a') + rec},
      {"line of 257", line_of(257, 'a') + rec},
      {"line of 255 at the end, no newline", rec + std::string(255, 'a')},
      {"line of 256 at the end, no newline", rec + std::string(256, 'a')},
      {"NUL after 255 bytes", std::string(260, 'a') + std::string(1, '\0') + "x\n" + rec},
      {"NUL at 254", std::string(254, 'a') + std::string(1, '\0') + "\n" + rec},
      {"a line longer than a chunk", line_of(70000, 'x') + rec},
      {"a long line with a NUL early",
       std::string(10, 'y') + std::string(1, '\0') + std::string(5000, 'y') + "\n" + rec},
      {"a long last line without newline", rec + std::string(9000, 'z')},
      {"carriage returns", "a:1:\r\n\r\n" + rec},
      {"many records", many},
      {"records of the old form and the common one", forms},
  };
}

TEST(ChunkReader, GivesTheLinesTheStreamReaderGives) {
  kovtest::TempDir dir;
  const std::string path = dir.file("kovpasswd");
  std::vector<size_t> chunks = {1,   2,   3,   7,   31,   32,   33,        100,
                                254, 255, 256, 257, 1000, 4096, kScanChunk};
  for (const Content &c : contents()) {
    SCOPED_TRACE(c.what);
    kovtest::write_file(path, c.bytes);
    kov_read_result stream_end;
    std::vector<Seen> want = stream_lines(path, &stream_end);
    EXPECT_EQ(stream_end, KOV_READ_END);
    for (size_t chunk : chunks) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      kov_read_result end;
      std::vector<Seen> got = chunk_lines(path, chunk, &end);
      EXPECT_EQ(end, KOV_READ_END);
      EXPECT_TRUE(got == want) << "chunks:\n" << describe(got) << "stream:\n" << describe(want);
    }
  }
}

// From an offset on: the lines from there, their offsets in the file.
TEST(ChunkReader, StartsAtTheOffsetGiven) {
  kovtest::TempDir dir;
  const std::string path = dir.file("kovpasswd");
  const std::string a = kov_line("alice", 1000, hex32(1), hex32(2));
  const std::string b = kov_line("bob", 1001, hex32(3), hex32(4));
  kovtest::write_file(path, a + b);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  KovLineReader reader(fd, static_cast<off_t>(a.size()), 7);
  struct kov_line line;
  ASSERT_EQ(reader.next(&line), KOV_READ_LINE);
  EXPECT_EQ(line.offset, static_cast<off_t>(a.size()));
  EXPECT_EQ(std::string(line.text), b.substr(0, b.size() - 1));
  EXPECT_EQ(reader.next(&line), KOV_READ_END);
  EXPECT_EQ(reader.next(&line), KOV_READ_END);
  close(fd);
}

// A descriptor that cannot be read: the error, and again on every call.
TEST(ChunkReader, AReadErrorStays) {
  kovtest::TempDir dir;
  const std::string path = dir.file("kovpasswd");
  kovtest::write_file(path, "a:1:\n");
  int fd = open(path.c_str(), O_WRONLY);  // pread of a descriptor open for writing: EBADF
  ASSERT_GE(fd, 0);
  KovLineReader reader(fd);
  struct kov_line line;
  EXPECT_EQ(reader.next(&line), KOV_READ_ERROR);
  EXPECT_EQ(reader.error(), EBADF);
  EXPECT_EQ(reader.next(&line), KOV_READ_ERROR);
  close(fd);
}

// Every password file the tests know: the check cases, the fuzz findings
// and the fuzz seeds, and the contents above.
std::vector<Content> every_file() {
  std::vector<Content> files = contents();
  for (const auto &c : check_cases::kCases) {
    files.push_back({c.name, c.content});
  }
  static std::vector<std::string> names;  // the texts of `what` below
  names.reserve(10000);
  for (const char *target : {"fuzz_reader", "fuzz_update"}) {
    for (const std::string &d : {std::string(KOV_FIXTURE_DIR) + "/fuzz/" + target,
                                 std::string(KOV_SOURCE_DIR) + "/fuzz/corpus/" + target}) {
      DIR *dp = opendir(d.c_str());
      if (dp == nullptr) {
        continue;
      }
      while (const struct dirent *e = readdir(dp)) {
        if (e->d_name[0] != '.' && names.size() < names.capacity()) {
          names.push_back(d + "/" + e->d_name);
          files.push_back({names.back().c_str(), kovtest::read_file(names.back())});
        }
      }
      closedir(dp);
    }
  }
  return files;
}

// What a scan gave: the records' fields and every message, in order.
std::string scan_story(const LogCapture &log, const std::vector<std::string> &records) {
  std::string out;
  for (const std::string &r : records) {
    out += "record " + r + "\n";
  }
  for (const auto &e : log.entries()) {
    out += std::to_string(e.level) + " " + e.func + ": " + e.text;
  }
  return out;
}

std::string record_text(const kov_passwd *pw) {
  std::string out = std::string(pw->kov_name) + " " + std::to_string(pw->kov_userid) + " " +
                    std::to_string(pw->acct_ctrl) + " " +
                    std::to_string(static_cast<long long>(pw->pass_last_set_time));
  for (const unsigned char *h : {pw->kov_passwd, pw->kov_nt_passwd}) {
    out += h == nullptr ? " -" : " " + std::string(reinterpret_cast<const char *>(h), 16);
  }
  return out;
}

bool uid_is_1001(uint32_t uid, const void *) { return uid == 1001; }

// One kind of scan both ways: by a stream and by a reader in chunks.
enum class Scan { kAll, kName, kUid };

std::string stream_scan(const std::string &path, Scan kind, const char *name = "Bob") {
  LogCapture log;
  std::vector<std::string> records;
  kovpasswd_privates state{};
  FILE *fp = fopen(path.c_str(), "rb");
  for (;;) {
    kov_passwd *pw = kind == Scan::kAll    ? getkovfilepwent(&state, fp)
                     : kind == Scan::kName ? getkovfilepwnam(&state, fp, name)
                                           : getkovfilepwuid(&state, fp, uid_is_1001, nullptr);
    if (pw == nullptr) {
      break;
    }
    records.push_back(record_text(pw));
  }
  fclose(fp);
  return scan_story(log, records) + "error " + std::to_string(state.pw_read_error) + " last name " +
         state.user_name;
}

std::string chunk_scan(const std::string &path, Scan kind, size_t chunk, const char *name = "Bob") {
  LogCapture log;
  std::vector<std::string> records;
  kovpasswd_privates state{};
  int fd = open(path.c_str(), O_RDONLY);
  {
    KovLineReader lines(fd, 0, chunk);
    struct kov_line line;
    for (;;) {
      kov_passwd *pw = kind == Scan::kAll ? kov_scan_all(&state, &lines, &line)
                       : kind == Scan::kName
                           ? kov_scan_name(&state, &lines, name, &line)
                           : kov_scan_uid(&state, &lines, uid_is_1001, nullptr, &line);
      if (pw == nullptr) {
        break;
      }
      records.push_back(record_text(pw));
      EXPECT_EQ(lines.position(), line.offset + static_cast<off_t>(line.bytes));
    }
  }
  close(fd);
  return scan_story(log, records) + "error " + std::to_string(state.pw_read_error) + " last name " +
         state.user_name;
}

TEST(ChunkScan, GivesTheRecordsAndMessagesOfTheStreamScan) {
  kovtest::TempDir dir;
  const std::string path = dir.file("kovpasswd");
  for (const Content &c : every_file()) {
    SCOPED_TRACE(c.what);
    kovtest::write_file(path, c.bytes);
    for (Scan kind : {Scan::kAll, Scan::kName, Scan::kUid}) {
      SCOPED_TRACE(static_cast<int>(kind));
      const std::string want = stream_scan(path, kind);
      for (size_t chunk : {size_t{1}, size_t{100}, size_t{257}, kScanChunk}) {
        EXPECT_EQ(chunk_scan(path, kind, chunk), want) << "chunk " << chunk;
      }
    }
  }
}

// A scan for a name passes over the common line where it lies; only the
// same lines may be passed over as the stream scan passes over. Files of
// well-formed lines with names near the one looked for (the same length, the
// same first letter, another case), each file with a few bytes changed at
// random to what ends, cuts or spoils a line there: a NUL byte, a newline,
// a tab, a colon, a '#', a letter of the name, a byte above 0x7F, or one
// byte more or less. Some lines are comments of a record's form.
TEST(ChunkScan, PassesOverOnlyWhatTheStreamScanPassesOver) {
  kovtest::TempDir dir;
  const std::string path = dir.file("kovpasswd");
  const char *names[] = {"bob", "Bob", "BOB", "bab", "rob", "bo", "bobb", "x", "b0b"};
  const char bytes[] = {'\0', '\n', '\t', ':', '#', 'b', 'B', 'o', '\xff', '7'};
  std::mt19937 random(20261222);
  for (int round = 0; round < 300; round++) {
    std::string file;
    for (int i = 0; i < 40; i++) {
      file += random() % 8 == 0 ? "#" : "";  // a comment of a record's form
      file += kov_line(names[random() % std::size(names)] + std::string(i % 3 == 0 ? "" : "x"),
                       static_cast<uint32_t>(random() % 2000000000), hex32(i), hex32(i + 3));
    }
    for (int k = 1 + static_cast<int>(random() % 3); k > 0; k--) {
      size_t at = random() % file.size();
      switch (random() % 3) {
        case 0:
          file[at] = bytes[random() % sizeof bytes];
          break;
        case 1:
          file.insert(at, 1, bytes[random() % sizeof bytes]);
          break;
        default:
          file.erase(at, 1);
      }
    }
    kovtest::write_file(path, file);
    for (const char *name : {"Bob", "bo", "x"}) {
      const std::string want = stream_scan(path, Scan::kName, name);
      for (size_t chunk : {size_t{150}, size_t{257}, kScanChunk}) {
        ASSERT_EQ(chunk_scan(path, Scan::kName, chunk, name), want)
            << "name " << name << ", chunk " << chunk << ", file:\n"
            << file;
      }
    }
  }
}

// The quick check of a line against the full one, on lines made of the
// bytes that matter to it: colons, digits, NUL bytes, a minus, letters,
// bytes above 0x7F, at every position of its window and beyond.
TEST(PlainRecord, SaysRecordOnlyWhereTheFullCheckDoes) {
  const char alphabet[] = {':', '0', '1', '9', '\0', '-', 'a', 'Z', '\x80', '\xff', '/', ';'};
  std::mt19937 random(20261221);
  unsigned plain = 0;
  for (int i = 0; i < 200000; i++) {
    char buf[kLineBufSize];
    memset(buf, 'x', sizeof buf);
    size_t n = random() % 80;
    bool shaped = random() % 2 == 0;  // a name, a uid and a full LM field, now and then
    for (size_t j = 0; j < n; j++) {
      buf[j] = alphabet[random() % sizeof alphabet];
    }
    if (shaped) {
      size_t name = random() % 24, digits = 1 + random() % 11;
      for (size_t j = 0; j < name && j < n; j++) buf[j] = 'a' + random() % 26;
      if (name < n) buf[name] = ':';
      for (size_t j = name + 1; j <= name + digits && j < n; j++) buf[j] = '0' + random() % 10;
      if (name + digits + 1 < n) buf[name + digits + 1] = ':';
      if (name + digits + 34 < n && random() % 4 != 0) buf[name + digits + 34] = ':';
    }
    buf[n] = '\0';
    size_t len = strlen(buf) + (random() % 2);  // with or without its newline
    struct kov_line_fields quick = {}, full = {};
    if (!kov_line_is_plain_record(buf, len, &quick)) {
      continue;
    }
    plain++;
    ASSERT_EQ(kov_check_line(buf, len, &full), KOV_LINE_RECORD) << std::string(buf, n);
    EXPECT_EQ(quick.name_end, full.name_end);
    EXPECT_EQ(quick.L, full.L);
    EXPECT_EQ(kov_uid_of(buf, &quick), full.uid);
  }
  EXPECT_GT(plain, 1000u) << "the lines made must reach the quick check's yes";
}

}  // namespace

namespace {

// ---- faults of the reads themselves, through the reliability shim ----

// A file of a few chunks, with lines that chunk ends cut.
std::string chunks_of_lines() {
  std::string out;
  for (int i = 0; out.size() < 3 * kScanChunk + 1000; i++) {
    out += kov_line("user" + std::to_string(i), 1000 + i, hex32(i), hex32(i + 7));
  }
  return out;
}

using ArmFn = void (*)();

// In the process with the shim: the lines of the file by the reader, armed.
std::vector<Seen> armed_chunk_lines(const std::string &path, kov_read_result *end, int *err) {
  auto arm = reinterpret_cast<ArmFn>(dlsym(RTLD_DEFAULT, "rel_fault_arm"));
  auto disarm = reinterpret_cast<ArmFn>(dlsym(RTLD_DEFAULT, "rel_fault_disarm"));
  EXPECT_NE(arm, nullptr) << "shim not loaded";
  std::vector<Seen> lines;
  if (arm == nullptr) {
    return lines;
  }
  int fd = open(path.c_str(), O_RDONLY);
  arm();
  {
    KovLineReader reader(fd);
    struct kov_line line;
    while ((*end = reader.next(&line)) == KOV_READ_LINE) {
      lines.push_back(seen(line));
    }
    *err = reader.error();
  }
  disarm();
  close(fd);
  using ReportFn = void (*)(char *, size_t);
  auto report = reinterpret_cast<ReportFn>(dlsym(RTLD_DEFAULT, "rel_fault_report"));
  char counts[512] = "";
  report(counts, sizeof counts);
  EXPECT_NE(strstr(counts, "fired=1"), nullptr) << "the fault did not fire: " << counts;
  return lines;
}

// Reads that return less than asked, at the first chunk or a later one:
// the lines are the same.
TEST(ChunkReaderFault, ShortReadsGiveTheSameLines) {
  const char *nth = getenv("READER_FAULT_NTH");
  if (nth == nullptr) {
    kovtest::TempDir dir;
    for (const char *n : {"1", "2", "4"}) {
      SCOPED_TRACE(n);
      kovtest::write_file(dir.file("kovpasswd"), chunks_of_lines());
      kovtest::rerun_current_test(
          KOV_HELPER(rel_fault_shim),
          {"READER_FAULT_NTH=" + std::string(n), "REL_FAULT_PATH=" + dir.file("kovpasswd"),
           "REL_FAULT_CALL=read", "REL_FAULT_ERRNO=short", "REL_FAULT_NTH=" + std::string(n)});
    }
    return;
  }
  const std::string path = getenv("REL_FAULT_PATH");
  kov_read_result stream_end, end;
  std::vector<Seen> want = stream_lines(path, &stream_end);
  int err = 0;
  std::vector<Seen> got = armed_chunk_lines(path, &end, &err);
  EXPECT_EQ(end, KOV_READ_END);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A read that fails in the middle of a chunk (the read before it short, up
// to the line that cannot be read): the lines before it, then the error, as
// a stream gives them.
TEST(ChunkReaderFault, AReadErrorInAChunkEndsTheLinesThere) {
  const char *nth = getenv("READER_FAULT_NTH");
  if (nth == nullptr) {
    kovtest::TempDir dir;
    for (const char *n : {"1", "2", "300", "1500"}) {
      SCOPED_TRACE(n);
      kovtest::write_file(dir.file("kovpasswd"), chunks_of_lines());
      kovtest::rerun_current_test(
          KOV_HELPER(rel_fault_shim),
          {"READER_FAULT_NTH=" + std::string(n), "REL_FAULT_PATH=" + dir.file("kovpasswd"),
           "REL_FAULT_CALL=fgets", "REL_FAULT_ERRNO=EIO", "REL_FAULT_NTH=" + std::string(n)});
    }
    return;
  }
  const std::string path = getenv("REL_FAULT_PATH");
  kov_read_result stream_end, end;
  std::vector<Seen> all = stream_lines(path, &stream_end);
  int err = 0;
  std::vector<Seen> got = armed_chunk_lines(path, &end, &err);
  const size_t before = static_cast<size_t>(atoi(nth)) - 1;
  EXPECT_EQ(end, KOV_READ_ERROR);
  EXPECT_EQ(err, EIO);
  ASSERT_EQ(got.size(), before);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
}

}  // namespace

namespace {

// The line kov_scan_line_of finds for a name (the update's), and the line
// of the record a lookup of the name reads: where each begins, -1 for none.
std::pair<off_t, off_t> found_lines(const std::string &path, const std::string &name) {
  kovpasswd_privates state{};
  int fd = open(path.c_str(), O_RDONLY);
  struct kov_line line;
  off_t update = -1, lookup = -1;
  {
    LogCapture quiet(-1);
    KovLineReader lines(fd, 0, 100);
    if (kov_scan_line_of(&state, &lines, name.c_str(), "mod_kovfilepwd_entry", &line) != nullptr) {
      update = line.offset;
    }
  }
  {
    LogCapture quiet(-1);
    KovLineReader lines(fd);
    if (kov_scan_name(&state, &lines, name.c_str(), &line) != nullptr) {
      lookup = line.offset;
    }
  }
  close(fd);
  return {update, lookup};
}

// The update changes the line that every lookup of the name reads, in every
// file the tests know, for every name in it and a few that are in none.
TEST(UpdateSearch, FindsTheLineTheLookupReads) {
  kovtest::TempDir dir;
  const std::string path = dir.file("kovpasswd");
  for (const Content &c : every_file()) {
    SCOPED_TRACE(c.what);
    kovtest::write_file(path, c.bytes);
    std::vector<std::string> names = {"bob", "BOB", "alice", "", "nobody"};
    {
      LogCapture quiet(-1);
      kovpasswd_privates state{};
      FILE *fp = fopen(path.c_str(), "rb");
      while (kov_passwd *pw = getkovfilepwent(&state, fp)) {
        names.emplace_back(pw->kov_name);
      }
      fclose(fp);
    }
    for (const std::string &name : names) {
      auto [update, lookup] = found_lines(path, name);
      EXPECT_EQ(update, lookup) << name;
    }
  }
}

}  // namespace
