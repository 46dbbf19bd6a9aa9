// Second processes for the reliability tests. Each mode loads the module
// through the host's loader, like any host program, and reports on stdout.
//
//   rel_worker [-s key=value]... stress PWFILE ID OPS SEED EXPECTED
//                                      [SHARED password|flags SHARED_OUT]
//       OPS mixed operations on the names "w<ID>u<k>" and "w<ID>k<j>" (the
//       latter exist before the run and are never deleted). Writes the lines
//       that its names must have at the end to EXPECTED and prints a summary.
//       With SHARED, some of the operations change the account SHARED, which
//       another worker changes at the same time: this one only its password
//       (both hashes and the time) or only its flags. After each change that
//       reports success a lookup must show it; at the end its fields as the
//       last such change left them go to SHARED_OUT ("LM NT LCT" or the flags
//       text), for the test to put the account's line together.
//   rel_worker reader PWFILE STABLE STOP [byte0|turnstile]
//       Scans PWFILE under a shared lock on byte 0 until the file STOP exists;
//       counts lines that do not parse and names of STABLE (one per line)
//       that are missing in a scan. It takes byte 0 alone, as a program that
//       knows only byte 0 does, or (turnstile) passes the turnstile first as
//       the backend's readers do.
//   rel_worker scan PWFILE STOP
//       Looks up an absent name through the loaded module, back to back, until
//       the file STOP exists: each lookup reads the whole file under the
//       backend's shared lock. Prints the number of scans and of lookups that
//       found the name.
//   rel_worker [-s key=value]... op PWFILE KIND NAME [NEWNAME]
//       One add, update, passwd (new hashes and time), set (new flags),
//       delete or rename, with the fault shim (when preloaded) armed around
//       the call; prints the status, the descriptor counts, whether the file
//       lock is free and whether a replacement copy is left, and on a second
//       line "trace=" and the shim's trace of the writes and syncs.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kovhost.h"
#include "kovtest.h"
#include "lock_probe.h"

namespace {

using Hash = std::array<uint8_t, 16>;

struct Account {
  uint32_t uid = 0;
  std::optional<Hash> lm;
  std::optional<Hash> nt;
  uint32_t flags = ACB_NORMAL;
  uint32_t lct = 0;
};

std::string hash_text(const std::optional<Hash> &h, uint32_t flags) {
  char buf[33];
  pdb_sethexpwd(buf, h ? h->data() : nullptr, flags);
  return buf;
}

// The line the backend's writer gives for `a` under `name`.
std::string full_line(const std::string &name, const Account &a) {
  const char *f = pdb_encode_acct_ctrl(a.flags, 14);
  char lct[16];
  snprintf(lct, sizeof lct, "%08X", a.lct);
  return name + ":" + std::to_string(a.uid) + ":" + hash_text(a.lm, a.flags) + ":" +
         hash_text(a.nt, a.flags) + ":" + (f != nullptr ? f : "") + ":LCT-" + lct + ":\n";
}

struct Methods {
  struct pdb_methods *m = nullptr;
  explicit Methods(const char *path) {
    const char *err = nullptr;
    NTSTATUS st = pdb_load_module(KOV_MODULE_PATH, &err);
    if (st != STATUS_SUCCESS) {
      fprintf(stderr, "load: %s\n", err != nullptr ? err : nt_errstr(st));
      exit(3);
    }
    st = pdb_construct("kovpasswd", path, &m);
    if (st != STATUS_SUCCESS) {
      fprintf(stderr, "construct: %s\n", nt_errstr(st));
      exit(3);
    }
  }
  ~Methods() { pdb_destroy(m); }
};

struct Samu {
  struct samu *p = samu_new(nullptr);
  ~Samu() { nestmem_free(p); }
};

// An account record filled from the Unix user `name`, as the host makes one.
bool fill_from_unix(struct samu *s, const std::string &name) {
  struct passwd *pw = Get_Pwnam_alloc(nullptr, name.c_str());
  if (pw == nullptr) {
    return false;
  }
  NTSTATUS st = samu_set_unix(s, pw);
  nestmem_free(pw);
  return st == STATUS_SUCCESS;
}

uint32_t unix_uid(const std::string &name) {
  struct passwd *pw = Get_Pwnam_alloc(nullptr, name.c_str());
  uint32_t uid = pw != nullptr ? pw->pw_uid : 0;
  nestmem_free(pw);
  return uid;
}

void set_values(struct samu *s, const Account &a) {
  pdb_set_lanman_passwd(s, a.lm ? a.lm->data() : nullptr, PDB_SET);
  pdb_set_nt_passwd(s, a.nt ? a.nt->data() : nullptr, PDB_SET);
  pdb_set_acct_ctrl(s, a.flags, PDB_SET);
  pdb_set_pass_last_set_time(s, a.lct, PDB_SET);
}

bool same_hash(const uint8_t *got, const std::optional<Hash> &want) {
  if (got == nullptr || !want) {
    return got == nullptr && !want;
  }
  return memcmp(got, want->data(), 16) == 0;
}

// The account's values as a lookup gave them.
Account account_of(struct samu *s) {
  Account a;
  a.uid = pdb_get_unix_uid(s);
  if (const uint8_t *h = pdb_get_lanman_passwd(s)) {
    a.lm.emplace();
    memcpy(a.lm->data(), h, 16);
  }
  if (const uint8_t *h = pdb_get_nt_passwd(s)) {
    a.nt.emplace();
    memcpy(a.nt->data(), h, 16);
  }
  a.flags = pdb_get_acct_ctrl(s);
  a.lct = static_cast<uint32_t>(pdb_get_pass_last_set_time(s));
  return a;
}

bool matches(struct samu *s, const Account &a) {
  return same_hash(pdb_get_lanman_passwd(s), a.lm) && same_hash(pdb_get_nt_passwd(s), a.nt) &&
         pdb_get_acct_ctrl(s) == a.flags &&
         static_cast<uint32_t>(pdb_get_pass_last_set_time(s)) == a.lct;
}

// ---------------------------------------------------------------- stress

// An account that two workers change at once, each only its own fields.
struct SharedAccount {
  std::string name;      // empty: no shared account for this worker
  bool password = true;  // the password (hashes and time), else the flags
  Account last;          // its fields as this worker's last change left them
  std::string out_path;  // where they go at the end

