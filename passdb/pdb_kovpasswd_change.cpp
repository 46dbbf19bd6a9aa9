// Account change methods: add, update, delete and rename.
//
// Each method turns the host's account record into calls of the store and
// reports the outcome as an NTSTATUS. Add and update convert the account into
// a file record first (build_kov_pass); that record borrows the account's name
// and hashes, so it is used only within the call.
//
// A rename is the only method with several steps, and no lock is held across
// them:
//
//   only the old name  --append new name-->  both names (interim account)
//   both names  --script gave 0-->  flush user cache, then in one replacement
//                                   remove old name, new line takes its fields
//   both names  --script failed, or no command could be made-->  remove new name
//
// While the script runs, other processes may see both names, and may change
// the old one: the last step carries the old line's hashes, flags and time
// as they are then to the new line, so no such change is lost. A removal that
// fails leaves both names and is reported: after a successful script as the
// rename's failure (the new line stays, since the Unix user has its new name),
// after a failed one in the log.
#include <cerrno>
#include <cstring>
#include <string_view>

#include "kovpasswd_store_failure.h"
#include "pdb_kovpasswd.h"

namespace {

constexpr const char *kRenameOp = "kovpasswd_rename_sam_account";

// Short memory in a method's own step: recorded, with its status.
NTSTATUS out_of_memory(const char *op) {
  return kov_record_failure(op, PDB_CAUSE_NO_MEMORY, ENOMEM);
}

// The two placeholders of the rename-user script; both are this long.
constexpr size_t kPlaceholderLen = 5;
struct placeholder {
  const char *text;
  const char *name;  // what replaces it
};

const placeholder *placeholder_at(const char *p, const placeholder *ph, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (strncmp(p, ph[i].text, kPlaceholderLen) == 0) {
      return &ph[i];
    }
  }
  return nullptr;
}

// Whether `ph.name`, standing for `ph.text` followed by the character `after`,
// reaches the command as it is. The host's substitution decides: it drops
// every character that the shell could treat as syntax, and keeps a trailing
// '$' only before a blank or the end. A name it would change is refused, since
// the script would then act on another user than the file.
NTSTATUS check_name_arrives_unchanged(NESTMEM_CTX *ctx, const placeholder &ph, char after) {
  const char text[kPlaceholderLen + 2] = {ph.text[0], ph.text[1], ph.text[2], ph.text[3],
                                          ph.text[4], after,      '\0'};
  NestPtr<char> got(nestmem_string_sub2(ctx, text, ph.text, ph.name, true, false, true));
  if (got == nullptr) {
    return STATUS_NO_MEMORY;
  }
  // The substitution keeps the character after the placeholder as it is.
  const std::string_view reached(got.get(), strlen(got.get()) - (after != '\0' ? 1 : 0));
  const bool same = reached == ph.name;
  if (!same) {
    KOV_DEBUG(0, "The name '%s' would reach the rename user script as '%.*s': rename refused.\n",
              ph.name, static_cast<int>(reached.size()), reached.data());
  }
  return same ? STATUS_SUCCESS : STATUS_INVALID_ACCOUNT_NAME;
}

// The rename-user script with "%unew" and "%uold" replaced in one pass, so
// that a name that holds a placeholder is never searched again. Refuses with
// STATUS_INVALID_ACCOUNT_NAME a name that would not reach the command as it
// is; STATUS_NO_MEMORY when memory is short. The command lives in `ctx`.
NTSTATUS build_rename_command(NESTMEM_CTX *ctx, const char *script, const char *newname,
                              const char *oldname, char **command) {
  const placeholder ph[] = {{"%unew", newname}, {"%uold", oldname}};
  constexpr size_t kCount = sizeof(ph) / sizeof(ph[0]);
  size_t len = 0;
  for (const char *p = script; *p != '\0';) {
    const placeholder *hit = placeholder_at(p, ph, kCount);
    if (hit == nullptr) {
      len++;
      p++;
      continue;
    }
    p += kPlaceholderLen;
    NTSTATUS status = check_name_arrives_unchanged(ctx, *hit, *p);
    if (status != STATUS_SUCCESS) {
      return status;
    }
    len += strlen(hit->name);
  }
  char *out = static_cast<char *>(nestmem_zero(ctx, len + 1, "char"));
  if (out == nullptr) {
    return STATUS_NO_MEMORY;
  }
  char *w = out;
  for (const char *p = script; *p != '\0';) {
    const placeholder *hit = placeholder_at(p, ph, kCount);
    if (hit == nullptr) {
      *w++ = *p++;
      continue;
    }
    const size_t n = strlen(hit->name);
    memcpy(w, hit->name, n);
    w += n;
    p += kPlaceholderLen;
  }
  *command = out;
  return STATUS_SUCCESS;
}

