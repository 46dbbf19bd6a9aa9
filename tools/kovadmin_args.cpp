// The arguments of kovadmin's commands: parsed and checked as the command's
// row in the table says, so that a command runs only with what it can use.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

namespace {

constexpr int kHelpOption = 'h';
constexpr int kFirstLongOption = 256;

// Options that exclude each other wherever a command accepts both.
constexpr unsigned kExclusiveOptions[][2] = {
    {kOptPasswordStdin, kOptNoPassword},
    {kOptEnable, kOptDisable},
    {kOptJson, kOptNames},
};

// DAYS: a whole number of days, 0 to 100000 (some 270 years: beyond that a
// time in seconds no longer fits the file's field).
bool parse_days(const char *text, uint32_t *days) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' || v > 100000) {
    return false;
  }
  *days = static_cast<uint32_t>(v);
  return true;
}

int usage_error(const CommandRow &c, const std::string &what) {
  complain(std::string(c.name) + ": " + what + " (see kovadmin " + c.name + " --help)");
  return kExitUsage;
}

// "--flags, --enable or --disable": the options of `bits`, in table order.
std::string option_names(unsigned bits) {
  std::vector<std::string> names;
  for (const auto &o : command_options()) {
    if (bits & o.bit) {
      names.push_back(std::string("--") + o.name);
    }
  }
  std::string text;
  for (size_t i = 0; i < names.size(); i++) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return text;
}

bool apply_option(const CommandRow &c, unsigned bit, const char *arg, CommandArgs *args, int *rc) {
  switch (bit) {
    case kOptJson:
      args->json = true;
      break;
    case kOptNames:
      args->names = true;
      break;
    case kOptFlags: {
      FlagsArg f;
      std::string why;
      if (!parse_flags_arg(arg, &f, &why)) {
        *rc = usage_error(c, std::string("invalid flags '") + printable(arg) + "'" +
                                 (why.empty() ? "" : ": " + why));
        return false;
      }
      if (f.relative && !c.changes_flags) {
        *rc = usage_error(c, std::string("invalid flags '") + printable(arg) +
                                 "': only set adds (+) or removes (-) flags; give all of them");
        return false;
      }
      args->have_flags = !f.relative;
      args->flags = f.flags;
      args->flags_add = f.add;
      args->flags_remove = f.remove;
      break;
    }
    case kOptPrint:
      args->print = true;
      break;
    case kOptOlderThan:
      if (!parse_days(arg, &args->older_than_days)) {
        *rc = usage_error(
            c, std::string("--older-than needs a number of days, not '") + printable(arg) + "'");
        return false;
      }
      args->have_older_than = true;
      break;
    case kOptSid:
      args->sid = arg;
      args->have_sid = true;
      break;
    case kOptPasswordStdin:
      args->password_stdin = true;
      break;
    case kOptNoPassword:
      args->no_password = true;
      break;
    case kOptEnable:
      args->enable = true;
      break;
    case kOptDisable:
      args->disable = true;
      break;
  }
  return true;
}

// The operands and the combinations of options, as the command's row says.
int check_arguments(const CommandRow &c, const CommandArgs &a) {
  size_t want = (a.given & c.no_operands_with) != 0 ? 0 : c.operands;
  if (a.operands.size() > want) {
    return usage_error(c, "unexpected argument '" + a.operands[want] + "'");
  }
  if (a.operands.size() < want) {
    return usage_error(c, std::string("needs ") + c.operand_names);
  }
  if (c.needs_one_of != 0 && (a.given & c.needs_one_of) == 0) {
    return usage_error(c, "needs " + option_names(c.needs_one_of));
  }
  for (const auto &pair : kExclusiveOptions) {
    if ((a.given & pair[0]) != 0 && (a.given & pair[1]) != 0) {
      return usage_error(
          c, option_names(pair[0]) + " and " + option_names(pair[1]) + " exclude each other");
    }
  }
  if (c.new_name_operand >= 0) {
    const std::string &name = a.operands[static_cast<size_t>(c.new_name_operand)];
    if (std::string why = name_unsafe_words(name); !why.empty()) {
      return usage_error(c, "the new name '" + printable(name) + "' " + why);
    }
  }
  if (a.have_sid) {
    struct dom_sid sid;
    if (!dom_sid_parse(a.sid.c_str(), &sid)) {
      return usage_error(c, "invalid SID '" + a.sid + "'");
    }
  }
  return kExitOk;
}

}  // namespace

std::string name_unsafe_words(const std::string &name) {
  kov_char c{};
  const char *what = kov_name_unsafe_reason(name.data(), name.size(), &c);
  if (what == nullptr) {
    return {};
  }
  char code[24];
  if (c.len == 1 && c.cp >= 0x80) {
    snprintf(code, sizeof code, "the byte 0x%02X", static_cast<unsigned>(c.cp));
  } else {
    snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c.cp));
  }
  return std::string("holds ") + what + " (" + code +
         "): a name may hold no control or format character";
}

std::string flags_number(uint32_t flags) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(flags));
  return buf;
}

namespace {

// The flag a letter stands for, or 0 when the host's flag codec knows no
// such letter.
uint32_t flag_of_letter(char letter) {
  const char one[] = {'[', letter, ']', '\0'};
  return letter == ' ' ? 0 : pdb_decode_acct_ctrl(one);
}

std::string letter_words(char letter) {
  if (static_cast<unsigned char>(letter) < 0x20 || static_cast<unsigned char>(letter) >= 0x7f) {
    char code[8];
    snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(letter));
    return std::string("no flag letter: the byte ") + code;
  }
  return std::string("no flag letter '") + letter + "'";
}

