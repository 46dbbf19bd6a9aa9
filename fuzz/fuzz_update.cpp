// Fuzz target: the in-place update on arbitrary file contents and records
// (input layout and property in update_oracle.h). Each case is written to a
// file of this process's own, updated, and read back; the record reader
// must then see the new hashes under the name.
//
// The file lives in a private directory (mkdtemp below $TMPDIR), which goes
// at exit with whatever a replacing update left in it: libFuzzer ends a run
// of -runs or -max_total_time through exit(), and a broken property removes
// it before abort(). Only a sanitizer's report, a timeout or a kill, which
// end the process at once, leave kovfuzz_update.XXXXXX behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "kovhost.h"
#include "kovpasswd_store.h"
#include "nestmem.h"
#include "stdio_oracle.h"
#include "update_oracle.h"

namespace {

std::string g_dir;
std::string g_path;

void remove_private_dir() {
  if (!g_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    g_dir.clear();
  }
}

void init() {
  std::string err;
  settings_set("log file", "/dev/null", &err);
  debug_reopen();
  debuglevel_set_class(DBGC_PASSDB, 10);
  const char *tmp = getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovfuzz_update.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    perror(("fuzz_update: cannot make a directory " + dir).c_str());
    abort();
  }
  g_dir = dir;
  g_path = g_dir + "/kovpasswd";
  atexit(remove_private_dir);
}

bool write_all(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

std::string read_all(const std::string &path) {
  std::string out;
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
    out.append(buf, n);
  }
  fclose(fp);
  return out;
}

// After a successful update the record reader, as every lookup uses it,
// must find the new hashes under the name: the line changed is the line
// lookups see.
std::string seen_by_reader(const kovfuzz::UpdateCase &c, std::string after) {
  after.push_back('\0');
  FILE *fp = fmemopen(after.data(), after.size() - 1, "rb");
  if (fp == nullptr) {
    return "";
  }
  static struct kovpasswd_privates reader;
  std::string why = "the reader does not find the name";
  while (struct kov_passwd *r = getkovfilepwent(&reader, fp)) {
    if (!strequal(r->kov_name, c.name.c_str())) {
      continue;
    }
    // A hash the update kept is the file's own; only the written ones are known.
    bool lm_ok = (c.keep & kKeepLm) != 0 ||
                 (c.has_lm ? r->kov_passwd != nullptr && memcmp(r->kov_passwd, c.lm, 16) == 0
                           : r->kov_passwd == nullptr);
    bool nt_ok = (c.keep & kKeepNt) != 0 ||
                 (c.has_nt ? r->kov_nt_passwd != nullptr && memcmp(r->kov_nt_passwd, c.nt, 16) == 0
                           : r->kov_nt_passwd == nullptr);
    why = lm_ok && nt_ok ? "" : "the reader finds other hashes under the name than were written";
    break;
  }
  fclose(fp);
  return why;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (init(), true);
  (void)once;
  kovfuzz::UpdateCase c;
  if (!kovfuzz::parse_update_case(data, size, &c) || !write_all(g_path, c.file)) {
    return 0;
  }
  struct kovpasswd_privates state = {};
  state.kovpasswd_file = g_path.c_str();
  struct kov_passwd rec = {};
  rec.kov_name = c.name.c_str();
  rec.kov_passwd = c.has_lm ? c.lm : nullptr;
  rec.kov_nt_passwd = c.has_nt ? c.nt : nullptr;
  rec.acct_ctrl = c.acct_ctrl;
  rec.pass_last_set_time = c.lct;
  rec.kov_keep = c.keep;
  bool ok = mod_kovfilepwd_entry(&state, &rec);
  // As a host does after every call of a backend: the temporary context
  // (a replacement's paths live there) goes with the call.
  nestmem_tos_free();
  std::string after = read_all(g_path);
  std::string why = kovfuzz::check_update(c, after, ok);
  if (why.empty() && ok) {
    why = seen_by_reader(c, after);
  }
  if (!why.empty() || state.pw_file_lock_depth != 0) {
    fprintf(stderr, "update property broken: %s (lock depth %d)\n", why.c_str(),
            state.pw_file_lock_depth);
    remove_private_dir();
    abort();
  }
  return 0;
}
