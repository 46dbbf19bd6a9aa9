// The kovpasswd password file store.
//
// One account per line:
//
//   name:uid:LMHASH(32):NTHASH(32):[FLAGS 11 ]:LCT-XXXXXXXX:\n
//
// Positions count from L, the first byte after the ':' that ends the uid; the
// constants below name them, and the reader, the line writer and the in-place
// update all use them.
//
// Life cycle of every operation: a StoreSession (kovpasswd_store_session.h)
// opens the file (a change creates a missing one), takes the fcntl lock on
// byte 0 and, for changes, checks that the locked file is still the file at
// the path; the operation works on its stream; closing releases the lock.
// Nothing stays open between operations but the O_PATH descriptor of the
// instance's index (kovpasswd_store_index.h), which holds no lock. The lookups reach the session
// through startkovfilepwent and endkovfilepwent. The one record buffer lives
// in the backend state: a record that a scan returns is valid until the next
// scan with that state.
//
// Locks are fcntl record locks and belong to the process: closing any
// descriptor of the file drops all of the process's locks on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ntstatus.h"
#include "pdb_framework.h"

typedef char fstring[256];

// ---- the line layout, offsets from L ----

inline constexpr size_t kHashLen = 32;                                 // each hash field
inline constexpr size_t kLmFromL = 0;                                  // the LM field
inline constexpr size_t kLmColonFromL = kLmFromL + kHashLen;           // 32: ':' after it
inline constexpr size_t kNtFromL = kLmColonFromL + 1;                  // 33: the NT field
inline constexpr size_t kNtColonFromL = kNtFromL + kHashLen;           // 65: ':' after it
inline constexpr size_t kFlagsFromL = kNtColonFromL + 1;               // 66: '[' of the flags
inline constexpr size_t kFlagsLen = 13;                                // "[" 11 letters "]"
inline constexpr size_t kFlagsInnerLen = kFlagsLen - 2;                // 11: between the brackets
inline constexpr size_t kFlagsColonFromL = kFlagsFromL + kFlagsLen;    // 79: ':' after them
inline constexpr size_t kLctFromL = kFlagsColonFromL + 1;              // 80: "LCT-"
inline constexpr char kLctTag[] = "LCT-";                              // the time's tag
inline constexpr size_t kLctTagLen = sizeof(kLctTag) - 1;              // 4
inline constexpr size_t kLctDigits = 8;                                // hexadecimal time digits
inline constexpr size_t kLctFieldLen = kLctTagLen + kLctDigits + 1;    // 13: with its ':'
inline constexpr size_t kLineEndFromL = kLctFromL + kLctFieldLen - 1;  // 92: the last ':'
// The characters a full line has from L on, newline excluded (93).
inline constexpr size_t kFullFromL = kLineEndFromL + 1;

// The reader takes at most kLineMax characters of a line (fgets into a buffer
// of kLineBufSize); the rest of a longer line is dropped.
inline constexpr size_t kLineBufSize = 256;
inline constexpr size_t kLineMax = kLineBufSize - 1;
// The in-place update looks at one character less of a line (kLineMax - 1)
// and rewrites the flags and the time only when it sees the whole line up to
// its newline; a line it does not see whole it rewrites by replacement.
inline constexpr size_t kUpdateLineMax = kLineMax - 1;
// What can be stored is what reads back: every field up to the last digit of
// the time (name ':' uid ':' and kLineEndFromL characters from L) within the
// kLineMax characters the reader takes, 255 - 2 - 92 = 161 characters of name
// and uid digits.
inline constexpr size_t kMaxNameAndUid = kLineMax - 2 - kLineEndFromL;
static_assert(kMaxNameAndUid == 161);

// The fields an update may leave as the file holds them (kov_keep).
inline constexpr uint8_t kKeepLm = 1;
inline constexpr uint8_t kKeepNt = 2;
inline constexpr uint8_t kKeepFlags = 4;
inline constexpr uint8_t kKeepTime = 8;

// One parsed line. Owns no storage.
struct kov_passwd {
  uint32_t kov_userid;
  const char *kov_name;
  const unsigned char *kov_passwd;     // 16 bytes or null
  const unsigned char *kov_nt_passwd;  // 16 bytes or null
  uint16_t acct_ctrl;
  time_t pass_last_set_time;
  // For an update only: the fields (kKeep* bits) it leaves as the line holds
  // them at the time of the write; 0 writes every field the line has.
  uint8_t kov_keep;
};

