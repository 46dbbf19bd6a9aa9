#include "kovtest.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// POSIX leaves the declaration of this variable to the program.
extern char **environ;

namespace kovtest {

// An empty TMPDIR counts as unset. mkdtemp() writes the final name over the X's, so it gets a
// writable, null-terminated buffer rather than the string itself.
TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kovtest.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  }
  path_ = buf.data();
}

// FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS keeps the
// walk from following symbolic links out of the tree.
TempDir::~TempDir() {
  nftw(
      path_.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    ASSERT_GT(n, 0) << path << ": " << strerror(errno);
    done += static_cast<size_t>(n);
  }
  // open() applies its mode only to a file it creates, and through the umask; this gives an
  // existing file the exact bits too.
  fchmod(fd, mode);
  close(fd);
}

// lstat() looks at the name itself, so a symbolic link whose target is gone still counts as
// existing.
bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

constexpr char kCopyTag[] = ".kovcopy-";
constexpr size_t kCopyDigits = 12;

// Where "<file>.kovcopy-" and its twelve digits begin in `text`, from `from`
// on; npos when there is none.
size_t find_copy_digits(const std::string &text, size_t from) {
  // The result is the position of the digits, not of the tag. A tag followed by too few digits, or
  // by uppercase ones, is passed over and the search goes on behind it.
  for (size_t at = text.find(kCopyTag, from); at != std::string::npos;
       at = text.find(kCopyTag, at + 1)) {
    size_t digits = at + strlen(kCopyTag);
    size_t n = 0;
    while (n < kCopyDigits && digits + n < text.size() &&
           ((text[digits + n] >= '0' && text[digits + n] <= '9') ||
            (text[digits + n] >= 'a' && text[digits + n] <= 'f'))) {
      n++;
    }
    if (n == kCopyDigits) {
      return digits;
    }
  }
  return std::string::npos;
}

std::string with_copy_digits_as_star(std::string text) {
  // In "p.kovcopy-0123456789ab" the digits begin at 10 and the text becomes "p.kovcopy-*"; the
  // search then resumes just behind the star, since the text has become shorter.
  for (size_t at = find_copy_digits(text, 0); at != std::string::npos;
       at = find_copy_digits(text, at + 1)) {
    text.replace(at, kCopyDigits, "*");
  }
  return text;
}

}  // namespace

std::vector<std::string> copies_beside(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    // The exact length rules out anything after the digits, and the position rules out anything
    // between the base name and the tag. For "kovpasswd" that means 9 + 9 + 12 = 30 characters
    // with the digits at 18. The order of the results is that of readdir().
    if (n.size() == base.size() + strlen(kCopyTag) + kCopyDigits && n.rfind(base, 0) == 0 &&
        find_copy_digits(n, 0) == base.size() + strlen(kCopyTag)) {
      out.push_back(dir + "/" + n);
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  return out;
}

// Follows symbolic links, unlike file_exists(). The mask keeps the set-user-ID, set-group-ID and
// sticky bits along with the permissions.
mode_t file_mode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << strerror(errno);
    return 0;
  }
  return st.st_mode & 07777;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Only a last line without a newline is left over here: "a\n\nb" gives "a", "" and "b", while
  // "a\n" gives just "a".
  if (!cur.empty()) {
    lines.push_back(cur);
  }
  return lines;
}

// The old level is read before the body changes it. The sink receives this object's address, so
// the object has to stay where it is while it captures.
LogCapture::LogCapture(int level) : saved_level_(debuglevel_get_class(DBGC_PASSDB)) {
  debuglevel_set_class(DBGC_PASSDB, level);
  debug_set_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture() {
  // The sink goes first, so that no message can reach an object that is being destroyed.
  debug_set_sink(nullptr, nullptr);
  debuglevel_set_class(DBGC_PASSDB, saved_level_);
}

void LogCapture::sink(int level, int cls, const char *, const char *func, const char *text,
                      void *priv) {
  // A std::string must not be built from a null pointer, so null becomes "". Starring the random
  // digits lets a test compare whole texts that name a copy.
  static_cast<LogCapture *>(priv)->entries_.push_back(
      Entry{level, cls, func != nullptr ? func : "",
            with_copy_digits_as_star(text != nullptr ? text : "")});
}

int LogCapture::count(const std::string &text, int level) const {
  int n = 0;
  for (const auto &e : entries_) {
    if (e.text == text && (level < 0 || e.level == level)) {
      n++;
    }
  }
  return n;
}

// Counts entries, not occurrences: a text holding `part` twice adds one.
int LogCapture::count_containing(const std::string &part) const {
  int n = 0;
  for (const auto &e : entries_) {
    if (e.text.find(part) != std::string::npos) {
      n++;
    }
  }
  return n;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto &e : entries_) {
    out += "[" + std::to_string(e.level) + " " + e.func + "] " + e.text;
    if (out.empty() || out.back() != '\n') {
      out += '\n';
    }
  }
  return out;
}

// Overrides are applied in the order given, and the first one refused ends the function before the
// log is reopened. Reopening comes last so that it happens with the overrides in place.
void reset_settings(const std::vector<std::pair<std::string, std::string>> &overrides) {
  settings_reset();
  for (const auto &[k, v] : overrides) {
    std::string err;
    ASSERT_TRUE(settings_set(k.c_str(), v.c_str(), &err)) << k << ": " << err;
  }
  debug_reopen();
}