  // Sets this worker's fields of `s` from `a`, marked as changed, so that
  // the update writes only them.
  void set_own(struct samu *s, const Account &a) const {
    if (password) {
      pdb_set_lanman_passwd(s, a.lm->data(), PDB_CHANGED);
      pdb_set_nt_passwd(s, a.nt->data(), PDB_CHANGED);
      pdb_set_pass_last_set_time(s, a.lct, PDB_CHANGED);
    } else {
      pdb_set_acct_ctrl(s, a.flags, PDB_CHANGED);
    }
  }
  bool own_match(struct samu *s, const Account &a) const {
    if (password) {
      return same_hash(pdb_get_lanman_passwd(s), a.lm) && same_hash(pdb_get_nt_passwd(s), a.nt) &&
             static_cast<uint32_t>(pdb_get_pass_last_set_time(s)) == a.lct;
    }
    return pdb_get_acct_ctrl(s) == a.flags;
  }
  std::string own_text() const {
    if (password) {
      char lct[16];
      snprintf(lct, sizeof lct, "%08X", last.lct);
      return hash_text(last.lm, last.flags) + " " + hash_text(last.nt, last.flags) + " " + lct;
    }
    const char *f = pdb_encode_acct_ctrl(last.flags, 14);
    return f != nullptr ? f : "";
  }
};

struct Stress {
  struct pdb_methods *m;
  int id;
  std::mt19937 rng;
  std::map<std::string, Account> model;
  std::set<std::string> keep;
  std::vector<std::string> pool;
  std::map<std::string, long> done;
  long errors = 0;
  long changes = 0;   // calls that change the file (adds, updates, deletions, renames)
  long failures = 0;  // changes that reported failure and changed nothing
  SharedAccount shared;

  // A change that reported failure must have changed nothing: the name
  // still looks as the model says (present with its values, or absent).
  void failed(const char *what, const std::string &name, NTSTATUS st) {
    done[std::string(what) + "-failed"]++;
    done[std::string("status:") + nt_errstr(st)]++;
    failures++;
    if (!agrees(name)) {
      fail(what, name + " reported failure but changed the file", st);
    }
  }

  bool agrees(const std::string &name) {
    Samu s;
    NTSTATUS st = pdb_call_getsampwnam(m, s.p, name.c_str());
    auto it = model.find(name);
    if (it == model.end()) {
      return st != STATUS_SUCCESS;
    }
    return st == STATUS_SUCCESS && matches(s.p, it->second);
  }

