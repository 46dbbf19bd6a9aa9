// The index of the password file in a backend instance; the manual is the
// header. Here: the tables, the check at each call, and the lookups that
// read the lines the index names before they answer.
#include "kovpasswd_store_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "util_str.h"

namespace {

struct Record {
  uint32_t offset;
  uint32_t name_hash;
  uint32_t uid;
};

// The most candidates a lookup reads through the index (lines of one name
// hash or one uid); more, and it scans the file instead.
constexpr size_t kMaxCandidates = 64;
// The reader's chunk for one line the index names: a common line in one
// read, a long one read through as the reader reads it.
constexpr size_t kLineChunk = kLineBufSize;
constexpr size_t kFirstRecords = 1024;
constexpr size_t kFirstSlots = 2048;

}  // namespace

// An open-addressing table of record numbers: number + 1 in each used slot,
// 0 in a free one; `size` is a power of two, at most three quarters used.
struct Table {
  uint32_t *slots = nullptr;
  size_t size = 0;
  size_t tabled = 0;  // the records before it are in the table
};

struct kov_index {
  int pin = -1;  // O_PATH descriptor of the indexed file, -1: none
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;              // the file's size at the last check
  struct timespec ctime = {};  // its change time then
  bool settled = false;        // that change time was older than kSettledNs then
  // Checked in the running call (kov_index_ready); the change that follows
  // under the same lock may bring it up to date (kov_index_changed_by_us).
  bool checked = false;
  off_t end = 0;  // every line before it is noted
  // Before the first build: the instance's first lookup noted nothing (a
  // one-shot command would pay for a build it never uses) but the line it
  // found, so that a change right after it finds its line without a scan.
  // The hint answers only a hit, checked as a candidate is; the next lookup
  // builds the index. `hint_offset` < 0: no line was found.
  bool hint_only = false;
  uint32_t hint_key = 0;
  off_t hint_offset = -1;
  Record *records = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  struct Table by_name;  // by Record::name_hash
  struct Table by_uid;   // by Record::uid
  // Each byte as strncasecmp folds it (tolower), taken once when the index
  // is made: a call of tolower per byte of every name would cost a scan
  // more than its reading.
  unsigned char fold[256];
  bool broken = false;  // a note found no memory or no 32-bit offset
};

namespace {

// The key of a name: FNV-1a (32 bits) of its bytes folded, so that names
// strncasecmp takes for one have one key.
uint32_t name_key(const struct kov_index *index, const char *name, size_t len) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; i++) {
    h = (h ^ index->fold[static_cast<unsigned char>(name[i])]) * 16777619u;
  }
  return h;
}

size_t slot_of(uint32_t key, size_t slots) {
  return static_cast<size_t>((key * 0x9E3779B1u) ^ (key >> 16)) & (slots - 1);
}

void put(uint32_t *table, size_t slots, uint32_t key, uint32_t number) {
  size_t s = slot_of(key, slots);
  while (table[s] != 0) {
    s = (s + 1) & (slots - 1);
  }
  table[s] = number + 1;
}

void drop_tables(struct kov_index *index) {
  free(index->records);
  free(index->by_name.slots);
  free(index->by_uid.slots);
  index->records = nullptr;
  index->by_name = Table{};
  index->by_uid = Table{};
  index->count = index->capacity = 0;
  index->end = 0;
  index->broken = false;
}

// Nothing noted any more; the tables stay for the scan that notes again.
void clear(struct kov_index *index) {
  index->count = 0;
  index->end = 0;
  index->hint_only = false;
  index->hint_offset = -1;
  for (Table *t : {&index->by_name, &index->by_uid}) {
    if (t->tabled != 0) {
      memset(t->slots, 0, t->size * sizeof(uint32_t));
    }
    t->tabled = 0;
  }
}

void unpin(struct kov_index *index) {
  if (index->pin >= 0) {
    close(index->pin);  // O_PATH: takes none of the process's locks
    index->pin = -1;
  }
  clear(index);
}

// How long a change time must lie in the past before an unchanged one
// proves that nothing was written since: the file system stamps a write with
// a clock that ticks in steps of a few milliseconds, so two writes within a
// step may carry one time.
constexpr long kSettledNs = 50 * 1000 * 1000;

bool settled(const struct timespec &ctime) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return false;
  }
  const long long ns = (static_cast<long long>(now.tv_sec) - ctime.tv_sec) * 1000000000LL +
                       (now.tv_nsec - ctime.tv_nsec);
  return ns > kSettledNs;
}

