// Appending a record: add_kovfilepwd_entry.
//
// The duplicate scan and the write run under one exclusive lock, that of one
// StoreSession opened for update. The new line goes to the end of the file
// with one write on the descriptor, so another reader sees either none of it
// or all of it, and the file is synced (fdatasync) before the append reports
// success; a write that fails or stores only part of the line, and a sync
// that fails, are cut back with ftruncate to the file's former length. A
// write that stops at the file-size limit is reported as the file being too
// large. An add that created the file syncs its directory after the line,
// so that the file's name lasts a power cut too (a failure there is
// PDB_CAUSE_NOT_DURABLE: the account is added, but may not last).
//
// A line that would lie across a kWriteBlock-aligned offset is laid out
// (kovpasswd_store_copy.h): padding up to the offset, then the line from it,
// in the same one write. A kill may cut a buffered write only at such an
// offset, and this write holds one only where the line begins: a cut there
// leaves the padding (and the newline put after a last line that lacked
// it), which the reader passes over, so the file reads as before; the line
// itself lies within one block and is whole or absent. A write cut short
// anywhere else (a full disk, the size limit) returns to the living process,
// which cuts it back. A line longer than a block (none that the store
// writes) replaces the file by a copy with the line at its end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store.h"
#include "kovpasswd_store_copy.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_index.h"
#include "kovpasswd_store_fsize.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_replace.h"
#include "kovpasswd_store_session.h"
#include "owners.h"
#include "util_str.h"

namespace {

constexpr const char *kOp = "add_kovfilepwd_entry";  // in the log headers

// The escape of a line break, a tab or a backslash; null for any other byte.
const char *two_char_escape(unsigned char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}

// `name` fit for one log line: control characters (a line break above all)
// become \n, \r, \t or \xNN, and a backslash becomes \\. A name too long for
// `out` is cut and ends in "...".
const char *escape_name_for_log(const char *name, char *out, size_t out_size) {
  static constexpr char hex[] = "0123456789abcdef";
  size_t o = 0;
  if (name == nullptr) name = "";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; p++) {
    char esc[5];
    size_t n = 0;
    if (const char *two = two_char_escape(*p); two != nullptr) {
      esc[n++] = two[0], esc[n++] = two[1];
    } else if (*p < 0x20 || *p == 0x7f) {
      esc[n++] = '\\', esc[n++] = 'x', esc[n++] = hex[*p >> 4], esc[n++] = hex[*p & 0xf];
    } else {
      esc[n++] = static_cast<char>(*p);
    }
    if (o + n + 4 > out_size) {  // room for "..." and the terminator
      memcpy(out + o, "...", 3);
      o += 3;
      break;
    }
    memcpy(out + o, esc, n);
    o += n;
  }
  out[o] = '\0';
  return out;
}

// Is a record of the new record's name in the file? Only records that the
// reader accepts count. STATUS_SUCCESS: none is.
NTSTATUS find_duplicate(struct kovpasswd_privates *state, FILE *fp, const struct kov_passwd *newpwd,
                        const char *pfile) {
  // The instance's index when it has one that holds, else a scan of the
  // whole file.
  if (struct kov_passwd *pwd = kov_find_name(state, fileno(fp), newpwd->kov_name, false);
      pwd != nullptr) {
    kov_record_failure_of(kOp, PDB_CAUSE_EXISTS, pwd->kov_name);
    KOV_DEBUG_AS(kOp, 0, "add_kovfilepwd_entry: entry with name %s already exists\n",
                 pwd->kov_name);
    return STATUS_USER_EXISTS;
  }
  // The reader gives no record both at the end of the file and after a read
  // error. A scan that ended on an error has not seen the whole file, so the
  // name may be there after all: appending would give it a second line.
  if (state->pw_read_error != 0) {
    int err = state->pw_read_error;
    KOV_FAIL(kOp, kov_cause_of_errno(err), err,
             "add_kovfilepwd_entry: read error on file %s, not adding entry for user %s. "
             "Error was %s\n",
             pfile, newpwd->kov_name, strerror(err));
    return kov_failure_status();
  }
  return STATUS_SUCCESS;
}

