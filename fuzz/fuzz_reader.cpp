// Fuzz target: the record reader on arbitrary file contents. Reads every
// record until the reader gives none and checks what each record points to:
// the backend state's buffers, a name without ':' that fits its buffer.
// Then scans for a name both ways, through a stream by the second reader
// (stdio_oracle.h) and by the module's chunked reader (which passes over
// the common line where it lies), and checks that both give the same
// records, messages and last name read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovhost.h"
#include "kovpasswd_store.h"
#include "stdio_oracle.h"

namespace {

void quiet_log() {
  std::string err;
  // Every message is formatted (level 10) and goes nowhere.
  settings_set("log file", "/dev/null", &err);
  debug_reopen();
  debuglevel_set_class(DBGC_PASSDB, 10);
}

// Every message the scans log, in order, with its level.
std::string g_messages;

void keep_message(int level, int, const char *, const char *, const char *text, void *) {
  g_messages += std::to_string(level) + " " + (text != nullptr ? text : "");
}

// The records of a scan for `name` (name and uid each), then its messages,
// its read error and the last name the state read.
template <typename Next>
std::string story(struct kovpasswd_privates *state, Next next) {
  g_messages.clear();
  std::string out;
  while (struct kov_passwd *rec = next()) {
    out += std::string(rec->kov_name) + ":" + std::to_string(rec->kov_userid) + "\n";
  }
  return out + g_messages + "error " + std::to_string(state->pw_read_error) + " last " +
         state->user_name;
}

// A scan for `name` through a stream over the bytes and by the chunked
// reader in chunks of `chunk` bytes over a file of them must tell the same.
void compare_name_scans(const std::vector<char> &buf, size_t size, int fd, const char *name,
                        size_t chunk) {
  static struct kovpasswd_privates by_stream, by_chunks;
  memset(&by_stream, 0, sizeof by_stream);
  memset(&by_chunks, 0, sizeof by_chunks);
  FILE *fp = fmemopen(const_cast<char *>(buf.data()), size == 0 ? 1 : size, "rb");
  if (fp == nullptr) {
    return;
  }
  if (size == 0) {
    fgetc(fp);
  }
  std::string want = story(&by_stream, [&] { return getkovfilepwnam(&by_stream, fp, name); });
  fclose(fp);
  KovLineReader lines(fd, 0, chunk);
  std::string got = story(&by_chunks, [&] { return kov_scan_name(&by_chunks, &lines, name); });
  if (got != want) {
    abort();
  }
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
  memset(&state, 0, sizeof state);
  struct kov_passwd *rec;
  std::string first_name;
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
    if (first_name.empty()) {
      first_name = rec->kov_name;
    }
  }
  fclose(fp);

  int fd = memfd_create("fuzz_reader", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
    abort();
  }
  debug_set_sink(keep_message, nullptr);
  for (const char *name : {first_name.c_str(), "bob"}) {
    for (size_t chunk : {size_t{150}, size_t{4096}}) {
      compare_name_scans(buf, size, fd, name, chunk);
    }
  }
  debug_set_sink(nullptr, nullptr);
  close(fd);
  return 0;
}