// The state of one backend instance.
struct kovpasswd_privates {
  int pw_file_lock_depth;
  struct kov_passwd pw_buf;
  fstring user_name;
  unsigned char kovpwd[16];
  unsigned char kovntpwd[16];
  const char *kovpasswd_file;
  // The errno of the read that ended the last scan, 0 when it ended at the
  // end of the file or at a record (see kov_scan_failed).
  int pw_read_error;
  // What the last call of the backend met (KOV_FAIL, kovpasswd_store_failure.h),
  // for the host's last_failure method; the account it names, if any.
  struct pdb_failure last_failure;
  fstring last_failure_account;
  // Where the record lines of the file lie (kovpasswd_store_index.h): null
  // until a lookup builds it, and after kov_index_free.
  struct kov_index *index;
};

// The kinds of session: reading (shared lock; it neither creates a missing
// file nor sets the mode), changing (exclusive lock, the replaced-file
// check; a missing file is a failure), creating exclusively first, the
// in-place update (never creates the file), and the add's change, the one
// change that creates a missing file.
enum pwf_access_type {
  PWF_READ = 0,
  PWF_UPDATE = 1,
  PWF_CREATE = 2,
  PWF_UPDATE_IN_PLACE = 3,
  PWF_ADD = 4
};

// ---- the grammar of a line (kovpasswd_store_grammar.cpp) ----

enum kov_read_result { KOV_READ_LINE, KOV_READ_END, KOV_READ_ERROR };

// One line as the reader takes it (KovLineReader): what fits of it, the rest
// dropped.
struct kov_line {
  // The line's text: its first kLineMax bytes at most, the newline removed,
  // NUL-terminated (in the reader's own buffer, valid until its next line).
  char *text;
  size_t len;            // strlen of what was read, the newline included: the parse length
  size_t bytes;          // the line's bytes in the file, the newline included
  bool has_newline;      // the newline lies within the bytes read (a NUL may hide it from strlen)
  bool ends_in_newline;  // the line ends in a newline, not at the end of the file
  // Nothing of the line but its newline lies beyond the text: the line is
  // at most kLineMax bytes long without its newline.
  bool whole;
  off_t offset;  // where it begins in the file
};

// The length of `line` that the update's form checks work with: the length
// read, counting the end of a last line without a newline, or of a line of
// exactly kLineMax characters, as its newline, and at most kUpdateLineMax.
inline size_t kov_update_view(const struct kov_line &line) {
  const size_t seen = line.len + (!line.has_newline && line.whole ? 1 : 0);
  return seen < kUpdateLineMax ? seen : kUpdateLineMax;
}

// What a line is. A record is a line with a ':' ending the name, a uid that
// fits in 32 bits, the LM field and its ':' within the line; every other
// line is skipped by the reader.
enum kov_line_verdict {
  KOV_LINE_RECORD,
  KOV_LINE_NO_COLON,
  KOV_LINE_NEGATIVE_UID,
  KOV_LINE_MALFORMED,
  KOV_LINE_BLANK,     // empty, or a comment ('#' first): no record and no fault
  KOV_LINE_NUL_FIRST  // a NUL byte first: nothing of it can be read
};
struct kov_line_fields {
  size_t name_end;  // its first ':' (from KOV_LINE_NEGATIVE_UID on)
  int uid;          // a record's uid as a signed int (4294967295 is -1)
  size_t L;         // a record's L
  const char *why;  // for the message "malformed password entry ... (why)"
  // For a record when asked: what the reader drops or misreads of the line
  // (a long line's rest, what follows a NUL byte, a hash that is not
  // hexadecimal, text after the fields, ...); null when it reads all of it
  // as written. Quotes no byte of the line.
  const char *loss;
};
// The grammar of a line, the one place that says what a line's bytes are:
// its verdict, its fields (name_end from KOV_LINE_NEGATIVE_UID on, uid and L
// for a record, why for every malformed verdict but KOV_LINE_NO_COLON) and,
// with `judge_loss`, what is lost of a record. Pure: logs nothing. The
// scans, the update's search and the check ask it (the scans its inline
// part without the loss, kov_verdict_of in kovpasswd_store_grammar.h).
enum kov_line_verdict kov_parse_line(const struct kov_line *line, struct kov_line_fields *f,
                                     bool judge_loss = false);

