// The generated domain SID's file: read, and made once.
//
// Made as a whole: a temporary file in the same directory gets the text, its
// mode and a sync, and only then a link at the final name. link(2), unlike
// rename(2), never replaces a file that is there: two first commands at once
// make one SID between them, the second reads the first's. A kill or a
// failure at any step leaves no file at the name, or the whole one; at worst
// a temporary file "domain-sid.XXXXXX" that nothing reads.
#include "domain_sid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dom_sid.h"

namespace {

constexpr const char *kFileName = "domain-sid";
constexpr const char *kHeader =
    "# The domain SID of this host, made at random when its first password file\n"
    "# was made. Every account's SID is this SID followed by its RID: changing it\n"
    "# changes them all. A \"domain sid\" in the settings file beside takes its place.\n";

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string cause(const std::string &what, int err) { return what + ": " + strerror(err); }

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The directory's entry made durable; a file system that cannot sync a
// directory (EINVAL) has nothing more to do.
bool sync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = fsync(fd) == 0 || errno == EINVAL;
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

}  // namespace

std::string domain_sid_file_beside(const std::string &settings_path) {
  std::string dir = dir_of(settings_path);
  return (dir == "/" ? "" : dir) + "/" + kFileName;
}

enum domain_sid_file_read_result domain_sid_file_read(const std::string &path, std::string *sid,
                                                      std::string *error) {
  FILE *fp = fopen(path.c_str(), "re");
  if (fp == nullptr) {
    if (errno == ENOENT) {
      return DOMAIN_SID_FILE_MISSING;
    }
    *error = cause("cannot open " + path, errno);
    return DOMAIN_SID_FILE_BAD;
  }
  char buf[256];
  unsigned lineno = 0;
  std::string found;
  std::string failure;
  while (failure.empty() && fgets(buf, sizeof buf, fp) != nullptr) {
    lineno++;
    const std::string where = path + ":" + std::to_string(lineno) + ": ";
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
      buf[--len] = '\0';
    } else if (!feof(fp)) {
      failure = where + "line too long";
      break;
    }
    std::string line(buf, len);
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') {
      continue;
    }
    line = line.substr(b, line.find_last_not_of(" \t\r") + 1 - b);
    struct dom_sid parsed;
    if (!found.empty()) {
      failure = where + "a second SID; the file holds one";
    } else if (!dom_sid_parse_domain(line.c_str(), &parsed)) {
      failure = where + "\"" + line + "\" is not a domain SID of the form S-1-5-21-a-b-c";
    } else {
      found = line;
    }
  }
  if (failure.empty() && ferror(fp) != 0) {
    failure = "cannot read " + path;
  }
  fclose(fp);
  if (failure.empty() && found.empty()) {
    failure = path + ": no SID in the file";
  }
  if (!failure.empty()) {
    *error = failure;
    return DOMAIN_SID_FILE_BAD;
  }
  *sid = found;
  return DOMAIN_SID_FILE_READ;
}

bool domain_sid_file_make(const std::string &path, std::string *sid, bool *made,
                          std::string *error) {
  *made = false;
  struct dom_sid fresh;
  if (!dom_sid_make_random_domain(&fresh)) {
    *error = cause("cannot draw a random domain SID for " + path, errno);
    return false;
  }
  struct dom_sid_buf text;
  dom_sid_str_buf(&fresh, &text);
  const std::string dir = dir_of(path);
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = cause("cannot make " + path, errno);
    return false;
  }
  const bool written = fchmod(fd, 0644) == 0 &&
                       write_all(fd, std::string(kHeader) + text.buf + "\n") && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && written) {
    err = errno;
  }
  if (!written || link(tmp.c_str(), path.c_str()) != 0) {
    err = written ? errno : err;
    unlink(tmp.c_str());
    if (written && err == EEXIST) {
      // Made meanwhile by another process: that one is the host's.
      return domain_sid_file_read(path, sid, error) == DOMAIN_SID_FILE_READ;
    }
    *error = cause("cannot make " + path, err);
    return false;
  }
  unlink(tmp.c_str());
  if (!sync_dir(dir)) {
    // Not durable: a crash could take it, and the accounts made under it
    // would change their SIDs. Taken back, so that the next try makes it.
    err = errno;
    unlink(path.c_str());
    *error = cause("cannot make " + path + " durable (its directory did not sync)", err);
    return false;
  }
  *sid = text.buf;
  *made = true;
  return true;
}
