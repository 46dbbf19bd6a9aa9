// Changing a record in place: mod_kovfilepwd_entry.
//
// The update overwrites the fixed-width fields of one line (the two hash
// fields, and in the full form also the flags field and the last-change
// time) with text of exactly the same length, in one write on the
// descriptor. The file never changes its length and no byte outside the
// replaced stretch moves. It opens the file itself and finds the line with a
// scan of its own that remembers where each line begins.
//
// States of one call:
//   closed -> open (stream on the path, own 1024-byte buffer)
//          -> locked (exclusive lock on byte 0, same file as the path)
//          -> found (the line of the name, its fields checked)
//          -> written -> released, closed.
// Every way out of "locked" releases the lock once and then closes the
// stream; every way out of "open" closes it.
//
// The replaced-file race: a deletion renames a new file over the path while
// it holds the lock on the old one. A call that opened the old file and then
// waited for the lock would otherwise change a file that no longer has a
// name, report success and lose the change. After the lock is granted the
// inode of the path is compared with that of the locked descriptor; on a
// mismatch the call starts again on the file that the path now names.
#include <bsd/string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "acct_codec.h"
#include "debug.h"
#include "kovpasswd_store.h"
#include "system.h"
#include "util_str.h"

namespace {

constexpr int kOpenAttempts = 5;

// The update's own stream and its share of the lock.
struct update_stream {
  FILE *fp = nullptr;
  int lockfd = -1;
  bool locked = false;
  int *lock_depth;

  explicit update_stream(int *depth) : lock_depth(depth) {}
  update_stream(const update_stream &) = delete;
  update_stream &operator=(const update_stream &) = delete;
  ~update_stream() { close(); }

  // Releases the lock (when held), then closes the stream. Harmless twice.
  void close() {
    if (locked) {
      pw_file_unlock(lockfd, lock_depth);
      locked = false;
    }
    if (fp != nullptr) {
      fclose(fp);
      fp = nullptr;
    }
  }
};

enum class open_result { ok, failed, replaced };

// One attempt: open the path, lock it, make sure the locked file is still
// the file at the path.
open_result open_and_lock(const char *pfile, char *readbuf, size_t readbuf_size,
                          update_stream &stream) {
  KOV_DEBUG(10, "mod_kovfilepwd_entry: opening file %s\n", pfile);
  stream.fp = fopen(pfile, "r+");
  if (stream.fp == nullptr) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: unable to open file %s\n", pfile);
    return open_result::failed;
  }
  setvbuf(stream.fp, readbuf, _IOFBF, readbuf_size);
  // A stream whose file position the C library has not yet seen answers
  // every ftell with an lseek system call; one seek here makes the position
  // known, so the ftell of each scanned line is free.
  fseeko(stream.fp, 0, SEEK_SET);
  stream.lockfd = fileno(stream.fp);
  // Only a regular file can be changed in place. A FIFO in its place would
  // block the scan forever, with the lock held, since this stream is also
  // open for writing.
  struct stat_ex open_st;
  if (sys_fstat(stream.lockfd, &open_st, false) != 0) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: unable to fstat file %s. Error was %s\n", pfile,
              strerror(errno));
    stream.close();
    return open_result::failed;
  }
  if (!S_ISREG(open_st.st_ex_mode)) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: %s is not a regular file\n", pfile);
    stream.close();
    return open_result::failed;
  }
  if (!pw_file_lock(stream.lockfd, F_WRLCK, 5, stream.lock_depth)) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: unable to lock file %s\n", pfile);
    stream.close();
    return open_result::failed;
  }
  stream.locked = true;

  struct stat_ex path_st;
  struct stat_ex fd_st;
  if (sys_stat(pfile, &path_st, false) != 0) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: unable to stat file %s. Error was %s\n", pfile,
              strerror(errno));
    stream.close();
    return open_result::failed;
  }
  if (sys_fstat(stream.lockfd, &fd_st, false) != 0) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: unable to fstat file %s. Error was %s\n", pfile,
              strerror(errno));
    stream.close();
    return open_result::failed;
  }
  if (path_st.st_ex_ino != fd_st.st_ex_ino) {
    stream.close();
    return open_result::replaced;
  }
  return open_result::ok;
}

}  // namespace

