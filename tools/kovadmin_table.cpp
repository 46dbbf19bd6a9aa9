// The table of kovadmin's commands: for each its handler, its operands, the
// options it accepts, the checks its arguments need, and its help. Parsing,
// checking, dispatch and help all read this table; a new command is a new row.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "kovadmin.h"

namespace kovadmin {

namespace {

constexpr CommandRow kCommands[] = {
    {.name = "init",
     .run = cmd_init,
     .operands = 0,
     .operand_names = "",
     .options = 0,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kNone,
     .synopsis = "init",
     .help = "Create the password file, empty, with mode 0600. A path that exists (a file,\n"
             "a directory, a symbolic link) is refused. add creates a missing file too;\n"
             "every other command refuses to run without one.\n"},
    {.name = "list",
     .run = cmd_list,
     .operands = 0,
     .operand_names = "",
     .options = kOptFlags | kOptJson | kOptNames | kOptOlderThan,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kRead,
     .synopsis = "list [--flags FLAGS] [--older-than DAYS] [--json | --names]",
     .help = "List the accounts in file order: RID, flags, name, full name, description.\n"
             "  --flags FLAGS   only accounts having at least one of these flags\n"
             "                  (0 or absent: all accounts)\n"
             "  --older-than DAYS  only accounts whose password was last set more than\n"
             "                  DAYS days ago, and those whose password was never set\n"
             "                  (a last-change time of 0 or none); a time in the future\n"
             "                  is not older, and list warns of it\n"
             "  --json          an array of objects with idx (the row's position, from\n"
             "                  0), rid, acct_flags, flags, name, fullname, description,\n"
             "                  pass_last_set_time and password_age_days (see show)\n"
             "  --names         only the names, one a line, as a table shows them\n"
             "The host sets no maximum password age, so no expiry is shown.\n"},
    {.name = "show",
     .run = cmd_show,
     .operands = 1,
     .operand_names = "NAME",
     .options = kOptSid | kOptJson,
     .no_operands_with = kOptSid,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kRead,
     .operand_kinds = "account",
     .synopsis = "show NAME [--json] | show --sid SID [--json]",
     .help = "Show one account, looked up by name or by SID (S-1-5-21-...). The hashes\n"
             "are shown only as present or absent. The password's age is in whole days\n"
             "since its last change; \"never set\" for a last-change time of 0 (or none),\n"
             "and none for a time in the future (the clock or the file is wrong). The\n"
             "host sets no maximum password age, so no expiry is shown.\n"
             "  --sid SID       look the account up by its SID instead of its name\n"
             "  --json          one object with name, rid, sid, acct_flags, flags,\n"
             "                  lm_hash, nt_hash (true/false), pass_last_set_time,\n"
             "                  password_age_days (null: never set or in the future),\n"
             "                  pass_can_change_time, fullname, description\n"},
    {.name = "add",
     .run = cmd_add,
     .operands = 1,
     .operand_names = "NAME",
     .options = kOptPasswordStdin | kOptNoPassword | kOptFlags | kOptPrint,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = true,
     .new_name_operand = -1,
     .file = FileUse::kCreate,
     .operand_kinds = "unix-user",
     .synopsis = "add NAME [--password-stdin | --no-password] [--flags FLAGS] [--print]",
     .help = "Add an account for the Unix user NAME (from the \"unix passwd file\" setting,\n"
             "or the system's users), with a new password and the last-change time now.\n"
             "No LAN Manager hash is stored.\n"
             "  --password-stdin  read the password as one line from standard input\n"
             "                    instead of asking twice on the terminal\n"
             "  --no-password     store no password and add the flag N (password not\n"
             "                    required)\n"
             "  --flags FLAGS     the account flags (default: U, a normal account)\n"
             "  --print           (or -n) print the line add would write and write\n"
             "                    nothing (no file, no audit record); the exit status is\n"
             "                    the one the add would have. Each hash field is shown\n"
             "                    as X's of its length: the NT hash is as good as the\n"
             "                    password to whoever reads it, so it is never printed\n"},
    {.name = "passwd",
     .run = cmd_passwd,
     .operands = 1,
     .operand_names = "NAME",
     .options = kOptPasswordStdin,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kChange,
     .operand_kinds = "account",
     .synopsis = "passwd NAME [--password-stdin]",
     .help = "Set a new password for the account NAME, drop its LAN Manager hash and set\n"
             "the last-change time to now. The flags stay as they are. A line of the\n"
             "password file without a last-change field keeps none (kovadmin says so).\n"
             "  --password-stdin  read the password as one line from standard input\n"},
    {.name = "set",
     .run = cmd_set,
     .operands = 1,
     .operand_names = "NAME",
     .options = kOptFlags | kOptEnable | kOptDisable,
     .no_operands_with = 0,
     .needs_one_of = kOptFlags | kOptEnable | kOptDisable,
     .stores_flags = true,
     .new_name_operand = -1,
     .file = FileUse::kChange,
     .changes_flags = true,
     .operand_kinds = "account",
     .synopsis = "set NAME [--flags FLAGS] [--enable | --disable]",
     .help = "Change the flags of the account NAME and print the flags stored. Flags that\n"
             "are already as asked are no error: the line is written with them again\n"
             "(exit status 0). A line without a flags field gets one. A refused FLAGS\n"
             "changes nothing.\n"
             "  --flags FLAGS   the new flags, replacing the old ones; or a change of\n"
             "                  some: letters after '+' are added, after '-' removed,\n"
             "                  the others kept (\"+L\", \"-D\", \"+L-D\"; a letter both\n"
             "                  added and removed is refused)\n"
             "  --enable        clear the flag D (disabled)\n"
             "  --disable       set the flag D (disabled)\n"},
    {.name = "delete",
     .run = cmd_delete,
     .operands = 1,
     .operand_names = "NAME",
     .options = 0,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kChangeDir,
     .operand_kinds = "account",
     .synopsis = "delete NAME",
     .help = "Delete the account NAME.\n"},
    {.name = "rename",
     .run = cmd_rename,
     .operands = 2,
     .operand_names = "OLD and NEW",
     .options = 0,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = 1,
     .file = FileUse::kChangeDir,
     .operand_kinds = "account new-name",
     .synopsis = "rename OLD NEW",
     .help = "Rename the account OLD to NEW. The backend runs the \"rename user script\"\n"
             "setting (with %uold and %unew replaced by the names), which must rename\n"
             "the Unix user as well; without that setting no rename is possible.\n"},
    {.name = "check",
     .run = cmd_check,
     .operands = 0,
     .operand_names = "",
     .options = kOptJson,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kNone,  // the backend reads the file; check reports its mode
     .synopsis = "check [--json]",
     .help = "Check the password file and change nothing (like pwck -r). The backend\n"
             "reads it under the shared lock; check reports, with line numbers,\n"
             "malformed lines, names that two lines share (case ignored), uids or SIDs\n"
             "that two accounts share, accounts without Unix user, stored uids other\n"
             "than the Unix user's, uids that cannot map to a RID, copies that a killed\n"
             "change left, a mode other than 0600 and a directory that others may\n"
             "write; with the command that mends a problem, where one does.\n"
             "Exit status 0 when it found nothing, 1 when it found problems (or there is\n"
             "no file to check), 6 when the file's lock was held too long, 7 when the\n"
             "file cannot be read.\n"
             "  --json          one object with file, lines, accounts and problems, each\n"
             "                  problem with line (null: the file), kind, account,\n"
             "                  message, mend (a command that mends it, or null)\n"},
    {.name = "verify",
     .run = cmd_verify,
     .operands = 1,
     .operand_names = "NAME",
     .options = kOptPasswordStdin,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kRead,
     .operand_kinds = "account",
     .synopsis = "verify NAME [--password-stdin]",
     .help = "Check a password against the account NAME (like htpasswd -v): its NT hash\n"
             "is compared with the stored one in constant time. Nothing of the hash is\n"
             "shown. The password is checked first: a wrong one is told as such whatever\n"
             "the flags. A right one of an account that is disabled (D) or locked (L) is\n"
             "told as right, and then that a login would fail.\n"
             "Exit status 0 when it matches, 1 when it does not or the account has no\n"
             "password stored, 4 when there is no such account, 8 when it matches but\n"
             "the account is disabled or locked.\n"
             "  --password-stdin  read the password as one line from standard input\n"
             "                    instead of asking on the terminal\n"},
    {.name = "import",
     .run = cmd_import,
     .operands = 0,
     .operand_names = "",
     .options = kOptUpdate | kOptDryRun,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kChangeDir,
     .synopsis = "import [--update] [--dry-run]",
     .help = "Add accounts from lines \"NAME:PASSWORD\" on standard input (like chpasswd):\n"
             "each NAME must be a Unix user; the account gets the flag U and the\n"
             "password. One result line per account on standard output; the import goes\n"
             "on past a failed account and exits 1 when any failed. Empty lines are\n"
             "skipped; the password is everything after the first ':'.\n"
             "The file is read once and replaced once, with every change in it: a kill\n"
             "leaves the old file or the new one. A long import shows its progress on a\n"
             "terminal (not with -q).\n"
             "  --update        a NAME that has an account already gets the new password\n"
             "                  (without it, such a NAME fails)\n"
             "  --dry-run       every line's result as it would be, nothing written and\n"
             "                  no audit records; the exit status as for a real import\n"},
    {.name = "edit",
     .run = cmd_edit,
     .operands = 0,
     .operand_names = "",
     .options = kOptForce,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kChangeDir,
     .synopsis = "edit [--force]",
     .help = "Edit the password file by hand (like vipw, checked like visudo): a copy in a\n"
             "private directory goes to $VISUAL, else $EDITOR, else editor, else vi (the\n"
             "value split at blanks, no shell). No lock is held meanwhile: the server goes\n"
             "on. An unchanged copy installs nothing. The edited copy is checked as by\n"
             "check; problems that the edit brings in and that make accounts unreadable,\n"
             "duplicated or unchangeable are asked about: (e)dit again, (x) discard, and\n"
             "with --force (Q) install anyway; without a terminal nothing is installed.\n"
             "The copy replaces the file only if the file is still as it was copied; if\n"
             "it changed meanwhile, the lines that differ are told and the edited copy is\n"
             "kept. Every copy not installed is kept, and its path printed.\n"
             "  --force         offer (Q) to install an edit that has problems\n"},
    {.name = "settings",
     .run = cmd_settings,
     .operands = 0,
     .operand_names = "",
     .options = 0,
     .no_operands_with = 0,
     .needs_one_of = 0,
     .stores_flags = false,
     .new_name_operand = -1,
     .file = FileUse::kNone,
     .without_backend = true,
     .synopsis = "settings",
     .help = "Show the settings in force and where each comes from: the settings file\n"
             "(given with -s, the default, or none), every setting with its value and\n"
             "its source (default, settings file, -o or -d), the password file the\n"
             "backend is given (the \"kov passwd file\" setting, or -f) and the module\n"
             "(-m, the build tree's or the installed one). It loads nothing but the\n"
             "settings and changes nothing.\n"},
};

constexpr OptionRow kOptions[] = {
    {"json", no_argument, kOptJson},
    {"flags", required_argument, kOptFlags},
    {"sid", required_argument, kOptSid},
    {"password-stdin", no_argument, kOptPasswordStdin},
    {"no-password", no_argument, kOptNoPassword},
    {"enable", no_argument, kOptEnable},
    {"disable", no_argument, kOptDisable},
    {"update", no_argument, kOptUpdate},
    {"names", no_argument, kOptNames},
    {"force", no_argument, kOptForce},
    {"print", no_argument, kOptPrint, 'n'},
    {"older-than", required_argument, kOptOlderThan},
    {"dry-run", no_argument, kOptDryRun},
};

}  // namespace

// The span views the static array and copies nothing, so it and pointers into it stay valid for
// the whole run. Rows come in the order they are written above.
std::span<const CommandRow> commands() { return kCommands; }

// The span carries its own length and the array has no closing row of zeros. getopt_long needs
// such an end marker, so this array cannot be handed to it as it stands.
std::span<const OptionRow> command_options() { return kOptions; }

// Matches the whole name, with case, and takes no abbreviations: "ren" or "Rename" does not find
// rename. The result is null for an unknown or empty name, so callers must test it before use.
// "help" has no row and is not found either.
const CommandRow *find_command(std::string_view name) {
  // The loop variable has to be a reference: the address returned below must be that of the
  // table's row, not of a copy that ends with the loop.
  for (const auto &c : kCommands) {
    if (name == c.name) {
      return &c;
    }
  }
  return nullptr;
}

// Because it goes through find_command, it says false for "help", although print_command_list
// prints that word as a command.
bool is_command(std::string_view name) { return find_command(name) != nullptr; }

// Prints one line per command, its name followed by the kinds of its operands: "rename account
// new-name", "add unix-user", or just "init" when it has none.
void print_command_list() {
  for (const auto &c : kCommands) {
    // The space is printed only when kinds follow, so that a command without operands leaves no
    // trailing blank. The first character is read without a null test, so a row that leaves
    // operand_kinds out depends on its default being an empty string.
    printf("%s%s%s\n", c.name, *c.operand_kinds != '\0' ? " " : "", c.operand_kinds);
  }
  // help is not a row of the table, so it is added by hand, with the kind "command" for its
  // operand.
  printf("help command\n");
}

bool print_command_option_list(std::string_view name) {
  const CommandRow *c = find_command(name);
  if (c == nullptr) {
    return false;
  }
  for (const auto &o : kOptions) {
    if (c->options & o.bit) {
      printf("--%s%s\n", o.name, o.has_arg == required_argument ? " ARG" : "");
      if (o.short_name != '\0') {
        printf("-%c%s\n", o.short_name, o.has_arg == required_argument ? " ARG" : "");
      }
    }
  }
  printf("--help\n");
  return true;
}

// Shows the synopses alone, in table order. It also serves as the answer of print_command_help to
// a name it does not know.
void print_commands_overview() {
  printf("Commands (\"kovadmin COMMAND --help\" or \"kovadmin help COMMAND\" tells more):\n");
  for (const auto &c : kCommands) {
    printf("  %s\n", c.synopsis);
  }
}

void print_command_help(const std::string &command) {
  const CommandRow *c = find_command(command);
  if (c == nullptr) {
    print_commands_overview();
    return;
  }
  printf("Usage: kovadmin [OPTION]... %s [OPTION]...\n%s", c->synopsis, c->help);
  if (c->options & kOptFlags) {
    printf(
        "FLAGS is a number (decimal or 0x hexadecimal) or flag letters (see kovadmin --help).\n");
  }
  printf(
      "kovadmin's options (-q, -d N, -s FILE, -f PATH, ...; see kovadmin --help) may\n"
      "come before or after the command; \"--\" ends the options.\n");
}

// args.row must already point to a command's row; it is not tested for null. Nor are operands or
// options checked here, and handlers count on that having been done: cmd_rename reads operands[1]
// without looking at the size. The handler's result is passed back unchanged.
int run_command(const Context &ctx, const CommandArgs &args) { return args.row->run(ctx, args); }

}  // namespace kovadmin
