// add --print: the line an add would write, and nothing written.
//
// The line is the backend's own: kovadmin knows nothing of its layout. A
// second instance of the backend adds the account to a new file in a
// private scratch directory, the line is read back from there, and the
// directory goes. The account it is given carries a stand-in for the NT
// hash, never the hash of the password read: the scratch file holds no
// secret, and the stand-in's hex text is what becomes X's in the printed
// line (an NT hash is as good as the password to whoever reads it, so it is
// never printed, not even on request).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kovadmin.h"

namespace kovadmin {

namespace {

constexpr size_t kHashLen = 16;
// The stand-in: a pattern no real hash is expected to have, and whose hex
// text (either case) cannot be mistaken for anything else of the line.
constexpr uint8_t kStandInByte = 0xA5;

// A private directory that goes, with what is in it, when this does.
class ScratchDir {
 public:
  ScratchDir() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/kovadmin-print.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchDir() {
    if (path_.empty()) {
      return;
    }
    if (DIR *d = opendir(path_.c_str())) {
      while (const struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
          unlinkat(dirfd(d), e->d_name, 0);
        }
      }
      closedir(d);
    }
    rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

struct ScratchBackend {
  struct pdb_methods *methods = nullptr;
  ~ScratchBackend() {
    if (methods != nullptr) {
      pdb_destroy(methods);
    }
  }
};

bool read_whole(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return n == 0;
}

// Replaces the last run of `hex` (either case) in `line` with X's.
bool mask(std::string *line, const std::string &hex) {
  std::string lower = hex;
  for (char &ch : lower) {
    ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  }
  size_t at = line->rfind(hex);
  if (at == std::string::npos) {
    at = line->rfind(lower);
  }
  if (at == std::string::npos) {
    return false;
  }
  line->replace(at, hex.size(), hex.size(), 'X');
  return true;
}

int cannot(const std::string &why) {
  complain("add: cannot make the line to print: " + why);
  return kExitFailed;
}

}  // namespace

int print_new_line(struct samu *acct) {
  const bool has_nt = pdb_get_nt_passwd(acct) != nullptr;
  uint8_t stand_in[kHashLen];
  memset(stand_in, kStandInByte, sizeof stand_in);
  if (has_nt && !pdb_set_nt_passwd(acct, stand_in, PDB_CHANGED)) {
    return cannot("out of memory");
  }
  if (pdb_get_lanman_passwd(acct) != nullptr) {  // add stores none; a guard all the same
    return cannot("the account record has a LAN Manager hash");
  }
  ScratchDir dir;
  if (dir.path().empty()) {
    return cannot(std::string("no scratch directory: ") + strerror(errno));
  }
  const std::string file = dir.path() + "/kovpasswd";
  ScratchBackend scratch;
  NTSTATUS st = pdb_construct("kovpasswd", file.c_str(), &scratch.methods);
  if (st != STATUS_SUCCESS) {
    scratch.methods = nullptr;
    return cannot(status_text(st));
  }
  if ((st = pdb_call_create_file(scratch.methods)) != STATUS_SUCCESS ||
      (st = pdb_call_add_sam_account(scratch.methods, acct)) != STATUS_SUCCESS) {
    return cannot(status_text(st));
  }
  std::string line;
  if (!read_whole(file, &line) || line.empty()) {
    return cannot("the scratch file cannot be read back");
  }
  std::string hex;
  for (uint8_t b : stand_in) {
    char two[3];
    snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  if (has_nt && !mask(&line, hex)) {
    return cannot("the hash field is not where it can be hidden");
  }
  fwrite(line.data(), 1, line.size(), stdout);
  notice("add: nothing written (--print); the hash fields are shown as X's");
  return kExitOk;
}

}  // namespace kovadmin
