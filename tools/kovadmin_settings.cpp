// kovadmin settings: what kovadmin runs with, and where each part comes from.
//
// A setting has three layers (default, settings file, override); -o and -d
// both override, and -f gives the backend another password file without
// changing the setting. An administrator who wonders why a command uses this
// file and not that one asks here.
#include <cstdio>
#include <string>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

namespace {

// -d sets these two keys; any other override comes from -o.
bool set_by_debuglevel(const std::string &key) { return key == "log level" || key == "log file"; }

const char *source_of(const std::string &key, const Origins &o) {
  switch (settings_layer_of(key.c_str())) {
    case SETTINGS_FILE:
      return "settings file";
    case SETTINGS_GENERATED:
      return "generated file";
    case SETTINGS_OVERRIDE:
      return o.debug_given && set_by_debuglevel(key) ? "-d" : "-o";
    case SETTINGS_DEFAULT:
    case SETTINGS_UNKNOWN:
      break;
  }
  return "default";
}

}  // namespace

int cmd_settings(const Context &ctx, const CommandArgs &) {
  const Origins &o = *ctx.origins;
  printf("settings file: %s (%s)\n",
         o.settings_file.empty() ? "none" : printable(o.settings_file).c_str(),
         printable(o.settings_file_from).c_str());
  std::vector<std::vector<Cell>> rows = {
      {table_cell("SETTING"), table_cell("VALUE"), table_cell("FROM")}};
  for (size_t i = 0; settings_key_name(i) != nullptr; i++) {
    std::string key = settings_key_name(i);
    rows.push_back(
        {table_cell(key), table_cell(settings_get(key.c_str())), table_cell(source_of(key, o))});
  }
  print_table(rows);
  // The host's identity, and where it is kept: every account's SID has it.
  const std::string sid_file = settings_domain_sid_file();
  std::string sid_from;
  switch (settings_layer_of("domain sid")) {
    case SETTINGS_FILE:
      sid_from = "the settings file " + printable(o.settings_file);
      break;
    case SETTINGS_OVERRIDE:
      sid_from = "-o";
      break;
    case SETTINGS_GENERATED:
      sid_from = "the generated file " + printable(sid_file);
      break;
    case SETTINGS_DEFAULT:
    case SETTINGS_UNKNOWN:
      sid_from = sid_file.empty() ? "the built-in default: no settings file to keep one beside"
                                  : "the built-in default: no " + printable(sid_file) +
                                        " yet, kovadmin init makes it";
      break;
  }
  printf("domain sid: %s (%s)\n", printable(lp_domain_sid()).c_str(), sid_from.c_str());
  printf("password file: %s (%s)\n", printable(ctx.file).c_str(),
         o.file_given ? "-f" : "the \"kov passwd file\" setting");
  printf("module: %s (%s)\n", printable(o.module).c_str(), o.module_from);
  return kExitOk;
}

}  // namespace kovadmin