// "+L", "-D", "+L-D", "+LX-DN": groups of letters, each after the sign that
// says whether they are added or removed. A letter both added and removed
// is refused: no order of the groups makes one of them win.
bool parse_flags_change(std::string_view t, FlagsArg *out, std::string *why) {
  uint32_t *into = nullptr;
  bool letters_in_group = true;
  for (char ch : t) {
    if (ch == '+' || ch == '-') {
      if (!letters_in_group) {
        *why = std::string("a '") + ch + "' follows a sign without a letter";
        return false;
      }
      into = ch == '+' ? &out->add : &out->remove;
      letters_in_group = false;
      continue;
    }
    const uint32_t flag = flag_of_letter(ch);
    if (flag == 0) {
      *why = letter_words(ch);
      return false;
    }
    *into |= flag;
    letters_in_group = true;
  }
  if (!letters_in_group) {
    *why = "a sign without a letter";
    return false;
  }
  if ((out->add & out->remove) != 0) {
    std::string both;
    for (char ch : flags_text(out->add & out->remove)) {
      both += ch == '[' || ch == ']' || ch == ' ' ? "" : std::string(1, ch);
    }
    *why = "'" + both + "' both added and removed";
    return false;
  }
  out->relative = true;
  return true;
}

}  // namespace

bool parse_flags_arg(const char *text, FlagsArg *out, std::string *why) {
  *out = {};
  why->clear();
  std::string_view t(text);
  if (t.empty()) {
    return false;
  }
  if (t[0] == '+' || t[0] == '-') {
    return parse_flags_change(t, out, why);
  }
  if (t[0] >= '0' && t[0] <= '9') {
    bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || (hex && end == text + 2)) {
      return false;
    }
    out->flags = static_cast<uint32_t>(v);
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
    if (flag_of_letter(ch) == 0) {
      *why = letter_words(ch);
      return false;
    }
    field += ch;
  }
  field += ']';
  out->flags = pdb_decode_acct_ctrl(field.c_str());
  return true;
}

// getopt has just refused an option. A long one, or a short one that ended
// its word, is the word before optind; one inside a word of several short
// options ("-rf": the 'r') leaves optind on that word, so the word is looked
// for: the first word of short options that holds the refused letter.
const char *unknown_option_word(int argc, char **argv) {
  if (optopt > 0 && optopt < 256) {
    for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "--") == 0) {
        break;
      }
      if (argv[i][0] == '-' && argv[i][1] != '-' && argv[i][1] != '\0' &&
          strchr(argv[i] + 1, optopt) != nullptr) {
        return argv[i];
      }
    }
  }
  return argv[optind - 1];
}

int parse_command(int argc, char **argv, const OuterOptions &outer, CommandArgs *args) {
  const CommandRow *c = find_command(argv[0]);
  if (c == nullptr) {
    complain(std::string("unknown command '") + argv[0] + "' (see kovadmin --help)");
    return kExitUsage;
  }
  args->row = c;
  args->command = c->name;

  // The command's own options first: where kovadmin has an option of the
  // same name (edit --force), the command's is meant.
  std::vector<struct option> longopts;
  std::vector<unsigned> bits;
  std::string shortopts = ":h";
  for (const auto &o : command_options()) {
    if (c->options & o.bit) {
      const int val = kFirstLongOption + static_cast<int>(bits.size());
      longopts.push_back({o.name, o.has_arg, nullptr, val});
      bits.push_back(o.bit);
      if (o.short_name != '\0') {
        shortopts += o.short_name;
        shortopts += o.has_arg == required_argument ? ":" : "";
      }
    }
  }
  for (const auto &o : outer.longopts) {
    bool taken = false;
    for (const auto &mine : longopts) {
      taken = taken || strcmp(mine.name, o.name) == 0;
    }
    if (!taken) {
      longopts.push_back(o);
    }
  }
  shortopts += outer.shortopts;
  longopts.push_back({"help", no_argument, nullptr, kHelpOption});
  longopts.push_back({nullptr, 0, nullptr, 0});

  opterr = 0;
  optind = 0;  // a fresh start of getopt (GNU), after the options before the command
  int opt;
  int rc = kExitOk;
  while ((opt = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr)) != -1) {
    if (opt == kHelpOption) {
      print_command_help(c->name);
      return -1;
    }
    if (opt == ':') {
      return usage_error(*c, std::string("option '") + argv[optind - 1] + "' needs an argument");
    }
    if (opt == '?') {
      return usage_error(*c,
                         std::string("unknown option '") + unknown_option_word(argc, argv) + "'");
    }
    unsigned bit = 0;
    if (opt >= kFirstLongOption) {
      bit = bits[static_cast<size_t>(opt - kFirstLongOption)];
    } else {
      for (const auto &o : command_options()) {
        bit = (c->options & o.bit) != 0 && o.short_name == opt ? o.bit : bit;
      }
    }
    if (bit == 0) {  // one of kovadmin's own options, after the command
      if ((rc = outer.apply(opt, optarg, c->name, outer.data)) != kExitOk) {
        return rc;
      }
      continue;
    }
    args->given |= bit;
    if (!apply_option(*c, bit, optarg, args, &rc)) {
      return rc;
    }
  }
  for (int i = optind; i < argc; i++) {
    args->operands.emplace_back(argv[i]);
  }
  return check_arguments(*c, *args);
}

}  // namespace kovadmin
