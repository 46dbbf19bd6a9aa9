// Lines of text as kovadmin reads them from standard input or a terminal.
//
// A file saved with DOS line ends gives "text\r\n": the carriage return
// belongs to the line end, not to the text (a password ending in it could
// never be typed). So a line that ends in one loses it, and the bound on a
// line's length counts its text only.
#include <string>

#include "kovadmin.h"

namespace kovadmin {

bool line_push(std::string *line, char ch, size_t max) {
  // Past `max`, only a carriage return that may yet prove to be the line end.
  if (line->size() < max || (line->size() == max && ch == '\r')) {
    line->push_back(ch);
    return true;
  }
  return false;
}

bool line_done(std::string *line, size_t max) {
  if (!line->empty() && line->back() == '\r') {
    line->pop_back();
  }
  return line->size() <= max;
}

}  // namespace kovadmin
