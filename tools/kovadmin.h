// kovadmin internals: the pieces that main, the commands, the password input
// and the output share.
//
// Exit statuses, by cause, which scripts rely on (the same table is in
// --help, README and the manual page):
//   0  done
//   1  another failure (a refused password, a password file that is missing or
//      not one kovadmin may hand to the backend, a change the backend refused)
//   2  usage error (unknown command or option, bad argument)
//   3  the settings or the module could not be loaded
//   4  no such account or Unix user
//   5  the account (or the file, for init) exists already
//   6  busy: another process held the password file's lock too long
//   7  permission or I/O error
//   8  verify: the password is right, but the account is disabled or locked
//      (a login would fail)
//
// Messages for the user go to standard error as one line "kovadmin: ...":
// the cause in words, then the backend's status for the record. Password
// hashes are never printed, logged or put into a message.
#pragma once

#include <getopt.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovhost.h"

struct md4_ctx;  // libnettle's (nettle/md4.h)

namespace kovadmin {

// The mode of a password file: the backend gives it to every file it
// changes, and kovadmin to the private copies of an edit.
inline constexpr unsigned kPasswordFileMode = 0600;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLoad = 3;
constexpr int kExitNoSuch = 4;
constexpr int kExitExists = 5;
constexpr int kExitBusy = 6;
constexpr int kExitIo = 7;
constexpr int kExitLoginRefused = 8;

// "kovadmin: " + text + "\n" on standard error.
void complain(const std::string &text);
// From hold_complaints() on, complain() keeps its texts back, for a command
// that learns only afterwards whether they are its answer.
// stop_holding_complaints() ends that and hands the kept texts over (for
// complain(), or to be dropped).
void hold_complaints();
std::vector<std::string> stop_holding_complaints();
// "kovadmin: COMMAND: WHY (STATUS_NAME 0xC0000063)": the cause in words
// first, then the status for the record.
void complain_status(const char *command, NTSTATUS status, const std::string &why);
// "WHY (STATUS_NAME 0xC0000063)", as complain_status words it.
std::string with_status(const std::string &why, NTSTATUS status);
// Status by name and number, e.g. "STATUS_USER_EXISTS 0xC0000063".
std::string status_text(NTSTATUS status);

// FLAGS as given: all the flags, or (`relative`) the flags to add and to
// remove, the others left as they are.
struct FlagsArg {
  bool relative = false;
  uint32_t flags = 0;   // all of them, when not relative
  uint32_t add = 0;     // "+L"
  uint32_t remove = 0;  // "-D"
};
// Parses FLAGS: a number (decimal or 0x hexadecimal, at most 32 bits), the
// flag codec's letters with or without the brackets ("UD", "[UD]", "[U D  ]"),
// or a change: groups of letters each after '+' (added) or '-' (removed),
// "+L", "-D", "+L-D". False when it is none of these, with the cause in
// `*why` where there is one to name (a letter the codec does not know).
bool parse_flags_arg(const char *text, FlagsArg *out, std::string *why);

// Where what kovadmin runs with comes from, as the command line chose it.
struct Origins {
  std::string settings_file;       // the settings file read, or empty for none
  std::string settings_file_from;  // "-s", "the default", or why there is none
  bool file_given = false;         // -f PATH, in place of the "kov passwd file" setting
  bool debug_given = false;        // -d N, which sets "log level" and "log file"
  std::string module;              // the module to load
  const char *module_from = "";    // "-m", "the build tree's" or "installed"
};

// What a command needs once the module is loaded.
struct Context {
  struct pdb_methods *methods = nullptr;  // null for a command without backend
  std::string file;                       // the password file the backend was given
  bool file_missing = false;              // no file at the path (only add and init get this far)
  const struct Origins *origins = nullptr;
};

// What a command does with the password file, checked before the backend
// opens it. A row that says nothing reads the file.
enum class FileUse {
  kRead,       // the file must exist and be readable
  kNone,       // the command deals with the path itself (init)
  kChange,     // the file must exist and be writable
  kChangeDir,  // ... and its directory too (the backend replaces the file)
  kCreate,     // like change, but a missing file is created (add)
};

// The options a command may take after its name; a command's row in the table
// lists the ones it accepts.
enum OptionBit : unsigned {
  kOptJson = 1u << 0,
  kOptFlags = 1u << 1,
  kOptSid = 1u << 2,
  kOptPasswordStdin = 1u << 3,
  kOptNoPassword = 1u << 4,
  kOptEnable = 1u << 5,
  kOptDisable = 1u << 6,
  kOptUpdate = 1u << 7,
  kOptNames = 1u << 8,
  kOptForce = 1u << 9,
  kOptPrint = 1u << 10,
  kOptOlderThan = 1u << 11,
  kOptDryRun = 1u << 12,
};

// One option: its long name, whether it takes an argument (getopt's
// no_argument / required_argument), its bit.
struct OptionRow {
  const char *name;
  int has_arg;
  unsigned bit;
  char short_name = '\0';  // its one-letter form ("-n"), or none
};

struct CommandArgs;
using CommandHandler = int (*)(const Context &ctx, const CommandArgs &args);

// One command: everything that parsing, checking, dispatch and help need.
struct CommandRow {
  const char *name;
  CommandHandler run;
  size_t operands;               // how many operands it takes
  const char *operand_names;     // what they are, for "needs ..." ("NAME")
  unsigned options;              // the options it accepts (OptionBit)
  unsigned no_operands_with;     // options that replace the operands (show --sid)
  unsigned needs_one_of;         // at least one of these options is required
  bool stores_flags;             // --flags must be storable in the file
  int new_name_operand;          // index of an operand that becomes an account name, or -1
  FileUse file;                  // what it needs of the password file
  bool without_backend = false;  // runs without loading the module (settings)
  bool changes_flags = false;    // --flags may add (+) and remove (-) letters
  // What each operand is, for the shell's completion: blank-separated words
  // "account", "unix-user", "new-name" (nothing to offer), in operand order.
  const char *operand_kinds = "";
  const char *synopsis;  // after "kovadmin [OPTION]... "
  const char *help;      // what it does, options explained
};

// The table of commands and the table of their options.
std::span<const CommandRow> commands();
std::span<const OptionRow> command_options();
// The command called `name`, or null.
const CommandRow *find_command(std::string_view name);

// A parsed command, ready to run against the loaded backend.
struct CommandArgs {
  const CommandRow *row = nullptr;
  std::string command;                // "list", "show", ...
  std::vector<std::string> operands;  // names
  unsigned given = 0;                 // the options given (OptionBit)
  std::string sid;                    // show --sid
  bool have_sid = false;
  bool json = false;
  bool names = false;  // list --names
  bool have_flags = false;
  uint32_t flags = 0;
  bool password_stdin = false;
  bool no_password = false;
  bool enable = false;
  bool disable = false;
  uint32_t flags_add = 0;  // set --flags +L-D
  uint32_t flags_remove = 0;
  bool print = false;  // add --print
  bool have_older_than = false;
  uint32_t older_than_days = 0;  // list --older-than
};

// kovadmin's own options, which may come after the command as well as
// before it: their getopt rows (without the closing one), their short
// letters in getopt's form ("s:o:q"), and what applies one of them. apply
// returns kExitOk, kExitUsage after a complaint naming `command`, or -1 when
// it printed what was asked for (--version).
struct OuterOptions {
  std::vector<struct option> longopts;
  std::string shortopts;
  int (*apply)(int val, const char *arg, const char *command, void *data) = nullptr;
  void *data = nullptr;
};

// Parses the command's arguments (argv[0] is the command name): its own
// options, its operands and kovadmin's options from `outer`, in any order;
// "--" ends the options. Returns kExitOk with `args` filled, kExitUsage after
// a one-line complaint, or -1 after printing the command's help or what an
// outer option printed (exit 0).
int parse_command(int argc, char **argv, const OuterOptions &outer, CommandArgs *args);
// The word of argv that held the option getopt has just refused ("-rf", not
// the word before it).
const char *unknown_option_word(int argc, char **argv);
// Whether `name` is one of the commands.
bool is_command(std::string_view name);
// The help text of one command, or the overview of all commands.
void print_command_help(const std::string &command);
void print_commands_overview();
// For the shell's completion: "NAME [KIND]..." a line for each command (and
// "help command"); the options of the command `name`, one a line, "--OPTION"
// or "--OPTION ARG" (false, and nothing printed, when there is no such
// command).
void print_command_list();
bool print_command_option_list(std::string_view name);
// add --print: prints the line the backend would write for `acct`, each hash
// field as X's, and writes nothing; the exit status (1 after a complaint).
// The record's NT hash is replaced by a stand-in on the way.
int print_new_line(struct samu *acct);
// Runs a parsed command through its row's handler; returns the exit status.
int run_command(const Context &ctx, const CommandArgs &args);

// The handlers of the commands, one per row of the table.
int cmd_list(const Context &ctx, const CommandArgs &args);
int cmd_show(const Context &ctx, const CommandArgs &args);
int cmd_add(const Context &ctx, const CommandArgs &args);
int cmd_passwd(const Context &ctx, const CommandArgs &args);
int cmd_set(const Context &ctx, const CommandArgs &args);
int cmd_delete(const Context &ctx, const CommandArgs &args);
int cmd_rename(const Context &ctx, const CommandArgs &args);
int cmd_init(const Context &ctx, const CommandArgs &args);
int cmd_check(const Context &ctx, const CommandArgs &args);
int cmd_verify(const Context &ctx, const CommandArgs &args);
int cmd_import(const Context &ctx, const CommandArgs &args);
int cmd_edit(const Context &ctx, const CommandArgs &args);
int cmd_settings(const Context &ctx, const CommandArgs &args);

// -q: only errors. report_done prints the line that says a change was done
// ("added alice (rid 5002)") on standard output, and notice a line on
// standard error that tells of no error ("created the password file"), both
// unless -q was given.
void set_quiet(bool quiet);
bool quiet();
void report_done(const std::string &text);
void notice(const std::string &text);

// The password file, before the backend sees it. vet_password_file refuses,
// after a complaint naming the command, a path that is missing (unless the
// command creates it), not a regular file or a symbolic link to one, not 0600
// (unless `force`), or not readable / writable as the command needs, the
// place of a replacing change's copy included (as the backend names it); it
// returns the exit status and sets ctx->file_missing.
int vet_password_file(const CommandRow &c, bool force, Context *ctx);
// Has the backend create the password file (ctx.file), empty with mode 0600
// and exclusively; false after a complaint naming `command`, with the exit
// status in `*status`. Something at the path is told as `taken` (after
// "COMMAND: ") when it is not empty, exit status 5.
bool create_password_file(const Context &ctx, const char *command, const std::string &taken,
                          int *status);

// The backend's log, seen through the host's log sink: with `plain` (no -d)
// it stays off the terminal (kovadmin_log.h says where it goes); without it
// the full log goes to standard error too.
void watch_backend_log(bool plain);
// The backend whose last calls backend_failure() reads; set once it is loaded.
void watch_backend(struct pdb_methods *methods);
// What the backend says of its last call (its last_failure method): the
// record itself, whose cause is its data, never read from the texts of its
// log. The record's account stays good until the next call of the backend.
struct pdb_failure backend_failure();
// The account the record is about when its cause is `cause` (the name a
// lookup passed over for a missing Unix user, the name an add found taken),
// as the file has it; empty otherwise.
std::string failure_account(const struct pdb_failure &f, enum pdb_cause cause);
// Whether the record says that the call could not look at the file at all:
// its lock was not granted in time, or access to it was refused.
bool could_not_look(const struct pdb_failure &f);
// Forgets what the host's Unix user lookups met (the backend's record starts
// afresh with each call by itself).
void forget_backend_notes();

// A failed call to the backend: the cause it recorded in kovadmin's words
// (busy, permission, I/O, the Unix user database), or `words` with the exit
// status of the cause (an I/O error's for a missing file, a full disk, a
// file too large; `status` for the others). Prints one line and returns the
// exit status. `seconds` is how long the call took.
int report_failure(const Context &ctx, const char *command, NTSTATUS st, const std::string &words,
                   int status, double seconds);
// A lookup that found nothing: "no such account: NAME" in `words`. When the
// backend recorded no other cause (a lock, a refused access, a failure of the
// file system), the words are the whole message: the status of a miss
// (STATUS_UNSUCCESSFUL, which the backend gives for any failed lookup) would
// only suggest a fault. Returns the exit status (kExitNoSuch for a miss).
int report_miss(const Context &ctx, const char *command, NTSTATUS st, const std::string &words,
                double seconds);
// The cause report_failure gives, without printing it: the words and the
// exit status, and whether the words are those of a cause the backend (or
// the host's Unix user lookup) named.
struct FailureCause {
  std::string words;
  int status = kExitFailed;
  bool named_by_backend = false;
  bool with_status = true;  // the backend's status follows the words
};
// When the last lookup of a Unix user could not look (its database missing
// or unreadable, a read error, an error of the system's lookup): true, with
// "cannot read the Unix user database PATH: ERROR" and exit status 7 (1 when
// memory ran short). Such an account is never "without Unix user".
bool unix_users_failed(FailureCause *cause);
// "5 s": a wait in whole seconds, rounded, for a message. (Not lround:
// kovadmin does not map the maths library for one rounding.)
std::string seconds_text(double seconds);
FailureCause cause_of_failure(const Context &ctx, NTSTATUS st, const std::string &words, int status,
                              double seconds);
// "a rename of OLD to NEW is in progress" when the backend says that another
// process is renaming `name` (to another name, or another name to it), each
// name as the file has it ("a rename of OLD is in progress", "a rename to
// NEW is in progress" when one of them cannot be found); empty when it says
// no such rename runs, or cannot say.
std::string rename_in_progress_words(const Context &ctx, const std::string &name);

// One call into the backend: the notes start afresh, and the time it takes
// is measured (a lock that was never granted is reported with it).
class BackendCall {
 public:
  BackendCall() : start_(std::chrono::steady_clock::now()) { forget_backend_notes(); }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

using SamuPtr = NestPtr<struct samu>;
// Looks the account up by name; null after a complaint, with the exit status
// in `*status`.
SamuPtr lookup_account(const Context &ctx, const char *command, const std::string &name,
                       int *status);
// The account's name as the backend gave it back: the file's spelling, which
// may differ in case from the one typed.
std::string stored_name(const struct samu *acct);

// SIGINT, SIGTERM and SIGHUP are held off from hold_signals() on, so that a
// change in the backend is never cut in the middle; release_signals() lets a
// held one take effect (the program ends by it, exit 128 + N).
void hold_signals();
void release_signals();

// What the backend says it cannot store (kovadmin_storable.cpp): why it
// could not store an account named `name` (with the Unix uid `*uid` when
// given), or the flags `flags`; null when it could or does not say.
const char *unstorable_name(const Context &ctx, const std::string &name, const uint32_t *uid);
const char *unstorable_flags(const Context &ctx, uint32_t flags);
// Refuses, as a usage error after a complaint, the flags a command is to
// store and the name it is to make when the backend cannot store them
// (kExitUsage); kExitOk otherwise.
int refuse_unstorable(const Context &ctx, const CommandArgs &args);
// The flags as "0x%08X".
std::string flags_number(uint32_t flags);
// Why `name` cannot be a name (the host's rule, text_safety.h: a control
// or a format character, with its code point), as words after the name;
// empty when it can.
std::string name_unsafe_words(const std::string &name);

// Passwords. A buffer that is wiped when it goes away.
class Secret {
 public:
  Secret() = default;
  ~Secret();
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  std::string &str() { return s_; }
  const std::string &str() const { return s_; }
  // Zeroes the text and empties it, keeping its buffer for the next one.
  void wipe();

