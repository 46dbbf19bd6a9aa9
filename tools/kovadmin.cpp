// kovadmin: administers the accounts of the kovpasswd backend from a shell.
//
// It is a host program like any other: it loads the settings, loads the module
// by path, constructs the backend "kovpasswd" and drives it through the
// host's method table. The order of the work is chosen so that a mistake costs
// nothing: the whole command line is checked first (exit 2), then the
// settings and the module are loaded (exit 3), and only then the command runs.
#include "kovadmin.h"

#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovadmin_audit.h"
#include "kovadmin_log.h"

namespace {

using namespace kovadmin;

struct GlobalOptions {
  std::string config;
  bool have_config = false;
  std::vector<std::string> settings;  // "key=value"
  std::string location;
  bool have_location = false;
  std::string module;
  bool have_module = false;
  int debuglevel = -1;
  bool force = false;
  bool quiet = false;
  bool help = false;  // --help: the help of the command named after it, or all
  int list = 0;       // --list-commands or --list-options, for the completion
};

// The options before the command. The hidden ones are for the shell's
// completion, which asks kovadmin what it has instead of keeping a copy.
struct GlobalOption {
  const char *name;
  int val;          // the short option's letter, or a code of its own
  bool has_short;   // -LETTER too
  const char *arg;  // the argument's name, or null: none
  bool hidden;      // not in --help
};

constexpr int kListCommands = 'C';
constexpr int kListOptions = 'L';

constexpr GlobalOption kGlobalOptions[] = {
    {"config", 's', true, "FILE", false},
    {"option", 'o', true, "KEY=VALUE", false},
    {"file", 'f', true, "PATH", false},
    {"force", 'F', false, nullptr, false},
    {"module", 'm', true, "PATH", false},
    {"debuglevel", 'd', true, "N", false},
    {"quiet", 'q', true, nullptr, false},
    {"help", 'h', true, nullptr, false},
    {"version", 'V', true, nullptr, false},
    {"list-commands", kListCommands, false, nullptr, true},
    {"list-options", kListOptions, false, nullptr, true},
};

// "--config FILE", "-s FILE", ...: the options before a command, one a line.
void print_global_option_list() {
  for (const auto &o : kGlobalOptions) {
    if (o.hidden) {
      continue;
    }
    const char *arg = o.arg != nullptr ? o.arg : "";
    const char *blank = o.arg != nullptr ? " " : "";
    printf("--%s%s%s\n", o.name, blank, arg);
    if (o.has_short) {
      printf("-%c%s%s\n", o.val, blank, arg);
    }
  }
}

// The directory of the running program, or empty when it cannot be found.
std::string program_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return {};
  }
  buf[n] = '\0';
  std::string path(buf);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A program run from its build tree uses the module built beside it, so that a
