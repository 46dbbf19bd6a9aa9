// The host's debug log.
//
// Messages belong to a class (the backend logs under class 8) and carry a level
// from 0 (most important) to 10 (most verbose). A message is written when the
// class's configured level is at least the message's level. dbghdrclass()
// writes the header (time, level, class, source location, function) and
// dbgtext() the text, printf-style; control characters that names and lines
// from files bring into it are written escaped (see debug.cpp), not as given.
//
// Output goes to standard error, or to the file named by the "log file"
// setting (opened for append). A sink installed with debug_set_sink() sees
// every written message as one record, which tests use to check texts, and a
// program that shows the messages in its own way takes them from.
#pragma once

#include "nestmem.h"

#define DBGC_ALL 0
#define DBGC_PASSDB 8
#define DEBUG_CLASS_COUNT 16

int debuglevel_get_class(int cls);
void debuglevel_set_class(int cls, int level);

bool dbghdrclass(int level, int cls, const char *location, const char *func);
bool dbgtext(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Log `format, ...` at `level` in class 8 when that class's level allows it.
// The arguments are evaluated only when the message is written.
#define KOV_DEBUG(level, ...)                                        \
  do {                                                               \
    if (debuglevel_get_class(DBGC_PASSDB) >= (level) &&              \
        dbghdrclass((level), DBGC_PASSDB, KOV_LOCATION, __func__)) { \
      dbgtext(__VA_ARGS__);                                          \
    }                                                                \
  } while (0)

// Every written message, after its text is complete. `text` is exactly what
// the dbgtext() calls of the message produced.
typedef void (*debug_sink_fn)(int level, int cls, const char *location, const char *func,
                              const char *text, void *priv);
void debug_set_sink(debug_sink_fn fn, void *priv);

// Whether the log may go to standard error when no "log file" is set (it does
// by default). With false, and no log file, the messages reach only the sink:
// a program that shows them itself keeps the raw log off the terminal. A log
// file that cannot be opened is still warned about on standard error. Kept
// across debug_reopen().
void debug_set_stderr(bool on);

// Take the "log level" and "log file" settings (empty file: standard error).
// The settings do not call this themselves: a host program calls it once its
// settings are loaded, and again after it changes either of them.
void debug_reopen(void);
