// The commands of kovadmin: their arguments, their help, and what each asks of
// the backend.
//
// Every command that changes an account first looks it up through the backend
// (or, for add, builds it from the Unix user), changes the host's account
// record and hands it back to the backend, which decides what reaches the
// file. Nothing here touches the password file itself.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

namespace {

enum option_bit : unsigned {
  OPT_JSON = 1u << 0,
  OPT_FLAGS = 1u << 1,
  OPT_SID = 1u << 2,
  OPT_PASSWORD_STDIN = 1u << 3,
  OPT_NO_PASSWORD = 1u << 4,
  OPT_ENABLE = 1u << 5,
  OPT_DISABLE = 1u << 6,
};

struct command_spec {
  const char *name;
  unsigned options;
  const char *synopsis;  // after "kovadmin [OPTION]... "
  const char *help;      // what it does, options explained
};

constexpr command_spec kCommands[] = {
    {"list", OPT_FLAGS | OPT_JSON, "list [--flags FLAGS] [--json]",
     "List the accounts in file order: RID, flags, name, full name, description.\n"
     "  --flags FLAGS   only accounts having at least one of these flags\n"
     "                  (0 or absent: all accounts)\n"
     "  --json          an array of objects with idx, rid, acct_flags, flags,\n"
     "                  name, fullname, description\n"},
    {"show", OPT_SID | OPT_JSON, "show NAME [--json] | show --sid SID [--json]",
     "Show one account, looked up by name or by SID (S-1-5-21-...). The hashes\n"
     "are shown only as present or absent.\n"
     "  --sid SID       look the account up by its SID instead of its name\n"
     "  --json          one object with name, rid, sid, acct_flags, flags,\n"
     "                  lm_hash, nt_hash (true/false), pass_last_set_time,\n"
     "                  pass_can_change_time, fullname, description\n"},
    {"add", OPT_PASSWORD_STDIN | OPT_NO_PASSWORD | OPT_FLAGS,
     "add NAME [--password-stdin | --no-password] [--flags FLAGS]",
     "Add an account for the Unix user NAME (from the \"unix passwd file\" setting,\n"
     "or the system's users), with a new password and the last-change time now.\n"
     "No LAN Manager hash is stored.\n"
     "  --password-stdin  read the password as one line from standard input\n"
     "                    instead of asking twice on the terminal\n"
     "  --no-password     store no password and add the flag N (password not\n"
     "                    required)\n"
     "  --flags FLAGS     the account flags (default: U, a normal account)\n"},
    {"passwd", OPT_PASSWORD_STDIN, "passwd NAME [--password-stdin]",
     "Set a new password for the account NAME, drop its LAN Manager hash and set\n"
     "the last-change time to now. The flags stay as they are. A line of the\n"
     "password file without a last-change field keeps none (kovadmin says so).\n"
     "  --password-stdin  read the password as one line from standard input\n"},
    {"set", OPT_FLAGS | OPT_ENABLE | OPT_DISABLE, "set NAME [--flags FLAGS] [--enable] [--disable]",
     "Change the flags of the account NAME. The backend rewrites the flags only of\n"
     "lines that have a flags field; kovadmin checks the result and fails when the\n"
     "flags did not change.\n"
     "  --flags FLAGS   the new flags, replacing the old ones\n"
     "  --enable        clear the flag D (disabled)\n"
     "  --disable       set the flag D (disabled)\n"},
    {"delete", 0, "delete NAME", "Delete the account NAME.\n"},
    {"rename", 0, "rename OLD NEW",
     "Rename the account OLD to NEW. The backend runs the \"rename user script\"\n"
     "setting (with %uold and %unew replaced by the names), which must rename\n"
     "the Unix user as well; without that setting no rename is possible.\n"},
};

const command_spec *find_command(std::string_view name) {
  for (const auto &c : kCommands) {
    if (name == c.name) {
      return &c;
    }
  }
  return nullptr;
}

struct option_spec {
  const char *name;
  int has_arg;
  unsigned bit;
};

constexpr option_spec kOptions[] = {
    {"json", no_argument, OPT_JSON},
    {"flags", required_argument, OPT_FLAGS},
    {"sid", required_argument, OPT_SID},
    {"password-stdin", no_argument, OPT_PASSWORD_STDIN},
    {"no-password", no_argument, OPT_NO_PASSWORD},
    {"enable", no_argument, OPT_ENABLE},
    {"disable", no_argument, OPT_DISABLE},
};

constexpr int kHelpOption = 'h';
constexpr int kFirstLongOption = 256;

constexpr const char *kUnstorableFlags =
    "the password file keeps at most 11 flags, all of them below 0x10000";

// Whether the password file can keep `flags` as they are: it holds the low 16
// bits, written by the flag codec, which has room for 11 letters. Anything
// else would be cut or lost on the way into the file.
bool flags_storable(uint32_t flags) {
  return flags <= 0xFFFF && pdb_encode_acct_ctrl(flags, 14) != nullptr;
}

std::string flags_number(uint32_t flags) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(flags));
  return buf;
}

