// A change made as a copy of the password file: the file's copy with a
// change, put in the file's place by one rename (kovpasswd_store_replace.h).
// A kill, a full disk or a power cut at any moment leaves the old file or
// the new one, byte for byte.
//
// Every change that is not one write within one aligned block of the file
// (or an append's padding and line: kovpasswd_store_append.cpp) goes this
// way: a deletion (lines dropped), an update that cannot be written in place
// (one line replaced), an append of a line longer than a block (every line
// kept, a line added at the end), a rename's last step (a line
// dropped and another replaced, in the same copy) and an install of a whole
// new content (FileReplacement alone: write the copy's stream, commit).
//
// What is copied: every line byte for byte, whatever it holds and however
// long it is (comments, blank lines, lines the reader skips, lines longer
// than the reader's view, older and hand-made forms), except where the
// change says otherwise. Which lines are records, and of which name, is the
// reader's decision, made as every other operation makes it: the reader's
// scan (KovLineReader, kov_scan_all or kov_scan_name) goes through the file,
// and for each line that it returns as a record the change's `choose` says
// what becomes of the whole line. The stretches between the lines that are
// dropped or replaced are copied as they are, by pread in pieces of
// kCopyPieceSize bytes, so a copy needs no memory the size of the longest
// line, and a change that keeps every line (no `choose`) copies the file
// without reading it for records at all.
//
// The copy is laid out as it is written (layout_gap below): a line that
// would lie across a block offset of the copy gets padding before it, so
// that after one copy every later change of one line is made in place. The
// padding is the only new bytes, and the padding the file had is left out
// (kov_is_layout_padding below) and put anew where the copy needs it.
//
// Use, with the password file open and locked for a change on a
// StoreSession `file` (the file is read from its start, through the
// session's descriptor):
//
//   FileReplacement copy(kOp);                 // before the session: closed after it
//   StoreSession file(&state->pw_file_lock_depth);
//   ... file.open(pfile, PWF_UPDATE) ...
//   FileChange change;
//   change.choose = my_choice;                 // null: every line is kept
//   change.arg = &my_context;
//   change.append = line;                      // bytes after the last line, or empty
//   if (!copy_with_change(state, file, &copy, change)) ... failed, file unchanged
//
// copy_with_change holds the copy beside the file the session locked,
// copies with the change and commits, in the life cycle that
// kovpasswd_store_replace.h tells. A read error of the password file fails
// the change, since renaming an incomplete copy over the file would lose
// every line after it.
//
// `choose` is called in file order, once for each line the reader returns as
// a record, with that record (valid during the call only) and where its line
// begins. It returns kKeep, kDrop (the whole line is left out) or kReplace
// with `*text` set to the bytes that take the line's place (newline included;
// the bytes must stay valid until copy_with_change returns). The caller
// tells from its context what it met, for instance whether the line it
// meant to replace was there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "kovpasswd_store.h"
#include "kovpasswd_store_replace.h"

class StoreSession;

// The block within which a change may write in place. Linux may end a
// buffered write that a kill interrupts at a page-cache folio boundary, with
// a short count, and the killed process cannot cut back; with large folios
// (ext4, tmpfs) any 4096-aligned offset can be such a boundary. A change
// whose bytes lie within one block is written whole or not at all; any other
// is made by a copy.
inline constexpr off_t kWriteBlock = 4096;

// True when the `len` bytes from `start` lie within one kWriteBlock-aligned
// block of the file.
inline bool within_one_block(off_t start, size_t len) {
  return len == 0 || start / kWriteBlock == (start + static_cast<off_t>(len) - 1) / kWriteBlock;
}

// The layout of lines: no line of at most kWriteBlock bytes lies across a
// kWriteBlock-aligned offset, so that any change of one line (an append, a
// password change) is one write within one block. A line that would cross
// is put at the next offset, with padding before it that the reader passes
// over: a comment line ('#', filler, newline) of the gap's length, or a
// blank line when the gap is one byte. A longer line cannot be laid out and
// is written where it falls (its changes go by copy).
//
// How many bytes of padding go before a line of `len` bytes that would begin
// at `at`: 0 when it lies within one block there, or is longer than a block.
inline size_t layout_gap(off_t at, size_t len) {
  if (len > static_cast<size_t>(kWriteBlock) || within_one_block(at, len)) {
    return 0;
  }
  return static_cast<size_t>(kWriteBlock - at % kWriteBlock);
}
// Writes the padding of `gap` bytes (1 to kWriteBlock - 1) at `out`; the
// line writer's one form of it. Returns the end.
char *kov_put_layout_padding(char *out, size_t gap);
// True when the `n` bytes at `line` (newline included) have the padding's
// form. A copy leaves out such a line of the file when it ends at a block
// offset there, as padding does, and lays the file out anew: the file's own
// padding does not pile up as lines before it are dropped. (A comment of
// that form and place that someone wrote by hand goes too; it said nothing.)
bool kov_is_layout_padding(const char *line, size_t n);

// The largest piece of the file that the copy holds in memory.
inline constexpr size_t kCopyPieceSize = 64 * 1024;

enum class LineFate { kKeep, kDrop, kReplace };

// A record line as the copy meets it.
struct CopyLine {
  const struct kov_passwd *record;  // as the reader returned it
  off_t offset;                     // where its line begins in the file
};

struct FileChange {
  LineFate (*choose)(void *arg, const CopyLine &line, std::string_view *text) = nullptr;
  // Only the records of this name (compared as the lookups compare names)
  // reach `choose`; every other line is copied as it is, its record not
  // decoded. Null: every record reaches it.
  const char *name = nullptr;
  // Called after the last line, before `append` and the commit: false
  // abandons the change (the copy is removed, the file stays as it was; the
  // callback logs why). Null: the change goes on.
  bool (*complete)(void *arg) = nullptr;
  void *arg = nullptr;
  // Written after the last line, as it is: a caller that adds a line to a
  // file whose last line may lack its newline puts one in front (the append
  // does).
  std::string_view append;
};

// See above. `file` is held (locked for a change); `copy` has not been held.
bool copy_with_change(struct kovpasswd_privates *state, StoreSession &file, FileReplacement *copy,
                      const FileChange &change);

// The most of one line that a rewrite holds in memory: a line longer than
// this is refused, not cut (what it has after its fields is kept whole).
inline constexpr size_t kRewriteLineMax = 1024 * 1024;

// The bytes of the line at `pos` of `fd`, its newline included when it has
// one, read from the file itself: the reader's view of a line stops at
// kLineMax bytes, and a rewrite keeps all of it. False, logged under `op`
// for the user `name` (`then` ends the message of a line too long), on a read
// error or a line longer than kRewriteLineMax. The bytes hold hashes: the
// caller wipes `*out`.
bool kov_read_whole_line(int fd, off_t pos, const char *op, const char *name, const char *then,
                         std::string *out);