  void fail(const char *what, const std::string &name, NTSTATUS st) {
    errors++;
    if (errors <= 20) {
      fprintf(stderr, "worker %d: %s %s: %s\n", id, what, name.c_str(), nt_errstr(st));
    }
  }

  Account random_account(uint32_t uid) {
    static const uint32_t kFlags[] = {ACB_NORMAL, ACB_NORMAL | ACB_DISABLED,
                                      ACB_NORMAL | ACB_PWNOEXP, ACB_NORMAL | ACB_PWNOTREQ};
    Account a;
    a.uid = uid;
    Hash h;
    for (auto &b : h) {
      b = static_cast<uint8_t>(rng());
    }
    a.nt = h;
    if (rng() % 4 != 0) {
      for (auto &b : h) {
        b = static_cast<uint8_t>(rng());
      }
      a.lm = h;
    }
    a.flags = kFlags[rng() % 4];
    a.lct = static_cast<uint32_t>(rng());
    return a;
  }

  std::string pick_present(bool allow_keep) {
    std::vector<std::string> c;
    for (const auto &[n, a] : model) {
      if (allow_keep || keep.count(n) == 0) {
        c.push_back(n);
      }
    }
    return c.empty() ? std::string() : c[rng() % c.size()];
  }

  std::string pick_absent() {
    std::vector<std::string> c;
    for (const auto &n : pool) {
      if (model.count(n) == 0) {
        c.push_back(n);
      }
    }
    return c.empty() ? std::string() : c[rng() % c.size()];
  }

  void op_add() {
    std::string name = pick_absent();
    if (name.empty()) {
      return;
    }
    Samu s;
    Account a = random_account(unix_uid(name));
    if (!fill_from_unix(s.p, name)) {
      return fail("unix user", name, 0);
    }
    set_values(s.p, a);
    changes++;
    NTSTATUS st = pdb_call_add_sam_account(m, s.p);
    if (st == STATUS_USER_EXISTS) {
      return fail("add of an absent name", name, st);
    }
    if (st != STATUS_SUCCESS) {
      return failed("add", name, st);
    }
    model[name] = a;
    done["add"]++;
  }

  void op_add_existing() {
    std::string name = pick_present(true);
    if (name.empty()) {
      return;
    }
    Samu s;
    if (!fill_from_unix(s.p, name)) {
      return fail("unix user", name, 0);
    }
    set_values(s.p, random_account(0));
    changes++;
    NTSTATUS st = pdb_call_add_sam_account(m, s.p);
    if (st == STATUS_SUCCESS) {
      return fail("add of a present name succeeded", name, st);
    }
    if (st != STATUS_USER_EXISTS) {
      return failed("add-dup", name, st);
    }
    done["add-dup"]++;
  }

  void op_update() {
    std::string name = pick_present(true);
    if (name.empty()) {
      return;
    }
    Samu s;
    NTSTATUS st = pdb_call_getsampwnam(m, s.p, name.c_str());
    if (st != STATUS_SUCCESS) {
      return fail("lookup before update", name, st);
    }
    Account a = random_account(model[name].uid);
    set_values(s.p, a);
    changes++;
    st = pdb_call_update_sam_account(m, s.p);
    if (st != STATUS_SUCCESS) {
      return failed("update", name, st);
    }
    model[name] = a;
    done["update"]++;
  }

  void op_delete() {
    std::string name = pick_present(false);
    if (name.empty()) {
      return;
    }
    Samu s;
    if (!fill_from_unix(s.p, name)) {
      return fail("unix user", name, 0);
    }
    changes++;
    NTSTATUS st = pdb_call_delete_sam_account(m, s.p);
    if (st != STATUS_SUCCESS) {
      return failed("delete", name, st);
    }
    model.erase(name);
    done["delete"]++;
  }