 private:
  std::string s_;
};

// A line being read byte by byte into `line`, which holds at most `max` bytes
// of text (its buffer must have room for max + 1, so that it never moves).
// line_push adds `ch`, or returns false when it does not fit: the line is too
// long. line_done ends the line: a carriage return that ends it is part of a
// DOS line end and is dropped; false when the text is longer than `max`.
bool line_push(std::string *line, char ch, size_t max);
bool line_done(std::string *line, size_t max);

// Longer passwords are refused rather than cut.
constexpr size_t kMaxPassword = 256;

// Reads a new password: twice from the terminal without echo, or one line from
// standard input. Returns true with `out` filled; false after a complaint
// naming `command`.
bool read_new_password(const char *command, bool from_stdin, Secret *out);
// Reads a password to check: once from the terminal without echo, or one line
// from standard input; empty is allowed. False after a complaint.
bool read_password(const char *command, bool from_stdin, Secret *out);
// The functions of libnettle that kovadmin calls, from the library mapped
// the first time one is wanted (kovadmin_nettle.cpp).
struct NettleCalls {
  void (*md4_init)(struct md4_ctx *ctx);
  void (*md4_update)(struct md4_ctx *ctx, size_t length, const uint8_t *data);
  void (*md4_digest)(struct md4_ctx *ctx, size_t length, uint8_t *digest);
  int (*memeql_sec)(const void *a, const void *b, size_t n);
};
// The calls, or null with the cause in words in `*why` when the library
// cannot be loaded.
const NettleCalls *nettle_calls(std::string *why);

// The NT hash: MD4 over the UTF-16LE form of the UTF-8 password. False, with
// the cause in words in `*why`, when the password is longer than kMaxPassword
// or is not valid UTF-8 (a character outside Unicode included).
bool nt_hash_of_password(const std::string &password, uint8_t hash[16], std::string *why);
// Zeroes the stack below the caller, as deep as a row's work goes: the
// compiler keeps copies of what it handled (spilled registers, a
// temporary's inline buffer) in stack slots that no wipe of a named buffer
// reaches, and they stay until a later call happens to overwrite them.
void scrub_stack();

// The names list has met, compared as the lookups compare them
// (name_equal), at a few bytes beyond each name's own (kovadmin_seen_names.cpp).
class SeenNames {
 public:
  SeenNames();
  ~SeenNames();
  SeenNames(const SeenNames &) = delete;
  SeenNames &operator=(const SeenNames &) = delete;
  // True for a name not met before (now kept), false for one met before.
  // For names without NUL bytes.
  bool insert(std::string_view name);