// Whether the file (same device and inode) is as the index last saw it: the
// same size and change time, that time settled then. Anything else may be a
// rewrite in place by a program that truncates and writes the file again,
// which moves lines: the index is built again.
bool same_size_and_time(const struct kov_index *index, const struct stat &st) {
  return st.st_size == index->size && st.st_ctim.tv_sec == index->ctime.tv_sec &&
         st.st_ctim.tv_nsec == index->ctime.tv_nsec;
}

bool unchanged(const struct kov_index *index, const struct stat &st) {
  return index->settled && same_size_and_time(index, st);
}

bool grow_records(struct kov_index *index) {
  const size_t capacity = index->capacity != 0 ? index->capacity * 2 : kFirstRecords;
  auto *records = static_cast<Record *>(realloc(index->records, capacity * sizeof(Record)));
  if (records == nullptr) {
    return false;
  }
  index->records = records;
  index->capacity = capacity;
  return true;
}

// Puts records [from, to) into `table` by `Field`. The slots are far apart
// in a large table and each put waits for its slot's cache line: the line
// of a put some records ahead is asked for first, so the waits overlap.
template <uint32_t Record::*Field>
void put_all(uint32_t *table, size_t slots, const Record *records, size_t from, size_t to) {
  constexpr size_t kAhead = 16;
  for (size_t i = from; i < to; i++) {
    if (i + kAhead < to) {
      __builtin_prefetch(&table[slot_of(records[i + kAhead].*Field, slots)], 1);
    }
    put(table, slots, records[i].*Field, static_cast<uint32_t>(i));
  }
}

// The tables hold every record noted: a scan only notes the records (one
// sequential write each, so that a one-shot command's scan costs little
// more than a scan), and a table takes them in when a lookup first asks it
// (the name's at a lookup by name, the uid's at one by SID), grown first
// (all records put again) when it would be more than three quarters full.
// False when there is no memory for it.
template <uint32_t Record::*Field>
bool fill(struct kov_index *index, Table *t) {
  if (t->tabled == index->count) {
    return true;
  }
  if (index->count * 4 > t->size * 3) {
    size_t size = t->size != 0 ? t->size : kFirstSlots;
    while (index->count * 4 > size * 3) {
      size *= 2;
    }
    auto *slots = static_cast<uint32_t *>(calloc(size, sizeof(uint32_t)));
    if (slots == nullptr) {
      return false;
    }
    free(t->slots);
    t->slots = slots;
    t->size = size;
    t->tabled = 0;
  }
  put_all<Field>(t->slots, t->size, index->records, t->tabled, index->count);
  t->tabled = index->count;
  return true;
}

// The record numbers under `key` in the table of `Field` whose field is the
// key, in file order (record order); false when there are more than `max`,
// or no memory for the tables (the index is then dropped at the next call).
template <uint32_t Record::*Field>
bool candidates(struct kov_index *index, uint32_t key, uint32_t *out, size_t max, size_t *count) {
  *count = 0;
  Table *t = Field == &Record::uid ? &index->by_uid : &index->by_name;
  if (!fill<Field>(index, t)) {
    index->broken = true;
    return false;
  }
  if (t->size == 0) {
    return true;
  }
  const uint32_t *table = t->slots;
  for (size_t s = slot_of(key, t->size); table[s] != 0; s = (s + 1) & (t->size - 1)) {
    const uint32_t number = table[s] - 1;
    if (index->records[number].*Field != key) {
      continue;
    }
    if (*count == max) {
      return false;
    }
    // Insertion in order: the candidates are few.
    size_t i = (*count)++;
    for (; i > 0 && out[i - 1] > number; i--) {
      out[i] = out[i - 1];
    }
    out[i] = number;
  }
  return true;
}

// The reader's chunk for the part of the file the index has not seen: the
// reader's own for a large part, else just that part (the reader's buffer
// is cleared when it is made and wiped when it goes, which would cost more
// than the read of a tail of a few lines, or of none).
size_t tail_chunk(const struct kov_index *index) {
  const off_t tail = index->size - index->end;
  if (tail >= static_cast<off_t>(kScanChunk)) {
    return kScanChunk;
  }
  return tail > static_cast<off_t>(kLineChunk) ? static_cast<size_t>(tail) + 1 : kLineChunk;
}

// The outcome of reading the lines the index names.
enum class Lines { kCurrent, kStale, kReadError };

