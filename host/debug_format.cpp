// The text of a log message; see debug_format.h.
//
// The conversions are those of printf: flags, a width and a precision (given
// or '*'), a length modifier and the conversion. Each takes its argument from
// the va_list by the type that printf would, and is formatted by snprintf
// alone; only %s and %c are written here, so that their output can be
// escaped. %n writes nothing anywhere.
#include "debug_format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text_safety.h"

DebugText::~DebugText() { free(heap_); }

bool DebugText::reserve(size_t more) {
  if (len_ + more < cap_) {
    return true;
  }
  size_t cap = cap_;
  while (len_ + more >= cap) {
    cap *= 2;
  }
  char *grown = static_cast<char *>(realloc(heap_, cap));
  if (grown == nullptr) {
    return false;
  }
  if (heap_ == nullptr) {
    memcpy(grown, small_, len_ + 1);
  }
  heap_ = grown;
  cap_ = cap;
  return true;
}

void DebugText::append(const char *p, size_t n) {
  if (!reserve(n)) {
    n = cap_ - len_ - 1;  // keep what fits
  }
  char *buf = heap_ != nullptr ? heap_ : small_;
  memcpy(buf + len_, p, n);
  len_ += n;
  buf[len_] = '\0';
}

void DebugText::append_escaped(const char *p, size_t n, bool keep_line_ends) {
  size_t plain = 0;  // start of the run not yet appended
  for (size_t i = 0; i < n;) {
    kov_char c = kov_char_at(p, n, i);
    bool escape = (c.kind == KOV_CHAR_CONTROL || c.kind == KOV_CHAR_BIDI) &&
                  !(keep_line_ends && c.len == 1 && p[i] == '\n');
    if (escape) {
      append(p + plain, i - plain);
      char esc[16];
      int w = c.len == 1 ? snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c.cp))
                         : snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c.cp));
      append(esc, static_cast<size_t>(w));
      plain = i + c.len;
    }
    i += c.len;
  }
  append(p + plain, n - plain);
}

namespace {

// One conversion, as the format spells it, with '*' already replaced.
struct conversion {
  char directive[64];  // "%-08.3ld" and the like, for snprintf
  int width = -1;
  int precision = -1;
  bool left = false;
  char length[3] = "";
  char conv = '\0';
};

// Parses the conversion after '%' at `*f` and steps past it; the arguments of
// a '*' are taken from `ap`.
void parse_conversion(const char **f, va_list *ap, conversion *c) {
  const char *p = *f;
  char flags[8] = "";
  size_t nf = 0;
  while (strchr("-+ #0'", *p) != nullptr && *p != '\0' && nf + 1 < sizeof flags) {
    c->left = c->left || *p == '-';
    flags[nf++] = *p++;
  }
  if (*p == '*') {
    c->width = va_arg(*ap, int);
    c->left = c->left || c->width < 0;
    c->width = c->width < 0 ? -c->width : c->width;
    p++;
  } else {
    for (c->width = 0; *p >= '0' && *p <= '9'; p++) {
      c->width = c->width < 100000 ? c->width * 10 + (*p - '0') : c->width;
    }
  }
  if (*p == '.') {
    p++;
    if (*p == '*') {
      c->precision = va_arg(*ap, int);
      p++;
    } else {
      for (c->precision = 0; *p >= '0' && *p <= '9'; p++) {
        c->precision = c->precision < 100000 ? c->precision * 10 + (*p - '0') : c->precision;
      }
    }
  }
  size_t nl = 0;
  while (strchr("hlzjtL", *p) != nullptr && *p != '\0' && nl + 1 < sizeof c->length) {
    c->length[nl++] = *p++;
  }
  c->conv = *p;
  if (*p != '\0') {
    p++;
  }
  *f = p;
  if (c->precision >= 0) {
    snprintf(c->directive, sizeof c->directive, "%%%s%d.%d%s%c", flags, c->width, c->precision,
             c->length, c->conv);
  } else {
    snprintf(c->directive, sizeof c->directive, "%%%s%d%s%c", flags, c->width, c->length, c->conv);
  }
}

// `text` in a field of the conversion's width, escaped.
void append_text(DebugText *out, const conversion &c, const char *text, size_t n) {
  size_t pad = c.width > 0 && static_cast<size_t>(c.width) > n ? c.width - n : 0;
  for (size_t i = 0; !c.left && i < pad; i++) {
    out->append(" ", 1);
  }
  out->append_escaped(text, n, false);
  for (size_t i = 0; c.left && i < pad; i++) {
    out->append(" ", 1);
  }
}

// A number's conversion, its argument taken by the type its length names.
template <typename T>
void append_number(DebugText *out, const conversion &c, T value) {
  char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(buf, sizeof buf, c.directive, value);
#pragma GCC diagnostic pop
  if (n > 0) {
    out->append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
  }
}

bool is_length(const conversion &c, const char *l) { return strcmp(c.length, l) == 0; }

void append_integer(DebugText *out, const conversion &c, va_list *ap) {
  bool is_signed = c.conv == 'd' || c.conv == 'i';
  if (is_length(c, "l")) {
    is_signed ? append_number(out, c, va_arg(*ap, long))
              : append_number(out, c, va_arg(*ap, unsigned long));
  } else if (is_length(c, "ll")) {
    is_signed ? append_number(out, c, va_arg(*ap, long long))
              : append_number(out, c, va_arg(*ap, unsigned long long));
  } else if (is_length(c, "z")) {
    is_signed ? append_number(out, c, va_arg(*ap, ssize_t))
              : append_number(out, c, va_arg(*ap, size_t));
  } else if (is_length(c, "j")) {
    is_signed ? append_number(out, c, va_arg(*ap, intmax_t))
              : append_number(out, c, va_arg(*ap, uintmax_t));
  } else if (is_length(c, "t")) {
    append_number(out, c, va_arg(*ap, ptrdiff_t));
  } else {
    is_signed ? append_number(out, c, va_arg(*ap, int))
              : append_number(out, c, va_arg(*ap, unsigned));
  }
}

void append_conversion(DebugText *out, const conversion &c, va_list *ap) {
  switch (c.conv) {
    case 's': {
      const char *s = va_arg(*ap, const char *);
      s = s != nullptr ? s : "(null)";
      size_t n = c.precision >= 0 ? strnlen(s, static_cast<size_t>(c.precision)) : strlen(s);
      append_text(out, c, s, n);
      return;
    }
    case 'c': {
      char ch = static_cast<char>(va_arg(*ap, int));
      append_text(out, c, &ch, 1);
      return;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      append_integer(out, c, ap);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      is_length(c, "L") ? append_number(out, c, va_arg(*ap, long double))
                        : append_number(out, c, va_arg(*ap, double));
      return;
    case 'p':
      append_number(out, c, va_arg(*ap, void *));
      return;
    case 'n':
      (void)va_arg(*ap, void *);
      return;
    case '%':
      out->append("%", 1);
      return;
    default:
      out->append(c.directive, strlen(c.directive));  // not a conversion: shown as written
      return;
  }
}

}  // namespace

void DebugText::format(const char *format, va_list ap) {
  va_list args;
  va_copy(args, ap);
  const char *f = format;
  while (*f != '\0') {
    const char *pct = strchr(f, '%');
    size_t n = pct != nullptr ? static_cast<size_t>(pct - f) : strlen(f);
    append_escaped(f, n, true);
    if (pct == nullptr) {
      break;
    }
    f = pct + 1;
    conversion c;
    parse_conversion(&f, &args, &c);
    append_conversion(this, c, &args);
  }
  va_end(args);
}
