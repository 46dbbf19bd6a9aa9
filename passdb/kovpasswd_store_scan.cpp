// The scans of the password file: the one reader loop (scan_records) over
// the lines of a KovLineReader, asking the grammar (kov_parse_line) about
// each line, logging what it says in the reader's words (or the update's),
// and decoding only the records that are wanted.
//
// The reader allocates nothing per line and never fails on bad content: it
// skips what it cannot parse, with a message.
//
// Cost: a scan for a name reads every line, so the work per line is what a
// lookup costs. Each line gets the checks that decide whether it is
// malformed (they decide its messages), the common well-formed line by one
// look at its first 32 bytes (kovpasswd_store_plain_sse2.h); the scan for a
// name passes over the unwanted lines of the full length where they lie;
// only a wanted line has its hashes, flags and time decoded.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "acct_codec.h"
#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_grammar.h"
#include "kovpasswd_store_index.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_plain_sse2.h"
#include "samu.h"
#include "util_mem.h"
#include "util_str.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The time digits as strtol with base 16 reads them, given that the eight
// characters at `p` are hexadecimal digits: exactly those eight unless more
// digits follow, which only strtol (with its overflow rule) may judge.
long parse_lct_hex(const char *p) {
  if (hex_digit(p[kLctDigits]) >= 0) return strtol(p, nullptr, 16);
  long v = 0;
  for (size_t i = 0; i < kLctDigits; i++) v = v * 16 + hex_digit(p[i]);
  return v;
}

// Every message of the reader, in its header and its text, carries the name
// the reader has always logged under, which those who read the log know.
constexpr const char *kReader = "getkovfilepwent";

// The line's name, cut to the state's buffer, into the state.
void take_name(struct kovpasswd_privates *state, const char *linebuf, size_t name_end) {
  // The name ends at the first ':', which lies within the first 255
  // characters, so at most 254 characters are copied.
  size_t len = name_end < sizeof(state->user_name) - 1 ? name_end : sizeof(state->user_name) - 1;
  memcpy(state->user_name, linebuf, len);
  state->user_name[len] = '\0';
}

// take_name for a plain record, whose name lies within the quick look's
// window.
void take_plain_name(struct kovpasswd_privates *state, const char *linebuf, size_t name_end) {
  static_assert(sizeof(state->user_name) >= kPlainRecordWindow);
  if (!kov_plain::copy_plain_name(state->user_name, linebuf, name_end)) {
    take_name(state, linebuf, name_end);
  }
}

// Which records a scan returns: every one, those of one name (compared as
// the lookups compare names), or those whose uid passes a test.
struct Wanted {
  const char *name = nullptr;  // null: any name
  size_t name_len = 0;
  bool (*uid_ok)(uint32_t uid, const void *arg) = nullptr;  // null: any uid
  const void *arg = nullptr;
  // The update's search (kov_scan_line_of) speaks as the update: its own
  // name in the messages, only malformed lines of the name reported, and
  // the line found is not decoded. Null: the reader's own voice.
  const char *update_op = nullptr;
  // The index to note each record line in as the scan passes it, and how
  // far the lines are noted (kovpasswd_store_index.h); null: none.
  struct kov_index *index = nullptr;