// Reads each candidate's line and checks it is still the record noted
// there: a record line ending in its newline, of the noted name hash and
// uid. `each(number, line, key)` is called for every line that is.
template <typename Each>
Lines read_candidates(struct kovpasswd_privates *state, int fd, const struct kov_index *index,
                      const uint32_t *numbers, size_t count, Each &&each) {
  for (size_t i = 0; i < count; i++) {
    const Record &r = index->records[numbers[i]];
    KovLineReader reader(fd, static_cast<off_t>(r.offset), kLineChunk);
    struct kov_line line;
    struct kov_record_key key;
    const enum kov_read_result read = kov_record_at(state, &reader, &line, &key);
    if (read == KOV_READ_ERROR) {
      return Lines::kReadError;
    }
    if (read != KOV_READ_LINE || !key.record || !line.ends_in_newline ||
        name_key(index, line.text, key.f.name_end) != r.name_hash || key.uid != r.uid) {
      return Lines::kStale;
    }
    each(numbers[i], line, key);
  }
  return Lines::kCurrent;
}

// The first line among the candidates of `name` that is a record of it:
// its record number in `*first`, or none. Every candidate is read, so that
// a line of the name moved before another one is seen.
Lines first_of_name(struct kovpasswd_privates *state, int fd, struct kov_index *index,
                    const char *name, bool *too_many, bool *found, uint32_t *first) {
  uint32_t numbers[kMaxCandidates];
  size_t count;
  *found = false;
  *too_many = !candidates<&Record::name_hash>(index, name_key(index, name, strlen(name)), numbers,
                                              kMaxCandidates, &count);
  if (*too_many) {
    return Lines::kCurrent;
  }
  const std::string_view wanted(name);
  return read_candidates(
      state, fd, index, numbers, count,
      [&](uint32_t number, const struct kov_line &line, const struct kov_record_key &key) {
        if (!*found && name_equal(std::string_view(line.text, key.f.name_end), wanted)) {
          *found = true;
          *first = number;
        }
      });
}

// The scan for `name` from where the index ends (from the start after a
// clear), noting what it passes.
const struct kov_passwd *scan_tail(struct kovpasswd_privates *state, int fd,
                                   struct kov_index *index, const char *name, const char *op,
                                   std::optional<KovLineReader> *reader, struct kov_line *line) {
  reader->emplace(fd, index->end, tail_chunk(index));
  if (op != nullptr) {
    return kov_scan_line_of(state, &**reader, name, op, line, index);
  }
  return kov_scan_name(state, &**reader, name, line, index);
}

// The record line `number` names, read again into `reader` and taken as a
// scan for `name` takes it (`op`: the update's search). A line that is not
// that record any more (nothing that keeps the rules changes it under the
// lock) is not taken for an absence: the index goes, and a scan answers.
const struct kov_passwd *take_at(struct kovpasswd_privates *state, int fd, struct kov_index *index,
                                 uint32_t number, const char *name, const char *op,
                                 std::optional<KovLineReader> *reader, struct kov_line *line) {
  reader->emplace(fd, static_cast<off_t>(index->records[number].offset), kLineChunk);
  struct kov_record_key key;
  const enum kov_read_result read = kov_record_at(state, &**reader, line, &key);
  if (read == KOV_READ_ERROR) {
    return nullptr;  // pw_read_error tells it
  }
  const struct kov_passwd *pw =
      read == KOV_READ_LINE && key.record ? kov_take_record(state, line, &key, name, op) : nullptr;
  if (pw == nullptr) {
    clear(index);
    return scan_tail(state, fd, index, name, op, reader, line);
  }
  return pw;
}

// The instance's first lookup: the plain scan, which notes nothing, and the
// line it found kept as the hint.
const struct kov_passwd *scan_for_hint(struct kovpasswd_privates *state, int fd,
                                       struct kov_index *index, const char *name,
                                       std::optional<KovLineReader> *reader,
                                       struct kov_line *line) {
  clear(index);
  index->hint_only = true;
  reader->emplace(fd);
  const struct kov_passwd *pw = kov_scan_name(state, &**reader, name, line);
  if (pw != nullptr && line->ends_in_newline && static_cast<uint64_t>(line->offset) <= UINT32_MAX) {
    index->hint_key = name_key(index, name, strlen(name));
    index->hint_offset = line->offset;
  }
  return pw;
}

