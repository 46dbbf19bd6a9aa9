// libnettle, mapped when kovadmin first makes a hash.
//
// Only the commands that take a password (add, passwd, verify, import) hash
// anything; a library named in the program would be mapped and relocated at
// every start of every command, a show or a list as much as an add: about a
// fifth of the dynamic linker's work before main. So the library is opened
// by its soname the first time it is wanted, its four functions looked up
// once, and a library that cannot be opened is a failure of the command that
// wanted it, with the loader's words.
#include <dlfcn.h>
#include <nettle/md4.h>
#include <nettle/memops.h>

#include <string>
#include <type_traits>

#include "kovadmin.h"

namespace kovadmin {

namespace {

// The calls' types are the headers' own: a library whose functions change
// shape fails the build, not a hash.
static_assert(std::is_same_v<decltype(NettleCalls::md4_init), decltype(&md4_init)>);
static_assert(std::is_same_v<decltype(NettleCalls::md4_update), decltype(&md4_update)>);
static_assert(std::is_same_v<decltype(NettleCalls::md4_digest), decltype(&md4_digest)>);
static_assert(std::is_same_v<decltype(NettleCalls::memeql_sec), decltype(&memeql_sec)>);

// The library's own names for the functions that its headers call md4_init
// and so on.
template <typename F>
bool look_up(void *lib, const char *symbol, F *out, std::string *why) {
  *out = reinterpret_cast<F>(dlsym(lib, symbol));
  if (*out == nullptr) {
    *why = std::string("the hash library ") + KOV_NETTLE_SONAME + " has no " + symbol;
  }
  return *out != nullptr;
}

}  // namespace

const NettleCalls *nettle_calls(std::string *why) {
  static NettleCalls calls;
  static bool loaded = false;
  if (loaded) {
    return &calls;
  }
  void *lib = dlopen(KOV_NETTLE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char *error = dlerror();
    *why = std::string("cannot load the hash library ") + KOV_NETTLE_SONAME +
           (error != nullptr ? std::string(": ") + error : std::string());
    return nullptr;
  }
  NettleCalls found;
  if (!look_up(lib, "nettle_md4_init", &found.md4_init, why) ||
      !look_up(lib, "nettle_md4_update", &found.md4_update, why) ||
      !look_up(lib, "nettle_md4_digest", &found.md4_digest, why) ||
      !look_up(lib, "nettle_memeql_sec", &found.memeql_sec, why)) {
    dlclose(lib);
    return nullptr;
  }
  calls = found;  // the library stays open for the rest of the process
  loaded = true;
  return &calls;
}

}  // namespace kovadmin