  // Whether the record of the line (its name the first `name_end`
  // characters of `linebuf`) is wanted, by its name and then by its uid.
  bool wants_name(const char *linebuf, size_t name_end) const {
    return name == nullptr || (name_end == name_len && strncasecmp(linebuf, name, name_len) == 0);
  }
  bool wants_uid(uint32_t uid) const { return uid_ok == nullptr || uid_ok(uid, arg); }
  // False when a name starting with byte `c` cannot be the wanted name
  // (its first byte differs from the name's first also in case), a quick
  // look before wants_name; true for every byte when any name is wanted.
  bool first_may_match(char c) const {
    unsigned char b = static_cast<unsigned char>(c);
    return (first_bytes[b / 64] >> (b % 64) & 1) != 0;
  }
  // Sets first_bytes for `name`: the bytes that strncasecmp takes for its
  // first, which it compares by tolower.
  void note_first_bytes() {
    const int first = tolower(static_cast<unsigned char>(name[0]));
    for (unsigned b = 0; b < 256; b++) {
      const bool may = name_len == 0 || tolower(static_cast<int>(b)) == first;
      first_bytes[b / 64] = may ? first_bytes[b / 64] | uint64_t{1} << (b % 64)
                                : first_bytes[b / 64] & ~(uint64_t{1} << (b % 64));
    }
  }
  uint64_t first_bytes[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
};

// A line that is no record, in the reader's words; the name is taken into
// the state for the message.
__attribute__((noinline)) void report_line(struct kovpasswd_privates *state, const char *linebuf,
                                           enum kov_line_verdict verdict,
                                           const struct kov_line_fields &f) {
  switch (verdict) {
    case KOV_LINE_NO_COLON:
      KOV_DEBUG_AS(kReader, 0, "getkovfilepwent: malformed password entry (no :)\n");
      return;
    case KOV_LINE_NEGATIVE_UID:
      take_name(state, linebuf, f.name_end);
      KOV_DEBUG_AS(kReader, 0, "getkovfilepwent: user name %s has a negative uid.\n",
                   state->user_name);
      return;
    default:
      take_name(state, linebuf, f.name_end);
      KOV_DEBUG_AS(kReader, 0, "getkovfilepwent: malformed password entry for user %s (%s)\n",
                   state->user_name, f.why);
      return;
  }
}

// report_line in the update's words: a line without ':' is reported
// whatever its name, any other malformed line only when it is of the name
// (a negative uid, whose '-' is no digit, as "uid not number").
__attribute__((noinline)) void report_line_for_update(const char *linebuf,
                                                      enum kov_line_verdict verdict,
                                                      const struct kov_line_fields &f,
                                                      const Wanted &wanted) {
  const char *op = wanted.update_op;
  if (verdict == KOV_LINE_NO_COLON) {
    KOV_DEBUG_AS(op, 0, "%s: malformed password entry (no :)\n", op);
  } else if (wanted.wants_name(linebuf, f.name_end)) {
    KOV_DEBUG_AS(op, 0, "%s: malformed password entry for user %s (%s)\n", op, wanted.name,
                 verdict == KOV_LINE_NEGATIVE_UID ? "uid not number" : f.why);
  }
}

// Both hash fields, from L on (the LM field and its ':' are there); gives F,
// where the flags field would begin.
size_t decode_hashes(struct kovpasswd_privates *state, const char *linebuf, size_t linebuf_len,
                     size_t L) {
  struct kov_passwd *pw_buf = &state->pw_buf;
  const char *user_name = state->user_name;
  const char *lm = linebuf + L + kLmFromL;
  pw_buf->kov_passwd = nullptr;
  switch (kov_read_hash(lm, state->kovpwd)) {
    case KOV_HASH_NO_PASSWORD:
      pw_buf->acct_ctrl |= ACB_PWNOTREQ;
      break;
    case KOV_HASH_PLACEHOLDER:
      KOV_DEBUG_AS(kReader, 10, "getkovfilepwent: LM password for user %s invalidated\n",
                   user_name);
      break;
    case KOV_HASH_HEX:
      pw_buf->kov_passwd = state->kovpwd;
      break;
    case KOV_HASH_NOT_HEX:
      KOV_DEBUG_AS(kReader, 0,
                   "getkovfilepwent: Malformed Lanman password entry for user %s (non hex chars)\n",
                   user_name);
      break;
  }

  // NT field: present only when its closing ':' lies within the line.
  pw_buf->kov_nt_passwd = nullptr;
  if (kov_has_nt_field(linebuf, linebuf_len, L)) {
    // "NO PASSWORD" here reads as no hash, as a placeholder does.
    if (kov_read_hash(linebuf + L + kNtFromL, state->kovntpwd) == KOV_HASH_HEX) {
      pw_buf->kov_nt_passwd = state->kovntpwd;
    }
    return L + kFlagsFromL;
  }
  return L + kNtFromL;
}

// The flags field at F and the time after it, or, in the old form, the
// machine-account rule.
void decode_flags_and_time(struct kovpasswd_privates *state, const char *linebuf, size_t F,
                           size_t name_len) {
  struct kov_passwd *pw_buf = &state->pw_buf;
  if (linebuf[F] != '[') {
    // Old form: no flags field, no time. Machine accounts end in '$'.
    if (name_len > 0 && state->user_name[name_len - 1] == '$') {
      pw_buf->acct_ctrl = static_cast<uint16_t>((pw_buf->acct_ctrl & ~ACB_NORMAL) | ACB_WSTRUST);
    }
    return;
  }
  const char *flags_end = strchr_m(linebuf + F, ']');
  uint16_t flags = static_cast<uint16_t>(pdb_decode_acct_ctrl(linebuf + F) & 0xFFFF);
  pw_buf->acct_ctrl = flags != 0 ? flags : ACB_NORMAL;

  // Optional ':' and a time field after the flags.
  const char *p = flags_end != nullptr ? flags_end + 1 : linebuf + F;
  if (p[0] == ':' && p[1] != '\0' && kov_is_time_field(p + 1)) {
    pw_buf->pass_last_set_time = static_cast<time_t>(parse_lct_hex(p + 1 + kLctTagLen));
  }
}

// The wanted record of a checked line, decoded into the state's record. Out
// of the line loop: one line of a scan gets here, or a listing's lines one by
// one, and the loop stays small.
__attribute__((noinline)) struct kov_passwd *decode_record(struct kovpasswd_privates *state,
                                                           const char *linebuf, size_t linebuf_len,
                                                           size_t name_end, int uidval, size_t L) {
  struct kov_passwd *pw_buf = &state->pw_buf;
  pw_buf->kov_name = state->user_name;
  pw_buf->kov_userid = static_cast<uint32_t>(uidval);
  size_t F = decode_hashes(state, linebuf, linebuf_len, L);
  KOV_DEBUG_AS(kReader, 5, "getkovfilepwent: returning passwd entry for user %s, uid %ld\n",
               state->user_name, static_cast<long>(uidval));
  decode_flags_and_time(state, linebuf, F, name_end);
  return pw_buf;
}

// The record of `line` into the state's record when it is wanted; null when
// the line is to be skipped (each line that is no record logs why) or is not
// a wanted record: those are checked but not decoded.
__attribute__((always_inline)) inline struct kov_passwd *take_line(struct kovpasswd_privates *state,
                                                                   const struct kov_line *line,
                                                                   const Wanted &wanted) {
  struct kov_line_fields f;
  bool plain;
  const enum kov_line_verdict verdict = kov_verdict_of(line, &f, &plain);
  const char *linebuf = line->text;
  if (verdict != KOV_LINE_RECORD) {
    if (verdict == KOV_LINE_BLANK) {
      const char *op = wanted.update_op != nullptr ? wanted.update_op : kReader;
      KOV_DEBUG_AS(op, 6, "%s: skipping comment or blank line\n", op);
    } else if (verdict == KOV_LINE_NUL_FIRST) {
      // A NUL byte first: nothing of the line can be read.
      kov_record_malformed();
    } else if (wanted.update_op != nullptr) {
      report_line_for_update(linebuf, verdict, f, wanted);
      kov_record_malformed();
    } else {
      report_line(state, linebuf, verdict, f);
      kov_record_malformed();
    }
    return nullptr;
  }
  if (plain) {
    take_plain_name(state, linebuf, f.name_end);
  } else {
    take_name(state, linebuf, f.name_end);
  }
  if (wanted.index != nullptr && line->ends_in_newline) {
    kov_index_note(wanted.index, line->offset, linebuf, f.name_end, static_cast<uint32_t>(f.uid));
  }
  if (!wanted.wants_name(linebuf, f.name_end) || !wanted.wants_uid(static_cast<uint32_t>(f.uid))) {
    return nullptr;
  }
  if (wanted.update_op != nullptr) {
    state->pw_buf.kov_name = state->user_name;
    state->pw_buf.kov_userid = static_cast<uint32_t>(f.uid);
    return &state->pw_buf;
  }
  return decode_record(state, linebuf, line->len, f.name_end, f.uid, f.L);
}

// The uid of a plain record whose name ends at `name_end`: its digits up to
// the next ':' (at most 9 of them).
uint32_t plain_uid(const char *p, size_t name_end) {
  uint32_t v = 0;
  for (const char *d = p + name_end + 1; *d != ':'; d++) {
    v = v * 10 + static_cast<uint32_t>(*d - '0');
  }
  return v;
}

// The lines of a KovLineReader, for scan_records.
struct ChunkLines {
  KovLineReader *reader;
  // A scan for a name passes over the lines that are not of the name
  // (kov_plain::full_length_line), and the state takes the name of the last
  // one, as take_line would have taken it.
  // A try that passes over no line makes the next tries wait, longer after
  // each such try in a row (1, 3, 7, ... up to 63 lines): a file of lines of
  // another form (the old form, without flags and time) then pays for a try
  // now and then only, and one such line among common ones costs one line.
  void pass_over(struct kovpasswd_privates *state, const Wanted &wanted) {
    if (wanted.name == nullptr || wanted.uid_ok != nullptr) {
      return;
    }
    if (wait > 0) {
      wait--;
      return;
    }
    size_t name_end = 0;
    auto unwanted = [&](const char *p, size_t n) {
      return !(n == wanted.name_len && wanted.first_may_match(p[0]) && wanted.wants_name(p, n));
    };
    const char *last;
    if (wanted.index == nullptr) {
      last = reader->pass_over([&](const char *p, size_t avail) {
        return kov_plain::full_length_line(p, avail, unwanted, &name_end);
      });
    } else {
      // Each line passed over is a plain record ending in its newline: noted
      // as take_line would note it.
      off_t at = reader->position();
      last = reader->pass_over([&](const char *p, size_t avail) {
        const size_t n = kov_plain::full_length_line(p, avail, unwanted, &name_end);
        if (n != 0) {
          kov_index_note(wanted.index, at, p, name_end, plain_uid(p, name_end));
          at += static_cast<off_t>(n);
        }
        return n;
      });
      if (last != nullptr) {
        // Only then: after a last line without its newline the position is
        // past a line that is not noted.
        kov_index_covered(wanted.index, at);
      }
    }
    if (last != nullptr) {
      take_plain_name(state, last, name_end);
      misses = 0;
    } else {
      misses = misses < kLongestWait ? misses + 1 : kLongestWait;
      wait = (1u << misses) - 1;
    }
  }
  static constexpr unsigned kLongestWait = 6;  // as a power of two
  unsigned misses = 0;                         // tries in a row that passed over none
  unsigned wait = 0;                           // lines to give before the next try
  enum kov_read_result next(struct kov_line *line) { return reader->next(line); }
  int error() const { return reader->error(); }
};

// The lines of another reader (kov_scan_source).
struct SourceLines {
  const struct kov_line_source *source;
  void pass_over(struct kovpasswd_privates *, const Wanted &) {}
  enum kov_read_result next(struct kov_line *line) { return source->next(source->arg, line); }
  int error() const { return source->error(source->arg); }
};

// The reader's one loop: the next record from the source's position, or
// the next wanted one, its line in `*line`.
template <typename Lines>
struct kov_passwd *scan_records(struct kovpasswd_privates *kovpasswd_state, Lines lines,
                                const Wanted &wanted, struct kov_line *line) {
  pdb_init_kov(&kovpasswd_state->pw_buf);
  kovpasswd_state->pw_buf.acct_ctrl = ACB_NORMAL;
  kovpasswd_state->pw_read_error = 0;

  for (;;) {
    lines.pass_over(kovpasswd_state, wanted);
    enum kov_read_result read = lines.next(line);
    if (read == KOV_READ_ERROR) {
      kovpasswd_state->pw_read_error = lines.error();
      return nullptr;
    }
    if (read == KOV_READ_END) {
      break;
    }
    struct kov_passwd *pw = take_line(kovpasswd_state, line, wanted);
    if (wanted.index != nullptr && line->ends_in_newline) {
      kov_index_covered(wanted.index, line->offset + static_cast<off_t>(line->bytes));
    }
    if (pw != nullptr) {
      return pw;
    }
  }

  if (wanted.update_op != nullptr) {
    KOV_DEBUG_AS(wanted.update_op, 4, "%s: end of file reached\n", wanted.update_op);
  } else {
    KOV_DEBUG_AS(kReader, 5, "getkovfilepwent: end of file reached.\n");
  }
  return nullptr;
}

struct kov_passwd *scan_chunks(struct kovpasswd_privates *kovpasswd_state, KovLineReader *reader,
                               const Wanted &wanted, struct kov_line *line) {
  struct kov_line own;
  return scan_records(kovpasswd_state, ChunkLines{reader}, wanted, line != nullptr ? line : &own);
}

Wanted wanted_name(const char *name) {
  Wanted wanted;
  wanted.name = name != nullptr ? name : "";
  wanted.name_len = strlen(wanted.name);
  wanted.note_first_bytes();
  return wanted;
}

Wanted wanted_uid(bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg) {
  Wanted wanted;
  wanted.uid_ok = uid_ok;
  wanted.arg = arg;
  return wanted;
}

}  // namespace