// Its parts, which a caller may ask alone.
// True for a line (newline removed) that is no record and no fault: empty,
// or a comment ('#' first).
inline bool kov_line_is_blank_or_comment(const char *line) {
  return line[0] == '\0' || line[0] == '#';
}
enum kov_uid_result {
  KOV_UID_OK,
  KOV_UID_NEGATIVE,
  KOV_UID_NOT_NUMBER,
  KOV_UID_NO_COLON,
  KOV_UID_OUT_OF_RANGE  // more than 32 bits
};
// `line` holds the line (NUL-terminated, newline removed); `name_end` is the
// position of its first ':'. On KOV_UID_OK, `*uidval` is the 32-bit uid as a
// signed int (4294967295 is -1) and `*lm_pos` is L.
enum kov_uid_result kov_parse_uid(const char *line, size_t name_end, int *uidval, size_t *lm_pos);
// kov_parse_line's verdict for a line that is neither blank nor a comment,
// by the full check: `line` as for kov_parse_uid, `len` the length read
// (newline included when there was one).
enum kov_line_verdict kov_check_line(const char *line, size_t len, struct kov_line_fields *f);
// kov_parse_line's loss of a record line (`f` its fields).
const char *kov_record_loss(const struct kov_line *line, const struct kov_line_fields *f);
// The bytes kov_line_is_plain_record looks at: readable from the line's
// first byte on, whatever its length (the line buffers have them).
inline constexpr size_t kPlainRecordWindow = 32;
// A quick kov_check_line for the common line, whose name and uid end within
// its first kPlainRecordWindow bytes and whose uid has at most 9 digits: true
// only when kov_check_line gives KOV_LINE_RECORD, with its name_end and L in
// `*f` (uid not set: kov_uid_of gives it); false says nothing (ask
// kov_check_line). `line` and `len` as for kov_check_line.
bool kov_line_is_plain_record(const char *line, size_t len, struct kov_line_fields *f);
// The uid of a plain record (kov_line_is_plain_record true).
inline int kov_uid_of(const char *line, const struct kov_line_fields *f) {
  uint32_t v = 0;
  for (size_t i = f->name_end + 1; i + 1 < f->L; i++) {
    v = v * 10 + static_cast<uint32_t>(line[i] - '0');
  }
  return static_cast<int>(v);
}
// How the reader takes a hash field (`field` points at its first character):
// "NO PASSWORD", a placeholder ('*' or 'X' first), 32 hexadecimal digits
// (then `hash` holds their bytes), or anything else, which reads as no hash.
enum kov_hash_form { KOV_HASH_NO_PASSWORD, KOV_HASH_PLACEHOLDER, KOV_HASH_HEX, KOV_HASH_NOT_HEX };
enum kov_hash_form kov_read_hash(const char *field, unsigned char hash[16]);
// True when a record line (`line`, `len` and L as for kov_check_line) has an
// NT field: its closing ':' lies within the line.
bool kov_has_nt_field(const char *line, size_t len, size_t L);
// True when the eight characters at `p` are hexadecimal digits (a NUL fails).
bool kov_is_hex8(const char *p);
// True when the text at `p` is a time field: kLctTag in either case and
// kLctDigits hexadecimal digits.
bool kov_is_time_field(const char *p);
// The form of a record line from L on, as far as its first `seen`
// characters show it: no NT field (both hash fields and their ':' are not
// there), the old form (no flags field), a flags field of another width than
// kFlagsInnerLen, a flags field of that width without a complete time after
// it, or the full form (flags field, ':', time field, ':'), whose fields a
// change can rewrite in place.
enum kov_line_form {
  KOV_FORM_NO_NT,
  KOV_FORM_OLD,
  KOV_FORM_OTHER_FLAGS,
  KOV_FORM_FLAGS_ONLY,
  KOV_FORM_FULL
};
enum kov_line_form kov_form_of(const char *line, size_t seen, size_t L);

// ---- the scans: the one reader loop (kovpasswd_store_scan.cpp) ----

void pdb_init_kov(struct kov_passwd *user);
class KovLineReader;
struct kov_index;
// The scans over the lines of a KovLineReader: the next record, the next
// record whose name is `name` (compared as the lookups compare names), or
// whose uid passes `uid_ok(uid, arg)`. Every line gets the checks and
// messages that decide whether it is malformed; only the record returned
// has its hashes, flags and time decoded, into the state's buffers (valid
// until the next scan with that state). `line` (optional) is the scan's
// line: after a record, the record's line, its offset and its text (in the
// reader's buffer, valid until the reader's next line). `index` (optional):
// each record line the scan passes that ends in a newline is noted in it,
// the hit included (kovpasswd_store_index.h); it takes every line through
// the grammar then, the lines a scan for a name passes over too.
struct kov_passwd *kov_scan_all(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                struct kov_line *line = nullptr);
struct kov_passwd *kov_scan_name(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                 const char *name, struct kov_line *line = nullptr,
                                 struct kov_index *index = nullptr);
