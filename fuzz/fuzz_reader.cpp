// Fuzz target: the record reader on arbitrary file contents. Reads every
// record until the reader gives none and checks what each record points to:
// the backend state's buffers, a name without ':' that fits its buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovhost.h"
#include "kovpasswd_store.h"

namespace {

void quiet_log() {
  std::string err;
  // Every message is formatted (level 10) and goes nowhere.
  settings_set("log file", "/dev/null", &err);
  debug_reopen();
  debuglevel_set_class(DBGC_PASSDB, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = (quiet_log(), true);
  (void)init;
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');  // fmemopen needs a non-empty buffer; the NUL is not part of the file
  FILE *fp = fmemopen(buf.data(), size == 0 ? 1 : size, "rb");
  if (fp == nullptr) {
    return 0;
  }
  if (size == 0) {
    fgetc(fp);  // the one byte of an empty file's stand-in is consumed
  }
  static struct kovpasswd_privates state;
  struct kov_passwd *rec;
  while ((rec = getkovfilepwent(&state, fp)) != nullptr) {
    if (rec != &state.pw_buf || rec->kov_name != state.user_name) {
      abort();
    }
    size_t n = strnlen(state.user_name, sizeof state.user_name);
    if (n >= 255 || memchr(state.user_name, ':', n) != nullptr) {
      abort();
    }
    if (rec->kov_passwd != nullptr && rec->kov_passwd != state.kovpwd) {
      abort();
    }
    if (rec->kov_nt_passwd != nullptr && rec->kov_nt_passwd != state.kovntpwd) {
      abort();
    }
  }
  fclose(fp);
  return 0;
}