int usage_error(const command_spec &c, const std::string &what) {
  complain(std::string(c.name) + ": " + what + " (see kovadmin " + c.name + " --help)");
  return EXIT_USAGE;
}

bool apply_option(const command_spec &c, unsigned bit, const char *arg, command_args *args,
                  int *rc) {
  switch (bit) {
    case OPT_JSON:
      args->json = true;
      break;
    case OPT_FLAGS:
      if (!parse_flags(arg, &args->flags)) {
        *rc = usage_error(c, std::string("invalid flags '") + arg + "'");
        return false;
      }
      args->have_flags = true;
      break;
    case OPT_SID:
      args->sid = arg;
      args->have_sid = true;
      break;
    case OPT_PASSWORD_STDIN:
      args->password_stdin = true;
      break;
    case OPT_NO_PASSWORD:
      args->no_password = true;
      break;
    case OPT_ENABLE:
      args->enable = true;
      break;
    case OPT_DISABLE:
      args->disable = true;
      break;
  }
  return true;
}

// The number of operands and the combinations of options each command accepts.
int check_arguments(const command_spec &c, const command_args &a) {
  size_t want = 1;
  std::string what = "NAME";
  if (a.command == "list") {
    want = 0;
  } else if (a.command == "show" && a.have_sid) {
    want = 0;
    what = "no NAME with --sid";
  } else if (a.command == "rename") {
    want = 2;
    what = "OLD and NEW";
  }
  if (a.operands.size() != want) {
    if (a.operands.size() > want) {
      return usage_error(c, "unexpected argument '" + a.operands[want] + "'");
    }
    return usage_error(c, "needs " + what);
  }
  if (a.password_stdin && a.no_password) {
    return usage_error(c, "--password-stdin and --no-password exclude each other");
  }
  if (a.command == "set") {
    if (!a.have_flags && !a.enable && !a.disable) {
      return usage_error(c, "needs --flags, --enable or --disable");
    }
    if (a.enable && a.disable) {
      return usage_error(c, "--enable and --disable exclude each other");
    }
  }
  if (a.have_flags && (a.command == "add" || a.command == "set") && !flags_storable(a.flags)) {
    return usage_error(c,
                       "flags " + flags_number(a.flags) + " cannot be stored: " + kUnstorableFlags);
  }
  if (a.have_sid) {
    struct dom_sid sid;
    if (!dom_sid_parse(a.sid.c_str(), &sid)) {
      return usage_error(c, "invalid SID '" + a.sid + "'");
    }
  }
  for (size_t i = 0; i < a.operands.size(); i++) {
    bool is_new_name = a.command == "rename" && i == 1;
    if (is_new_name && !account_name_is_storable(a.operands[i])) {
      return usage_error(c, "'" + a.operands[i] +
                                "' cannot be an account name (empty, ':', a line break, or a "
                                "leading '#')");
    }
  }
  return EXIT_OK;
}

}  // namespace

bool parse_flags(const char *text, uint32_t *flags) {
  std::string_view t(text);
  if (t.empty()) {
    return false;
  }
  if (t[0] >= '0' && t[0] <= '9') {
    bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || (hex && end == text + 2)) {
      return false;
    }
    *flags = static_cast<uint32_t>(v);
    return true;
  }
  if (t.front() == '[') {
    if (t.size() < 2 || t.back() != ']') {
      return false;
    }
    t = t.substr(1, t.size() - 2);
  }
  if (t.empty()) {
    return false;
  }
  // Each letter must be one the host's flag codec knows; blanks are padding.
  std::string field = "[";
  for (char ch : t) {
    if (ch == ' ') {
      continue;
    }
    const char one[] = {'[', ch, ']', '\0'};
    if (pdb_decode_acct_ctrl(one) == 0) {
      return false;
    }
    field += ch;
  }
  field += ']';
  *flags = pdb_decode_acct_ctrl(field.c_str());
  return true;
}