bool mod_kovfilepwd_entry(struct kovpasswd_privates *kovpasswd_state,
                          const struct kov_passwd *pwd) {
  const char *pfile = kovpasswd_state->kovpasswd_file;
  char readbuf[1024];
  char linebuf[256];
  size_t linebuf_len = 0;
  fstring user_name;
  fstring encode_bits;
  char ascii_p16[276];
  off_t pwd_seekpos = 0;
  int32_t wr_len;
  bool got_pass_last_set_time = false;

  if (pfile[0] == '\0') {
    KOV_DEBUG(0, "No KOV password file set\n");
    return false;
  }

  update_stream stream(&kovpasswd_state->pw_file_lock_depth);
  for (int attempt = 1;; attempt++) {
    open_result r = open_and_lock(pfile, readbuf, sizeof(readbuf), stream);
    if (r == open_result::ok) {
      break;
    }
    if (r == open_result::failed) {
      return false;
    }
    if (attempt == kOpenAttempts) {
      KOV_DEBUG(0, "mod_kovfilepwd_entry: too many race conditions opening file %s\n", pfile);
      return false;
    }
  }
  FILE *fp = stream.fp;

  chmod(pfile, 0600);

  // Scan for the first line of the name. fgets with 255 takes at most 254
  // bytes; the rest of a longer line is discarded.
  bool found = false;
  char *name_end = nullptr;
  while (!feof(fp)) {
    pwd_seekpos = ftell(fp);
    memset(linebuf, '\n', sizeof(linebuf));
    linebuf[0] = '\0';
    char *got = fgets(linebuf, 255, fp);
    if (got == nullptr && ferror(fp)) {
      return false;
    }
    linebuf_len = strlen(linebuf);
    if (linebuf_len != 0 && linebuf[linebuf_len - 1] == '\n') {
      linebuf[linebuf_len - 1] = '\0';
    } else if (!kov_line_has_newline(linebuf, sizeof(linebuf))) {
      // The line did not fit, or it is the last one and has no newline. A
      // NUL byte before the newline must not make the line look cut short:
      // the next line would be discarded and a later line of the same name
      // changed in place of the one every lookup reads.
      kov_discard_rest_of_line(fp);
    }
    if (linebuf[0] == '\0' && feof(fp)) {
      KOV_DEBUG(4, "mod_kovfilepwd_entry: end of file reached\n");
      break;
    }
    if (linebuf[0] == '\0' || linebuf[0] == '#') {
      KOV_DEBUG(6, "mod_kovfilepwd_entry: skipping comment or blank line\n");
      continue;
    }
    name_end = strchr_m(linebuf, ':');
    if (name_end == nullptr) {
      KOV_DEBUG(0, "mod_kovfilepwd_entry: malformed password entry (no :)\n");
      continue;
    }
    size_t name_len = static_cast<size_t>(name_end - linebuf);
    memcpy(user_name, linebuf, name_len);
    user_name[name_len] = '\0';
    if (strequal(user_name, pwd->kov_name)) {
      found = true;
      break;
    }
  }
  if (!found) {
    stream.close();
    KOV_DEBUG(2, "Cannot update entry for user %s, as they don't exist in the kovpasswd file!\n",
              pwd->kov_name);
    return false;
  }

  KOV_DEBUG(6, "mod_kovfilepwd_entry: entry exists for user %s\n", pwd->kov_name);

  // Only this first line of the name is considered, whatever its outcome.
  // Its uid step uses the grammar shared with the reader; a '-' is not a
  // digit, so a negative uid is "not a number" here.
  int uidval;
  size_t L;
  switch (kov_parse_uid(linebuf, static_cast<size_t>(name_end - linebuf), &uidval, &L)) {
    case KOV_UID_OK:
      break;
    case KOV_UID_NEGATIVE:
    case KOV_UID_NOT_NUMBER:
      KOV_DEBUG(0, "mod_kovfilepwd_entry: malformed password entry for user %s (uid not number)\n",
                pwd->kov_name);
      return false;
    case KOV_UID_NO_COLON:
    default:
      KOV_DEBUG(0, "mod_kovfilepwd_entry: malformed password entry for user %s (no : after uid)\n",
                pwd->kov_name);
      return false;
  }
  if (linebuf_len < L + 33) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: malformed password entry for user %s (passwd too short)\n",
              pwd->kov_name);
    return false;
  }
  if (linebuf[L + 32] != ':') {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: malformed password entry for user %s (no terminating :)\n",
              pwd->kov_name);
    return false;
  }
  if (linebuf_len < L + 66) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: malformed password entry for user %s (passwd too short)\n",
              pwd->kov_name);
    return false;
  }
  if (linebuf[L + 65] != ':') {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: malformed password entry for user %s (no terminating :)\n",
              pwd->kov_name);
    return false;
  }

  // The form of the line decides what is rewritten.
  if (linebuf[L + 66] == '[') {
    size_t q = L + 67;
    while (q < linebuf_len && linebuf[q] != ']') {
      q++;
    }
    if (q - (L + 67) != 11) {
      KOV_DEBUG(0,
                "mod_kovfilepwd_entry:  Using old kovpasswd format for user %s. This is no longer "
                "supported.!\n",
                pwd->kov_name);
      KOV_DEBUG(0, "mod_kovfilepwd_entry:  No changes made, failing.!\n");
      return false;
    }
    const char *bits = pdb_encode_acct_ctrl(static_cast<uint32_t>(pwd->acct_ctrl), 14);
    strlcpy(encode_bits, bits != nullptr ? bits : "", sizeof(encode_bits));
    if (q < linebuf_len) {
      q++;
    }
    if (q < linebuf_len && linebuf[q] == ':') {
      size_t t = q + 1;
      got_pass_last_set_time = linebuf_len > t + 13 && strncasecmp_m(linebuf + t, "LCT-", 4) == 0 &&
                               kov_is_hex8(linebuf + t + 4);
    }
    // The flags field is 13 bytes wide and the new text must be exactly as
    // wide; writing a text of another width (or none, when the flags do not
    // fit the field) would shift the time and the ':' after it and corrupt
    // the line. Such a change is refused and nothing is written.
    if (got_pass_last_set_time && strlen(encode_bits) != 13) {
      KOV_DEBUG(0,
                "mod_kovfilepwd_entry: account flags 0x%04x of user %s do not fit the flags "
                "field. No changes made, failing.\n",
                static_cast<unsigned>(pwd->acct_ctrl), pwd->kov_name);
      return false;
    }
  }

  // The replacement text: both hash fields with their ':', then, in the full
  // form, the flags field and the time.
  pdb_sethexpwd(ascii_p16, pwd->kov_passwd, static_cast<uint32_t>(pwd->acct_ctrl));
  ascii_p16[32] = ':';
  pdb_sethexpwd(ascii_p16 + 33, pwd->kov_nt_passwd, static_cast<uint32_t>(pwd->acct_ctrl));
  ascii_p16[65] = ':';
  ascii_p16[66] = '\0';
  wr_len = 66;
  if (got_pass_last_set_time) {
    int n = snprintf(ascii_p16 + 66, sizeof(ascii_p16) - (66 + 1), "%s:LCT-%08X:", encode_bits,
                     static_cast<unsigned>(static_cast<uint32_t>(pwd->pass_last_set_time)));
    if (n < 0) {
      ascii_p16[66] = '\0';  // nothing appended: the hashes alone
    }
    wr_len = static_cast<int32_t>(strlen(ascii_p16));
    if (wr_len > 255) {
      KOV_DEBUG(0, "mod_kovfilepwd_entry: line to write (%d) is too long.\n", wr_len + 1);
      return false;
    }
  }

  // Read the stretch back from the file itself, one byte before it
  // included: the bytes just before it and at its last position must both be
  // ':', or the line is not what the scan saw.
  int fd = stream.lockfd;
  pwd_seekpos += static_cast<off_t>(L);
  if (lseek(fd, pwd_seekpos - 1, SEEK_SET) != pwd_seekpos - 1) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: seek fail on file %s.\n", pfile);
    return false;
  }
  if (read(fd, linebuf, static_cast<size_t>(wr_len) + 1) != static_cast<ssize_t>(wr_len) + 1) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: read fail on file %s.\n", pfile);
    return false;
  }
  if (linebuf[0] != ':' || linebuf[wr_len] != ':') {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: check on passwd file %s failed.\n", pfile);
    return false;
  }

  if (lseek(fd, pwd_seekpos, SEEK_SET) != pwd_seekpos) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: seek fail on file %s.\n", pfile);
    return false;
  }
  if (write(fd, ascii_p16, static_cast<size_t>(wr_len)) != static_cast<ssize_t>(wr_len)) {
    KOV_DEBUG(0, "mod_kovfilepwd_entry: write failed in passwd file %s\n", pfile);
    return false;
  }
  stream.close();
  return true;
}