 private:
  const char *at(uint64_t place) const;
  uint64_t store(std::string_view name);
  void place_slot(uint64_t hash, uint64_t slot);
  void grow();
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;              // bytes used of the last block
  std::vector<uint64_t> slots_;  // 0: free; else tag << 36 | (place + 1)
  size_t count_ = 0;
};

// Output.
struct ListRow {
  uint32_t idx;  // the row's position in the listing, from 0
  uint32_t rid;
  uint32_t acct_flags;
  // The backend's texts, only until row() returns: not copied.
  std::string_view name;
  std::string_view fullname;
  std::string_view description;
  // Its name is that of an earlier row, as the lookups compare names: no
  // lookup reaches this account (check names its line).
  bool unreachable = false;
  // The password's last-change time, when the listing looked it up (JSON
  // gives it; an unreachable row has none to give).
  bool has_last_set = false;
  time_t last_set = 0;
};

// The password's age at `now`: whole days since `last_set`; never set for a
// time of 0 (what the backend gives a line without one); unknown for a time
// in the future, which no age can be made of.
struct PasswordAge {
  enum Kind { kNeverSet, kFuture, kDays } kind;
  int64_t days;
};
PasswordAge password_age(time_t last_set, time_t now);
// The rows of list, printed as they come. JSON goes out row by row; the
// table needs the widths of all rows first, so its rows wait in memory, each
// as its two numbers and its three cells, in blocks (kovadmin_output.cpp).
// A text made safe for a table, and its width in terminal columns (one per
// character; good enough for names).
struct Cell {
  std::string text;
  size_t width;
};

// Rows of cells as an aligned table: two blanks between columns, none at the
// end of a line.
void print_table(const std::vector<std::vector<Cell>> &rows);
// A text as a table cell: control characters and bytes that are not UTF-8
// become '?'.
Cell table_cell(std::string_view text);

// Flushes standard output at the end of a command that ended with exit
// status `status`. When that fails: a command that made its change
// (`change_made`) keeps its status 0 and says that the change is made; any
// other successful command fails with "cannot write the output" (kExitIo).
// After a change, a closed pipe fails the flush with EPIPE instead of ending
// the program by SIGPIPE.
int finish_standard_output(const char *command, int status, bool change_made);

class ListPrinter {
 public:
  // A table, JSON, or (with `names`) the names alone, one a line.
  ListPrinter(bool json, bool names);
  // JSON rows give pass_last_set_time and password_age_days at `now`.
  void with_ages(time_t now) {
    ages_ = true;
    now_ = now;
  }
  ListPrinter(const ListPrinter &) = delete;
  ListPrinter &operator=(const ListPrinter &) = delete;
  void row(const ListRow &r);
  // The end of the table or array, with the number of records the listing
  // passed over because their Unix user is missing and of the malformed
  // lines it passed over, which a table says in its last line. Output errors
  // are standard output's, which main checks once.
  void finish(unsigned passed_over = 0, unsigned malformed = 0);

