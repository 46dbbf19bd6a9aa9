// Benchmarks of the kovpasswd backend, loaded through the host like a real
// host program does, next to what a user could use instead (the C library's
// passwd(5) scan) and to the physical floor (a plain fgets loop over the same
// file with the same 1024-byte stream buffer; a read of the file plus a write
// and fsync of a copy).
//
// Every operation runs on its own working copy of a generated file of N
// accounts, and every change is undone outside the timed region, so the file
// stays at N accounts for the whole run:
//   append  - the appended line is cut off again (an append only ever adds
//             bytes at the end of the file);
//   delete  - the deleted account is added back;
//   update  - rewrites the last line in place, so nothing needs undoing;
//             the update of a line that crosses a block offset lays the
//             file out (padding: the file grows) and is not undone, but
//             for its "first" form, whose file is copied back each time.
//
// Exits with 1 when any benchmark failed (a wrong result of the module, a
// file that did not keep its size), so that a smoke run catches it.
//
// Own flags (the Google Benchmark flags work as usual):
//   --kov_sizes=1000,10000,100000   data set sizes
//   --kov_dir=DIR                   where to put the files (default: a new
//                                   directory under $TMPDIR, removed at exit)
//   --kov_module=PATH               the module to load
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "kovhost.h"

namespace {

using kovbench::Dataset;

std::map<unsigned, Dataset> g_sets;
std::string g_dir;

struct SamuFree {
  void operator()(samu *p) const { nestmem_free(p); }
};
using SamuPtr = std::unique_ptr<samu, SamuFree>;

off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// One backend instance on a fresh working copy of the data set's file, with
// the host's Unix users taken from the data set's passwd file.
class Session {
 public:
  Session(benchmark::State &state, const Dataset &ds) : state_(state), ds_(ds) {
    work_ = g_dir + "/work.kovpasswd." + std::to_string(ds.n);
    std::string error;
    if (!settings_set("unix passwd file", ds.passwd_path.c_str(), &error)) {
      fail(("setting the unix passwd file: " + error).c_str());
      return;
    }
    debug_reopen();  // the log follows the settings
    if (!kovbench::copy_file(ds.kovpasswd_path, work_, &error)) {
      fail(error.c_str());
      return;
    }
    // The backend's index trusts a file whose change time lies a little in
    // the past only: the copy is not timed while it is that new.
    usleep(100 * 1000);
    if (pdb_construct("kovpasswd", work_.c_str(), &methods_) != STATUS_SUCCESS) {
      methods_ = nullptr;
      fail("pdb_construct failed");
      return;
    }
    // Look up the host's Unix users until the host indexes them, so that no
    // timed call pays for reading the passwd file.
    for (unsigned i = 0; i < kUnixUsersIndexFromLookup; i++) {
      struct passwd *pw = Get_Pwnam_alloc(nullptr, ds.first_name.c_str());
      if (!pw) {
        fail("the generated passwd file is not usable as the host's Unix users");
        return;
      }
      nestmem_free(pw);
    }
    ok_ = true;
  }
  ~Session() {
    if (methods_) pdb_destroy(methods_);
    unlink(work_.c_str());
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  bool ok() const { return ok_; }
  pdb_methods *m() const { return methods_; }
  const std::string &work() const { return work_; }
  void fail(const char *why) {
    ok_ = false;
    state_.SkipWithError(why);
  }
  // The file holds N accounts again (same size as the generated file, or,
  // once a copy has laid it out, no more than its padding larger: at most a
  // block per block).
  void check_size_kept(bool laid_out = false) {
    const off_t now = file_size(work_), was = file_size(ds_.kovpasswd_path);
    if (ok_ && (laid_out ? now < was || now > 2 * was + 4096 : now != was))
      fail("the working file did not keep its size");
  }
  // A filled account record of an account in the file.
  SamuPtr lookup(const std::string &name) {
    SamuPtr acct(samu_new(nullptr));
    if (!acct || pdb_call_getsampwnam(methods_, acct.get(), name.c_str()) != STATUS_SUCCESS) {
      fail(("lookup of " + name + " failed").c_str());
      return nullptr;
    }
    return acct;
  }

 private:
  benchmark::State &state_;
  const Dataset &ds_;
  std::string work_;
  pdb_methods *methods_ = nullptr;
  bool ok_ = false;
};

const Dataset &set_of(const benchmark::State &state) {
  return g_sets.at(static_cast<unsigned>(state.range(0)));
}

// ---- the module ----

void lookup_name(benchmark::State &state, const std::string &name, bool found) {
  const Dataset &ds = set_of(state);
  Session s(state, ds);
  if (!s.ok()) return;
  for (auto _ : state) {
    SamuPtr acct(samu_new(nullptr));
    NTSTATUS st = pdb_call_getsampwnam(s.m(), acct.get(), name.c_str());
    if ((st == STATUS_SUCCESS) != found) {
      s.fail(found ? "lookup did not find the account" : "lookup found a missing account");
      break;
    }
  }
}

void BM_lookup_first(benchmark::State &state) {
  lookup_name(state, set_of(state).first_name, true);
}
void BM_lookup_middle(benchmark::State &state) {
  lookup_name(state, set_of(state).middle_name, true);
}
void BM_lookup_last(benchmark::State &state) { lookup_name(state, set_of(state).last_name, true); }
void BM_lookup_missing(benchmark::State &state) {
  lookup_name(state, set_of(state).missing_name, false);
}

// The fixed cost of one call: getsampwnam of the first line, which the scan
// reaches at once, so what is timed is what every call pays whatever the
// file holds (the open, the lock's requests and their release, the first
// read, the conversion, the close). Run on a file of one account and on the
// data sets, whose size it should not see.
void BM_call_fixed_cost(benchmark::State &state) {
  lookup_name(state, set_of(state).first_name, true);
}

void BM_lookup_sid_missing(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  Session s(state, ds);
  if (!s.ok()) return;
  dom_sid sid;
  if (!sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(ds.missing_uid))) {
    s.fail("cannot make the SID");
    return;
  }
  for (auto _ : state) {
    SamuPtr acct(samu_new(nullptr));
    if (pdb_call_getsampwsid(s.m(), acct.get(), &sid) == STATUS_SUCCESS) {
      s.fail("SID lookup found a missing account");
      break;
    }
  }
}

// getsampwsid of the account on line `line` (0: the first), which is there.
void lookup_sid_at(benchmark::State &state, unsigned line) {
  const Dataset &ds = set_of(state);
  Session s(state, ds);
  if (!s.ok()) return;
  dom_sid sid;
  if (!sid_compose(&sid, get_global_sam_sid(),
                   algorithmic_pdb_uid_to_user_rid(kovbench::account_uid(line)))) {
    s.fail("cannot make the SID");
    return;
  }
  for (auto _ : state) {
    SamuPtr acct(samu_new(nullptr));
    if (pdb_call_getsampwsid(s.m(), acct.get(), &sid) != STATUS_SUCCESS) {
      s.fail("SID lookup did not find the account");
      break;
    }
  }
}

void BM_lookup_sid_first(benchmark::State &state) { lookup_sid_at(state, 0); }
void BM_lookup_sid_middle(benchmark::State &state) { lookup_sid_at(state, set_of(state).n / 2); }
void BM_lookup_sid_last(benchmark::State &state) { lookup_sid_at(state, set_of(state).n - 1); }

// The backend's index, built by a new instance: its first lookup (of a
// missing name: every line is read and noted), what a one-shot command
// pays, and with `tables` the second lookup too, which puts the noted lines
// into the index's tables: the whole build. The index's memory per account
// is the heap's growth across the timed calls.
void index_build(benchmark::State &state, bool tables) {
  const Dataset &ds = set_of(state);
  Session s(state, ds);
  if (!s.ok()) return;
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pdb_methods *m = nullptr;
    if (pdb_construct("kovpasswd", s.work().c_str(), &m) != STATUS_SUCCESS) {
      s.fail("pdb_construct failed");
      break;
    }
    SamuPtr acct(samu_new(nullptr));
    struct mallinfo2 before = mallinfo2();
    state.ResumeTiming();
    NTSTATUS st = pdb_call_getsampwnam(m, acct.get(), ds.missing_name.c_str());
    if (tables && st != STATUS_SUCCESS) {
      st = pdb_call_getsampwnam(m, acct.get(), ds.missing_name.c_str());
    }
    state.PauseTiming();
    struct mallinfo2 after = mallinfo2();
    bytes =
        static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
    pdb_destroy(m);
    state.ResumeTiming();
    if (st == STATUS_SUCCESS) {
      s.fail("lookup found a missing account");
      break;
    }
  }
  state.counters["heap_bytes_per_account"] = bytes / ds.n;
}
void BM_index_first_lookup(benchmark::State &state) { index_build(state, false); }
void BM_index_build(benchmark::State &state) { index_build(state, true); }

