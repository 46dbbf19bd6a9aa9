// The fault sweep's second process: one method of the loaded module, called
// again and again with rel_fault_shim preloaded, each time with one more
// system call broken.
//
//   fault_sweep [-s key=value]... DIR METHOD
//
// DIR holds "before" (the content the password file gets before each call)
// and the directory "db" with the password file "db/kovpasswd"; the shim
// counts the calls on every path that begins with DIR/db (the file, its
// replacement copies; not the caller's files, whose descriptors the backend
// is given: the copy that copy_file writes, DIR/copy-out, and the copies an
// install reads, DIR/edit-original and DIR/edit-edited). METHOD
// is one of getsampwnam getsampwsid add passwd flags delete rename search
// check copy install leftovers.
//
// First a call with nothing broken (it must succeed); its file is the "new"
// one. Then for each group of calls and each errno of the group, the 1st,
// 2nd, ... call of the group fails, until a call runs with no fault fired.
// Then the file-size limit (RLIMIT_FSIZE) at a few points below and above
// the file's size, for the methods that write. One line per call:
//
//   clean status=0x... file=...
//   case GROUP ERRNO NTH fired=N failed=0|1 status=0x... cause=N errno=N op=NAME file=STATE
//   end GROUP ERRNO NTH status=0x...      (the call that ran with no fault fired)
//
// STATE is "old", "new", "interim" (a rename's file with both names: the
// appended line of the new name and the old name's line) or "other".
// search has no status: 0 for a search that started, 0xC0000001 for none.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kovhost.h"
#include "kovtest.h"

namespace {

using configure_fn = void (*)(const char *, long, const char *);
using void_fn = void (*)();
using report_fn = void (*)(char *, size_t);

struct Shim {
  configure_fn configure =
      reinterpret_cast<configure_fn>(dlsym(RTLD_DEFAULT, "rel_fault_configure"));
  void_fn arm = reinterpret_cast<void_fn>(dlsym(RTLD_DEFAULT, "rel_fault_arm"));
  void_fn disarm = reinterpret_cast<void_fn>(dlsym(RTLD_DEFAULT, "rel_fault_disarm"));
  report_fn counts = reinterpret_cast<report_fn>(dlsym(RTLD_DEFAULT, "rel_fault_counts"));
  bool loaded() const { return configure && arm && disarm && counts; }
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string &path, const std::string &content) {
  unlink(path.c_str());
  kovtest::write_file(path, content, 0600);
}

// The groups a sweep breaks and the errnos each fails with.
struct Group {
  const char *name;
  std::vector<const char *> errnos;
};
const Group kGroups[] = {
    {"open", {"EACCES", "ENOSPC", "EIO", "ENOMEM"}},
    {"fstat", {"EIO", "ENOMEM"}},
    {"stat", {"EACCES", "EIO", "ENOMEM"}},
    {"fcntl", {"ENOLCK", "EIO"}},
    {"read", {"EIO", "ENOMEM"}},
    {"fgets", {"EIO"}},
    {"fread", {"EIO"}},
    {"lseek", {"EIO"}},
    {"write", {"EIO", "ENOSPC", "EFBIG", "EDQUOT"}},
    {"fwrite", {"EIO", "ENOSPC", "EFBIG"}},
    {"fflush", {"EIO", "ENOSPC"}},
    {"fsync", {"EIO", "ENOSPC", "EINVAL"}},
    {"ftruncate", {"EIO"}},
    {"rename", {"EACCES", "ENOSPC", "EIO"}},
    {"fclose", {"EIO"}},
};
// A runaway sweep (a method whose calls never end) stops here.
constexpr long kMaxNth = 400;

struct Outcome {
  NTSTATUS status;
};

class Sweep {
 public:
  Sweep(const std::string &dir, const std::string &method)
      : dir_(dir), method_(method), pw_(dir + "/db/kovpasswd"), before_(slurp(dir + "/before")) {}
  ~Sweep() {
    nestmem_free(acct_);
    if (m_ != nullptr) {
      pdb_destroy(m_);
    }
  }
  Sweep(const Sweep &) = delete;
  Sweep &operator=(const Sweep &) = delete;