  void op_rename() {
    std::string from = pick_present(false);
    std::string to = pick_absent();
    if (from.empty() || to.empty()) {
      return;
    }
    Samu s;
    NTSTATUS st = pdb_call_getsampwnam(m, s.p, from.c_str());
    if (st != STATUS_SUCCESS) {
      return fail("lookup before rename", from, st);
    }
    changes++;
    st = pdb_call_rename_sam_account(m, s.p, to.c_str());
    // The new line carries the uid of the Unix user the lookup gave.
    Account a = model[from];
    a.uid = unix_uid(from);
    if (st != STATUS_SUCCESS) {
      if (!agrees(to)) {
        // The removal of the old name failed after the script succeeded:
        // the rename reports the failure and both names stay.
        model[to] = a;
        if (agrees(to) && agrees(from)) {
          done["rename-kept-old"]++;
        } else {
          model.erase(to);
          fail("rename", from + " -> " + to + " reported failure but added the new name", st);
        }
      }
      return failed("rename", from, st);
    }
    model[to] = a;
    model.erase(from);
    if (!agrees(from)) {
      fail("rename", from + " -> " + to + " reported success but kept the old name", st);
    }
    done["rename"]++;
  }

  void op_shared() {
    if (shared.name.empty()) {
      return op_update();
    }
    Samu s;
    NTSTATUS st = pdb_call_getsampwnam(m, s.p, shared.name.c_str());
    if (st != STATUS_SUCCESS) {
      return fail("lookup before a shared change", shared.name, st);
    }
    // No one else changes these fields: they must be as this worker left them.
    if (!shared.own_match(s.p, shared.last)) {
      fail("an earlier shared change is no longer in the file", shared.name, st);
    }
    Account next = random_account(shared.last.uid);
    if (!next.lm) {
      next.lm = next.nt;
    }
    shared.set_own(s.p, next);
    changes++;
    st = pdb_call_update_sam_account(m, s.p);
    if (st != STATUS_SUCCESS) {
      done["shared-failed"]++;
      failures++;
      return;
    }
    shared.last = next;
    done["shared"]++;
    Samu after;
    st = pdb_call_getsampwnam(m, after.p, shared.name.c_str());
    if (st != STATUS_SUCCESS || !shared.own_match(after.p, next)) {
      fail("shared change reported success but is not in the file", shared.name, st);
    }
  }

  void op_lookup_name() {
    bool present = rng() % 4 != 0;
    std::string name = present ? pick_present(true) : pick_absent();
    if (name.empty()) {
      return;
    }
    Samu s;
    NTSTATUS st = pdb_call_getsampwnam(m, s.p, name.c_str());
    if (present && (st != STATUS_SUCCESS || !matches(s.p, model[name]))) {
      return fail("lookup by name (wrong or missing)", name, st);
    }
    if (!present && st == STATUS_SUCCESS) {
      return fail("lookup by name found an absent name", name, st);
    }
    done["lookup-name"]++;
  }

  void op_lookup_sid() {
    std::string name = pick_present(true);
    if (name.empty()) {
      return;
    }
    uint32_t uid = model[name].uid;
    struct dom_sid sid;
    sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(uid));
    Samu s;
    NTSTATUS st = pdb_call_getsampwsid(m, s.p, &sid);
    // Only a line whose uid is also its Unix user's gives an account with the
    // SID asked for; a rename keeps the old uid on the new line, and the
    // script here renames no Unix user.
    bool findable = false;
    for (const auto &[n, a] : model) {
      findable = findable || (a.uid == uid && unix_uid(n) == uid);
    }
    if (!findable) {
      if (st == STATUS_SUCCESS) {
        return fail("lookup by sid gave an account with another SID", pdb_get_username(s.p), st);
      }
      done["lookup-sid-none"]++;
      return;
    }
    if (st != STATUS_SUCCESS) {
      return fail("lookup by sid", name, st);
    }
    std::string got = pdb_get_username(s.p);
    auto it = model.find(got);
    if (it == model.end() || it->second.uid != uid || !matches(s.p, it->second)) {
      return fail("lookup by sid gave", got, st);
    }
    done["lookup-sid"]++;
  }

  void op_enumerate() {
    struct pdb_search *search = pdb_call_search_users(m, nullptr, 0);
    if (search == nullptr) {
      return fail("enumeration", "", 0);
    }
    std::multiset<std::string> seen;
    struct samr_displayentry e;
    while (search->next_entry(search, &e)) {
      std::string n = e.account_name;
      if (owns(n)) {
        seen.insert(n);
      }
    }
    pdb_search_destroy(search);
    std::multiset<std::string> want;
    for (const auto &[n, a] : model) {
      want.insert(n);
    }
    if (seen != want) {
      return fail("enumeration rows differ", std::to_string(seen.size()), 0);
    }
    done["enumerate"]++;
  }