void pdb_init_kov(struct kov_passwd *user) { rep_memset_s(user, sizeof(*user), 0, sizeof(*user)); }

bool kov_scan_failed(struct kovpasswd_privates *kovpasswd_state, const char *op) {
  const int err = kovpasswd_state->pw_read_error;
  if (err == 0) {
    return false;
  }
  const char *path = kovpasswd_state->kovpasswd_file;
  KOV_FAIL(op, kov_cause_of_errno(err), err, "%s: read error on file %s. Error was %s\n", op,
           path != nullptr ? path : "(no path)", strerror(err));
  return true;
}

struct kov_passwd *kov_scan_all(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                struct kov_line *line) {
  return scan_chunks(kovpasswd_state, lines, Wanted{}, line);
}

struct kov_passwd *kov_scan_name(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                 const char *name, struct kov_line *line, struct kov_index *index) {
  Wanted wanted = wanted_name(name);
  wanted.index = index;
  return scan_chunks(kovpasswd_state, lines, wanted, line);
}

const struct kov_passwd *kov_scan_line_of(struct kovpasswd_privates *kovpasswd_state,
                                          KovLineReader *lines, const char *name, const char *op,
                                          struct kov_line *line, struct kov_index *index) {
  Wanted wanted = wanted_name(name);
  wanted.update_op = op;
  wanted.index = index;
  return scan_chunks(kovpasswd_state, lines, wanted, line);
}