// Whether `name` can be the name of a Unix user, which the script is about to
// give it: not empty, not "." or "..", not starting with '-', and holding no
// '/', no blank and no control character. Anything else the script would
// take for an option or a path (`rename alice -rf`, `../../etc/evil`), or
// could not give a user at all. A name the file could store but no Unix user
// could carry would only leave an account without its Unix user.
bool can_name_a_unix_user(const char *name) {
  const size_t len = strlen(name);
  if (len == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || name[0] == '-') {
    return false;
  }
  for (size_t i = 0; i < len;) {
    kov_char c = kov_char_at(name, len, i);
    if (c.kind == KOV_CHAR_CONTROL || name[i] == ' ' || name[i] == '/') {
      return false;
    }
    i += c.len;
  }
  return true;
}

// Reads the rename-user script and builds the command for the two names.
// STATUS_UNSUCCESSFUL when no script is configured.
NTSTATUS make_rename_command(NESTMEM_CTX *ctx, const char *newname, const char *oldname,
                             char **command) {
  char *rename_script = lp_rename_user_script(ctx, settings_global_substitution());
  if (rename_script == nullptr) {
    return STATUS_NO_MEMORY;
  }
  if (*rename_script == '\0') {
    return STATUS_UNSUCCESSFUL;
  }
  return build_rename_command(ctx, rename_script, newname, oldname, command);
}

}  // namespace

NTSTATUS kovpasswd_add_sam_account(struct pdb_methods *my_methods, struct samu *sampass) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  struct kov_passwd kov_pw;

  NTSTATUS status = build_kov_pass(&kov_pw, sampass);
  if (status == STATUS_NO_MEMORY) {
    return out_of_memory("kovpasswd_add_sam_account");
  }
  if (status != STATUS_SUCCESS) {
    return status;
  }
  return add_kovfilepwd_entry(kovpasswd_state, &kov_pw);
}

NTSTATUS kovpasswd_update_sam_account(struct pdb_methods *my_methods, struct samu *sampass) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  struct kov_passwd kov_pw;

  NTSTATUS built = build_kov_pass(&kov_pw, sampass);
  if (built != STATUS_SUCCESS) {
    KOV_DEBUG(0, "kovpasswd_update_sam_account: build_kov_pass failed!\n");
    return built == STATUS_NO_MEMORY ? out_of_memory("kovpasswd_update_sam_account")
                                     : STATUS_UNSUCCESSFUL;
  }
  // The update never adds a line: an account without one makes it fail
  // (STATUS_UNSUCCESSFUL, no cause: nothing failed but the name).
  if (!mod_kovfilepwd_entry(kovpasswd_state, &kov_pw)) {
    KOV_DEBUG(0, "kovpasswd_update_sam_account: mod_kovfilepwd_entry failed!\n");
    return kov_failure_status();
  }
  return STATUS_SUCCESS;
}

NTSTATUS kovpasswd_delete_sam_account(struct pdb_methods *my_methods, struct samu *sampass) {
  struct kovpasswd_privates *kovpasswd_state = kovpasswd_state_of(my_methods);
  const char *username = pdb_get_username(sampass);

  // A name without a line is a success: the file simply has no such line.
  if (!del_kovfilepwd_entry(kovpasswd_state, username)) {
    return kov_failure_status();
  }
  return STATUS_SUCCESS;
}

