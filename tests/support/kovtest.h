// Helpers shared by the test programs. Everything here drives the real thing:
// real files in a temporary directory, the real host layer, the real module.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovhost.h"

namespace kovtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string &path);  // fails the test when unreadable
void write_file(const std::string &path, const std::string &content, mode_t mode = 0600);
bool file_exists(const std::string &path);
// What a replacement copy's name looks like in a LogCapture's texts: the
// copy's random digits read as "*", "<file>.kovcopy-*".
inline const std::string kCopySuffix = ".kovcopy-*";
// The replacement copies beside `path` ("<path>.kovcopy-" and twelve
// lowercase hexadecimal digits), as full paths.
std::vector<std::string> copies_beside(const std::string &path);
mode_t file_mode(const std::string &path);                      // permission bits
std::vector<std::string> split_lines(const std::string &text);  // without the newlines
// In a forked child: runs argv[0] with `argv` and the current environment;
// ends the child with status 127 when that fails.
[[noreturn]] void exec_or_exit(const std::vector<std::string> &argv);

// Records every message of the debug log while it lives, with class 8 at
// `level`; restores the previous sink-less state and level afterwards.
class LogCapture {
 public:
  struct Entry {
    int level;
    int cls;
    std::string func;
    std::string text;
  };
  explicit LogCapture(int level = 10);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<Entry> &entries() const { return entries_; }
  // Entries whose text equals `text` exactly (and whose level is `level`, when >= 0).
  int count(const std::string &text, int level = -1) const;
  bool has(const std::string &text, int level = -1) const { return count(text, level) > 0; }
  // Entries whose text contains `part`.
  int count_containing(const std::string &part) const;
  std::string dump() const;  // for failure messages
  void clear() { entries_.clear(); }

 private:
  static void sink(int level, int cls, const char *location, const char *func, const char *text,
                   void *priv);
  std::vector<Entry> entries_;
  int saved_level_;
};

// Settings back to the defaults, then the given overrides ("key", "value" pairs).
void reset_settings(const std::vector<std::pair<std::string, std::string>> &overrides = {});

// A passwd(5) line "name:x:uid:gid:gecos:/home/name:/bin/sh".
std::string passwd_line(const std::string &name, unsigned uid, const std::string &gecos = "");

// A full-form kovpasswd line. lm/nt: 32 characters each (hex or placeholder);
// flags: the 11 characters between the brackets; lct: the 8 hex digits.
std::string kov_line(const std::string &name, unsigned uid, const std::string &lm,
                     const std::string &nt, const std::string &flags = "U          ",
                     const std::string &lct = "00000000");
std::string hex32(unsigned char byte);  // 32 hex digits of 16 equal bytes

// The module, loaded once per process, and one backend instance of it.
void load_module_once();
class Backend {
 public:
  // location null: the configured "kov passwd file".
  explicit Backend(const char *location);
  explicit Backend(const std::string &location) : Backend(location.c_str()) {}
  ~Backend();
  Backend(const Backend &) = delete;
  Backend &operator=(const Backend &) = delete;
  struct pdb_methods *methods() const {
    return methods_;
  }
  struct pdb_methods *operator->() const {
    return methods_;
  }

 private:
  struct pdb_methods *methods_ = nullptr;
};

// A new account record (no parent) freed at scope end.
struct SamuPtr {
  SamuPtr();
  ~SamuPtr();
  SamuPtr(const SamuPtr &) = delete;
  SamuPtr &operator=(const SamuPtr &) = delete;
  struct samu *get() const {
    return p;
  }
  operator struct samu *() const { return p; }
  struct samu *p;
};

// Path of a helper program built from tests/helpers/NAME.cpp.
#define KOV_HELPER(name) KOV_HELPER_##name

// `path` in a form LD_PRELOAD takes: the dynamic loader splits that list at
// blanks and colons and knows no quoting, so a shim of a build tree whose path
// holds either is named by a link to it in a directory of this process's own
// below /tmp (removed when the process ends).
std::string preloadable(const std::string &path);

// For a helper program's main: takes the leading "-s key=value" arguments
// as settings; the index of the first other argument, or -1 (the reason
// printed on standard error) when a setting is refused.
int take_settings_options(int argc, char **argv);

// KOVTEST_ASAN is defined in a build under the address sanitizer (GCC says
// so with __SANITIZE_ADDRESS__, clang with __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define KOVTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVTEST_ASAN 1
#endif
#endif

// The path of the address sanitizer runtime this process runs with, or ""
// (a plain build): a shim preloaded into a sanitized program must follow it.
std::string asan_runtime();

// Runs the current test again in a new process of this program, with
// `preload` (a shim, or empty; see preloadable()) in LD_PRELOAD and the "NAME=value" entries of
// `env` added to the environment, and expects it to run and pass exactly that
// one test. The sanitizer runtime's check that it comes first among the
// loaded libraries is turned off in the new process, so a preloaded shim
// works in the sanitizer build too. The test body tells the two runs apart by
// a variable of `env`.
void rerun_current_test(const std::string &preload, const std::vector<std::string> &env);

}  // namespace kovtest
