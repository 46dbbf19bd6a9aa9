/* The floor of a lookup by name: 64 KiB reads, memchr from one newline to the
   next, and a comparison only where a line starts with the name's first byte.
   No checks of the lines' fields: the least a scan for "NAME:" must do.
   Plain C, so that kovfloor (C) and kovbench_scan (C++) share it. */
#ifndef KOV_FLOOR_SCAN_H
#define KOV_FLOOR_SCAN_H

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define FLOOR_CHUNK (64 * 1024)

struct floor_scan {
  int fd;
  char buf[2 * FLOOR_CHUNK]; /* a chunk and the start of a line cut by it */
  size_t len;                /* bytes in buf */
  off_t base;                /* file offset of buf[0] */
};

static inline void floor_scan_init(struct floor_scan *s, int fd) {
  s->fd = fd;
  s->len = 0;
  s->base = 0;
}

/* Finds the line "NAME:..."; returns 1 with the line in *line and *line_len
   (without the newline) and *offset, 0 when no line has the name, -1 on a read error or a
   line longer than a chunk. */
static inline int floor_scan_find(struct floor_scan *s, const char *name, size_t nlen,
                                  const char **line, size_t *line_len, off_t *offset) {
  for (;;) {
    ssize_t got;
    do {
      got = read(s->fd, s->buf + s->len, FLOOR_CHUNK);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    size_t end = s->len + (size_t)got;
    const char *p = s->buf, *stop = s->buf + end;
    for (;;) {
      const char *nl = (const char *)memchr(p, '\n', (size_t)(stop - p));
      if (nl == NULL) break;
      if ((size_t)(nl - p) > nlen && p[0] == name[0] && p[nlen] == ':' &&
          memcmp(p, name, nlen) == 0) {
        *line = p;
        *line_len = (size_t)(nl - p);
        *offset = s->base + (p - s->buf);
        return 1;
      }
      p = nl + 1;
    }
    size_t rest = (size_t)(stop - p);
    if (got == 0) return 0; /* a last line without a newline is not an account */
    if (rest > FLOOR_CHUNK) return -1;
    memmove(s->buf, p, rest);
    s->base += (off_t)(p - s->buf);
    s->len = rest;
  }
}

#endif