// The uid serves as the gid too: "bob" with 2002 and no gecos gives
// "bob:x:2002:2002::/home/bob:/bin/sh".
std::string passwd_line(const std::string &name, unsigned uid, const std::string &gecos) {
  return name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + ":" + gecos + ":/home/" +
         name + ":/bin/sh\n";
}

// Fields are neither padded nor checked, so the caller supplies the widths, which also lets a test
// build malformed lines.
std::string kov_line(const std::string &name, unsigned uid, const std::string &lm,
                     const std::string &nt, const std::string &flags, const std::string &lct) {
  return name + ":" + std::to_string(uid) + ":" + lm + ":" + nt + ":[" + flags + "]:LCT-" + lct +
         ":\n";
}

std::string hex32(unsigned char byte) {
  char b[3];
  snprintf(b, sizeof b, "%02X", byte);
  std::string s;
  for (int i = 0; i < 16; i++) {
    s += b;
  }
  return s;
}

void load_module_once() {
  static bool loaded = false;
  if (!loaded) {
    const char *err = nullptr;
    NTSTATUS st = pdb_load_module(KOV_MODULE_PATH, &err);
    ASSERT_EQ(st, STATUS_SUCCESS) << (err != nullptr ? err : nt_errstr(st));
    // Reached only on success, because a failed ASSERT returns from the function; the next call
    // then tries again.
    loaded = true;
  }
}

Backend::Backend(const char *location) {
  load_module_once();
  NTSTATUS st = pdb_construct("kovpasswd", location, &methods_);
  // ASSERT macros return from the function and cannot be used in a constructor, so a failure is
  // only recorded here and the test body goes on.
  EXPECT_EQ(st, STATUS_SUCCESS) << nt_errstr(st);
}

Backend::~Backend() {
  if (methods_ != nullptr) {
    pdb_destroy(methods_);
  }
}

SamuPtr::SamuPtr() : p(samu_new(nullptr)) {}
SamuPtr::~SamuPtr() { nestmem_free(p); }

namespace {

// The directory of preloadable()'s links: made on first use, removed by the
// process that made it (not by forked children that end through exit()).
struct preload_links {
  std::string dir;
  pid_t owner = -1;
  ~preload_links() {
    if (!dir.empty() && getpid() == owner) {
      nftw(
          dir.c_str(),
          [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 4,
          FTW_DEPTH | FTW_PHYS);
    }
  }
};

}  // namespace

std::string preloadable(const std::string &path) {
  if (path.find_first_of(" \t\n:") == std::string::npos) {
    return path;
  }
  static preload_links links;
  if (links.dir.empty()) {
    // The base is fixed because a directory from TMPDIR could itself hold a blank or colon.
    char templ[] = "/tmp/kovpreload.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
      ADD_FAILURE() << "mkdtemp for a link to " << path << ": " << strerror(errno);
      return path;
    }
    links.dir = templ;
    links.owner = getpid();
  }
  std::string link = links.dir + "/" + path.substr(path.rfind('/') + 1);
  // An existing link is accepted, so asking again for the same path yields the same link.
  if (symlink(path.c_str(), link.c_str()) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "symlink " << link << " -> " << path << ": " << strerror(errno);
  }
  return link;
}

int take_settings_options(int argc, char **argv) {
  int i = 1;
  while (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
    std::string err;
    if (!settings_set_option(argv[i + 1], &err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return -1;
    }
    i += 2;
  }
  return i;
}

std::string asan_runtime() {
  std::string found;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("libasan") != std::string::npos) {
          *static_cast<std::string *>(data) = name;
        }
        return 0;
      },
      &found);
  return found;
}

void rerun_current_test(const std::string &preload, const std::vector<std::string> &env) {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> vars;
  std::string asan_options = "verify_asan_link_order=0";
  for (char **e = environ; *e != nullptr; e++) {
    if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
      // Inherited sanitizer options are kept, with the extra one added behind them. An inherited
      // LD_PRELOAD is dropped, leaving only the shim asked for.
      asan_options = std::string(*e + 13) + ":" + asan_options;
    } else if (strncmp(*e, "LD_PRELOAD=", 11) != 0) {
      vars.push_back(*e);
    }
  }
  vars.push_back("ASAN_OPTIONS=" + asan_options);
  if (!preload.empty()) {
    vars.push_back("LD_PRELOAD=" + preloadable(preload));
  }
  vars.insert(vars.end(), env.begin(), env.end());
  // These pointers refer into the strings of `vars`, so it must be complete by now: a later
  // push_back could move them.
  std::vector<char *> envp;
  for (auto &v : vars) {
    envp.push_back(v.data());
  }
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  std::vector<char *> argv = {self, filter.data(), nullptr};

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execve(self, argv.data(), envp.data());
    _exit(127);
  }
  // While this process held a write end, the loop below would never see the end of the output.
  // Reading comes before waitpid() because a child facing a full pipe would not exit.
  close(out[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) {
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus)) << output;
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the test failed in the new process:\n" << output;
  // A filter that matched nothing would pass as well.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// argv[0] must be present and be a path, as execv() does not search PATH. _exit() skips the exit
// handlers and static destructors inherited from the parent.
void exec_or_exit(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const auto &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace kovtest
