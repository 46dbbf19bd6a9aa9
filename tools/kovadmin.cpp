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

namespace {

using namespace kovadmin;

struct global_options {
  std::string config;
  bool have_config = false;
  std::vector<std::string> settings;  // "key=value"
  std::string location;
  bool have_location = false;
  std::string module;
  bool have_module = false;
  int debuglevel = -1;
  bool force = false;
};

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
std::string default_module() {
  std::string dir = program_dir();
  if (!dir.empty()) {
    struct stat st;
    std::string module = dir + "/" + KOVADMIN_BUILD_MODULE_FROM_PROGRAM;
    std::string marker = dir + "/CMakeFiles";
    if (stat(marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        access(module.c_str(), F_OK) == 0) {
      char real[PATH_MAX];
      return realpath(module.c_str(), real) != nullptr ? std::string(real) : module;
    }
  }
  return KOVADMIN_INSTALL_MODULE;
}

void print_help() {
  printf(
      "Usage: kovadmin [OPTION]... COMMAND [ARGS]\n"
      "Administer the accounts of the kovpasswd backend.\n"
      "\n"
      "Options (before the command):\n"
      "  -s, --config FILE     host settings file (\"key = value\" lines; default:\n"
      "                        %s, when it exists)\n"
      "  -o, --option K=V      one setting, overriding the file (repeatable)\n"
      "  -f, --file PATH       password file given to the backend (default: the\n"
      "                        \"kov passwd file\" setting)\n"
      "      --force           hand the backend a password file whose mode is not\n"
      "                        0600 (the backend sets 0600)\n"
      "  -m, --module PATH     module to load (default: %s)\n"
      "  -d, --debuglevel N    the backend's full log at level 0..10 on standard\n"
      "                        error (without -d: its level-0 messages, one plain\n"
      "                        line each; the \"log level\" setting is for the \"log\n"
      "                        file\")\n"
      "  -h, --help            this help; \"kovadmin COMMAND --help\" for a command\n"
      "  -V, --version         the version\n"
      "\n",
      KOVADMIN_DEFAULT_CONFIG, default_module().c_str());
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
      "  128+N  ended by signal N\n");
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

// Parses the options before the command. Returns EXIT_OK with `*first` at the
// command, EXIT_USAGE after a complaint, or -1 after --help or --version.
int parse_global(int argc, char **argv, global_options *g, int *first) {
  static const struct option longopts[] = {
      {"config", required_argument, nullptr, 's'},
      {"option", required_argument, nullptr, 'o'},
      {"file", required_argument, nullptr, 'f'},
      {"module", required_argument, nullptr, 'm'},
      {"debuglevel", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"force", no_argument, nullptr, 'F'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 1;
  int c;
  // '+': stop at the command; its own options belong to it.
  while ((c = getopt_long(argc, argv, "+:s:o:f:m:d:hV", longopts, nullptr)) != -1) {
    switch (c) {
      case 's':
        g->config = optarg;
        g->have_config = true;
        break;
      case 'o':
        if (strchr(optarg, '=') == nullptr) {
          complain(std::string("-o needs KEY=VALUE, not '") + optarg + "'");
          return EXIT_USAGE;
        }
        g->settings.emplace_back(optarg);
        break;
      case 'f':
        g->location = optarg;
        g->have_location = true;
        break;
      case 'm':
        g->module = optarg;
        g->have_module = true;
        break;
      case 'd':
        if (!parse_debuglevel(optarg, &g->debuglevel)) {
          complain(std::string("-d needs a log level from 0 to 10, not '") + optarg + "'");
          return EXIT_USAGE;
        }
        break;
      case 'F':
        g->force = true;
        break;
      case 'h':
        print_help();
        return -1;
      case 'V':
        printf("kovadmin %s\n", KOVADMIN_VERSION);
        return -1;
      case ':':
        complain(std::string("option '") + argv[optind - 1] + "' needs an argument");
        return EXIT_USAGE;
      default:
        complain(std::string("unknown option '") + unknown_option_word(argc, argv) +
                 "' (see kovadmin --help)");
        return EXIT_USAGE;
    }
  }
  if (optind >= argc) {
    complain("no command given (see kovadmin --help)");
    return EXIT_USAGE;
  }
  *first = optind;
  return EXIT_OK;
}

// The settings file: the one given with -s, else the system's default when it
// exists, else none (empty).
std::string settings_file(const global_options &g) {
  if (g.have_config) {
    return g.config;
  }
  return access(KOVADMIN_DEFAULT_CONFIG, F_OK) == 0 ? KOVADMIN_DEFAULT_CONFIG : "";
}

// Settings file first, then the overrides, then the log: the log's level and
// file are settings too. Without -d the log stays off the terminal (it goes
// to the log file, if one is set): its level-0 messages reach the user as
// plain lines through the sink.
int load_settings(const global_options &g) {
  std::string error;
  std::string config = settings_file(g);
  if (!config.empty() && !settings_load_file(config.c_str(), &error)) {
    complain(error.empty() ? "cannot load settings file " + config : error);
    return EXIT_LOAD;
  }
  for (const auto &kv : g.settings) {
    if (!settings_set_option(kv.c_str(), &error)) {
      complain(error.empty() ? "cannot set " + kv : error);
      return EXIT_LOAD;
    }
  }
  if (g.debuglevel >= 0) {
    // -d sends the full log to standard error whatever the settings file says.
    std::string level = std::to_string(g.debuglevel);
    if (!settings_set("log level", level.c_str(), &error) ||
        !settings_set("log file", "", &error)) {
      complain(error);
      return EXIT_LOAD;
    }
  }
  debug_set_stderr(g.debuglevel >= 0);
  debug_reopen();
  debuglevel_set_class(DBGC_PASSDB, lp_log_level());
  watch_backend_log(g.debuglevel < 0);
  return EXIT_OK;
}

// Method table of a destroyed-on-exit backend.
struct backend_guard {
  struct pdb_methods *methods = nullptr;
  ~backend_guard() {
    if (methods != nullptr) {
      pdb_destroy(methods);
    }
  }
};

int load_backend(const global_options &g, backend_guard *backend) {
  std::string module = g.have_module ? g.module : default_module();
  const char *error = nullptr;
  NTSTATUS st = pdb_load_module(module.c_str(), &error);
  if (st != STATUS_SUCCESS) {
    complain("cannot load module " + module + ": " +
             (error != nullptr ? std::string(error) : status_text(st)));
    return EXIT_LOAD;
  }
  st =
      pdb_construct("kovpasswd", g.have_location ? g.location.c_str() : nullptr, &backend->methods);
  if (st != STATUS_SUCCESS) {
    backend->methods = nullptr;
    complain("cannot construct the backend \"kovpasswd\" from " + module + ": " + status_text(st));
    return EXIT_LOAD;
  }
  return EXIT_OK;
}

// "kovadmin help": the whole help; "kovadmin help COMMAND": that command's. A
// --help after either asks for the same.
int help_command(int argc, char **argv) {
  if (argc > 1 && (strcmp(argv[argc - 1], "--help") == 0 || strcmp(argv[argc - 1], "-h") == 0)) {
    argc--;
  }
  if (argc == 1) {
    print_help();
    return EXIT_OK;
  }
  if (argc > 2 || !is_command(argv[1])) {
    complain(std::string("help: no command '") + argv[argc - 1] + "' (see kovadmin --help)");
    return EXIT_USAGE;
  }
  print_command_help(argv[1]);
  return EXIT_OK;
}

int run(int argc, char **argv) {
  global_options g;
  int first = 0;
  int rc = parse_global(argc, argv, &g, &first);
  if (rc != EXIT_OK) {
    return rc < 0 ? EXIT_OK : rc;
  }
  if (strcmp(argv[first], "help") == 0) {  // "kovadmin help [COMMAND]"
    return help_command(argc - first, argv + first);
  }
  command_args args;
  rc = parse_command(argc - first, argv + first, &args);
  if (rc != EXIT_OK) {
    return rc < 0 ? EXIT_OK : rc;
  }
  rc = load_settings(g);
  if (rc != EXIT_OK) {
    return rc;
  }
  backend_guard backend;
  rc = load_backend(g, &backend);
  if (rc != EXIT_OK) {
    return rc;
  }
  context ctx;
  ctx.methods = backend.methods;
  ctx.file = g.have_location ? g.location : lp_kov_passwd_file();
  rc = vet_password_file(*args.row, g.force, &ctx);
  if (rc == EXIT_OK) {
    rc = run_command(ctx, args);
  }
  audit_command(args, ctx.file, rc);  // a change refused before the backend too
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
  if (fflush(stdout) != 0 && rc == EXIT_OK) {
    complain(std::string("cannot write the output: ") + strerror(errno));
    rc = EXIT_IO;
  }
  fflush(stderr);
  release_signals();  // a signal held off during a change ends the program now
  return rc;
}