// The file's length in `*offpos`, and whether its last line lacks its newline.
NTSTATUS find_end(int fd, const struct kov_passwd *newpwd, const char *pfile, off_t *offpos,
                  bool *need_newline) {
  *offpos = lseek(fd, 0, SEEK_END);
  if (*offpos == -1) {
    int err = errno;
    KOV_FAIL(kOp, kov_cause_of_errno(err), err,
             "add_kovfilepwd_entry(lseek): Failed to add entry for user %s to file %s. Error was "
             "%s\n",
             newpwd->kov_name, pfile, strerror(err));
    return kov_failure_status();
  }
  // A file edited by hand may lack its final newline; the new line would
  // then join the last line and both records would be lost. Such a file gets
  // the missing newline in front of the new line, in the same write.
  *need_newline = false;
  if (*offpos > 0) {
    char last;
    ssize_t got = pread(fd, &last, 1, *offpos - 1);
    if (got != 1) {
      int err = got == -1 ? errno : EIO;
      KOV_FAIL(kOp, kov_cause_of_errno(err), err,
               "add_kovfilepwd_entry(pread): Failed to add entry for user %s to file %s. "
               "Error was %s\n",
               newpwd->kov_name, pfile, strerror(err));
      return kov_failure_status();
    }
    *need_newline = last != '\n';
  }
  return STATUS_SUCCESS;
}

// What the append writes at `offpos`: the new line, with a newline in front
// when `need_newline` and the layout's padding before the line when it would
// lie across a block offset; null when memory is short. The line's own
// length in `*line_len`.
MallocBuffer build_line(const struct kov_passwd *newpwd, off_t offpos, bool need_newline,
                        size_t *line_len) {
  MallocBuffer line(format_new_kovpasswd_entry(newpwd));
  if (line == nullptr) {
    return line;
  }
  const size_t len = strlen(line.get());
  *line_len = len;
  const size_t front = need_newline ? 1 : 0;
  const size_t gap = layout_gap(offpos + static_cast<off_t>(front), len);
  if (front + gap == 0) {
    return line;
  }
  MallocBuffer joined(static_cast<char *>(malloc(front + gap + len + 1)));
  if (joined != nullptr) {
    if (front != 0) {
      joined[0] = '\n';
    }
    if (gap != 0) {
      kov_put_layout_padding(joined.get() + front, gap);
    }
    memcpy(joined.get() + front + gap, line.get(), len + 1);
  }
  return joined;
}

// Cuts the file back to `offpos`, its length before the append.
void cut_back(int fd, off_t offpos, const char *pfile) {
  if (ftruncate(fd, offpos) == -1) {
    KOV_FAIL(kOp, kov_cause_of_errno(errno), errno,
             "add_kovfilepwd_entry: ERROR failed to ftruncate file %s. Error was %s. Password "
             "file may be corrupt ! Please examine by hand !\n",
             pfile, strerror(errno));
    return;
  }
  // The file reads as before either way; the sync only keeps a line that
  // reached the disk from coming back after a crash.
  (void)!fdatasync(fd);
}

// The line is on the disk before the append reports it; a failed sync cuts
// it back.
NTSTATUS sync_line(int fd, off_t offpos, const char *pfile) {
  if (fdatasync(fd) == 0) {
    return STATUS_SUCCESS;
  }
  int err = errno;
  KOV_FAIL(kOp, kov_cause_of_errno(err), err,
           "add_kovfilepwd_entry: Failed to sync file %s. Error was %s\n", pfile, strerror(err));
  cut_back(fd, offpos, pfile);
  return kov_failure_status();
}

// Writes `line` at `offpos` with one write and syncs it; a failed or short
// write is cut back to `offpos`.
NTSTATUS write_line(int fd, const char *line, off_t offpos, const struct kov_passwd *newpwd,
                    const char *pfile) {
  size_t new_entry_length = strlen(line);
  // A short write sets no errno; cleared first, errno tells a short write
  // that the system explained from one that it did not.
  errno = 0;
  int32_t wr_len = static_cast<int32_t>(write(fd, line, new_entry_length));
  int write_errno = errno;
  if (wr_len >= 0 && static_cast<size_t>(wr_len) == new_entry_length) {
    return sync_line(fd, offpos, pfile);
  }
  // The kernel writes up to the file-size limit and stops there without an
  // error; the write past it would have failed with EFBIG.
  if (wr_len >= 0 && write_errno == 0 && ends_at_file_size_limit(offpos + wr_len)) {
    write_errno = EFBIG;
  }

  // A short write below the limit: the file system is full.
  const int err = write_errno != 0 ? write_errno : ENOSPC;
  KOV_FAIL(kOp, kov_cause_of_errno(err), err,
           "add_kovfilepwd_entry(write): %d Failed to add entry for user %s to file %s. Error was "
           "%s\n",
           wr_len, newpwd->kov_name, pfile, strerror(err));
  cut_back(fd, offpos, pfile);
  return kov_failure_status();
}

