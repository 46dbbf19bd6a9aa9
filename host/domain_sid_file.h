// The file that keeps a host's generated domain SID: "domain-sid" beside the
// settings file. It is made once, when the first password file is made, so
// that every host has an identity of its own and keeps it; the settings file
// itself is never written (it is the administrator's, and a package's
// conffile). Its form: comment lines starting with '#', blank lines, and one
// line holding the SID in the form dom_sid_parse_domain() takes.
//
// Internal to libkovhost (settings.cpp), not exported: a host program asks
// settings.h (settings_domain_sid_file, settings_make_domain_sid).
#pragma once

#include <string>

// The path of the SID file that goes with the settings file `settings_path`.
std::string domain_sid_file_beside(const std::string &settings_path);

enum domain_sid_file_read_result {
  DOMAIN_SID_FILE_READ,     // *sid holds the file's SID
  DOMAIN_SID_FILE_MISSING,  // no file at the path
  DOMAIN_SID_FILE_BAD,      // *error names the file (and the line) and why
};
enum domain_sid_file_read_result domain_sid_file_read(const std::string &path, std::string *sid,
                                                      std::string *error);

// Makes the file at `path` with a new random SID, atomically: the whole file
// appears at once, mode 0644, synced with its directory, and a file that is
// there already (another process's, made meanwhile) is kept and read instead.
// True with the SID in force in *sid and *made telling whether this call made
// it; false with *error naming the path and the cause, and no file made.
bool domain_sid_file_make(const std::string &path, std::string *sid, bool *made,
                          std::string *error);