// developer never tests against a stale installed copy; an installed program
// uses the installed module. The build tree is recognised at run time, from
// where the program is: CMake's own directory beside it, and the module at its
// place relative to the program (no path of the build is compiled in, so a
// build tree that moved still finds its module).
std::string default_module(const char **from = nullptr) {
  if (from != nullptr) {
    *from = "installed";
  }
  std::string dir = program_dir();
  if (!dir.empty()) {
    struct stat st;
    std::string module = dir + "/" + KOVADMIN_BUILD_MODULE_FROM_PROGRAM;
    std::string marker = dir + "/CMakeFiles";
    if (stat(marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        access(module.c_str(), F_OK) == 0) {
      if (from != nullptr) {
        *from = "the build tree's";
      }
      char real[PATH_MAX];
      return realpath(module.c_str(), real) != nullptr ? std::string(real) : module;
    }
  }
  return KOVADMIN_INSTALL_MODULE;
}

// The settings file: the one given with -s, else the system's default when it
// exists, else none (empty), and where that choice came from.
void choose_settings_file(const GlobalOptions &g, Origins *o) {
  if (g.have_config) {
    o->settings_file = g.config;
    o->settings_file_from = "-s";
  } else if (access(KOVADMIN_DEFAULT_CONFIG, F_OK) == 0) {
    o->settings_file = KOVADMIN_DEFAULT_CONFIG;
    o->settings_file_from = "the default";
  } else {
    o->settings_file.clear();
    o->settings_file_from =
        std::string("the default ") + KOVADMIN_DEFAULT_CONFIG + " does not exist";
  }
}

Origins origins_of(const GlobalOptions &g) {
  Origins o;
  choose_settings_file(g, &o);
  o.file_given = g.have_location;
  o.debug_given = g.debuglevel >= 0;
  if (g.have_module) {
    o.module = g.module;
    o.module_from = "-m";
  } else {
    o.module = default_module(&o.module_from);
  }
  return o;
}

void print_help(const Origins &o) {
  printf(
      "Usage: kovadmin [OPTION]... COMMAND [ARGS]\n"
      "Administer the accounts of the kovpasswd backend.\n"
      "\n"
      "Options (before or after the command; \"--\" ends the options):\n"
      "  -s, --config FILE     host settings file (\"key = value\" lines; default:\n"
      "                        %s, when it exists)\n"
      "  -o, --option K=V      one setting, overriding the file (repeatable)\n"
      "  -f, --file PATH       password file given to the backend (default: the\n"
      "                        \"kov passwd file\" setting)\n"
      "      --force           let a password file whose mode is not 0600 through:\n"
      "                        a change gets the backend's 0600, a read (list,\n"
      "                        show, verify) changes nothing\n"
      "  -m, --module PATH     module to load (default: %s)\n"
      "  -d, --debuglevel N    the backend's full log at level 0..10 on standard\n"
      "                        error (without -d it goes to the \"log file\", else\n"
      "                        its level-0 messages to syslog; kovadmin says each\n"
      "                        problem in one line of its own)\n"
      "  -q, --quiet           only errors: no line for a change done or an import\n"
      "                        row that succeeded, no notice, no summary of check\n"
      "                        (what list, show and settings print stays)\n"
      "  -h, --help [COMMAND]  this help, or that of COMMAND (the same as\n"
      "                        \"kovadmin COMMAND --help\")\n"
      "  -V, --version         the version\n"
      "\n",
      KOVADMIN_DEFAULT_CONFIG, o.module.c_str());
  print_commands_overview();
  printf(
      "\n"
      "FLAGS is a number (decimal or 0x hexadecimal) or flag letters, e.g. \"UD\" or\n"
      "\"[U          ]\": D disabled, H home dir required, N no password required,\n"
      "T temporary duplicate, U normal user, M MNS logon, I interdomain trust,\n"
      "W workstation trust, S server trust, X password does not expire, L locked,\n"
      "E encrypted text password allowed, C smartcard required, G trusted for\n"
      "delegation, A not delegated, K DES key only.\n"
      "\n"
      "Passwords are read from the terminal without echo (asked twice), or as one\n"
      "line from standard input with --password-stdin; never from the command line.\n"
      "Password hashes are never printed.\n"
      "\n"
      "Only add and init create a missing password file. A path that is not a\n"
      "regular file (or a symbolic link to one) is refused, and so is a file whose\n"
      "mode is not 0600 unless --force is given. SIGINT, SIGTERM and SIGHUP are held\n"
      "off while a change is in the backend and take effect after it.\n"
      "\n"
      "Exit status:\n"
      "  0    done\n"
      "  1    another failure (a password file missing or refused, a password not\n"
      "       read, a change the backend refused)\n"
      "  2    usage error\n"
      "  3    the settings or the module could not be loaded\n"
      "  4    no such account or Unix user\n"
      "  5    the account exists already (for init: the file)\n"
      "  6    busy: another process held the password file's lock\n"
      "  7    permission or I/O error\n"
      "  8    verify: the password is right, but the account is disabled or locked\n"
      "  128+N  ended by signal N\n");
  std::string file = o.settings_file.empty() ? "none" : printable(o.settings_file);
  printf(
      "\n"
      "Settings file: %s (%s).\n"
      "\"kovadmin settings\" shows every setting, its value and where it comes from.\n",
      file.c_str(), printable(o.settings_file_from).c_str());
}

bool parse_debuglevel(const char *text, int *level) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 10) {
    return false;
  }
  *level = static_cast<int>(v);
  return true;
}

// "list: " after the command, nothing before it: who a complaint is from.
std::string from(const char *command) {
  return command != nullptr ? std::string(command) + ": " : std::string();
}

// Applies one of kovadmin's own options, before the command (`command`
// null) or after it. kExitOk, kExitUsage after a complaint, or -1 after
// --version.
int apply_global(int c, const char *arg, const char *command, GlobalOptions *g) {
  switch (c) {
    case 's':
      g->config = arg;
      g->have_config = true;
      break;
    case 'o':
      if (strchr(arg, '=') == nullptr) {
        complain(from(command) + "-o needs KEY=VALUE, not '" + arg + "'");
        return kExitUsage;
      }
      g->settings.emplace_back(arg);
      break;
    case 'f':
      g->location = arg;
      g->have_location = true;
      break;
    case 'm':
      g->module = arg;
      g->have_module = true;
      break;
    case 'd':
      if (!parse_debuglevel(arg, &g->debuglevel)) {
        complain(from(command) + "-d needs a log level from 0 to 10, not '" + arg + "'");
        return kExitUsage;
      }
      break;
    case 'F':
      g->force = true;
      break;
    case 'q':
      g->quiet = true;
      break;
    case 'h':
      g->help = true;  // after the other options, which the help names
      break;
    case kListCommands:
    case kListOptions:
      g->list = c;
      break;
    case 'V':
      printf("kovadmin %s\n", KOVADMIN_VERSION);
      return -1;
  }
  return kExitOk;
}