struct kov_passwd *kov_scan_uid(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg,
                                struct kov_line *line, struct kov_index *index) {
  Wanted wanted = wanted_uid(uid_ok, arg);
  wanted.index = index;
  return scan_chunks(kovpasswd_state, lines, wanted, line);
}

enum kov_read_result kov_record_at(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                   struct kov_line *line, struct kov_record_key *key) {
  kovpasswd_state->pw_read_error = 0;
  const enum kov_read_result read = lines->next(line);
  if (read == KOV_READ_ERROR) {
    kovpasswd_state->pw_read_error = lines->error();
  }
  key->record = false;
  if (read != KOV_READ_LINE) {
    return read;
  }
  bool plain;
  const enum kov_line_verdict verdict = kov_verdict_of(line, &key->f, &plain);
  if (verdict == KOV_LINE_RECORD) {
    key->record = true;
    key->uid = static_cast<uint32_t>(key->f.uid);
  }
  return read;
}

struct kov_passwd *kov_take_record(struct kovpasswd_privates *kovpasswd_state,
                                   const struct kov_line *line, const struct kov_record_key *key,
                                   const char *name, const char *op) {
  pdb_init_kov(&kovpasswd_state->pw_buf);
  kovpasswd_state->pw_buf.acct_ctrl = ACB_NORMAL;
  kovpasswd_state->pw_read_error = 0;
  const char *linebuf = line->text;
  take_name(kovpasswd_state, linebuf, key->f.name_end);
  if (name != nullptr &&
      (key->f.name_end != strlen(name) || strncasecmp(linebuf, name, key->f.name_end) != 0)) {
    return nullptr;
  }
  if (op != nullptr) {
    kovpasswd_state->pw_buf.kov_name = kovpasswd_state->user_name;
    kovpasswd_state->pw_buf.kov_userid = key->uid;
    return &kovpasswd_state->pw_buf;
  }
  return decode_record(kovpasswd_state, linebuf, line->len, key->f.name_end, key->f.uid, key->f.L);
}

struct kov_passwd *kov_scan_source(struct kovpasswd_privates *kovpasswd_state,
                                   const struct kov_line_source *source, const char *name,
                                   bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg) {
  Wanted wanted = uid_ok != nullptr ? wanted_uid(uid_ok, arg) : Wanted{};
  if (name != nullptr) {
    wanted = wanted_name(name);
  }
  struct kov_line line;
  return scan_records(kovpasswd_state, SourceLines{source}, wanted, &line);
}