// A change's search while only the hint is there: the hinted line when it
// is of `name` and still a record of it (the file unchanged since the
// lookup, so no line of the name can lie before it), else the plain scan.
// Never an absence from the hint.
const struct kov_passwd *take_hint(struct kovpasswd_privates *state, int fd,
                                   struct kov_index *index, const char *name, const char *op,
                                   std::optional<KovLineReader> *reader, struct kov_line *line) {
  if (index->hint_offset >= 0 && index->hint_key == name_key(index, name, strlen(name))) {
    reader->emplace(fd, index->hint_offset, kLineChunk);
    struct kov_record_key key;
    const enum kov_read_result read = kov_record_at(state, &**reader, line, &key);
    if (read == KOV_READ_ERROR) {
      return nullptr;  // pw_read_error tells it
    }
    const struct kov_passwd *pw = read == KOV_READ_LINE && key.record && line->ends_in_newline
                                      ? kov_take_record(state, line, &key, name, op)
                                      : nullptr;
    if (pw != nullptr) {
      return pw;
    }
  }
  reader->emplace(fd);
  return op != nullptr ? kov_scan_line_of(state, &**reader, name, op, line)
                       : kov_scan_name(state, &**reader, name, line);
}

const struct kov_passwd *find(struct kovpasswd_privates *state, int fd, const char *name,
                              const char *op, bool start, std::optional<KovLineReader> *reader,
                              struct kov_line *line) {
  const bool first_lookup = start && state->index == nullptr;
  struct kov_index *index = kov_index_ready(state, fd, start);
  if (index == nullptr) {
    reader->emplace(fd);
    return op != nullptr ? kov_scan_line_of(state, &**reader, name, op, line)
                         : kov_scan_name(state, &**reader, name, line);
  }
  if (first_lookup) {
    return scan_for_hint(state, fd, index, name, reader, line);
  }
  if (index->hint_only && !start) {
    return take_hint(state, fd, index, name, op, reader, line);
  }
  if (index->hint_only) {
    clear(index);  // the second lookup: built now
  }
  bool too_many;
  bool found;
  uint32_t first = 0;
  switch (first_of_name(state, fd, index, name, &too_many, &found, &first)) {
    case Lines::kReadError:
      return nullptr;
    case Lines::kStale:
      clear(index);  // built again by the scan that answers
      return scan_tail(state, fd, index, name, op, reader, line);
    case Lines::kCurrent:
      break;
  }
  if (too_many) {
    reader->emplace(fd);
    return op != nullptr ? kov_scan_line_of(state, &**reader, name, op, line)
                         : kov_scan_name(state, &**reader, name, line);
  }
  if (found) {
    return take_at(state, fd, index, first, name, op, reader, line);
  }
  return scan_tail(state, fd, index, name, op, reader, line);
}

}  // namespace

void kov_index_note(struct kov_index *index, off_t offset, const char *name, size_t name_len,
                    uint32_t uid) {
  if (index->broken) {
    return;
  }
  if (static_cast<uint64_t>(offset) > UINT32_MAX || index->count >= UINT32_MAX - 1 ||
      (index->count == index->capacity && !grow_records(index))) {
    index->broken = true;
    return;
  }
  const uint32_t number = static_cast<uint32_t>(index->count++);
  Record &r = index->records[number];
  r.offset = static_cast<uint32_t>(offset);
  r.name_hash = name_key(index, name, name_len);
  r.uid = uid;
}

void kov_index_covered(struct kov_index *index, off_t end) {
  if (!index->broken) {
    index->end = end;
  }
}

void kov_index_free(struct kovpasswd_privates *state) {
  struct kov_index *index = state->index;
  if (index == nullptr) {
    return;
  }
  unpin(index);
  drop_tables(index);
  delete index;
  state->index = nullptr;
}

struct kov_index *kov_index_ready(struct kovpasswd_privates *state, int fd, bool start) {
  if (state->index == nullptr && !start) {
    return nullptr;
  }
  if (state->index == nullptr) {
    state->index = new (std::nothrow) kov_index;
    if (state->index == nullptr) {
      return nullptr;
    }
    for (unsigned b = 0; b < 256; b++) {
      state->index->fold[b] = static_cast<unsigned char>(tolower(static_cast<int>(b)));
    }
  }
  struct kov_index *index = state->index;
  index->checked = false;
  if (index->broken) {
    drop_tables(index);  // a note failed at the last call: built again from the start
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return nullptr;
  }
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    unpin(index);
    drop_tables(index);
    return nullptr;
  }
  if (index->pin >= 0 && (st.st_dev != index->dev || st.st_ino != index->ino)) {
    unpin(index);
  } else if (index->pin >= 0 && unchanged(index, st)) {
    index->checked = true;
    return index;
  } else if (index->pin >= 0 && index->hint_only && !start && same_size_and_time(index, st)) {
    // The change right after the first lookup: the hint answers only a hit,
    // and only a rewrite in place of the same size within one tick of the
    // file system's clock would escape this (kovpasswd(5)); waiting for the
    // time to settle would make every change right after another one scan.
    index->checked = true;
    return index;
  } else if (index->pin >= 0) {
    clear(index);
  }
  if (index->pin < 0) {
    // The pin is opened by the path: accepted only when it is the locked
    // file (a reader does not check that the path still names it).
    const int pin = open(state->kovpasswd_file, O_PATH | O_CLOEXEC);
    struct stat ps;
    if (pin < 0) {
      return nullptr;
    }
    if (fstat(pin, &ps) != 0 || ps.st_dev != st.st_dev || ps.st_ino != st.st_ino) {
      close(pin);
      return nullptr;
    }
    index->pin = pin;
    index->dev = st.st_dev;
    index->ino = st.st_ino;
    clear(index);
  }
  index->size = st.st_size;
  index->ctime = st.st_ctim;
  index->settled = settled(st.st_ctim);
  index->checked = true;
  return index;
}