void BM_append(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  Session s(state, ds);
  if (!s.ok()) return;
  // A new account as a host would hand it over: name, SID, hashes, flags.
  SamuPtr acct(samu_new(nullptr));
  dom_sid sid;
  static const uint8_t nt[16] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93,
                                 0x23, 0x84, 0x62, 0x64, 0x33, 0x83, 0x27, 0x95};
  if (!acct || !pdb_set_username(acct.get(), "new.account1", PDB_SET) ||
      !sid_compose(&sid, get_global_sam_sid(),
                   algorithmic_pdb_uid_to_user_rid(ds.missing_uid + 1)) ||
      !pdb_set_user_sid(acct.get(), &sid, PDB_SET) || !pdb_set_nt_passwd(acct.get(), nt, PDB_SET) ||
      !pdb_set_acct_ctrl(acct.get(), ACB_NORMAL, PDB_SET) ||
      !pdb_set_pass_last_set_time(acct.get(), 1700000000, PDB_SET)) {
    s.fail("cannot build the new account");
    return;
  }
  const off_t size = file_size(s.work());
  for (auto _ : state) {
    if (pdb_call_add_sam_account(s.m(), acct.get()) != STATUS_SUCCESS) {
      s.fail("append failed");
      break;
    }
    state.PauseTiming();
    if (truncate(s.work().c_str(), size) != 0) s.fail("cannot cut the appended line off");
    state.ResumeTiming();
  }
  s.check_size_kept();
}