bool account_name_is_storable(std::string_view name) {
  return !name.empty() && name.front() != '#' &&
         name.find_first_of(":\n\r") == std::string_view::npos;
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

void print_commands_overview() {
  printf("Commands (\"kovadmin COMMAND --help\" or \"kovadmin help COMMAND\" tells more):\n");
  for (const auto &c : kCommands) {
    printf("  %s\n", c.synopsis);
  }
}

void print_command_help(const std::string &command) {
  const command_spec *c = find_command(command);
  if (c == nullptr) {
    print_commands_overview();
    return;
  }
  printf("Usage: kovadmin [OPTION]... %s\n%s", c->synopsis, c->help);
  if (c->options & OPT_FLAGS) {
    printf(
        "FLAGS is a number (decimal or 0x hexadecimal) or flag letters (see kovadmin --help).\n");
  }
}

int parse_command(int argc, char **argv, command_args *args) {
  const command_spec *c = find_command(argv[0]);
  if (c == nullptr) {
    complain(std::string("unknown command '") + argv[0] + "' (see kovadmin --help)");
    return EXIT_USAGE;
  }
  args->command = c->name;

  std::vector<struct option> longopts;
  std::vector<unsigned> bits;
  for (const auto &o : kOptions) {
    if (c->options & o.bit) {
      longopts.push_back(
          {o.name, o.has_arg, nullptr, kFirstLongOption + static_cast<int>(bits.size())});
      bits.push_back(o.bit);
    }
  }
  longopts.push_back({"help", no_argument, nullptr, kHelpOption});
  longopts.push_back({nullptr, 0, nullptr, 0});

  opterr = 0;
  optind = 0;  // a fresh start of getopt (GNU), after the global options
  int opt;
  int rc = EXIT_OK;
  while ((opt = getopt_long(argc, argv, ":h", longopts.data(), nullptr)) != -1) {
    if (opt == kHelpOption) {
      print_command_help(c->name);
      return -1;
    }
    if (opt == ':') {
      return usage_error(*c, std::string("option '") + argv[optind - 1] + "' needs an argument");
    }
    if (opt == '?' || opt < kFirstLongOption) {
      return usage_error(*c, std::string("unknown option '") + argv[optind - 1] + "'");
    }
    if (!apply_option(*c, bits[static_cast<size_t>(opt - kFirstLongOption)], optarg, args, &rc)) {
      return rc;
    }
  }
  for (int i = optind; i < argc; i++) {
    args->operands.emplace_back(argv[i]);
  }
  return check_arguments(*c, *args);
}

namespace {

struct samu_deleter {
  void operator()(struct samu *p) const { nestmem_free(p); }
};
using samu_ptr = std::unique_ptr<struct samu, samu_deleter>;

struct passwd_deleter {
  void operator()(struct passwd *p) const { nestmem_free(p); }
};
using passwd_ptr = std::unique_ptr<struct passwd, passwd_deleter>;

// A new empty account record, or null after a complaint.
samu_ptr new_account(const char *command) {
  samu_ptr acct(samu_new(nullptr));
  if (!acct) {
    complain_status(command, STATUS_NO_MEMORY, "cannot create an account record");
  }
  return acct;
}

// Looks the account up by name. A failed lookup is reported as a missing
// account: the backend answers STATUS_UNSUCCESSFUL for every cause, and it has
// already logged any other cause (a corrupt line, a file that cannot be
// opened) at level 0, which reaches standard error.
samu_ptr lookup_account(const context &ctx, const char *command, const std::string &name) {
  samu_ptr acct = new_account(command);
  if (!acct) {
    return acct;
  }
  NTSTATUS st = pdb_call_getsampwnam(ctx.methods, acct.get(), name.c_str());
  if (st != STATUS_SUCCESS) {
    complain(std::string(command) + ": no such account: " + name + " (" + status_text(st) + ")");
    acct.reset();
  }
  return acct;
}

// Stores a new NT hash (from a password read now), drops the LAN Manager hash
// and sets the last-change time. The hash exists only in `hash` and the
// account record, and `hash` is wiped before returning.
bool set_new_password(const char *command, bool from_stdin, struct samu *acct) {
  secret password;
  if (!read_new_password(command, from_stdin, &password)) {
    return false;
  }
  uint8_t hash[16];
  bool ok = nt_hash_of_password(password.str(), hash);
  if (!ok) {
    complain(std::string(command) + ": the password is not valid UTF-8");
  } else if (!pdb_set_nt_passwd(acct, hash, PDB_CHANGED) ||
             !pdb_set_lanman_passwd(acct, nullptr, PDB_CHANGED) ||
             !pdb_set_pass_last_set_time(acct, time(nullptr), PDB_CHANGED)) {
    complain_status(command, STATUS_NO_MEMORY, "cannot set the password in the account record");
    ok = false;
  }
  rep_memset_s(hash, sizeof hash, 0, sizeof hash);
  return ok;
}

int report(const char *command, NTSTATUS st) {
  if (st != STATUS_SUCCESS) {
    complain_status(command, st);
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

int cmd_list(const context &ctx, const command_args &a) {
  uint32_t filter = a.have_flags ? a.flags : 0;
  struct pdb_search *search = pdb_call_search_users(ctx.methods, nullptr, filter);
  if (search == nullptr) {
    complain("list: the backend could not start the search (see the log above)");
    return EXIT_FAILED;
  }
  std::vector<list_row> rows;
  struct samr_displayentry e = {};
  while (search->next_entry != nullptr && search->next_entry(search, &e)) {
    rows.push_back(list_row{e.idx, e.rid, e.acct_flags, e.account_name ? e.account_name : "",
                            e.fullname ? e.fullname : "", e.description ? e.description : ""});
    e = {};
  }
  pdb_search_destroy(search);
  if (a.json) {
    print_list_json(rows);
  } else {
    print_list_table(rows);
  }
  return EXIT_OK;
}

int cmd_show(const context &ctx, const command_args &a) {
  samu_ptr acct;
  if (a.have_sid) {
    struct dom_sid sid;
    dom_sid_parse(a.sid.c_str(), &sid);  // checked while parsing the arguments
    acct = new_account("show");
    if (!acct) {
      return EXIT_FAILED;
    }
    NTSTATUS st = pdb_call_getsampwsid(ctx.methods, acct.get(), &sid);
    if (st != STATUS_SUCCESS) {
      complain("show: no account with SID " + a.sid + " (" + status_text(st) + ")");
      return EXIT_FAILED;
    }
  } else {
    acct = lookup_account(ctx, "show", a.operands[0]);
    if (!acct) {
      return EXIT_FAILED;
    }
  }
  print_account(acct.get(), a.json);
  return EXIT_OK;
}

int cmd_add(const context &ctx, const command_args &a) {
  const std::string &name = a.operands[0];
  passwd_ptr pw(Get_Pwnam_alloc(nullptr, name.c_str()));
  if (!pw) {
    complain("add: no Unix user " + name);
    return EXIT_FAILED;
  }
  if (!account_name_is_storable(pw->pw_name)) {
    complain("add: the Unix user name '" + name + "' cannot be an account name");
    return EXIT_FAILED;
  }
  samu_ptr acct = new_account("add");
  if (!acct) {
    return EXIT_FAILED;
  }
  NTSTATUS st = samu_set_unix(acct.get(), pw.get());
  if (st != STATUS_SUCCESS) {
    complain_status("add", st, "cannot build the account from the Unix user " + name);
    return EXIT_FAILED;
  }
  uint32_t flags = (a.have_flags ? a.flags : ACB_NORMAL) | (a.no_password ? ACB_PWNOTREQ : 0);
  if (!flags_storable(flags)) {  // --no-password may have added the twelfth flag
    complain("add: flags " + flags_number(flags) + " cannot be stored: " + kUnstorableFlags);
    return EXIT_USAGE;
  }
  if (a.no_password) {
    if (!pdb_set_nt_passwd(acct.get(), nullptr, PDB_CHANGED) ||
        !pdb_set_lanman_passwd(acct.get(), nullptr, PDB_CHANGED) ||
        !pdb_set_pass_last_set_time(acct.get(), time(nullptr), PDB_CHANGED)) {
      complain_status("add", STATUS_NO_MEMORY, "cannot fill the account record");
      return EXIT_FAILED;
    }
  } else if (!set_new_password("add", a.password_stdin, acct.get())) {
    return EXIT_FAILED;
  }
  if (!pdb_set_acct_ctrl(acct.get(), flags, PDB_CHANGED)) {
    complain_status("add", STATUS_NO_MEMORY, "cannot set the flags in the account record");
    return EXIT_FAILED;
  }
  int rc = report("add", pdb_call_add_sam_account(ctx.methods, acct.get()));
  if (rc == EXIT_OK) {
    printf("added %s (rid %u)\n", pdb_get_username(acct.get()), pdb_get_user_rid(acct.get()));
  }
  return rc;
}

int cmd_passwd(const context &ctx, const command_args &a) {
  samu_ptr acct = lookup_account(ctx, "passwd", a.operands[0]);
  if (!acct || !set_new_password("passwd", a.password_stdin, acct.get())) {
    return EXIT_FAILED;
  }
  int rc = report("passwd", pdb_call_update_sam_account(ctx.methods, acct.get()));
  if (rc != EXIT_OK) {
    return rc;
  }
  printf("changed the password of %s\n", a.operands[0].c_str());
  // A line without a last-change field gets its hashes rewritten and nothing
  // else; say so rather than let the user believe the time was recorded.
  samu_ptr again(samu_new(nullptr));
  if (again &&
      pdb_call_getsampwnam(ctx.methods, again.get(), a.operands[0].c_str()) == STATUS_SUCCESS &&
      pdb_get_pass_last_set_time(again.get()) != pdb_get_pass_last_set_time(acct.get())) {
    complain("passwd: the line of " + a.operands[0] +
             " has no last-change field: the new password is stored, its time is not");
  }
  return EXIT_OK;
}

// The flags as the file gives them back: the file keeps 16 bits, and reads 0
// as a normal account.
uint32_t flags_as_stored(uint32_t flags) {
  flags &= 0xFFFF;
  return flags == 0 ? ACB_NORMAL : flags;
}

int cmd_set(const context &ctx, const command_args &a) {
  const std::string &name = a.operands[0];
  samu_ptr acct = lookup_account(ctx, "set", name);
  if (!acct) {
    return EXIT_FAILED;
  }
  uint32_t flags = a.have_flags ? a.flags : pdb_get_acct_ctrl(acct.get());
  if (a.enable) {
    flags &= ~static_cast<uint32_t>(ACB_DISABLED);
  }
  if (a.disable) {
    flags |= ACB_DISABLED;
  }
  if (!flags_storable(flags)) {
    complain("set: flags " + flags_number(flags) + " cannot be stored: " + kUnstorableFlags);
    return EXIT_USAGE;
  }
  if (!pdb_set_acct_ctrl(acct.get(), flags, PDB_CHANGED)) {
    complain_status("set", STATUS_NO_MEMORY, "cannot set the flags in the account record");
    return EXIT_FAILED;
  }
  int rc = report("set", pdb_call_update_sam_account(ctx.methods, acct.get()));
  if (rc != EXIT_OK) {
    return rc;
  }
  // The backend rewrites the flags only of a line that has a flags field, and
  // reports success either way: read the account again to tell the truth.
  samu_ptr again = lookup_account(ctx, "set", name);
  if (!again) {
    return EXIT_FAILED;
  }
  uint32_t now = pdb_get_acct_ctrl(again.get());
  if (now != flags_as_stored(flags)) {
    complain("set: the flags of " + name + " are still " + flags_text(now) +
             ": its line in the password file has no flags field the backend can rewrite");
    return EXIT_FAILED;
  }
  printf("flags of %s: %s\n", name.c_str(), flags_text(now).c_str());
  return EXIT_OK;
}

int cmd_delete(const context &ctx, const command_args &a) {
  samu_ptr acct = lookup_account(ctx, "delete", a.operands[0]);
  if (!acct) {
    return EXIT_FAILED;
  }
  int rc = report("delete", pdb_call_delete_sam_account(ctx.methods, acct.get()));
  if (rc == EXIT_OK) {
    printf("deleted %s\n", a.operands[0].c_str());
  }
  return rc;
}

int cmd_rename(const context &ctx, const command_args &a) {
  const std::string &old_name = a.operands[0];
  const std::string &new_name = a.operands[1];
  samu_ptr acct = lookup_account(ctx, "rename", old_name);
  if (!acct) {
    return EXIT_FAILED;
  }
  NTSTATUS st = pdb_call_rename_sam_account(ctx.methods, acct.get(), new_name.c_str());
  if (st != STATUS_SUCCESS) {
    NestPtr<char> script(lp_rename_user_script(nullptr, settings_global_substitution()));
    if (script != nullptr && *script == '\0') {
      complain_status("rename", st,
                      "no \"rename user script\" is set, and the backend renames only through it");
    } else if (st == STATUS_USER_EXISTS) {
      complain_status("rename", st, "an account " + new_name + " exists already");
    } else {
      complain_status("rename", st);
    }
    return EXIT_FAILED;
  }
  printf("renamed %s to %s\n", old_name.c_str(), new_name.c_str());
  return EXIT_OK;
}

}  // namespace

int run_command(const context &ctx, const command_args &args) {
  const std::string &c = args.command;
  if (c == "list") return cmd_list(ctx, args);
  if (c == "show") return cmd_show(ctx, args);
  if (c == "add") return cmd_add(ctx, args);
  if (c == "passwd") return cmd_passwd(ctx, args);
  if (c == "set") return cmd_set(ctx, args);
  if (c == "delete") return cmd_delete(ctx, args);
  if (c == "rename") return cmd_rename(ctx, args);
  complain("unknown command '" + c + "'");
  return EXIT_USAGE;
}

}  // namespace kovadmin
