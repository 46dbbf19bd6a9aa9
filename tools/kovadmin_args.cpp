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
    case kOptFlags:
      if (!parse_flags(arg, &args->flags)) {
        *rc = usage_error(c, std::string("invalid flags '") + arg + "'");
        return false;
      }
      args->have_flags = true;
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

int parse_command(int argc, char **argv, CommandArgs *args) {
  const CommandRow *c = find_command(argv[0]);
  if (c == nullptr) {
    complain(std::string("unknown command '") + argv[0] + "' (see kovadmin --help)");
    return kExitUsage;
  }
  args->row = c;
  args->command = c->name;

  std::vector<struct option> longopts;
  std::vector<unsigned> bits;
  for (const auto &o : command_options()) {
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
  int rc = kExitOk;
  while ((opt = getopt_long(argc, argv, ":h", longopts.data(), nullptr)) != -1) {
    if (opt == kHelpOption) {
      print_command_help(c->name);
      return -1;
    }
    if (opt == ':') {
      return usage_error(*c, std::string("option '") + argv[optind - 1] + "' needs an argument");
    }
    if (opt == '?' || opt < kFirstLongOption) {
      return usage_error(*c,
                         std::string("unknown option '") + unknown_option_word(argc, argv) + "'");
    }
    unsigned bit = bits[static_cast<size_t>(opt - kFirstLongOption)];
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