void BM_update_last(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  Session s(state, ds);
  if (!s.ok()) return;
  SamuPtr acct = s.lookup(ds.last_name);
  if (!acct) return;
  uint8_t nt[16];
  memcpy(nt, pdb_get_nt_passwd(acct.get()), sizeof nt);
  // The generated file is not laid out: when the last line crosses a 4096
  // offset, its first change is the one copy that lays the file out. That
  // copy is made here, untimed, so that what is timed is the change of a
  // line in a file the store wrote.
  if (pdb_call_update_sam_account(s.m(), acct.get()) != STATUS_SUCCESS) {
    s.fail("update failed");
    return;
  }
  for (auto _ : state) {
    nt[0] ^= 1;  // a new password each time
    pdb_set_nt_passwd(acct.get(), nt, PDB_CHANGED);
    if (pdb_call_update_sam_account(s.m(), acct.get()) != STATUS_SUCCESS) {
      s.fail("update failed");
      break;
    }
  }
  s.check_size_kept(true);
}

// A line of the generated file whose hash fields lie across a 4096-aligned
// offset (the file is not laid out: it was written at once, not by the
// store), from the middle on, and the line after it, which does not cross.
// Empty names when there is none.
struct CrossingPair {
  std::string crossing, neighbour;
};
CrossingPair crossing_pair(const Dataset &ds) {
  constexpr size_t kBlock = 4096;
  CrossingPair pair;
  FILE *fp = fopen(ds.kovpasswd_path.c_str(), "r");
  if (fp == nullptr) return pair;
  char line[1024];
  size_t at = 0, number = 0;
  bool take_next = false;
  while (fgets(line, sizeof line, fp) != nullptr) {
    const size_t len = strlen(line);
    const std::string text(line, len);
    const std::string name = text.substr(0, text.find(':'));
    if (take_next) {
      pair.neighbour = name;
      break;
    }
    // L: after the uid's ':'; the hashes are the 66 bytes from there.
    const size_t L = text.find(':', text.find(':') + 1) + 1;
    const size_t boundary = (at / kBlock + 1) * kBlock;
    if (number >= ds.n / 2 && at + L < boundary && boundary < at + L + 66) {
      pair.crossing = name;
      take_next = true;
    }
    at += len;
    number++;
  }
  fclose(fp);
  if (pair.neighbour.empty()) pair.crossing.clear();
  return pair;
}