  bool owns(const std::string &n) const {
    std::string p1 = "w" + std::to_string(id) + "u";
    std::string p2 = "w" + std::to_string(id) + "k";
    return n.compare(0, p1.size(), p1) == 0 || n.compare(0, p2.size(), p2) == 0;
  }
};

// The names that exist from the start: their values as the file has them.
void load_kept(Stress &w) {
  for (int j = 0; j < 4; j++) {
    std::string name = "w" + std::to_string(w.id) + "k" + std::to_string(j);
    Samu s;
    NTSTATUS st = pdb_call_getsampwnam(w.m, s.p, name.c_str());
    if (st != STATUS_SUCCESS) {
      w.fail("initial lookup", name, st);
      continue;
    }
    w.model[name] = account_of(s.p);
    w.keep.insert(name);
  }
  if (!w.shared.name.empty()) {
    Samu s;
    NTSTATUS st = pdb_call_getsampwnam(w.m, s.p, w.shared.name.c_str());
    if (st != STATUS_SUCCESS) {
      w.fail("initial lookup", w.shared.name, st);
    }
    w.shared.last = account_of(s.p);
  }
}

void run_ops(Stress &w, long ops) {
  for (long i = 0; i < ops; i++) {
    unsigned r = w.rng() % 100;
    if (r < 24) {
      w.op_add();
    } else if (r < 27) {
      w.op_add_existing();
    } else if (r < 40) {
      w.op_update();
    } else if (r < 50) {
      w.op_shared();
    } else if (r < 62) {
      w.op_delete();
    } else if (r < 68) {
      w.op_rename();
    } else if (r < 84) {
      w.op_lookup_name();
    } else if (r < 93) {
      w.op_lookup_sid();
    } else {
      w.op_enumerate();
    }
  }
}

bool write_text(const char *path, const std::string &text) {
  FILE *out = fopen(path, "w");
  if (out == nullptr) {
    perror(path);
    return false;
  }
  fputs(text.c_str(), out);
  return fclose(out) == 0;
}