// kovadmin's options as they may follow the command: all but the hidden ones
// and --help, which after a command asks for the command's help.
OuterOptions outer_options(GlobalOptions *g) {
  OuterOptions outer;
  for (const auto &o : kGlobalOptions) {
    if (o.hidden || o.val == 'h') {
      continue;
    }
    int has_arg = o.arg != nullptr ? required_argument : no_argument;
    outer.longopts.push_back({o.name, has_arg, nullptr, o.val});
    if (o.has_short) {
      outer.shortopts += static_cast<char>(o.val);
      outer.shortopts += o.arg != nullptr ? ":" : "";
    }
  }
  outer.apply = [](int val, const char *arg, const char *command, void *data) {
    return apply_global(val, arg, command, static_cast<GlobalOptions *>(data));
  };
  outer.data = g;
  return outer;
}

// Parses the options before the command. Returns kExitOk with `*first` at the
// command, kExitUsage after a complaint, or -1 after --help or --version.
int parse_global(int argc, char **argv, GlobalOptions *g, int *first) {
  std::vector<struct option> longopts;
  // '+': stop at the command; what follows it is parsed with its options.
  std::string shortopts = "+:";
  for (const auto &o : kGlobalOptions) {
    int has_arg = o.arg != nullptr ? required_argument : no_argument;
    longopts.push_back({o.name, has_arg, nullptr, o.val});
    if (o.has_short) {
      shortopts += static_cast<char>(o.val);
      shortopts += o.arg != nullptr ? ":" : "";
    }
  }
  longopts.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr)) != -1) {
    if (c == ':') {
      complain(std::string("option '") + argv[optind - 1] + "' needs an argument");
      return kExitUsage;
    }
    if (c == '?') {
      complain(std::string("unknown option '") + unknown_option_word(argc, argv) +
               "' (see kovadmin --help)");
      return kExitUsage;
    }
    if (int rc = apply_global(c, optarg, nullptr, g); rc != kExitOk) {
      return rc;
    }
  }
  if (optind >= argc && !g->help && g->list == 0) {
    complain("no command given (see kovadmin --help)");
    return kExitUsage;
  }
  *first = optind;
  return kExitOk;
}

// Settings file first, then the overrides, then the log: the log's level and
// file are settings too. Without -d the log stays off the terminal: it goes
// to the log file, if one is set, and its level-0 messages to the system
// log (kovadmin_log.cpp); the user reads kovadmin's own lines.
int load_settings(const GlobalOptions &g, const Origins &o) {
  std::string error;
  const std::string &config = o.settings_file;
  if (!config.empty() && !settings_load_file(config.c_str(), &error)) {
    complain(error.empty() ? "cannot load settings file " + config : error);
    return kExitLoad;
  }
  for (const auto &kv : g.settings) {
    if (!settings_set_option(kv.c_str(), &error)) {
      complain(error.empty() ? "cannot set " + kv : error);
      return kExitLoad;
    }
  }
  if (g.debuglevel >= 0) {
    // -d sends the full log to standard error whatever the settings file says.
    std::string level = std::to_string(g.debuglevel);
    if (!settings_set("log level", level.c_str(), &error) ||
        !settings_set("log file", "", &error)) {
      complain(error);
      return kExitLoad;
    }
  }
  debug_set_stderr(g.debuglevel >= 0);
  debug_reopen();
  debuglevel_set_class(DBGC_PASSDB, lp_log_level());
  watch_backend_log(g.debuglevel < 0);
  return kExitOk;
}

// Method table of a destroyed-on-exit backend.
struct BackendGuard {
  struct pdb_methods *methods = nullptr;
  ~BackendGuard() {
    if (methods != nullptr) {
      pdb_destroy(methods);
    }
  }
};

int construct_backend(const std::string &module, const char *location, BackendGuard *backend) {
  NTSTATUS st = pdb_construct("kovpasswd", location, &backend->methods);
  if (st != STATUS_SUCCESS) {
    backend->methods = nullptr;
    complain("cannot construct the backend \"kovpasswd\" from " + module + ": " + status_text(st));
    return kExitLoad;
  }
  return kExitOk;
}

