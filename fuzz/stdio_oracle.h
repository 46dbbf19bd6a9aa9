// A second reader of the password file's lines, over a stdio stream, kept
// outside the module only to check the module's own (KovLineReader) against:
// the fuzz target and the store's tests read the same bytes both ways and
// compare the lines, the records and the messages. It follows the rules of
// KovLineReader (kovpasswd_store.h) by other means: fgets into the line's
// buffer, the rest of a long line dropped by fgetc.
#pragma once

#include <cstdio>

#include "kovpasswd_store.h"

// A line as this reader takes it: copied into its own buffer, which `text`
// points to.
struct kov_stdio_line : kov_line {
  char buf[kLineBufSize];
};
// The next line from the stream, in `line->buf`. A line whose first byte is
// NUL comes back with `len` 0; `offset` is -1.
enum kov_read_result kov_read_line(FILE *fp, struct kov_stdio_line *line);
// True when the text that the last fgets into `linebuf` (of `size` bytes,
// filled with '\n' before the read) stored ends in its own newline, also when
// a NUL byte in the line hides that newline from strlen.
bool kov_line_has_newline(const char *linebuf, size_t size);
// Reads and drops the rest of a line that did not fit: up to and including
// its newline, the end of the file or a read error. Returns the bytes
// dropped; `*newline` (optional) tells whether the last of them was the
// newline.
size_t kov_discard_rest_of_line(FILE *fp, bool *newline = nullptr);

// The module's scans (kov_scan_all, kov_scan_name, kov_scan_uid) over the
// lines of the stream, from its position: the same records and messages.
struct kov_passwd *getkovfilepwent(struct kovpasswd_privates *kovpasswd_state, FILE *fp);
struct kov_passwd *getkovfilepwnam(struct kovpasswd_privates *kovpasswd_state, FILE *fp,
                                   const char *name);
struct kov_passwd *getkovfilepwuid(struct kovpasswd_privates *kovpasswd_state, FILE *fp,
                                   bool (*uid_ok)(uint32_t uid, const void *arg), const void *arg);
