// Which characters of an outside text may be shown as they are.
//
// Names, full names and descriptions come from the password file, the Unix
// users and the command line: whoever wrote them may try to move the cursor
// of whoever reads a log or a table, forge a line of its own, or turn the
// rest of a line around. One rule, here, says which characters such a text
// may not carry as they are; the log, kovadmin's tables and its JSON each
// show those in their own way, but all of them catch the same ones:
//
//   control  C0 (line ends and tabs included), DEL, C1 as UTF-8 (U+0080 to
//            U+009F), and the bytes 0x80 to 0x9F where they are not part of
//            valid UTF-8 (a terminal may take them as C1 controls)
//   bidi     the Unicode format characters (general category Cf): the
//            bidirectional embeddings, overrides, isolates and marks
//            (U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C),
//            the zero-width characters (U+200B to U+200D, U+2060, U+FEFF)
//            and the rest of the category; each can reorder, join or hide
//            what is around it
//   not_utf8 any other byte that starts no valid UTF-8 sequence
//   plain    everything else: one valid UTF-8 sequence (ASCII included)
#pragma once

#include <cstddef>
#include <cstdint>

enum kov_char_kind { KOV_CHAR_PLAIN, KOV_CHAR_CONTROL, KOV_CHAR_BIDI, KOV_CHAR_NOT_UTF8 };

struct kov_char {
  kov_char_kind kind;
  size_t len;   // bytes it takes: 1 for a single byte, else the UTF-8 sequence's
  uint32_t cp;  // the code point, or the byte when it is not UTF-8
};

// The character at `s[i]` (i < len).
kov_char kov_char_at(const char *s, size_t len, size_t i);

// Decodes the valid UTF-8 sequence at `s[*i]` (i < len) into `*cp` and steps
// past it; false, with nothing changed, when none starts there.
bool kov_utf8_next(const char *s, size_t len, size_t *i, uint32_t *cp);

// Why `s` (`len` bytes) cannot serve as a name that people read and other
// programs get (an account, a Unix user): it holds a control character (ESC
// and the C1 controls among them) or a format character, or null when it
// holds neither. The character is written in `*found`. Bytes that are not
// UTF-8 and are no control are left to the caller's own rules.
const char *kov_name_unsafe_reason(const char *s, size_t len, kov_char *found);