// A change of the password of `name`, again and again. `fresh`: each change
// is made on the generated file anew (copied back outside the timed region),
// so every one is the first change of the line in a file not laid out.
void update_name(benchmark::State &state, bool crossing, bool fresh) {
  const Dataset &ds = set_of(state);
  const CrossingPair pair = crossing_pair(ds);
  if (pair.crossing.empty()) {
    state.SkipWithError("no line of the file crosses a block offset");
    return;
  }
  Session s(state, ds);
  if (!s.ok()) return;
  if (!fresh) {
    // The first change of the crossing line, untimed: the one that lays out
    // a file not laid out (a copy, timed by the "first" form). What is timed
    // is every later change of it, or of its neighbour, in the same file.
    SamuPtr first = s.lookup(pair.crossing);
    if (!first) return;
    if (pdb_call_update_sam_account(s.m(), first.get()) != STATUS_SUCCESS) {
      s.fail("update failed");
      return;
    }
  }
  SamuPtr acct = s.lookup(crossing ? pair.crossing : pair.neighbour);
  if (!acct) return;
  uint8_t nt[16];
  memcpy(nt, pdb_get_nt_passwd(acct.get()), sizeof nt);
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      std::string error;
      if (!kovbench::copy_file(ds.kovpasswd_path, s.work(), &error)) s.fail(error.c_str());
      state.ResumeTiming();
    }
    nt[0] ^= 1;
    pdb_set_nt_passwd(acct.get(), nt, PDB_CHANGED);
    if (pdb_call_update_sam_account(s.m(), acct.get()) != STATUS_SUCCESS) {
      s.fail("update failed");
      break;
    }
  }
}

// The line that crosses, changed again and again after its first change
// (untimed), which lays the file out: every later one is in place.
void BM_update_crossing(benchmark::State &state) { update_name(state, true, false); }
// Its neighbour, which never crossed, in the same file.
void BM_update_crossing_neighbour(benchmark::State &state) { update_name(state, false, false); }
// The first change of the crossing line in the file as generated: the copy.
void BM_update_crossing_first(benchmark::State &state) { update_name(state, true, true); }

void BM_delete(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  Session s(state, ds);
  if (!s.ok()) return;
  SamuPtr acct = s.lookup(ds.middle_name);
  if (!acct) return;
  for (auto _ : state) {
    if (pdb_call_delete_sam_account(s.m(), acct.get()) != STATUS_SUCCESS) {
      s.fail("delete failed");
      break;
    }
    state.PauseTiming();
    if (pdb_call_add_sam_account(s.m(), acct.get()) != STATUS_SUCCESS)
      s.fail("cannot add the deleted account back");
    state.ResumeTiming();
  }
  s.check_size_kept(true);  // the deletion's copy lays the file out
}