struct kov_passwd *kov_scan_uid(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg,
                                struct kov_line *line = nullptr, struct kov_index *index = nullptr);
// The update's search (kovpasswd_store_update.cpp): the first line of
// `name` that the reader takes as a record, in `*line` with its offset, the
// record's name and uid only (nothing decoded). Every line is checked as
// the scans check it; the messages are the update's, under `op`: a line
// without ':' whatever its name, other malformed lines only when they are
// of the name. Null at the end and on a read error (see kov_scan_failed).
const struct kov_passwd *kov_scan_line_of(struct kovpasswd_privates *kovpasswd_state,
                                          KovLineReader *lines, const char *name, const char *op,
                                          struct kov_line *line, struct kov_index *index = nullptr);
// One line at the reader's position, for a line the index names: read, and
// judged by the grammar without a message; `key` tells whether it is a
// record and, if so, its fields and uid. A
// read error sets pw_read_error as a scan does (kov_scan_failed).
struct kov_record_key {
  bool record;
  uint32_t uid;
  struct kov_line_fields f;
};
enum kov_read_result kov_record_at(struct kovpasswd_privates *kovpasswd_state, KovLineReader *lines,
                                   struct kov_line *line, struct kov_record_key *key);
// The record of such a line (kov_record_at: a record) as a scan for `name`
// would return it (`name` null: any name): null when the line is not of the name; decoded into the
// state, or with `op` (the update's search) its name and uid only.
struct kov_passwd *kov_take_record(struct kovpasswd_privates *kovpasswd_state,
                                   const struct kov_line *line, const struct kov_record_key *key,
                                   const char *name, const char *op);
// The same loop over the lines of another line reader, for a check of
// KovLineReader against a second one (fuzz/stdio_oracle.h): `next` gives
// lines as KovLineReader::next does, `error` the errno after a failed read.
// `name` null: any name; `uid_ok` null: any uid.
struct kov_line_source {
  enum kov_read_result (*next)(void *arg, struct kov_line *line);
  int (*error)(void *arg);
  void *arg;
};
struct kov_passwd *kov_scan_source(struct kovpasswd_privates *kovpasswd_state,
                                   const struct kov_line_source *source, const char *name,
                                   bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg);
// The scans give null both at the end of the file and after a read error; a
// caller that took null for the end would answer from part of the file (a
// short listing, an account "not found" that is there). After a null from a
// scan: true when the scan ended on a read error, which is then logged at
// level 0 under `op` with the file and the error and recorded as the failure
// of the running call; the errno is in pw_read_error.
bool kov_scan_failed(struct kovpasswd_privates *kovpasswd_state, const char *op);

// ---- the line writer (kovpasswd_store_line_writer.cpp) ----

// A new line (malloc; the caller frees it), newline included; null when
// memory is short. Flags that do not fit the flags field (kov_flags_fit)
// give a line without one.
char *format_new_kovpasswd_entry(const struct kov_passwd *newpwd);
// A record line written whole in place of `old_line` (the line's bytes in
// the file, its newline included when it has one, a record of the reader):
// the fields as format_new_kovpasswd_entry writes them, then every byte the
// old line has after its own fields (kov_fields_end), then the newline.
// Other programs keep fields of their own after ours; a rewrite must not
// drop them. Malloc, its length in `*line_len` (the kept bytes may hold a
// NUL); null when memory is short.
char *format_kovpasswd_line_keeping(const struct kov_passwd *newpwd, const char *old_line,
                                    size_t old_len, size_t *line_len);
// Where the fields of a record line end (`line`, `len` bytes without its
// newline): after the LM and NT fields with their ':', the flags field, a ':',
// the time field and a ':', as far as the line has each of them in turn. A
// line whose NT field is not there, or whose flags field has no ']', has
// nothing after its fields (the rest is the broken field): `len`.
size_t kov_fields_end(const char *line, size_t len);
// The pieces every line is written with, each at `out`, giving the end.
// Both hash fields with their ':' (kFlagsFromL bytes); a null hash is
// written as `acct_ctrl` says (NO PASSWORD or X).
char *kov_put_hash_fields(char *out, const unsigned char *lm, const unsigned char *nt,
                          uint32_t acct_ctrl);
