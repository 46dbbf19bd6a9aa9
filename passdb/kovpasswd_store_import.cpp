// Many adds and password changes in one pass: import_kovfilepwd_entries
// (see kovpasswd_store_import.h for what it promises).
//
// The rows are grouped by name before the file is opened. During the scan
// the first record line of a group's name decides the group: its rows are
// settled in input order against that line, and when any of them changes
// the password the line is rewritten with the last such row's. After the
// scan, the groups whose name has no line are settled in input order: the
// first row that brings a record adds it, later rows find it taken or give
// it their password. The new lines go after the last line in the order of
// the rows that added them. Nothing is written for a batch that changes
// nothing: its copy is abandoned.
#include "kovpasswd_store_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "acct_codec.h"
#include "debug.h"
#include "kovpasswd_store_copy.h"
#include "kovpasswd_store_failure.h"
#include "kovpasswd_store_log.h"
#include "kovpasswd_store_rename_lock.h"
#include "kovpasswd_store_session.h"
#include "owners.h"
#include "util_str.h"

namespace {

constexpr const char *kOp = "import_kovfilepwd_entries";  // in the log headers

// The key of a name as the lookups compare names: each byte folded as
// name_equal folds it.
std::string key_of(const char *name) {
  std::string key(name);
  for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// A quick no for most of a big file's names: a bit per fold hash of the
// name (name_fold_hash, which folds as key_of), set for every row's name. A
// record whose bit is clear is of no row, and costs no key and no look in
// the map.
class NameFilter {
 public:
  void add(const char *name) { bits_[name_fold_hash(name) % kBits] = true; }
  bool may_hold(const char *name) const { return bits_[name_fold_hash(name) % kBits]; }

 private:
  static constexpr size_t kBits = size_t{1} << 20;
  std::vector<bool> bits_ = std::vector<bool>(kBits);
};

// The rows of one name, and what that name's line (or the batch) holds.
struct NameGroup {
  std::vector<size_t> rows;  // in input order
  bool met = false;          // its first record line was met by the scan
  // After the scan, for a name without a line: the row that added it.
  size_t adder = 0;
  bool added = false;
  struct kov_passwd pending;  // the added record, with the last password given
};

struct Import {
  struct kovpasswd_privates *state;
  KovImportRow *rows;
  size_t count;
  kov_import_judge judge;
  void *judge_arg;
  int fd = -1;
  bool renaming = false;  // some rename runs in another process: ask per name
  std::unordered_map<std::string, NameGroup> groups;
  NameFilter filter;
  std::deque<std::string> texts;  // the rewritten lines, stable for the copy
  std::string append;             // the new lines
  FileChange *change = nullptr;
  bool scanned = false;  // the scan reached the end of the file
  bool changes = false;  // some row changes the file
  ~Import() {
    for (std::string &t : texts) explicit_bzero(t.data(), t.size());  // they hold hashes
    explicit_bzero(append.data(), append.size());
  }
};

void name_row(KovImportRow *row, const char *name) {
  strncpy(row->stored_name, name, sizeof row->stored_name - 1);
  row->stored_name[sizeof row->stored_name - 1] = '\0';
}

void fail_row(KovImportRow *row, NTSTATUS status) {
  row->failed = true;
  row->status = status;
  row->cause = kov_failure_cause();
}

// The line at `pos` with the password of `row`, as the update writes it:
// a line of the full form keeps every byte but its hash fields and its time
// (what the update writes in place); any other form is written whole by the
// line writer, its flags and its bytes after the fields kept. False, with
// the row failed, when the line cannot take it.
bool rewrite_with_password(Import *im, const struct kov_passwd *record, off_t pos,
                           KovImportRow *row, std::string *text) {
  struct kov_line line;
  KovLineReader reader(im->fd, pos, kLineBufSize);
  if (reader.next(&line) != KOV_READ_LINE) {
    fail_row(row, kov_record_errno(kOp, reader.error() != 0 ? reader.error() : EIO));
    return false;
  }
  struct kov_line_fields f;
  kov_parse_line(&line, &f);
  // What the update's form check sees of the line.
  const bool full = kov_form_of(line.text, kov_update_view(line), f.L) == KOV_FORM_FULL;
  std::string old;
  if (!kov_read_whole_line(im->fd, pos, kOp, record->kov_name, "", &old)) {
    fail_row(row, kov_failure_status());
    return false;
  }
  struct kov_passwd merged = *record;
  merged.kov_passwd = row->lm;
  merged.kov_nt_passwd = row->nt;
  merged.pass_last_set_time = row->when;
  merged.kov_keep = 0;
  if (full) {
    char fresh[kFullFromL];
    kov_put_hash_fields(fresh, row->lm, row->nt,
                        pdb_decode_acct_ctrl(line.text + f.L + kFlagsFromL));
    kov_put_time_field(fresh + kLctFromL, row->when);
    *text = old;
    text->replace(f.L, kFlagsFromL, fresh, kFlagsFromL);
    text->replace(f.L + kLctFromL, kLctFieldLen, fresh + kLctFromL, kLctFieldLen);
  } else if (!kov_flags_fit(merged.acct_ctrl)) {
    KOV_FAIL(kOp, PDB_CAUSE_CORRUPT, 0,
             "%s: account flags 0x%04x of user %s do not fit the flags field. No changes made.\n",
             kOp, static_cast<unsigned>(merged.acct_ctrl), record->kov_name);
    fail_row(row, kov_failure_status());
  } else {
    size_t len = 0;
    MallocBuffer written(format_kovpasswd_line_keeping(&merged, old.data(), old.size(), &len));
    if (written == nullptr) {
      fail_row(row, kov_record_failure(kOp, PDB_CAUSE_NO_MEMORY, ENOMEM));
    } else {
      text->assign(written.get(), len);
      explicit_bzero(written.get(), len);
    }
  }
  explicit_bzero(old.data(), old.size());
  return !row->failed;
}

// Whether a rename in another process holds the name of `row` (then the row
// is refused, as the update refuses it).
bool refused_while_renaming(Import *im, KovImportRow *row, const char *name) {
  if (!im->renaming || !kov_refused_while_renaming(im->state->kovpasswd_file, name, kOp)) {
    return false;
  }
  fail_row(row, kov_failure_status());
  row->cause = PDB_CAUSE_RENAME_IN_PROGRESS;
  return true;
}

bool add_refused(KovImportRow *row);

// The group's rows against the first record line of their name.
LineFate settle_met(Import *im, NameGroup *g, const CopyLine &line, std::string_view *text) {
  const NTSTATUS judged = im->judge(im->judge_arg, line.record);
  KovImportRow *last_update = nullptr;
  for (size_t i : g->rows) {
    KovImportRow *row = &im->rows[i];
    name_row(row, line.record->kov_name);
    if (judged == STATUS_NO_SUCH_USER) {
      row->fate = KovImportFate::kNoUnixUser;
    } else if (judged == STATUS_INVALID_PARAMETER) {
      // No account: the row is an add, refused as the add would refuse it
      // before it finds the name taken.
      name_row(row, row->name);
      if (!add_refused(row)) row->fate = KovImportFate::kTaken;
    } else if (judged != STATUS_SUCCESS) {
      fail_row(row, judged);
    } else if (!row->update) {
      row->fate = KovImportFate::kExists;
    } else {
      row->fate = KovImportFate::kUpdated;
      if (!refused_while_renaming(im, row, line.record->kov_name)) last_update = row;
    }
  }
  if (last_update == nullptr) {
    return LineFate::kKeep;
  }
  std::string &t = im->texts.emplace_back();
  if (!rewrite_with_password(im, line.record, line.offset, last_update, &t)) {
    // The line stays: every row that would have changed it reports why.
    for (size_t i : g->rows) {
      KovImportRow *row = &im->rows[i];
      if (row->fate == KovImportFate::kUpdated && !row->failed) {
        row->failed = true, row->status = last_update->status, row->cause = last_update->cause;
      }
    }
    return LineFate::kKeep;
  }
  im->changes = true;
  *text = t;
  return LineFate::kReplace;
}

LineFate meet_record(void *arg, const CopyLine &line, std::string_view *text) {
  auto *im = static_cast<Import *>(arg);
  if (!im->filter.may_hold(line.record->kov_name)) {
    return LineFate::kKeep;
  }
  auto it = im->groups.find(key_of(line.record->kov_name));
  if (it == im->groups.end() || it->second.met) {
    return LineFate::kKeep;
  }
  it->second.met = true;
  return settle_met(im, &it->second, line, text);
}

// Whether the add of `row` is refused before it looks at the file, as the
// add refuses it: a record the method could not convert, or one that would
// not read back as written. The row fails as an add.
bool add_refused(KovImportRow *row) {
  if (row->add == nullptr) {
    if (row->add_refusal == STATUS_SUCCESS) return false;
    row->fate = KovImportFate::kAdded;
    fail_row(row, row->add_refusal);
    return true;
  }
  const char *reason = kov_record_unstorable_reason(row->add);
  NTSTATUS refusal = STATUS_INVALID_ACCOUNT_NAME;
  if (reason == nullptr) {
    reason = kov_flags_unstorable_reason(row->add->acct_ctrl);
    refusal = STATUS_INVALID_PARAMETER;
  }
  if (reason == nullptr) {
    return false;
  }
  // Not the name: one that cannot be stored may hold a line break.
  KOV_DEBUG_AS(kOp, 0, "%s: refusing the entry of row %zu: %s\n", kOp, row->number, reason);
  kov_record_failure(kOp, PDB_CAUSE_REFUSED, 0);
  row->fate = KovImportFate::kAdded;
  fail_row(row, refusal);
  row->cause = PDB_CAUSE_REFUSED;
  return true;
}

// A row of a name that has no line.
void settle_unmet(Import *im, NameGroup *g, KovImportRow *row) {
  if (g->added) {
    name_row(row, im->rows[g->adder].name);
    if (!row->update) {
      row->fate = KovImportFate::kExists;
      return;
    }
    row->fate = KovImportFate::kUpdated;
    g->pending.kov_passwd = row->lm;
    g->pending.kov_nt_passwd = row->nt;
    g->pending.pass_last_set_time = row->when;
    return;
  }
  name_row(row, row->name);
  if (add_refused(row)) {
    return;
  }
  if (row->add == nullptr) {
    row->fate = KovImportFate::kNotAdded;
    return;
  }
  row->fate = KovImportFate::kAdded;
  g->added = true;
  g->adder = static_cast<size_t>(row - im->rows);
  g->pending = *row->add;
}

// Whether the file's last line lacks its newline (the new lines then get
// one in front, as the append does).
bool needs_newline(int fd, bool *need) {
  struct stat st;
  *need = false;
  if (fstat(fd, &st) != 0) {
    return false;
  }
  if (st.st_size == 0) {
    return true;
  }
  char last;
  if (pread(fd, &last, 1, st.st_size - 1) != 1) {
    return false;
  }
  *need = last != '\n';
  return true;
}

// After the last line: the names without a line, and the new lines.
bool settle_the_rest(void *arg) {
  auto *im = static_cast<Import *>(arg);
  im->scanned = true;
  std::vector<NameGroup *> adders;
  for (size_t i = 0; i < im->count; i++) {
    KovImportRow *row = &im->rows[i];
    NameGroup &g = im->groups[key_of(row->name)];
    if (g.met || row->failed) {
      continue;
    }
    const bool was_added = g.added;
    settle_unmet(im, &g, row);
    if (!was_added && g.added) adders.push_back(&g);
  }
  if (adders.empty()) {
    return im->changes;  // nothing to write: the copy is abandoned
  }
  im->changes = true;
  if (im->fd >= 0) {
    bool need = false;
    if (!needs_newline(im->fd, &need)) {
      KOV_FAIL(kOp, kov_cause_of_errno(errno), errno, "%s: cannot read the end of file %s: %s\n",
               kOp, im->state->kovpasswd_file, strerror(errno));
      return false;
    }
    if (need) im->append += '\n';
  }
  for (NameGroup *g : adders) {
    MallocBuffer line(format_new_kovpasswd_entry(&g->pending));
    if (line == nullptr) {
      KOV_FAIL(kOp, PDB_CAUSE_NO_MEMORY, ENOMEM, "%s: out of memory for a new line\n", kOp);
      return false;
    }
    im->append += line.get();
    explicit_bzero(line.get(), strlen(line.get()));
  }
  if (im->change != nullptr) im->change->append = im->append;
  return true;
}

// Every row that needed the failed change (or, when the scan did not end,
// every row) fails with `status`.
NTSTATUS fail_rows(Import *im, NTSTATUS status) {
  for (size_t i = 0; i < im->count; i++) {
    KovImportRow *row = &im->rows[i];
    const bool changing =
        row->fate == KovImportFate::kAdded || row->fate == KovImportFate::kUpdated;
    if (!row->failed && (!im->scanned || changing)) {
      fail_row(row, status);
    }
  }
  return status;
}

NTSTATUS dry_run(Import *im) {
  StoreSession file(&im->state->pw_file_lock_depth);
  if (!file.open(im->state->kovpasswd_file, PWF_READ)) {
    if (file.error() != ENOENT || *im->state->kovpasswd_file == '\0') {
      return fail_rows(im, file.failed(kOp));
    }
    settle_the_rest(im);  // a missing file: every name is without a line
    return STATUS_SUCCESS;
  }
  im->fd = file.fd();
  im->renaming = kov_any_renaming(im->state->kovpasswd_file).role != KOV_RENAMING_NONE;
  KovLineReader lines(file.fd());
  struct kov_line line;
  while (const struct kov_passwd *record = kov_scan_all(im->state, &lines, &line)) {
    std::string_view text;
    meet_record(im, CopyLine{record, line.offset}, &text);
  }
  if (kov_scan_failed(im->state, kOp)) {
    return fail_rows(im, kov_record_errno(kOp, im->state->pw_read_error));
  }
  settle_the_rest(im);
  return STATUS_SUCCESS;
}

bool any_addable(const Import &im) {
  for (size_t i = 0; i < im.count; i++) {
    if (im.rows[i].add != nullptr) return true;
  }
  return false;
}

NTSTATUS real_run(Import *im) {
  const char *pfile = im->state->kovpasswd_file;
  FileReplacement copy(kOp);  // before the session: closed after it
  StoreSession file(&im->state->pw_file_lock_depth);
  // A missing file is created, as an add creates it, only when some row may
  // add an account.
  const bool may_add = any_addable(*im);
  if (!file.open(pfile, may_add ? PWF_ADD : PWF_UPDATE) && errno == ENOENT && *pfile != '\0') {
    if (!may_add) {
      settle_the_rest(im);  // no file, and nothing to add: every row says so
      return STATUS_SUCCESS;
    }
    file.open(pfile, PWF_CREATE);
  }
  if (file.stream() == nullptr) {
    KOV_DEBUG(0, "%s: unable to open file %s.\n", kOp, pfile);
    return fail_rows(im, file.failed(kOp));
  }
  im->fd = file.fd();
  im->renaming = kov_any_renaming(pfile).role != KOV_RENAMING_NONE;
  FileChange change;
  change.choose = meet_record;
  change.complete = settle_the_rest;
  change.arg = im;
  im->change = &change;
  if (copy_with_change(im->state, file, &copy, change)) {
    return STATUS_SUCCESS;
  }
  if (im->scanned && !im->changes) {
    return STATUS_SUCCESS;  // abandoned on purpose: nothing to write
  }
  // A failed copy left the old file; a failed sync of the directory after
  // the rename left the new one, maybe not durable (PDB_CAUSE_NOT_DURABLE).
  // Either way every row that changed it reports the failure.
  return fail_rows(im, kov_failure_status());
}

}  // namespace

NTSTATUS import_kovfilepwd_entries(struct kovpasswd_privates *state, struct KovImportRow *rows,
                                   size_t count, kov_import_judge judge, void *judge_arg,
                                   bool dry) {
  Import im;
  im.state = state;
  im.rows = rows;
  im.count = count;
  im.judge = judge;
  im.judge_arg = judge_arg;
  for (size_t i = 0; i < count; i++) {
    rows[i].fate = KovImportFate::kUnknown;
    rows[i].failed = false;
    rows[i].status = STATUS_SUCCESS;
    rows[i].cause = PDB_CAUSE_NONE;
    rows[i].stored_name[0] = '\0';
    im.groups[key_of(rows[i].name)].rows.push_back(i);
    im.filter.add(rows[i].name);
  }
  return dry ? dry_run(&im) : real_run(&im);
}