// The file replaced by a copy with `line` at its end, under the lock that
// `file` holds.
NTSTATUS append_by_copy(struct kovpasswd_privates *state, StoreSession &file, const char *line) {
  KOV_DEBUG_AS(kOp, 6, "add_kovfilepwd_entry: appending by replacement of file %s\n",
               state->kovpasswd_file);
  FileReplacement copy(kOp);
  FileChange change;
  change.append = line;
  if (copy_with_change(state, file, &copy, change)) {
    return STATUS_SUCCESS;
  }
  return kov_failure_status();
}

}  // namespace

NTSTATUS add_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state,
                              struct kov_passwd *newpwd) {
  const char *pfile = kovpasswd_state->kovpasswd_file;

  // A record that would not read back as written (a ':' or a line break in
  // the name, a name that reads as a comment, fields past what the update
  // can rewrite, more flags than the field holds) is refused before the file
  // is opened, so the file is not even created for it.
  const char *reason = kov_record_unstorable_reason(newpwd);
  NTSTATUS refusal = STATUS_INVALID_ACCOUNT_NAME;
  if (reason == nullptr) {
    reason = kov_flags_unstorable_reason(newpwd->acct_ctrl);
    refusal = STATUS_INVALID_PARAMETER;
  }
  if (reason != nullptr) {
    char shown[1024];
    KOV_DEBUG(0, "add_kovfilepwd_entry: refusing entry for user %s: %s\n",
              escape_name_for_log(newpwd->kov_name, shown, sizeof(shown)), reason);
    kov_record_failure("add_kovfilepwd_entry", PDB_CAUSE_REFUSED, 0);
    return refusal;
  }

  // The duplicate scan and the write run under one exclusive lock.
  StoreSession file(&kovpasswd_state->pw_file_lock_depth);
  // A file that vanished between the open and the lock is created anew; with
  // no file set there is nothing to create, and the open has said so.
  if (!file.open(pfile, PWF_ADD) && errno == ENOENT && *pfile != '\0') {
    file.open(pfile, PWF_CREATE);
  }
  if (file.stream() == nullptr) {
    KOV_DEBUG(0, "add_kovfilepwd_entry: unable to open file.\n");
    return file.failed(kOp);  // the open has recorded why, unless nothing failed there
  }

  NTSTATUS status = find_duplicate(kovpasswd_state, file.stream(), newpwd, pfile);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  off_t offpos;
  bool need_newline;
  status = find_end(file.fd(), newpwd, pfile, &offpos, &need_newline);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  size_t line_len = 0;
  MallocBuffer line = build_line(newpwd, offpos, need_newline, &line_len);
  if (line == nullptr) {
    KOV_FAIL(kOp, PDB_CAUSE_NO_MEMORY, ENOMEM,
             "add_kovfilepwd_entry(malloc): Failed to add entry for user %s to file %s. Error was "
             "%s\n",
             newpwd->kov_name, pfile, strerror(ENOMEM));
    return kov_failure_status();
  }
  // Laid out, the line lies within one block, unless it is longer than one.
  if (line_len > static_cast<size_t>(kWriteBlock) &&
      !within_one_block(offpos, strlen(line.get()))) {
    return append_by_copy(kovpasswd_state, file, line.get());
  }
  // Past the file-size limit the write fails with EFBIG and is cut back,
  // instead of the signal ending the process.
  FileSizeSignalBlock no_sigxfsz;
  status = write_line(file.fd(), line.get(), offpos, newpwd, pfile);
  if (status == STATUS_SUCCESS) {
    kov_index_changed_by_us(kovpasswd_state, file.fd());
  }
  // A file created for this line has its data on the disk now, but its name
  // only once the directory is synced: until then a power cut may take the
  // file, and the account with it.
  if (status == STATUS_SUCCESS && file.created() && !sync_directory_of(pfile, kOp)) {
    return kov_failure_status();
  }
  return status;
}