 private:
  void row_cells(const ListRow &r);
  void json_row(const ListRow &r);
  void flush_out();
  static constexpr size_t kOutChunk = 64 * 1024;
  bool json_;
  bool names_;
  bool ages_ = false;
  time_t now_ = 0;
  std::string out_;     // JSON rows not yet handed to stdio
  uint32_t flags_ = 0;  // the flags of the last row, and their JSON
  std::string flags_json_;
  size_t flags_width_ = 0;  // the width of the last row's FLAGS cell
  size_t count_ = 0;
  size_t unreachable_ = 0;
  static constexpr size_t kRowBlock = 1024 * 1024;
  std::vector<std::string> rows_;  // the table's rows until their widths are known
  std::string row_;                // the row being made
  std::vector<size_t> widths_;
};
// A text safe to show on a terminal in one line: each character that the
// host's text_safety.h does not call plain (controls, bidirectional controls,
// bytes that are not UTF-8) becomes '?'.
std::string printable(std::string_view text);
// The account as a table of fields or as one JSON object; hashes only as
// present or absent.
void print_account(const struct samu *acct, bool json);
// The flags as the codec writes them ("[U          ]"), or empty when the
// codec cannot write them.
std::string flags_text(uint32_t acct_flags);
// A JSON string literal of `text`: quotes, backslashes, the controls and the
// bidirectional controls escaped, valid UTF-8 kept as it is, bytes that are
// not UTF-8 replaced by U+FFFD.
std::string json_string(std::string_view text);
// The same literal, appended to `out`.
void json_append(std::string *out, std::string_view text);

// Decodes the UTF-8 sequence at `s[*i]` into `*cp` and steps `*i` past it;
// false for an invalid, overlong or surrogate sequence or a code point above
// U+10FFFF (then `*i` is unchanged).
bool utf8_next_code_point(std::string_view s, size_t *i, uint32_t *cp);

}  // namespace kovadmin