  bool prepare() {
    const char *err = nullptr;
    if (pdb_load_module(KOV_MODULE_PATH, &err) != STATUS_SUCCESS ||
        pdb_construct("kovpasswd", pw_.c_str(), &m_) != STATUS_SUCCESS) {
      fprintf(stderr, "load: %s\n", err != nullptr ? err : "construct failed");
      return false;
    }
    restore();
    acct_ = samu_new(nullptr);
    if (method_ == "add") {
      struct passwd *pw = Get_Pwnam_alloc(nullptr, "newbie");
      bool set = pw != nullptr && samu_set_unix(acct_, pw) == STATUS_SUCCESS;
      nestmem_free(pw);
      if (!set) {
        return false;
      }
      uint8_t h[16];
      memset(h, 0x11, sizeof h);
      pdb_set_lanman_passwd(acct_, h, PDB_SET);
      pdb_set_nt_passwd(acct_, h, PDB_SET);
      return true;
    }
    if (pdb_call_getsampwnam(m_, acct_, "alice") != STATUS_SUCCESS) {
      return false;
    }
    sid_ = *pdb_get_user_sid(acct_);
    if (method_ == "passwd") {
      uint8_t h[16];
      memset(h, 0x44, sizeof h);
      pdb_set_nt_passwd(acct_, h, PDB_CHANGED);
      pdb_set_lanman_passwd(acct_, h, PDB_CHANGED);
      pdb_set_pass_last_set_time(acct_, 0x34567890, PDB_CHANGED);
    } else if (method_ == "flags") {
      pdb_set_acct_ctrl(acct_, ACB_NORMAL | ACB_DISABLED, PDB_CHANGED);
    }
    return true;
  }

  // The file and the edit's copies as before every call.
  void restore() {
    put(pw_, before_);
    put(dir_ + "/edit-original", before_);
    put(dir_ + "/edit-edited", before_ + "# edited\n");
    put(dir_ + "/db/kovpasswd.12345", before_);  // a leftover to report
    for (const std::string &c : kovtest::copies_beside(pw_)) {
      unlink(c.c_str());
    }
  }

  Outcome call() {
    if (method_ == "getsampwnam") {
      kovtest::SamuPtr s;
      return {pdb_call_getsampwnam(m_, s, "alice")};
    }
    if (method_ == "getsampwsid") {
      kovtest::SamuPtr s;
      return {pdb_call_getsampwsid(m_, s, &sid_)};
    }
    if (method_ == "add") {
      return {pdb_call_add_sam_account(m_, acct_)};
    }
    if (method_ == "passwd" || method_ == "flags") {
      return {pdb_call_update_sam_account(m_, acct_)};
    }
    if (method_ == "delete") {
      return {pdb_call_delete_sam_account(m_, acct_)};
    }
    if (method_ == "rename") {
      return {pdb_call_rename_sam_account(m_, acct_, "renamed")};
    }
    if (method_ == "search") {
      struct pdb_search *s = pdb_call_search_users(m_, nullptr, 0);
      if (s == nullptr) {
        return {STATUS_UNSUCCESSFUL};
      }
      pdb_search_destroy(s);
      return {STATUS_SUCCESS};
    }
    if (method_ == "check") {
      return {pdb_call_check_file(
          m_, [](const struct pdb_line_report *, void *) { return true; }, nullptr)};
    }
    if (method_ == "copy") {
      std::string out = dir_ + "/copy-out";  // the caller's file: not broken
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      NTSTATUS st = pdb_call_copy_file(m_, fd);
      close(fd);
      return {st};
    }
    if (method_ == "install") {
      int edited = open((dir_ + "/edit-edited").c_str(), O_RDONLY | O_CLOEXEC);
      int original = open((dir_ + "/edit-original").c_str(), O_RDONLY | O_CLOEXEC);
      NTSTATUS st = pdb_call_install_file(m_, edited, original);
      close(edited);
      close(original);
      return {st};
    }
    if (method_ == "leftovers") {
      return {pdb_call_leftover_files(
          m_, [](const struct pdb_leftover *, void *) { return true; }, nullptr)};
    }
    return {STATUS_NOT_IMPLEMENTED};
  }

