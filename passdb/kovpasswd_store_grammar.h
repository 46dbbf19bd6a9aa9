// The verdict and fields of a line (kov_parse_line without the loss), inline
// for the scans, which ask it of every line they do not pass over: a call
// per line would cost a tenth of a uid scan. kov_parse_line is this and the
// loss; the store's other callers ask that.
#pragma once

#include "kovpasswd_store.h"
#include "kovpasswd_store_plain_sse2.h"

// `*plain`: the record was proved from the quick look's window alone (its
// name lies within the window's first kPlainRecordWindow bytes).
__attribute__((always_inline)) inline enum kov_line_verdict kov_verdict_of(
    const struct kov_line *line, struct kov_line_fields *f, bool *plain) {
  f->loss = nullptr;
  *plain = false;
  if (line->len == 0) {
    return KOV_LINE_NUL_FIRST;
  }
  if (kov_line_is_blank_or_comment(line->text)) {
    return KOV_LINE_BLANK;
  }
  if (kov_plain::plain_record(line->text, line->len, f)) {
    f->uid = kov_uid_of(line->text, f);
    *plain = true;
    return KOV_LINE_RECORD;
  }
  return kov_check_line(line->text, line->len, f);
}
