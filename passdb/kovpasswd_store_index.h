// The index a backend instance keeps of the password file: where the record
// lines of each name and of each uid begin, so that a lookup reads one line
// instead of the file.
//
// What it holds: for every line the reader takes as a record, in file order,
// its offset, a 32-bit key of its name as the lookups fold names (tolower,
// as strncasecmp does) and its uid; two open-addressing tables over those
// records, one by name key and one by uid, each filled when a lookup first
// asks it (a scan only appends the records, in file order). The lines
// before `end` are all noted; the lines from `end` on are not looked at yet
// (a lookup stops at its hit). Nothing else: no name, no hash field.
//
// Who fills it: the reader's own scans (kovpasswd_store_scan.cpp), which note
// each record line they pass when they are given the index, so duplicates,
// passed-over lines, cut long lines come out as a scan gives them. A last
// line without a newline is not noted (the file may still grow it): `end`
// stays before it, and the next call reads it again.
//
// When it is trusted, checked at every call under the lock (one fstat): the
// file open on the locked descriptor is the file indexed (device and inode;
// the indexed file is pinned by a descriptor opened with O_PATH, so its
// inode number cannot go to another file while the index names it), of the
// size and change time last seen, and that change time was older than a few
// clock ticks of the file system then (two writes within a tick may carry
// one time). Anything else builds the index again, by the scan that
// answers: another program's change, an append included, costs one scan.
// The store's own change in place or append, under the exclusive lock of
// the call whose search checked the index, takes the file as it is after
// the change (kov_index_changed_by_us): its lines have not moved. A
// candidate line is read (one line, by the reader) and must still be a
// record with the noted name key and uid before it answers; every
// candidate of a name is read, so that lines moved among themselves are
// seen; a line that is not what was noted drops the index, and a scan
// answers. kovpasswd(5) says what another writer must do.
//
// Closing a descriptor of the file drops all of the process's fcntl locks on
// it (kovpasswd_store_session.h), but not an O_PATH one: such a descriptor
// is not a file that locks apply to, and its close takes nothing of them. So
// the pin may be closed while another thread holds a lock on the file.
//
// Bounds: offsets and the file size must fit in 32 bits; a larger file has
// no index (plain scans). When memory for the index runs short, the call
// goes on as a plain scan, and the index is built again at a later call.
// Memory: 12 bytes per record and 4 bytes per slot of each table, a table at
// most three quarters full: under 32 bytes per account at 1M accounts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kovpasswd_store.h"

struct kov_index;

// Called by the scans (kovpasswd_store_scan.cpp) for each record line they
// pass that ends in a newline (`offset` its first byte), and with the end of
// each such line or line of another kind (kov_index_covered).
void kov_index_note(struct kov_index *index, off_t offset, const char *name, size_t name_len,
                    uint32_t uid);
void kov_index_covered(struct kov_index *index, off_t end);

// Frees the instance's index and closes its pin (free_private_data).
void kov_index_free(struct kovpasswd_privates *state);

// The index fit for the file on the locked descriptor `fd`, checked as the
// header says (one fstat), or null: no index for this call (memory short,
// a file too large, a file that is not the one at the path, or none yet and
// not `start`): scan. The lookups start an index; a change only uses the
// one its instance has (a one-shot add would build it for nothing).
struct kov_index *kov_index_ready(struct kovpasswd_privates *state, int fd, bool start);

// After the store's own change in place or append on the locked descriptor
// `fd`, under the exclusive lock of the call whose search checked the index:
// the index takes the file as it is now (one fstat), so the next call trusts
// it at once; an appended line is read as the tail at that call. Nothing
// when the index is not of this file.
void kov_index_changed_by_us(struct kovpasswd_privates *state, int fd);

// What the lookups and changes ask, each under the lock of a session on
// `fd`. With the same contract as the scans they stand for: null at the end
// and after a read error (kov_scan_failed).
//
// The first record line of `name`, decoded (kov_scan_name); `start` as for
// kov_index_ready.
struct kov_passwd *kov_find_name(struct kovpasswd_privates *state, int fd, const char *name,
                                 bool start);
// The first record line of `name` in the update's words, the line in
// `*line` (in the reader's buffer: the reader lives in `*reader`), as
// kov_scan_line_of gives it; through the index only when the instance has one.
const struct kov_passwd *kov_find_line_of(struct kovpasswd_privates *state, int fd,
                                          const char *name, const char *op,
                                          std::optional<KovLineReader> *reader,
                                          struct kov_line *line);

// The record lines of one uid in file order, each decoded in turn
// (kov_scan_uid called again and again on one reader).
class KovUidWalk {
 public:
  KovUidWalk(struct kovpasswd_privates *state, int fd, uint32_t uid);
  // The next record of the uid; null at the end or after a read error.
  struct kov_passwd *next();

 private:
  struct kovpasswd_privates *state_;
  int fd_;
  uint32_t uid_;
  struct kov_index *index_ = nullptr;
  uint32_t *candidates_ = nullptr;  // record numbers, in file order
  size_t count_ = 0;
  size_t at_ = 0;
  bool tail_ = false;  // the candidates are done: the scan of the tail
  std::optional<KovLineReader> reader_;

 public:
  ~KovUidWalk();
  KovUidWalk(const KovUidWalk &) = delete;
  KovUidWalk &operator=(const KovUidWalk &) = delete;
};