  const char *file_state() const {
    std::string now = slurp(pw_);
    if (now == before_) {
      return "old";
    }
    if (now == after_) {
      return "new";
    }
    // A rename's interim file: the old file and the new name's line after it.
    if (method_ == "rename" && now.compare(0, before_.size(), before_) == 0 &&
        now.find("\nrenamed:", before_.size() - 1) != std::string::npos) {
      return "interim";
    }
    return "other";
  }

  // One call under the shim as configured, and its line.
  void run_case(const char *group, const char *err, long nth, const char *limit_note,
                rlim_t limit = RLIM_INFINITY) {
    restore();
    if (limit_note != nullptr) {
      set_fsize(limit);
    }
    shim_.arm();
    Outcome o = call();
    shim_.disarm();
    if (limit_note != nullptr) {
      set_fsize(RLIM_INFINITY);
    }
    char counts[1024];
    shim_.counts(counts, sizeof counts);
    const char *f = strstr(counts, "fired=");
    last_fired_ = f != nullptr ? atoi(f + 6) : 0;
    struct pdb_failure fail;
    pdb_call_last_failure(m_, &fail);
    bool failed = o.status != STATUS_SUCCESS;
    last_status_ = o.status;
    if (limit_note == nullptr && last_fired_ == 0) {
      printf("end %s %s %ld status=0x%08X\n", group, err, nth, o.status);
      return;
    }
    printf("case %s %s %ld fired=%d failed=%d status=0x%08X cause=%d errno=%d op=%s file=%s\n",
           group, limit_note != nullptr ? limit_note : err, nth, last_fired_, failed ? 1 : 0,
           o.status, static_cast<int>(fail.cause), fail.unix_error,
           fail.operation != nullptr ? fail.operation : "-", file_state());
  }

  static void set_fsize(rlim_t limit) {
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &rl);
  }

  int run() {
    if (!shim_.loaded()) {
      fprintf(stderr, "the fault shim is not preloaded\n");
      return 3;
    }
    if (!prepare()) {
      fprintf(stderr, "cannot prepare %s\n", method_.c_str());
      return 3;
    }
    restore();
    shim_.configure("", 1, "EIO");
    shim_.arm();
    Outcome clean = call();
    shim_.disarm();
    after_ = slurp(pw_);
    printf("clean status=0x%08X file=%s\n", clean.status, after_ == before_ ? "old" : "changed");
    if (clean.status != STATUS_SUCCESS) {
      return 0;
    }
    for (const Group &g : kGroups) {
      for (const char *err : g.errnos) {
        for (long nth = 1; nth <= kMaxNth; nth++) {
          shim_.configure(g.name, nth, err);
          run_case(g.name, err, nth, nullptr);
          if (last_fired_ == 0) {
            break;
          }
        }
      }
    }
    // The file-size limit: below the file, at its end, just after it.
    shim_.configure("", 1, "EIO");
    const rlim_t size = before_.size();
    const rlim_t limits[] = {size / 4, size / 2, size - 1, size, size + 10};
    long i = 0;
    // The log goes to a file too, which the limit would stop with the
    // signal: this host ignores it, as a host may, and loses those lines.
    signal(SIGXFSZ, SIG_IGN);
    for (rlim_t limit : limits) {
      run_case("fsize", "", ++i, ("limit=" + std::to_string(limit)).c_str(), limit);
    }
    return 0;
  }

 private:
  std::string dir_;
  std::string method_;
  std::string pw_;
  std::string before_;
  std::string after_;
  Shim shim_;
  struct pdb_methods *m_ = nullptr;
  struct samu *acct_ = nullptr;
  struct dom_sid sid_ = {};
  int last_fired_ = 0;
  NTSTATUS last_status_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  int i = kovtest::take_settings_options(argc, argv);
  if (i < 0) {
    return 2;
  }
  debug_reopen();
  // One write per line, so that the backend's log (on the same file) falls
  // between the lines, not into them.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc - i != 2) {
    fprintf(stderr, "usage: fault_sweep [-s key=value]... DIR METHOD\n");
    return 2;
  }
  return Sweep(argv[i], argv[i + 1]).run();
}
