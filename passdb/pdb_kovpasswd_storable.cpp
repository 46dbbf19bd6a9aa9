// What the file can store, asked before a change: the store's own rules
// (kov_record_unstorable_reason, kov_name_unstorable_reason,
// kov_flags32_unstorable_reason), so that a caller needs no copy of them. A
// name asked without its uid is judged by its characters alone: the bound of
// the line needs the uid, and the change itself judges that.
#include "pdb_kovpasswd.h"

const char *kovpasswd_unstorable_reason(struct pdb_methods *, const struct pdb_storable *what) {
  if (what->name != nullptr) {
    struct kov_passwd record = {};
    record.kov_name = what->name;
    record.kov_userid = what->uid;
    const char *why = what->has_uid ? kov_record_unstorable_reason(&record)
                                    : kov_name_unstorable_reason(what->name);
    if (why != nullptr) {
      return why;
    }
  }
  return what->has_flags ? kov_flags32_unstorable_reason(what->acct_flags) : nullptr;
}