void BM_enumerate(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  Session s(state, ds);
  if (!s.ok()) return;
  for (auto _ : state) {
    pdb_search *search = pdb_call_search_users(s.m(), nullptr, 0);
    if (!search) {
      s.fail("search_users failed");
      break;
    }
    unsigned rows = 0;
    samr_displayentry entry;
    while (search->next_entry(search, &entry)) rows++;
    pdb_search_destroy(search);
    if (rows != ds.n) {
      s.fail("enumeration did not list every account");
      break;
    }
  }
  state.counters["records"] = ds.n;
  state.counters["per_record"] = benchmark::Counter(
      ds.n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- the floor ----

// A plain fgets loop over the kovpasswd file with the same 1024-byte stream
// buffer and the same 256-byte line buffer as the module's reader.
void BM_floor_fgets_scan(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  for (auto _ : state) {
    FILE *fp = fopen(ds.kovpasswd_path.c_str(), "rb");
    if (!fp) {
      state.SkipWithError("cannot open the file");
      break;
    }
    char streambuf[1024];
    setvbuf(fp, streambuf, _IOFBF, sizeof streambuf);
    char line[256];
    unsigned lines = 0;
    while (fgets(line, sizeof line, fp)) lines++;
    benchmark::DoNotOptimize(lines);
    fclose(fp);
  }
}

// The same loop with the buffer that the C library picks when setvbuf is
// given no buffer of its own (on glibc the file system's block size, whatever
// size is asked for); shown beside the floor, not used for the ratios.
void BM_floor_fgets_scan_libc_buffer(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  for (auto _ : state) {
    FILE *fp = fopen(ds.kovpasswd_path.c_str(), "rb");
    if (!fp) {
      state.SkipWithError("cannot open the file");
      break;
    }
    setvbuf(fp, nullptr, _IOFBF, 1024);
    char line[256];
    unsigned lines = 0;
    while (fgets(line, sizeof line, fp)) lines++;
    benchmark::DoNotOptimize(lines);
    fclose(fp);
  }
}

// What a rewrite of the file must do at the least: read it, write a copy,
// and make the copy durable.
void BM_floor_read_write_fsync(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  const std::string copy = g_dir + "/floor.copy." + std::to_string(ds.n);
  std::vector<char> buf(static_cast<size_t>(file_size(ds.kovpasswd_path)) + 1);
  for (auto _ : state) {
    int in = open(ds.kovpasswd_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
      state.SkipWithError("cannot open the files");
      break;
    }
    size_t len = 0;
    ssize_t got;
    while ((got = read(in, buf.data() + len, buf.size() - len)) > 0)
      len += static_cast<size_t>(got);
    bool ok =
        got == 0 && write(out, buf.data(), len) == static_cast<ssize_t>(len) && fsync(out) == 0;
    close(in);
    if (close(out) != 0 || !ok) {
      state.SkipWithError("read, write or fsync failed");
      break;
    }
  }
  unlink(copy.c_str());
}

// ---- the peer ----

// The C library's own passwd(5) scan for a name that is not there.
// The offset of line `k` (0-based) of a file.
off_t offset_of_line(const std::string &path, unsigned k) {
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr) return -1;
  off_t at = 0;
  unsigned line = 0;
  for (int c; line < k && (c = getc(fp)) != EOF; at++) {
    if (c == '\n') line++;
  }
  fclose(fp);
  return line == k ? at : -1;
}

bool lock_byte0(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  return fcntl(fd, F_SETLK, &fl) == 0;
}

// The floor of a lookup that knows where its line is: open, the shared lock
// on byte 0, fstat, one pread of the middle line, unlock, close.
void BM_floor_one_line_read(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  const off_t at = offset_of_line(ds.kovpasswd_path, ds.n / 2);
  if (at < 0) {
    state.SkipWithError("no middle line");
    return;
  }
  char buf[256];
  for (auto _ : state) {
    int fd = open(ds.kovpasswd_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || !lock_byte0(fd, F_RDLCK) || fstat(fd, &st) != 0 ||
        pread(fd, buf, sizeof buf, at) <= 0 || !lock_byte0(fd, F_UNLCK)) {
      state.SkipWithError("one-line read failed");
      if (fd >= 0) close(fd);
      break;
    }
    benchmark::DoNotOptimize(buf);
    close(fd);
  }
}

// The floor of a change of one line that knows where it is: open, the
// exclusive lock on byte 0, a pwrite of the NT field of the last line,
// fdatasync, close.
void BM_floor_pwrite_fdatasync(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  const std::string work = g_dir + "/work.floor." + std::to_string(ds.n);
  std::string error;
  if (!kovbench::copy_file(ds.kovpasswd_path, work, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const off_t last = offset_of_line(work, ds.n - 1);
  const off_t at = last + static_cast<off_t>(ds.last_name.size()) + 1 +
                   static_cast<off_t>(std::to_string(kovbench::account_uid(ds.n - 1)).size()) + 1 +
                   33;
  char hex[32];
  memset(hex, 'A', sizeof hex);
  for (auto _ : state) {
    hex[0] = hex[0] == 'A' ? 'B' : 'A';
    int fd = open(work.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !lock_byte0(fd, F_WRLCK) ||
        pwrite(fd, hex, sizeof hex, at) != static_cast<ssize_t>(sizeof hex) || fdatasync(fd) != 0) {
      state.SkipWithError("pwrite + fdatasync failed");
      if (fd >= 0) close(fd);
      break;
    }
    close(fd);
  }
  unlink(work.c_str());
}

void BM_peer_fgetpwent_missing(benchmark::State &state) {
  const Dataset &ds = set_of(state);
  for (auto _ : state) {
    FILE *fp = fopen(ds.passwd_path.c_str(), "r");
    if (!fp) {
      state.SkipWithError("cannot open the passwd file");
      break;
    }
    bool found = false;
    while (struct passwd *pw = fgetpwent(fp)) {
      if (strcmp(pw->pw_name, ds.missing_name.c_str()) == 0) {
        found = true;
        break;
      }
    }
    fclose(fp);
    if (found) {
      state.SkipWithError("fgetpwent found a missing account");
      break;
    }
  }
}

struct Entry {
  const char *name;
  void (*fn)(benchmark::State &);
};
constexpr Entry kBenchmarks[] = {
    {"module/lookup_first", BM_lookup_first},
    {"module/lookup_middle", BM_lookup_middle},
    {"module/lookup_last", BM_lookup_last},
    {"module/lookup_missing", BM_lookup_missing},
    {"module/lookup_sid_first", BM_lookup_sid_first},
    {"module/lookup_sid_middle", BM_lookup_sid_middle},
    {"module/lookup_sid_last", BM_lookup_sid_last},
    {"module/lookup_sid_missing", BM_lookup_sid_missing},
    {"module/index_first_lookup", BM_index_first_lookup},
    {"module/index_build", BM_index_build},
    {"module/append", BM_append},
    {"module/update_last", BM_update_last},
    {"module/update_crossing", BM_update_crossing},
    {"module/update_crossing_neighbour", BM_update_crossing_neighbour},
    {"module/update_crossing_first", BM_update_crossing_first},
    {"module/delete", BM_delete},
    {"module/enumerate", BM_enumerate},
    {"floor/fgets_scan", BM_floor_fgets_scan},
    {"floor/fgets_scan_libc_buffer", BM_floor_fgets_scan_libc_buffer},
    {"floor/read_write_fsync", BM_floor_read_write_fsync},
    {"floor/one_line_read", BM_floor_one_line_read},
    {"floor/pwrite_fdatasync", BM_floor_pwrite_fdatasync},
    {"peer/fgetpwent_missing", BM_peer_fgetpwent_missing},
};

// The console output, remembering whether any benchmark failed, so that a
// smoke run fails visibly.
class CheckingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so logs of CI runs stay plain text.
  CheckingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) failed = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed = false;
};

bool parse_sizes(const std::string &text, std::vector<unsigned> *sizes) {
  sizes->clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    char *end = nullptr;
    unsigned long v = strtoul(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v == 0 || v > 1000000) return false;
    sizes->push_back(static_cast<unsigned>(v));
    pos = comma + 1;
  }
  return !sizes->empty();
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<unsigned> sizes = {1000, 10000, 100000};
  std::string dir, module = KOV_MODULE_PATH;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind("--kov_sizes=", 0) == 0) {
      if (!parse_sizes(arg.substr(12), &sizes)) {
        fprintf(stderr, "kovbench: bad --kov_sizes: %s\n", arg.c_str());
        return 2;
      }
    } else if (arg.rfind("--kov_dir=", 0) == 0) {
      dir = arg.substr(10);
    } else if (arg.rfind("--kov_module=", 0) == 0) {
      module = arg.substr(13);
    } else {
      fprintf(stderr, "kovbench: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }

  bool own_dir = dir.empty();
  if (own_dir) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kovbench.XXXXXX";
    if (!mkdtemp(templ.data())) {
      perror("kovbench: mkdtemp");
      return 1;
    }
    dir = templ;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  g_dir = dir;

  const char *why = nullptr;
  if (pdb_load_module(module.c_str(), &why) != STATUS_SUCCESS) {
    fprintf(stderr, "kovbench: cannot load %s: %s\n", module.c_str(), why ? why : "?");
    return 1;
  }
  // The fixed cost is also timed on a file of one account.
  std::vector<unsigned> fixed_cost_sizes = sizes;
  if (std::find(sizes.begin(), sizes.end(), 1u) == sizes.end()) {
    fixed_cost_sizes.insert(fixed_cost_sizes.begin(), 1u);
  }
  for (unsigned n : fixed_cost_sizes) {
    std::string error;
    Dataset ds;
    if (!kovbench::make_dataset(dir, n, &ds, &error)) {
      fprintf(stderr, "kovbench: %s\n", error.c_str());
      return 1;
    }
    g_sets[n] = ds;
  }
  kovbench::let_files_settle();
  benchmark::AddCustomContext("kovbench.sizes", [&] {
    std::string s;
    for (unsigned n : sizes) s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
  }());
  benchmark::AddCustomContext("kovbench.dir", dir);

  for (const Entry &e : kBenchmarks) {
    auto *b = benchmark::RegisterBenchmark(e.name, e.fn);
    for (unsigned n : sizes) b->Arg(n);
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  {
    auto *b = benchmark::RegisterBenchmark("module/call_fixed_cost", BM_call_fixed_cost);
    for (unsigned n : fixed_cost_sizes) b->Arg(n);
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  CheckingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (own_dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  if (reporter.failed) fprintf(stderr, "kovbench: some benchmarks failed\n");
  return reporter.failed ? 1 : 0;
}