namespace {

// The step after a script that gave 0: the Unix user has its new name.
NTSTATUS finish_rename(struct pdb_methods *my_methods, const char *oldname, const char *newname) {
  // Cached entries of the old Unix user go before its line does.
  kov_nscd_flush_user_cache();
  NTSTATUS status = finish_kovfilepwd_rename(kovpasswd_state_of(my_methods), oldname, newname);
  if (status == STATUS_NO_SUCH_USER) {
    KOV_DEBUG(0,
              "The Unix user %s was renamed to %s, but the line of %s is gone: the file holds "
              "the line of %s only; renaming the Unix user back undoes the rename.\n",
              oldname, newname, newname, oldname);
    status = STATUS_UNSUCCESSFUL;
  } else if (status != STATUS_SUCCESS) {
    KOV_DEBUG(0,
              "The Unix user %s was renamed to %s, but the line of %s could not be removed: "
              "the file holds the lines of both %s and %s; removing the line of %s finishes "
              "the rename.\n",
              oldname, newname, oldname, oldname, newname, oldname);
  }
  return status;
}

// The step after a script that failed or could not run: only the old name
// is left, unless this removal fails too.
void roll_back_rename(struct pdb_methods *my_methods, struct samu *new_acct, const char *oldname,
                      const char *newname) {
  if (kovpasswd_delete_sam_account(my_methods, new_acct) != STATUS_SUCCESS) {
    KOV_DEBUG(0,
              "The rename of %s to %s failed, and the line of %s could not be removed again: "
              "the file holds the lines of both %s and %s; removing the line of %s undoes the "
              "rename.\n",
              oldname, newname, newname, oldname, newname, newname);
  }
}

}  // namespace

NTSTATUS kovpasswd_rename_sam_account(struct pdb_methods *my_methods, struct samu *old_acct,
                                      const char *newname) {
  // The script text and the command live in the temporary context; without
  // one they would have no owner at all.
  NESTMEM_CTX *ctx = nestmem_tos();
  if (ctx == nullptr) {
    return out_of_memory(kRenameOp);
  }
  if (newname == nullptr) {
    kov_record_failure(kRenameOp, PDB_CAUSE_REFUSED, 0);
    return STATUS_INVALID_ACCOUNT_NAME;
  }
  const char *oldname = pdb_get_username(old_acct);

  // Without a script no rename is attempted: nothing changes, nothing is
  // logged. A name that would not reach the script as it is is refused here,
  // before anything changes.
  char *command = nullptr;
  NTSTATUS status = make_rename_command(ctx, newname, oldname, &command);
  if (status == STATUS_NO_MEMORY) {
    return out_of_memory(kRenameOp);
  }
  if (status != STATUS_SUCCESS) {
    // No script set, or a name the script would not take as it is.
    kov_record_failure(kRenameOp, PDB_CAUSE_REFUSED, 0);
    return status;
  }
  if (!can_name_a_unix_user(newname)) {
    kov_record_failure(kRenameOp, PDB_CAUSE_REFUSED, 0);
    KOV_DEBUG(0,
              "The new name '%s' cannot be the name of a Unix user (empty, . or .., a leading -, "
              "a /, a blank or a control character): rename refused.\n",
              newname);
    return STATUS_INVALID_ACCOUNT_NAME;
  }

  NestPtr<struct samu> new_acct(samu_new(nullptr));
  if (new_acct == nullptr) {
    return out_of_memory(kRenameOp);
  }
  if (!pdb_copy_sam_account(new_acct.get(), old_acct) ||
      !pdb_set_username(new_acct.get(), newname, PDB_CHANGED)) {
    // Both fail only when a copy of a text or a hash cannot be made.
    out_of_memory(kRenameOp);
    return STATUS_UNSUCCESSFUL;
  }

  // The interim line carries the old account's uid, hashes, flags and time
  // under the new name. The append refuses a name that already has a line, or
  // one that the file format cannot carry, before anything is written.
  status = kovpasswd_add_sam_account(my_methods, new_acct.get());
  if (status != STATUS_SUCCESS) {
    return status;
  }

  // The setting is read again: the command runs with the script as it is now.
  status = make_rename_command(ctx, newname, oldname, &command);
  if (status == STATUS_SUCCESS) {
    int rename_ret = kovrun(command, nullptr, nullptr);
    KOV_DEBUG(rename_ret != 0 ? 0 : 3, "Running the command `%s' gave %d\n", command, rename_ret);
    status = rename_ret == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  if (status != STATUS_SUCCESS) {
    // The script failed, could not run, or no command could be made now:
    // the file had nothing to do with it.
    kov_record_failure(kRenameOp,
                       status == STATUS_NO_MEMORY ? PDB_CAUSE_NO_MEMORY : PDB_CAUSE_OTHER, 0);
  }
  if (status == STATUS_SUCCESS) {
    return finish_rename(my_methods, oldname, newname);
  }
  roll_back_rename(my_methods, new_acct.get(), oldname, newname);
  return status;
}
