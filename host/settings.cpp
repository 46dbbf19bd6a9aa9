// Host settings: three layers per key (default, settings file, override);
// the first one present from the top wins.
#include "settings.h"

#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "dom_sid.h"
#include "domain_sid_file.h"

// Turns settings text into checked values and serves them. settings_load_file and settings_set,
// which settings_set_option also ends in, find the key's position with key_index, pass the value
// through check_value and only then store it in the shared g_layer. The lp_ accessors and
// settings_get read it back through value_of, so they need no checks of their own. Each successful
// load or set and each reset raises g_generation, which tells readers that derived values may be
// stale.
struct settings_substitution {
  int unused;
};

namespace {

struct Key {
  const char *name;
  const char *default_value;
};

// The position of each key in kKeys; the accessors read by position, so only
// the table holds key names.
enum KeyId : size_t {
  kKovPasswdFile,
  kGuestAccount,
  kRenameUserScript,
  kLogLevel,
  kLogFile,
  kDomainSid,
  kUnixPasswdFile,
  kAuditSocket,
  kAuditRecords,
  kKeyCount
};

constexpr Key kKeys[kKeyCount] = {
    {"kov passwd file", KOV_DEFAULT_PASSWD_FILE},
    {"guest account", "nobody"},
    {"rename user script", ""},
    {"log level", "0"},
    {"log file", ""},
    {"domain sid", "S-1-5-21-1000-2000-3000"},
    {"unix passwd file", ""},
    {"audit socket", "/dev/log"},
    {"audit records", "syslog"},
};

struct Layer {
  std::optional<std::string> file[kKeyCount];
  std::optional<std::string> override_value[kKeyCount];
  std::optional<std::string> generated_sid;  // from the SID file beside the settings file
  std::string settings_path;                 // the settings file loaded, or empty
  std::string sid_file;                      // the SID file beside it, or empty
};
Layer g_layer;
unsigned long g_generation = 0;
const settings_substitution g_subst{0};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_blank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Index of the known key `key` (compared in lower case, with runs of blanks
// as one blank and none at either end), or -1. Allocates nothing: the backend
// reads settings on paths that must not throw.
int key_index(std::string_view key) {
  char norm[64];
  size_t n = 0;
  bool pending_blank = false;
  for (char c : trim(key)) {
    // A run of blanks is only noted, and written as one when the next character comes: "Log \t
    // LEVEL" becomes "log level".
    if (is_blank(c)) {
      pending_blank = true;
      continue;
    }
    // A round writes at most two characters, a blank and a letter, so this keeps `n` within the 64
    // bytes.
    if (n + 2 >= sizeof norm) {
      return -1;  // longer than any known key
    }
    if (pending_blank) {
      norm[n++] = ' ';
      pending_blank = false;
    }
    norm[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view k(norm, n);
  for (size_t i = 0; i < kKeyCount; i++) {
    if (k == kKeys[i].name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Why `value` is not acceptable for key `i` (empty: it is).
std::string check_value(size_t i, const std::string &value) {
  if (i == kLogLevel) {
    const char *s = value.c_str();
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (value.empty() || end == s || *end != '\0' || errno != 0 || v < 0 || v > 10 ||
        is_blank(value.front())) {
      return "log level must be an integer from 0 to 10, not \"" + value + "\"";
    }
  } else if (i == kDomainSid) {
    struct dom_sid sid;
    if (!dom_sid_parse_domain(value.c_str(), &sid)) {
      return "domain sid \"" + value + "\" is not a SID of the form S-1-5-21-a-b-c";
    }
  } else if (i == kAuditSocket) {
    // A socket's path must fit sun_path with its NUL.
    constexpr size_t kMax = sizeof(sockaddr_un{}.sun_path) - 1;
    if (value.empty() || value.front() != '/' || value.size() > kMax) {
      return "audit socket must be an absolute path of at most " + std::to_string(kMax) +
             " bytes, not \"" + value + "\"";
    }
  } else if (i == kAuditRecords) {
    if (value != "syslog" && value != "off" && (value.empty() || value.front() != '/')) {
      return "audit records must be syslog, off or the absolute path of a file, not \"" + value +
             "\"";
    }
  }
  return {};
}

void settings_changed() { g_generation++; }

// The value in force for key `i`: the override, else the file's, else the default.
const char *value_of(size_t i) {
  if (g_layer.override_value[i]) {
    return g_layer.override_value[i]->c_str();
  }
  if (g_layer.file[i]) {
    return g_layer.file[i]->c_str();
  }
  if (i == kDomainSid && g_layer.generated_sid) {
    return g_layer.generated_sid->c_str();
  }
  return kKeys[i].default_value;
}

void set_error(std::string *error, const std::string &text) {
  if (error != nullptr) {
    *error = text;
  }
}

}  // namespace

bool settings_load_file(const char *path, std::string *error) {
  if (path == nullptr) {
    set_error(error, "no settings file given");
    return false;
  }
  FILE *fp = fopen(path, "re");
  if (fp == nullptr) {
    set_error(error, std::string("cannot open settings file ") + path + ": " + strerror(errno));
    return false;
  }
  std::optional<std::string> loaded[kKeyCount];
  std::string line;
  unsigned lineno = 0;
  std::string failure;
  char buf[4096];
  bool more = true;
  while (more && failure.empty()) {
    line.clear();
    bool got = false;
    while (fgets(buf, sizeof buf, fp) != nullptr) {
      got = true;
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        break;
      }
    }
    if (!got) {
      more = false;
      break;
    }
    lineno++;
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') {
      continue;
    }
    size_t eq = l.find('=');
    std::string where = std::string(path) + ":" + std::to_string(lineno) + ": ";
    if (eq == std::string_view::npos) {
      failure = where + "line without '='";
      break;
    }
    std::string_view key = trim(l.substr(0, eq));
    std::string value(trim(l.substr(eq + 1)));
    int i = key_index(key);
    if (i < 0) {
      failure = where + "unknown setting \"" + std::string(key) + "\"";
      break;
    }
    std::string why = check_value(static_cast<size_t>(i), value);
    if (!why.empty()) {
      failure = where + why;
      break;
    }
    loaded[i] = value;
  }
  bool read_error = ferror(fp) != 0;
  fclose(fp);
  if (failure.empty() && read_error) {
    failure = std::string("cannot read settings file ") + path;
  }
  // Without a domain SID of its own, the file's host has the one generated
  // beside it, if there is one yet.
  std::optional<std::string> generated;
  if (failure.empty() && !loaded[kDomainSid]) {
    std::string sid;
    switch (domain_sid_file_read(domain_sid_file_beside(path), &sid, &failure)) {
      case DOMAIN_SID_FILE_READ:
        generated = sid;
        break;
      case DOMAIN_SID_FILE_MISSING:
      case DOMAIN_SID_FILE_BAD:
        break;
    }
  }
  if (!failure.empty()) {
    set_error(error, failure);
    return false;
  }
  for (size_t i = 0; i < kKeyCount; i++) {
    g_layer.file[i] = loaded[i];
  }
  g_layer.generated_sid = generated;
  g_layer.settings_path = path;
  g_layer.sid_file = domain_sid_file_beside(path);
  settings_changed();
  return true;
}

bool settings_set(const char *key, const char *value, std::string *error) {
  if (key == nullptr || value == nullptr) {
    set_error(error, "setting without key or value");
    return false;
  }
  int i = key_index(key);
  if (i < 0) {
    set_error(error, std::string("unknown setting \"") + key + "\"");
    return false;
  }
  std::string v = value;
  // The value is not trimmed here: " 5" fails for the log level, while settings_set_option trims
  // it first and passes "5".
  std::string why = check_value(static_cast<size_t>(i), v);
  if (!why.empty()) {
    set_error(error, why);
    return false;
  }
  g_layer.override_value[i] = v;
  settings_changed();
  return true;
}

bool settings_set_option(const char *key_equals_value, std::string *error) {
  if (key_equals_value == nullptr) {
    set_error(error, "empty option");
    return false;
  }
  std::string_view kv = key_equals_value;
  size_t eq = kv.find('=');
  if (eq == std::string_view::npos) {
    set_error(error, std::string("option \"") + key_equals_value + "\" is not key=value");
    return false;
  }
  std::string key(trim(kv.substr(0, eq)));
  std::string value(trim(kv.substr(eq + 1)));
  return settings_set(key.c_str(), value.c_str(), error);
}

const char *settings_get(const char *key) {
  if (key == nullptr) {
    return nullptr;
  }
  int i = key_index(key);
  return i < 0 ? nullptr : value_of(static_cast<size_t>(i));
}

const char *settings_key_name(size_t index) {
  return index < kKeyCount ? kKeys[index].name : nullptr;
}

enum settings_layer settings_layer_of(const char *key) {
  int i = key == nullptr ? -1 : key_index(key);
  if (i < 0) {
    return SETTINGS_UNKNOWN;
  }
  if (g_layer.override_value[i]) {
    return SETTINGS_OVERRIDE;
  }
  if (g_layer.file[i]) {
    return SETTINGS_FILE;
  }
  return i == kDomainSid && g_layer.generated_sid ? SETTINGS_GENERATED : SETTINGS_DEFAULT;
}

const char *settings_domain_sid_file(void) { return g_layer.sid_file.c_str(); }

bool settings_make_domain_sid(std::string *made, std::string *error) {
  made->clear();
  if (settings_layer_of(kKeys[kDomainSid].name) != SETTINGS_DEFAULT ||
      g_layer.settings_path.empty()) {
    return true;
  }
  const std::string path = settings_domain_sid_file();
  std::string sid;
  bool made_here = false;
  if (!domain_sid_file_make(path, &sid, &made_here, error)) {
    return false;
  }
  g_layer.generated_sid = sid;
  settings_changed();
  if (made_here) {
    *made = path;
  }
  return true;
}

void settings_reset(void) {
  for (size_t i = 0; i < kKeyCount; i++) {
    g_layer.file[i].reset();
    g_layer.override_value[i].reset();
  }
  g_layer.generated_sid.reset();
  g_layer.settings_path.clear();
  g_layer.sid_file.clear();
  settings_changed();
}

unsigned long settings_generation(void) { return g_generation; }

const char *lp_kov_passwd_file(void) { return value_of(kKovPasswdFile); }
const char *lp_guest_account(void) { return value_of(kGuestAccount); }
const char *lp_log_file(void) { return value_of(kLogFile); }
const char *lp_domain_sid(void) { return value_of(kDomainSid); }
const char *lp_unix_passwd_file(void) { return value_of(kUnixPasswdFile); }
const char *lp_audit_socket(void) { return value_of(kAuditSocket); }
const char *lp_audit_records(void) { return value_of(kAuditRecords); }

// Checked when it was set: a number from 0 to 10.
int lp_log_level(void) { return static_cast<int>(strtol(value_of(kLogLevel), nullptr, 10)); }

const struct settings_substitution *settings_global_substitution(void) { return &g_subst; }

char *lp_rename_user_script(NESTMEM_CTX *ctx, const struct settings_substitution *subst) {
  (void)subst;  // "%" sequences are the caller's to replace
  // The copy belongs to `ctx`, so later changes of the settings do not touch it.
  return nestmem_strdup(ctx, value_of(kRenameUserScript));
}