int run_stress(const char *path, int id, long ops, unsigned seed, const char *expected,
               const SharedAccount &shared) {
  Methods be(path);
  Stress w{be.m, id, std::mt19937(seed), {}, {}, {}, {}, 0, 0, 0, shared};
  for (int k = 0; k < 24; k++) {
    w.pool.push_back("w" + std::to_string(id) + "u" + std::to_string(k));
  }
  load_kept(w);
  auto t0 = std::chrono::steady_clock::now();
  run_ops(w, ops);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string lines;
  for (const auto &[n, a] : w.model) {
    lines += full_line(n, a);
  }
  if (!write_text(expected, lines) ||
      (!shared.name.empty() && !write_text(shared.out_path.c_str(), w.shared.own_text() + "\n"))) {
    return 3;
  }
  printf("worker %d: ops=%ld errors=%ld changes=%ld failed=%ld seconds=%.2f", id, ops, w.errors,
         w.changes, w.failures, secs);
  for (const auto &[k, v] : w.done) {
    printf(" %s=%ld", k.c_str(), v);
  }
  printf("\n");
  return w.errors == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- reader

bool hex_digits(const std::string &s, size_t pos, size_t n) {
  if (pos + n > s.size()) {
    return false;
  }
  for (size_t i = pos; i < pos + n; i++) {
    if (!isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// A whole line in the writer's full form (without its newline); the name
// goes to `name`.
bool parses(const std::string &line, std::string *name) {
  size_t c = line.find(':');
  if (c == std::string::npos || c == 0) {
    return false;
  }
  size_t p = c + 1;
  size_t d = p;
  while (d < line.size() && isdigit(static_cast<unsigned char>(line[d]))) {
    d++;
  }
  if (d == p || d >= line.size() || line[d] != ':') {
    return false;
  }
  size_t L = d + 1;
  if (line.size() != L + 93) {
    return false;
  }
  auto field_ok = [&](size_t at) {
    return hex_digits(line, at, 32) || line.compare(at, 11, "NO PASSWORD") == 0 ||
           line.compare(at, 32, std::string(32, 'X')) == 0;
  };
  if (!field_ok(L) || line[L + 32] != ':' || !field_ok(L + 33) || line[L + 65] != ':' ||
      line[L + 66] != '[' || line[L + 78] != ']' || line[L + 79] != ':' ||
      line.compare(L + 80, 4, "LCT-") != 0 || !hex_digits(line, L + 84, 8) || line[L + 92] != ':') {
    return false;
  }
  *name = line.substr(0, c);
  return true;
}

int run_reader(const char *path, const char *stable_file, const char *stop, bool turnstile) {
  std::vector<std::string> stable;
  if (FILE *f = fopen(stable_file, "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f) != nullptr) {
      buf[strcspn(buf, "\n")] = '\0';
      if (*buf != '\0') {
        stable.push_back(buf);
      }
    }
    fclose(f);
  }
  long scans = 0, lines = 0, torn = 0, missing = 0, lock_failures = 0;
  while (access(stop, F_OK) != 0) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
      fprintf(stderr, "reader: open %s: %s\n", path, strerror(errno));
      return 3;
    }
    bool locked = turnstile ? kovtest::lock_byte0_through_turnstile(fd, F_RDLCK)
                            : kovtest::lock_byte0(fd, F_RDLCK);
    if (!locked) {
      lock_failures++;
      close(fd);
      continue;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    close(fd);  // drops the lock
    scans++;
    std::set<std::string> names;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
      std::string name;
      lines++;
      // Comments and blank lines (the layout's padding among them) read as
      // nothing, whole.
      const bool nothing = nl != std::string::npos && (line.empty() || line[0] == '#');
      if (nothing) {
      } else if (nl == std::string::npos || !parses(line, &name)) {
        torn++;
        if (torn <= 5) {
          fprintf(stderr, "reader: torn line: %s\n", line.c_str());
        }
      } else {
        names.insert(name);
      }
      if (nl == std::string::npos) {
        break;
      }
      start = nl + 1;
    }
    for (const auto &s : stable) {
      if (names.count(s) == 0) {
        missing++;
        if (missing <= 5) {
          fprintf(stderr, "reader: %s missing in scan %ld\n", s.c_str(), scans);
        }
      }
    }
    usleep(300);
  }
  printf("reader: scans=%ld lines=%ld torn=%ld missing=%ld lock_failures=%ld\n", scans, lines, torn,
         missing, lock_failures);
  return (torn == 0 && missing == 0 && lock_failures == 0) ? 0 : 1;
}

// ---------------------------------------------------------------- scan

int run_scan(const char *path, const char *stop) {
  Methods be(path);
  long scans = 0;
  long unexpected = 0;
  while (access(stop, F_OK) != 0) {
    Samu s;
    NTSTATUS st = pdb_call_getsampwnam(be.m, s.p, "no-such-account");
    if (st == STATUS_SUCCESS) {
      unexpected++;
    }
    scans++;
    nestmem_tos_free();
  }
  printf("scan: scans=%ld unexpected=%ld\n", scans, unexpected);
  return unexpected == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- op

// Whether descriptor `name` (of /proc/self/fd) was opened with O_PATH.
bool is_path_descriptor(const char *name) {
  char info[300];
  snprintf(info, sizeof info, "/proc/self/fdinfo/%s", name);
  FILE *f = fopen(info, "r");
  if (f == nullptr) {
    return false;
  }
  unsigned long flags = 0;
  char line[128];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "flags: %lo", &flags) == 1) {
      break;
    }
  }
  fclose(f);
  return (flags & O_PATH) != 0;
}

// The descriptors open in the process, but for the one O_PATH descriptor a
// backend instance keeps of the file its index describes; more than one such
// descriptor is counted in full, so that a leak of them shows.
int count_fds() {
  int n = 0;
  int pins = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) {
    return -1;
  }
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') {
      n++;
      pins += is_path_descriptor(e->d_name) ? 1 : 0;
    }
  }
  closedir(d);
  return pins <= 1 ? n - pins : n;
}

// True when another process gets the exclusive lock on byte 0 at once.
bool lock_free(const char *path) {
  int status = kovtest::other_process_lock_status(path);
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
}