// The flags field: kFlagsLen bytes for flags that fit, at most that, nothing
// for flags the encoder cannot write.
char *kov_put_flags_field(char *out, uint16_t acct_ctrl);
// The time field with its ':' (kLctFieldLen bytes).
char *kov_put_time_field(char *out, time_t when);

// ---- the chunked reader (kovpasswd_store_chunks.cpp) ----

inline constexpr size_t kScanChunk = 64 * 1024;

// The reader of the file's lines, the one every scan and the check use: the
// lines of the file behind a descriptor, from an offset on. For a line of
// `n` bytes before its newline:
//   - the text is its first min(n, kLineMax) bytes, NUL bytes kept; a
//     newline within the first kLineMax bytes (n < kLineMax) is
//     `has_newline`; the rest of a longer line is read through and dropped;
//   - `len` is strlen of the text up to the first NUL byte, else the text
//     and, with has_newline, the newline;
//   - a line that ends at the end of the file without a newline is a line;
//     nothing at all after the last newline is the end;
//   - a read that fails before the line's end makes the line no line: the
//     call gives KOV_READ_ERROR, and so does every later one.
// The file is read by pread in chunks of at most `chunk` bytes (the first
// ones smaller: a lookup near the start reads little), and a line is not
// copied: its text is NUL-terminated in place in the reader's buffer, valid
// until the next line. The descriptor's file offset is not used and not
// moved. The buffer held hashes: it is wiped when the reader goes.
class KovLineReader {
 public:
  explicit KovLineReader(int fd, off_t from = 0, size_t chunk = kScanChunk);
  ~KovLineReader();
  KovLineReader(const KovLineReader &) = delete;
  KovLineReader &operator=(const KovLineReader &) = delete;

  // KOV_READ_ERROR on a failed read (the error stays: every later call
  // gives it again) or when the buffer could not be allocated (ENOMEM).
  // Inline for the common line (whole, no NUL byte, its newline in the
  // buffer): a scan spends most of its time here.
  enum kov_read_result next(struct kov_line *line) {
    char *p = buf_ + begin_;
    char *q = error_ == 0 ? strchrnul(p, '\n') : nullptr;
    size_t n = static_cast<size_t>(q - p);
    if (q == nullptr || *q != '\n' || n >= kLineMax) {
      return next_other(line);
    }
    *q = '\0';
    line->text = p;
    line->len = line->bytes = n + 1;
    line->has_newline = line->ends_in_newline = line->whole = true;
    line->offset = base_ + static_cast<off_t>(begin_);
    begin_ += n + 1;
    return KOV_READ_LINE;
  }
  // Passes over the lines that `pass` shows to be of no interest, where they
  // lie, without handing them out: `pass(p, avail)` looks at a line from its
  // first byte `p` (`avail` bytes are read from there, and the
  // kPlainRecordWindow bytes behind them are readable) and gives the line's
  // bytes with its newline, at most `avail`, when it may be passed over, or
  // 0. Stops at a line it may not pass over or at the end of the bytes
  // read: next() gives the line after the last one passed. Returns the
  // first byte of that last line, valid until next(); null when none was
  // passed over.
  template <typename Pass>
  const char *pass_over(Pass &&pass) {
    if (error_ != 0) {
      return nullptr;
    }
    const char *last = nullptr;
    const char *p = buf_ + begin_;
    const char *const end = buf_ + end_;
    while (p < end) {
      size_t n = pass(p, static_cast<size_t>(end - p));
      if (n == 0) {
        break;
      }
      last = p;
      p += n;
    }
    begin_ = static_cast<size_t>(p - buf_);
    return last;
  }
  // The errno of the failure, 0 while there was none.
  int error() const { return error_; }
  // Where the next line begins.
  off_t position() const { return base_ + static_cast<off_t>(begin_); }

 private:
  enum kov_read_result next_other(struct kov_line *line);
  bool fill();
  enum kov_read_result long_line(struct kov_line *line);
  void give(struct kov_line *line, size_t start, size_t n, bool newline, size_t total,
            bool may_hold_nul);

  int fd_;
  char *buf_;
  size_t chunk_;
  size_t begin_ = 0;  // the next line's first byte in buf_
  size_t end_ = 0;    // the end of the bytes read; buf_[end_] is a NUL
  off_t base_;        // the file offset of buf_[0]
  off_t next_read_;   // the file offset of the next chunk
  bool eof_ = false;
  int error_ = 0;
};

// ---- what can be stored (kovpasswd_store_storable.cpp) ----

