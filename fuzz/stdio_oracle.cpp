// The stdio line reader; see stdio_oracle.h.
#include "stdio_oracle.h"

#include <cerrno>
#include <cstring>

#include "debug.h"
#include "kovpasswd_store_log.h"

namespace {

// How many bytes the last fgets into `linebuf` (prefilled with '\n') took
// from the stream: up to its newline, or up to its terminator, which is the
// last NUL in the buffer when there is no newline (the prefill follows it).
size_t fgets_count(const char *linebuf, size_t size, bool has_newline) {
  if (has_newline) {
    return static_cast<size_t>(static_cast<const char *>(memchr(linebuf, '\n', size)) - linebuf) +
           1;
  }
  size_t end = size;
  while (end > 0 && linebuf[end - 1] != '\0') {
    end--;
  }
  return end > 0 ? end - 1 : 0;
}

// The stream of a scan and the buffer of its lines, which lasts while the
// scan looks at a line.
struct StreamSource {
  FILE *fp;
  struct kov_stdio_line line;
};

enum kov_read_result next_of_stream(void *arg, struct kov_line *line) {
  auto *source = static_cast<StreamSource *>(arg);
  enum kov_read_result read = kov_read_line(source->fp, &source->line);
  *line = source->line;
  return read;
}

// The stream keeps only that there was an error, and errno does not last.
int error_of_stream(void *) { return errno != 0 ? errno : EIO; }

struct kov_passwd *scan_stream(struct kovpasswd_privates *state, FILE *fp, const char *name,
                               bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg) {
  if (fp == nullptr) {
    KOV_DEBUG_AS("getkovfilepwent", 0, "getkovfilepwent: Bad password file pointer.\n");
    return nullptr;
  }
  StreamSource stream;
  stream.fp = fp;
  const struct kov_line_source source = {next_of_stream, error_of_stream, &stream};
  return kov_scan_source(state, &source, name, uid_ok, arg);
}

}  // namespace

size_t kov_discard_rest_of_line(FILE *fp, bool *newline) {
  size_t dropped = 0;
  bool ended = false;
  for (int c = fgetc(fp); c != EOF; c = fgetc(fp)) {
    dropped++;
    if (c == '\n') {
      ended = true;
      break;
    }
  }
  if (newline != nullptr) {
    *newline = ended;
  }
  return dropped;
}

bool kov_line_has_newline(const char *linebuf, size_t size) {
  // fgets stores at most one newline, as its last character; behind its
  // terminator the prefill is untouched, so a newline directly followed by a
  // NUL is the line's own even when the line holds NUL bytes that hide it
  // from strlen.
  const void *nl = memchr(linebuf, '\n', size);
  if (nl == nullptr) {
    return false;
  }
  size_t pos = static_cast<size_t>(static_cast<const char *>(nl) - linebuf);
  return pos + 1 < size && linebuf[pos + 1] == '\0';
}

enum kov_read_result kov_read_line(FILE *fp, struct kov_stdio_line *line) {
  if (feof(fp)) {
    return KOV_READ_END;
  }
  char *linebuf = line->buf;
  memset(linebuf, '\n', sizeof(line->buf));
  linebuf[0] = '\0';
  if (fgets(linebuf, sizeof(line->buf), fp) == nullptr) {
    return ferror(fp) ? KOV_READ_ERROR : KOV_READ_END;
  }
  // A NUL byte in the line hides the rest of it from strlen; the newline is
  // then found behind it, so the next line is not taken for the rest of this
  // one and thrown away.
  line->text = linebuf;
  line->offset = -1;
  line->has_newline = kov_line_has_newline(linebuf, sizeof(line->buf));
  line->ends_in_newline = line->has_newline;
  line->bytes = fgets_count(linebuf, sizeof(line->buf), line->has_newline);
  line->whole = true;
  line->len = strlen(linebuf);
  if (line->len > 0 && linebuf[line->len - 1] == '\n') {
    linebuf[line->len - 1] = '\0';
  } else if (!line->has_newline) {
    // Too long for the buffer, or the last line of a file without a final
    // newline: what fits is the line, the rest is dropped. A read that fails
    // on the way leaves the line's end unknown: what follows could be the
    // rest of this line taken for a line of its own, so the line is no line.
    size_t taken = line->bytes;
    line->bytes += kov_discard_rest_of_line(fp, &line->ends_in_newline);
    if (ferror(fp)) {
      return KOV_READ_ERROR;
    }
    line->whole = line->bytes - taken == (line->ends_in_newline ? 1 : 0);
  }
  return KOV_READ_LINE;
}

struct kov_passwd *getkovfilepwent(struct kovpasswd_privates *kovpasswd_state, FILE *fp) {
  return scan_stream(kovpasswd_state, fp, nullptr, nullptr, nullptr);
}

struct kov_passwd *getkovfilepwnam(struct kovpasswd_privates *kovpasswd_state, FILE *fp,
                                   const char *name) {
  return scan_stream(kovpasswd_state, fp, name != nullptr ? name : "", nullptr, nullptr);
}

struct kov_passwd *getkovfilepwuid(struct kovpasswd_privates *kovpasswd_state, FILE *fp,
                                   bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg) {
  return scan_stream(kovpasswd_state, fp, nullptr, uid_ok, arg);
}
