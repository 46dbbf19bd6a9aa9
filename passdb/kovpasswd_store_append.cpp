// Appending a record: add_kovfilepwd_entry.
//
// The duplicate scan and the write run under one exclusive lock, taken by the
// update open and released by endkovfilepwent. The new line goes to the end of
// the file with one write on the descriptor, so another reader sees either
// none of it or all of it; a write that fails or stores only part of the line
// is cut back with ftruncate to the file's former length.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store.h"
#include "util_str.h"

namespace {

// Closes the password file (and so releases its lock) on every way out.
struct stream_guard {
  FILE *fp;
  int *lock_depth;
  ~stream_guard() { endkovfilepwent(fp, lock_depth); }
};

// Frees a line on every way out.
struct line_guard {
  char *line;
  ~line_guard() { free(line); }
};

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
    switch (*p) {
      case '\n':
        esc[n++] = '\\', esc[n++] = 'n';
        break;
      case '\r':
        esc[n++] = '\\', esc[n++] = 'r';
        break;
      case '\t':
        esc[n++] = '\\', esc[n++] = 't';
        break;
      case '\\':
        esc[n++] = '\\', esc[n++] = '\\';
        break;
      default:
        if (*p < 0x20 || *p == 0x7f) {
          esc[n++] = '\\', esc[n++] = 'x', esc[n++] = hex[*p >> 4], esc[n++] = hex[*p & 0xf];
        } else {
          esc[n++] = static_cast<char>(*p);
        }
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

}  // namespace

NTSTATUS add_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state,
                              struct kov_passwd *newpwd) {
  const char *pfile = kovpasswd_state->kovpasswd_file;

  // A record that would not read back as written (a ':' or a line break in
  // the name, a name that reads as a comment, fields past what the reader
  // sees) is refused before the file is opened, so the file is not even
  // created for it.
  if (const char *reason = kov_record_unstorable_reason(newpwd); reason != nullptr) {
    char shown[1024];
    KOV_DEBUG(0, "add_kovfilepwd_entry: refusing entry for user %s: %s\n",
              escape_name_for_log(newpwd->kov_name, shown, sizeof(shown)), reason);
    return STATUS_INVALID_ACCOUNT_NAME;
  }

  FILE *fp = startkovfilepwent(pfile, PWF_UPDATE, &kovpasswd_state->pw_file_lock_depth);
  if (fp == nullptr && errno == ENOENT) {
    fp = startkovfilepwent(pfile, PWF_CREATE, &kovpasswd_state->pw_file_lock_depth);
  }
  if (fp == nullptr) {
    int err = errno;
    KOV_DEBUG(0, "add_kovfilepwd_entry: unable to open file.\n");
    return map_nt_error_from_unix(err);
  }
  stream_guard stream{fp, &kovpasswd_state->pw_file_lock_depth};

  // Only records that the reader accepts count.
  struct kov_passwd *pwd;
  while ((pwd = getkovfilepwent(kovpasswd_state, fp)) != nullptr) {
    if (strequal(newpwd->kov_name, pwd->kov_name)) {
      KOV_DEBUG(0, "add_kovfilepwd_entry: entry with name %s already exists\n", pwd->kov_name);
      return STATUS_USER_EXISTS;
    }
  }
  // The reader gives no record both at the end of the file and after a read
  // error. A scan that ended on an error has not seen the whole file, so the
  // name may be there after all: appending would give it a second line.
  if (ferror(fp)) {
    int err = errno;
    KOV_DEBUG(0,
              "add_kovfilepwd_entry: read error on file %s, not adding entry for user %s. Error "
              "was %s\n",
              pfile, newpwd->kov_name, strerror(err));
    return err != 0 ? map_nt_error_from_unix(err) : STATUS_UNSUCCESSFUL;
  }

  int fd = fileno(fp);
  off_t offpos = lseek(fd, 0, SEEK_END);
  if (offpos == -1) {
    int err = errno;
    KOV_DEBUG(0,
              "add_kovfilepwd_entry(lseek): Failed to add entry for user %s to file %s. Error was "
              "%s\n",
              newpwd->kov_name, pfile, strerror(err));
    return map_nt_error_from_unix(err);
  }

  // A file edited by hand may lack its final newline; the new line would
  // then join the last line and both records would be lost. Such a file gets
  // the missing newline in front of the new line, in the same write.
  bool need_newline = false;
  if (offpos > 0) {
    char last;
    ssize_t got = pread(fd, &last, 1, offpos - 1);
    if (got != 1) {
      int err = got == -1 ? errno : EIO;
      KOV_DEBUG(0,
                "add_kovfilepwd_entry(pread): Failed to add entry for user %s to file %s. Error "
                "was %s\n",
                newpwd->kov_name, pfile, strerror(err));
      return map_nt_error_from_unix(err);
    }
    need_newline = last != '\n';
  }

  line_guard entry{format_new_kovpasswd_entry(newpwd)};
  if (entry.line != nullptr && need_newline) {
    size_t len = strlen(entry.line);
    char *joined = static_cast<char *>(malloc(len + 2));
    if (joined != nullptr) {
      joined[0] = '\n';
      memcpy(joined + 1, entry.line, len + 1);
    }
    free(entry.line);
    entry.line = joined;
  }
  if (entry.line == nullptr) {
    KOV_DEBUG(0,
              "add_kovfilepwd_entry(malloc): Failed to add entry for user %s to file %s. Error was "
              "%s\n",
              newpwd->kov_name, pfile, strerror(errno));
    return STATUS_NO_MEMORY;
  }

  size_t new_entry_length = strlen(entry.line);
  // A short write sets no errno; cleared first, errno tells a short write
  // that the system explained from one that it did not.
  errno = 0;
  int32_t wr_len = static_cast<int32_t>(write(fd, entry.line, new_entry_length));
  int write_errno = errno;
  if (wr_len >= 0 && static_cast<size_t>(wr_len) == new_entry_length) {
    return STATUS_SUCCESS;
  }

  NTSTATUS status;
  if (write_errno != 0) {
    status = map_nt_error_from_unix(write_errno);
  } else {
    status = STATUS_DISK_FULL;  // short write, most likely the file system is full
  }
  KOV_DEBUG(0,
            "add_kovfilepwd_entry(write): %d Failed to add entry for user %s to file %s. Error was "
            "%s\n",
            wr_len, newpwd->kov_name, pfile, strerror(write_errno));
  if (ftruncate(fd, offpos) == -1) {
    KOV_DEBUG(0,
              "add_kovfilepwd_entry: ERROR failed to ftruncate file %s. Error was %s. Password "
              "file may be corrupt ! Please examine by hand !\n",
              pfile, strerror(errno));
  }
  return status;
}
