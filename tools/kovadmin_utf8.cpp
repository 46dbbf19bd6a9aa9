// UTF-8 decoding for the password hashing: the host's decoder, the one that
// the output's escaping uses too.
#include "kovadmin.h"

namespace kovadmin {

bool utf8_next_code_point(std::string_view s, size_t *i, uint32_t *cp) {
  return kov_utf8_next(s.data(), s.size(), i, cp);
}

}  // namespace kovadmin