void kov_index_changed_by_us(struct kovpasswd_privates *state, int fd) {
  struct kov_index *index = state->index;
  struct stat st;
  if (index == nullptr || index->pin < 0 || !index->checked || fstat(fd, &st) != 0 ||
      st.st_dev != index->dev || st.st_ino != index->ino || st.st_size < index->size) {
    return;
  }
  index->size = st.st_size;
  index->ctime = st.st_ctim;
  index->settled = true;  // this call wrote it, under the lock it still holds
}

struct kov_passwd *kov_find_name(struct kovpasswd_privates *state, int fd, const char *name,
                                 bool start) {
  std::optional<KovLineReader> reader;
  struct kov_line line;
  return const_cast<struct kov_passwd *>(find(state, fd, name, nullptr, start, &reader, &line));
}

const struct kov_passwd *kov_find_line_of(struct kovpasswd_privates *state, int fd,
                                          const char *name, const char *op,
                                          std::optional<KovLineReader> *reader,
                                          struct kov_line *line) {
  return find(state, fd, name, op, false, reader, line);
}

// ---- the walk over the lines of one uid ----

namespace {

bool is_uid(uint32_t uid, const void *arg) { return uid == *static_cast<const uint32_t *>(arg); }

}  // namespace

KovUidWalk::KovUidWalk(struct kovpasswd_privates *state, int fd, uint32_t uid)
    : state_(state), fd_(fd), uid_(uid) {
  index_ = kov_index_ready(state, fd, true);
  if (index_ == nullptr) {
    tail_ = true;
    reader_.emplace(fd);
    return;
  }
  if (index_->hint_only) {
    clear(index_);  // a lookup after the first: built now
  }
  candidates_ = static_cast<uint32_t *>(malloc(kMaxCandidates * sizeof(uint32_t)));
  if (candidates_ == nullptr ||
      !candidates<&Record::uid>(index_, uid, candidates_, kMaxCandidates, &count_)) {
    index_ = nullptr;  // no room, or too many lines of the uid: the plain scan
    count_ = 0;
    tail_ = true;
    reader_.emplace(fd);
  }
}

KovUidWalk::~KovUidWalk() { free(candidates_); }

struct kov_passwd *KovUidWalk::next() {
  if (!tail_ && at_ == 0 && count_ > 0) {
    // Every candidate is checked before the first answers: a line of the
    // uid moved before another is seen.
    switch (
        read_candidates(state_, fd_, index_, candidates_, count_,
                        [](uint32_t, const struct kov_line &, const struct kov_record_key &) {})) {
      case Lines::kReadError:
        return nullptr;
      case Lines::kStale:
        clear(index_);
        count_ = 0;
        break;
      case Lines::kCurrent:
        break;
    }
  }
  struct kov_line line;
  while (!tail_ && at_ < count_) {
    const uint32_t number = candidates_[at_++];
    reader_.emplace(fd_, static_cast<off_t>(index_->records[number].offset), kLineChunk);
    struct kov_record_key key;
    const enum kov_read_result read = kov_record_at(state_, &*reader_, &line, &key);
    if (read == KOV_READ_ERROR) {
      return nullptr;  // pw_read_error tells it
    }
    if (read == KOV_READ_LINE && key.record) {
      return kov_take_record(state_, &line, &key, nullptr, nullptr);
    }
    // Not the record just checked (nothing that keeps the rules changes it
    // under the lock): the index goes and a scan from the start goes on.
    clear(index_);
    count_ = 0;
  }
  if (!tail_) {
    tail_ = true;
    reader_.emplace(fd_, index_->end, tail_chunk(index_));
  }
  return kov_scan_uid(state_, &*reader_, is_uid, &uid_, nullptr, index_);
}
