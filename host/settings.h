// Host settings.
//
// A settings file holds "key = value" lines; blank lines and lines starting
// with '#' or ';' are ignored; keys are compared without regard to case and to
// runs of blanks ("Kov  Passwd File" is "kov passwd file"). Overrides given
// with settings_set() win over the file. Known keys and defaults:
//
//   kov passwd file     path of the backend's password file  (/var/lib/kovpasswd/kovpasswd
//                       for the prefix /usr: see cmake/KovInstallLayout.cmake)
//   guest account       Unix user of the guest account       (nobody)
//   rename user script  command run to rename a user         (empty: none)
//   log level           level of the backend's log class 8   (0)
//   log file            log output file                      (empty: stderr)
//   domain sid          the host's domain SID                (the generated one, see
//                       below; else S-1-5-21-1000-2000-3000)
//   unix passwd file    passwd(5) file giving the Unix users (empty: the system's)
//   audit socket        where kovadmin sends its audit records (/dev/log)
//   audit records       where they go: syslog (over the audit socket), off,
//                       or the absolute path of a file        (syslog)
//
// An unknown key or a line without '=' in a file is an error: the load fails
// with a message naming the file and line, and nothing of that file is kept.
//
// The domain SID: a "domain sid" must have the form S-1-5-21-a-b-c (each a
// decimal 32-bit number). Without one in the settings file, the SID comes from
// the file "domain-sid" beside it (domain_sid_file.h), read with the settings
// file: settings_make_domain_sid() makes that file, with a random SID, when
// the first password file is made. A host with neither has the built-in
// default, the same on every host.
#pragma once

#include <cstddef>
#include <string>

#include "nestmem.h"

bool settings_load_file(const char *path, std::string *error);
bool settings_set(const char *key, const char *value, std::string *error);
// "key=value" as given on a command line.
bool settings_set_option(const char *key_equals_value, std::string *error);
// Back to the defaults, no file, no overrides.
void settings_reset(void);
// A number that changes whenever a value may have changed (a load, a set, a
// reset), so that a reader can keep what it derived from a value until then.
unsigned long settings_generation(void);

// Nothing here touches the log: a host program that changes "log level" or
// "log file" calls debug_reopen() (debug.h) afterwards.

// The values, one accessor per key, so that a mistyped key does not compile.
// Texts are never null and stay valid until the next change of the settings.
const char *lp_kov_passwd_file(void);
const char *lp_guest_account(void);
int lp_log_level(void);  // 0 to 10
const char *lp_log_file(void);
const char *lp_domain_sid(void);
const char *lp_unix_passwd_file(void);
const char *lp_audit_socket(void);
const char *lp_audit_records(void);  // "syslog", "off" or an absolute path

// Substitutions applied to setting values that are commands. The host makes no
// substitution of its own: "%" sequences are left for the caller to replace.
struct settings_substitution;
const struct settings_substitution *settings_global_substitution(void);

// The rename user script as a new text under `ctx`; empty when none is set;
// null when memory is short.
char *lp_rename_user_script(NESTMEM_CTX *ctx, const struct settings_substitution *subst);

// The known keys, for a program that shows them all: the name of the key at
// `index` in the order of the list above, or null past the last.
const char *settings_key_name(size_t index);

// Where the value in force of a key comes from: the highest layer that has one.
enum settings_layer {
  SETTINGS_DEFAULT,
  SETTINGS_GENERATED,  // "domain sid" only: the file beside the settings file
  SETTINGS_FILE,       // the settings file last loaded
  SETTINGS_OVERRIDE,   // settings_set() or settings_set_option()
  SETTINGS_UNKNOWN,    // no such key
};
enum settings_layer settings_layer_of(const char *key);

// The value of the key named `key` (compared as in a settings file), or null
// for an unknown key: for callers that hold a key name from outside, such as a
// table of names. Code that knows which value it wants uses the accessors above.
const char *settings_get(const char *key);

// The generated domain SID's file that goes with the settings file last
// loaded ("domain-sid" beside it), or empty when no settings file is loaded;
// valid until the next change of the settings.
const char *settings_domain_sid_file(void);
// When the domain SID in force is the built-in default and a settings file is
// loaded, makes its SID file with a random SID and puts that in force; else
// does nothing. True with `*made` the path made (empty when nothing was made);
// false with `*error` naming the file and the cause, nothing made and the
// settings as they were.
bool settings_make_domain_sid(std::string *made, std::string *error);