int load_backend(const GlobalOptions &g, const Origins &o, BackendGuard *backend) {
  const std::string &module = o.module;
  const char *error = nullptr;
  NTSTATUS st = pdb_load_module(module.c_str(), &error);
  if (st != STATUS_SUCCESS) {
    complain("cannot load module " + module + ": " +
             (error != nullptr ? std::string(error) : status_text(st)));
    return kExitLoad;
  }
  return construct_backend(module, g.have_location ? g.location.c_str() : nullptr, backend);
}

// "kovadmin help" and "kovadmin --help": the whole help; "kovadmin help
// COMMAND" and "kovadmin --help COMMAND": that command's. A --help after
// either asks for the same. argv[0] is "help" or the first word after --help.
int help_command(int argc, char **argv, const Origins &o) {
  if (argc > 1 && (strcmp(argv[argc - 1], "--help") == 0 || strcmp(argv[argc - 1], "-h") == 0)) {
    argc--;
  }
  if (argc == 1) {
    print_help(o);
    return kExitOk;
  }
  if (argc > 2 || !is_command(argv[1])) {
    complain(std::string("help: no command '") + argv[argc - 1] + "' (see kovadmin --help)");
    return kExitUsage;
  }
  print_command_help(argv[1]);
  return kExitOk;
}

// The command that ran, and whether it ended with its change made: what
// main says when standard output cannot take the last of its output.
const char *g_command = "kovadmin";
bool g_change_made = false;

int run(int argc, char **argv) {
  GlobalOptions g;
  int first = 0;
  int rc = parse_global(argc, argv, &g, &first);
  if (rc != kExitOk) {
    return rc < 0 ? kExitOk : rc;
  }
  if (g.list == kListCommands) {
    print_command_list();
    return kExitOk;
  }
  if (g.list == kListOptions) {  // of the command named after it, or before one
    if (first >= argc) {
      print_global_option_list();
    } else if (!print_command_option_list(argv[first])) {
      return kExitUsage;
    }
    return kExitOk;
  }
  if (g.help) {  // "kovadmin --help [COMMAND]", as "kovadmin help [COMMAND]"
    std::vector<char *> words = {const_cast<char *>("help")};
    words.insert(words.end(), argv + first, argv + argc);
    return help_command(static_cast<int>(words.size()), words.data(), origins_of(g));
  }
  if (strcmp(argv[first], "help") == 0) {  // "kovadmin help [COMMAND]"
    return help_command(argc - first, argv + first, origins_of(g));
  }
  CommandArgs args;
  rc = parse_command(argc - first, argv + first, outer_options(&g), &args);
  if (rc != kExitOk) {
    return rc < 0 ? kExitOk : rc;
  }
  set_quiet(g.quiet);
  const Origins o = origins_of(g);  // after the command's words: -s, -m, -f may follow it
  rc = load_settings(g, o);
  if (rc != kExitOk) {
    return rc;
  }
  Context ctx;
  ctx.origins = &o;
  ctx.file = g.have_location ? g.location : lp_kov_passwd_file();
  if (args.row->without_backend) {
    return run_command(ctx, args);
  }
  BackendGuard backend;
  rc = load_backend(g, o, &backend);
  if (rc != kExitOk) {
    return rc;
  }
  ctx.methods = backend.methods;
  watch_backend(ctx.methods);
  watch_password_file(ctx.file.c_str());
  rc = refuse_unstorable(ctx, args);  // a usage error: before the file is looked at
  if (rc != kExitOk) {
    return rc;
  }
  rc = vet_password_file(*args.row, g.force, &ctx);
  if (rc == kExitOk) {
    rc = run_command(ctx, args);
  }
  settle_backend_notes(args.row->name);
  g_command = args.row->name;
  if (args.print) {  // add --print changes nothing, so there is nothing to record
    return rc;
  }
  audit_command(args, ctx.file, rc);  // a change refused before the backend too
  g_change_made = rc == kExitOk && command_is_audited(args.command);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  // A write past the file-size limit (the listing to a file, the log) fails
  // with EFBIG and is reported, instead of ending the program mid-command.
  // The rename script does not inherit this: the host unblocks every signal
  // for the commands it runs.
  sigset_t xfsz;
  sigemptyset(&xfsz);
  sigaddset(&xfsz, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &xfsz, nullptr);
  int rc = run(argc, argv);
  rc = finish_standard_output(g_command, rc, g_change_made);
  fflush(stderr);
  release_signals();  // a signal held off during a change ends the program now
  return rc;
}