// True when the flags have a text of exactly the flags field's width.
bool kov_flags_fit(uint16_t acct_ctrl);
// Why a record cannot be stored so that it reads back (null: it can): its
// name (kov_name_unstorable_reason) or the length of its name and uid.
const char *kov_record_unstorable_reason(const struct kov_passwd *pwd);
// Why a name cannot be stored whatever its uid (null: its characters can).
const char *kov_name_unstorable_reason(const char *name);
// Why the record's flags cannot be stored (null: they can): more flags than
// the field holds.
const char *kov_flags_unstorable_reason(uint16_t acct_ctrl);
// The flags the file keeps of the host's 32 bits: the low 16, higher bits
// dropped (what a change stores, and what the judge below judges).
uint16_t kov_flags_kept(uint32_t acct_flags);
// As kov_flags_unstorable_reason for the host's 32 bits of flags: judges the
// ones the file keeps (kov_flags_kept).
const char *kov_flags32_unstorable_reason(uint32_t acct_flags);

// ---- failures: kovpasswd_store_failure.h ----

// ---- opening, locking, closing (kovpasswd_store.cpp, on the session) ----

// The mode of the password file and of every copy that replaces it: the
// file holds the hashes, so it is its owner's alone. A change gives the file
// this mode; a read leaves the mode as it finds it.
inline constexpr mode_t kFileMode = 0600;

// A held StoreSession's stream for the lookups (not PWF_UPDATE_IN_PLACE);
// null on failure with errno set. endkovfilepwent closes it and its lock level.
FILE *startkovfilepwent(const char *pfile, enum pwf_access_type type, int *lock_depth);
void endkovfilepwent(FILE *fp, int *lock_depth);
// One level of the holder's lock on byte 0 (kovpasswd_store_session.cpp).
bool pw_file_lock(int fd, int type, unsigned int secs, int *plock_depth);
bool pw_file_unlock(int fd, int *plock_depth);
// Whether another process holds a write lock on byte 0 of `fd` (a change
// that is writing it); true also when that cannot be asked. Takes nothing.
bool pw_file_locked_by_another(int fd);
// Creates the password file at `path` for a first use: empty, with
// kFileMode whatever the umask, and exclusively, so that anything at the
// path (a file, a directory, a symbolic link, even one to nothing) is left
// as it is and fails the call with EEXIST. Its failure is logged and
// recorded (kovpasswd_store_failure.h); returns its status.
NTSTATUS create_kovfile(const char *path);
// What is at `path` and what this process may do with it, opening nothing
// (kovpasswd_store_describe.cpp). Fails (logged and recorded) only when no
// path is set; a missing file is a fact like any other.
NTSTATUS describe_kovfile(const char *path, struct pdb_file_facts *facts);

// ---- changes (kovpasswd_store_append.cpp, _update.cpp, _delete.cpp, _rename.cpp) ----

NTSTATUS add_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state,
                              struct kov_passwd *newpwd);
bool mod_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const struct kov_passwd *pwd);
bool del_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state, const char *name);
// A rename's last step, in one replacement of the file: the lines of
// `oldname` go, and the first line of `newname` gets the hashes, flags and
// time that the old line holds now (kovpasswd_store_rename.cpp). With the
// file unchanged: STATUS_NO_SUCH_USER when `newname` has no line (any more),
// STATUS_UNSUCCESSFUL on any other failure (flags that do not fit the flags
// field among them). STATUS_OBJECT_NAME_NOT_FOUND when `oldname` has no line
// (any more): the lines of `newname` are then removed, so that no line of
// either name is left.
NTSTATUS finish_kovfilepwd_rename(struct kovpasswd_privates *kovpasswd_state, const char *oldname,
                                  const char *newname);

// ---- the whole file, for an edit by hand (kovpasswd_store_whole.cpp) ----

// Each records its failure for last_failure (a busy lock, an I/O error, ...)
// and returns its status.
// Writes the file's bytes, read under the shared lock, to `fd`; the file is
// not created, nor its mode changed.
NTSTATUS copy_kovfile(struct kovpasswd_privates *kovpasswd_state, int fd);
// Under the exclusive lock: when the file holds exactly the bytes of the
// regular file open on `original_fd`, replaces it by a copy of those of
// `edited_fd` (both read by pread from their first byte); when it holds
// others, changes nothing and gives STATUS_FILE_INVALID (no failure noted:
// nothing failed).
NTSTATUS install_kovfile(struct kovpasswd_privates *kovpasswd_state, int edited_fd,
                         int original_fd);
