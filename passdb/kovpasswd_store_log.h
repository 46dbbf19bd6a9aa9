// Logging from the store's steps under the name of the operation they belong
// to, so that the log headers name the operation (startkovfilepwent_internal,
// mod_kovfilepwd_entry, ...) whichever of its steps writes the message.
#pragma once

#include "debug.h"
#include "nestmem.h"

// As KOV_DEBUG, with `func` in the header in place of the calling function.
#define KOV_DEBUG_AS(func, level, ...)                             \
  do {                                                             \
    if (debuglevel_get_class(DBGC_PASSDB) >= (level) &&            \
        dbghdrclass((level), DBGC_PASSDB, KOV_LOCATION, (func))) { \
      dbgtext(__VA_ARGS__);                                        \
    }                                                              \
  } while (0)