int run_op(const char *path, const std::string &kind, const char *name, const char *newname) {
  using arm_fn = void (*)();
  using report_fn = void (*)(char *, size_t);
  auto arm = reinterpret_cast<arm_fn>(dlsym(RTLD_DEFAULT, "rel_fault_arm"));
  auto disarm = reinterpret_cast<arm_fn>(dlsym(RTLD_DEFAULT, "rel_fault_disarm"));
  auto report = reinterpret_cast<report_fn>(dlsym(RTLD_DEFAULT, "rel_fault_report"));
  auto trace = reinterpret_cast<report_fn>(dlsym(RTLD_DEFAULT, "rel_fault_trace"));

  Methods be(path);
  Samu s;
  bool ready = false;
  if (kind == "add" || kind == "delete") {
    ready = fill_from_unix(s.p, name);
    if (kind == "add") {
      Account a;
      a.lm = Hash{};
      a.lm->fill(0x11);
      a.nt = Hash{};
      a.nt->fill(0x22);
      a.lct = 0x12345678;
      set_values(s.p, a);
    }
  } else if (kind == "passwd" || kind == "set") {
    ready = pdb_call_getsampwnam(be.m, s.p, name) == STATUS_SUCCESS;
    if (kind == "passwd") {
      uint8_t h[16];
      memset(h, 0x44, sizeof h);
      pdb_set_nt_passwd(s.p, h, PDB_CHANGED);
      pdb_set_lanman_passwd(s.p, h, PDB_CHANGED);
      pdb_set_pass_last_set_time(s.p, 0x34567890, PDB_CHANGED);
    } else {
      pdb_set_acct_ctrl(s.p, ACB_NORMAL | ACB_DISABLED, PDB_CHANGED);
    }
  } else if (kind == "update" || kind == "rename") {
    ready = pdb_call_getsampwnam(be.m, s.p, name) == STATUS_SUCCESS;
    if (kind == "update") {
      Account a;
      a.nt = Hash{};
      a.nt->fill(0x33);
      a.flags = ACB_NORMAL | ACB_DISABLED;
      a.lct = 0x23456789;
      set_values(s.p, a);
    }
  }
  if (!ready) {
    fprintf(stderr, "op: cannot prepare %s %s\n", kind.c_str(), name);
    return 3;
  }
  nestmem_tos_free();
  int fds_before = count_fds();
  if (arm != nullptr) {
    arm();
  }
  NTSTATUS st = STATUS_NOT_IMPLEMENTED;
  if (kind == "add") {
    st = pdb_call_add_sam_account(be.m, s.p);
  } else if (kind == "update" || kind == "passwd" || kind == "set") {
    st = pdb_call_update_sam_account(be.m, s.p);
  } else if (kind == "delete") {
    st = pdb_call_delete_sam_account(be.m, s.p);
  } else {
    st = pdb_call_rename_sam_account(be.m, s.p, newname != nullptr ? newname : "");
  }
  if (disarm != nullptr) {
    disarm();
  }
  int fds_after = count_fds();
  char rep[512] = "no-shim";
  if (report != nullptr) {
    report(rep, sizeof rep);
  }
  // The backend must still work: a lookup of the same name after the call.
  Samu after;
  NTSTATUS next = pdb_call_getsampwnam(be.m, after.p, name);
  printf("status=0x%08X fds_before=%d fds_after=%d lock_free=%d temp_left=%d next=0x%08X %s\n", st,
         fds_before, fds_after, lock_free(path) ? 1 : 0, !kovtest::copies_beside(path).empty(),
         next, rep);
  static char calls[16384] = "";
  if (trace != nullptr) {
    trace(calls, sizeof calls);
  }
  printf("trace=%s\n", calls);
  return 0;
}

int usage() {
  fprintf(stderr, "usage: rel_worker [-s key=value]... stress|reader|scan|op ...\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int i = kovtest::take_settings_options(argc, argv);
  if (i < 0) {
    return 2;
  }
  debug_reopen();
  if (i >= argc) {
    return usage();
  }
  std::string mode = argv[i];
  char **a = argv + i + 1;
  int n = argc - i - 1;
  if (mode == "stress" && (n == 5 || n == 8)) {
    SharedAccount shared;
    if (n == 8) {
      shared.name = a[5];
      shared.password = strcmp(a[6], "password") == 0;
      shared.out_path = a[7];
    }
    return run_stress(a[0], atoi(a[1]), atol(a[2]), static_cast<unsigned>(atol(a[3])), a[4],
                      shared);
  }
  if (mode == "reader" && (n == 3 || n == 4)) {
    return run_reader(a[0], a[1], a[2], n == 4 && strcmp(a[3], "turnstile") == 0);
  }
  if (mode == "scan" && n == 2) {
    return run_scan(a[0], a[1]);
  }
  if (mode == "op" && (n == 3 || n == 4)) {
    return run_op(a[0], a[1], a[2], n == 4 ? a[3] : nullptr);
  }
  return usage();
}
