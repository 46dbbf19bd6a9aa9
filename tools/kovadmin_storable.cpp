// What the password file can store, as the backend says: kovadmin keeps no
// copy of the bounds of a name or of the flags. It asks before it prompts or
// changes anything, so that a refusal is cheap and its words plain; a
// backend that does not say is left to refuse at the change itself.
#include <string>

#include "kovadmin.h"

namespace kovadmin {

const char *unstorable_name(const Context &ctx, const std::string &name, const uint32_t *uid) {
  struct pdb_storable what = {};
  what.name = name.c_str();
  what.has_uid = uid != nullptr;
  what.uid = uid != nullptr ? *uid : 0;
  return pdb_call_unstorable_reason(ctx.methods, &what);
}

const char *unstorable_flags(const Context &ctx, uint32_t flags) {
  struct pdb_storable what = {};
  what.has_flags = true;
  what.acct_flags = flags;
  return pdb_call_unstorable_reason(ctx.methods, &what);
}

int refuse_unstorable(const Context &ctx, const CommandArgs &a) {
  const CommandRow &c = *a.row;
  const std::string see = std::string(" (see kovadmin ") + c.name + " --help)";
  if (c.stores_flags && a.have_flags) {
    if (const char *why = unstorable_flags(ctx, a.flags)) {
      complain(std::string(c.name) + ": flags " + flags_number(a.flags) +
               " cannot be stored: " + why + see);
      return kExitUsage;
    }
  }
  if (c.new_name_operand >= 0) {
    const std::string &name = a.operands[static_cast<size_t>(c.new_name_operand)];
    if (const char *why = unstorable_name(ctx, name, nullptr)) {
      complain(std::string(c.name) + ": '" + printable(name) + "' cannot be an account name (" +
               why + ")" + see);
      return kExitUsage;
    }
  }
  return kExitOk;
}

}  // namespace kovadmin
