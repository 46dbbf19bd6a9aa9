// The host's view of Unix users: a passwd(5) file indexed by name, or the
// system's name service.
//
// The file is trusted no more than any input: lines that do not have the
// seven fields, a name and numeric ids are skipped, and the index holds only
// what the file holds.
#include "unix_users.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "settings.h"

namespace {

struct Entry {
  std::string name, passwd, gecos, dir, shell;
  uid_t uid;
  gid_t gid;
};

struct Index {
  bool valid = false;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};
  struct timespec read_at = {0, 0};  // when the reading began
  std::unordered_map<std::string, Entry> users;
};
Index g_index;

bool parse_id(std::string_view s, unsigned long *out) {
  if (s.empty() || s.size() > 10) {
    return false;
  }
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 0xffffffffUL) {
    return false;
  }
  *out = v;
  return true;
}

// One line, without its newline; false when it is not a passwd entry.
bool parse_line(std::string_view line, Entry *e) {
  std::string_view f[7];
  size_t n = 0;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); i++) {
    if (i == line.size() || line[i] == ':') {
      if (n == 7) {
        return false;
      }
      f[n++] = line.substr(start, i - start);
      start = i + 1;
    }
  }
  unsigned long uid = 0, gid = 0;
  if (n != 7 || f[0].empty() || !parse_id(f[2], &uid) || !parse_id(f[3], &gid)) {
    return false;
  }
  e->name = f[0];
  e->passwd = f[1];
  e->uid = static_cast<uid_t>(uid);
  e->gid = static_cast<gid_t>(gid);
  e->gecos = f[4];
  e->dir = f[5];
  e->shell = f[6];
  return true;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t nanoseconds(const struct timespec &t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// File times come from a clock that may run a tick behind, so a change made
// while (or just after) the file was read can carry the same times as the
// indexed file. An index of a file changed less than this before its reading
// began is not trusted: the next lookup reads the file again.
constexpr int64_t kTimestampSlackNs = 50 * 1000 * 1000;

bool changed_near_reading(const Index &idx) {
  int64_t changed = nanoseconds(idx.mtime) > nanoseconds(idx.ctime) ? nanoseconds(idx.mtime)
                                                                    : nanoseconds(idx.ctime);
  return changed + kTimestampSlackNs > nanoseconds(idx.read_at);
}

// The index for `path`, rebuilt when the file is not the one indexed. Null
// when the file cannot be read.
const Index *index_for(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    g_index = Index{};
    return nullptr;
  }
  if (g_index.valid && g_index.path == path && g_index.dev == st.st_dev &&
      g_index.ino == st.st_ino && g_index.size == st.st_size &&
      same_time(g_index.mtime, st.st_mtim) && same_time(g_index.ctime, st.st_ctim) &&
      !changed_near_reading(g_index)) {
    return &g_index;
  }
  struct timespec read_at;
  clock_gettime(CLOCK_REALTIME, &read_at);
  FILE *fp = fopen(path, "re");
  if (fp == nullptr) {
    g_index = Index{};
    return nullptr;
  }
  struct stat fst;
  if (fstat(fileno(fp), &fst) != 0) {
    fclose(fp);
    g_index = Index{};
    return nullptr;
  }
  Index fresh;
  fresh.path = path;
  fresh.dev = fst.st_dev;
  fresh.ino = fst.st_ino;
  fresh.size = fst.st_size;
  fresh.mtime = fst.st_mtim;
  fresh.ctime = fst.st_ctim;
  fresh.read_at = read_at;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, fp)) >= 0) {
    std::string_view l(line, static_cast<size_t>(len));
    if (!l.empty() && l.back() == '\n') {
      l.remove_suffix(1);
    }
    Entry e;
    if (parse_line(l, &e)) {
      fresh.users.try_emplace(e.name, std::move(e));  // the first entry of a name wins
    }
  }
  free(line);
  fclose(fp);
  fresh.valid = true;
  g_index = std::move(fresh);
  return &g_index;
}

struct passwd *copy_entry(NESTMEM_CTX *ctx, const char *name, const char *passwd, uid_t uid,
                          gid_t gid, const char *gecos, const char *dir, const char *shell) {
  auto *pw =
      static_cast<struct passwd *>(nestmem_zero(ctx, sizeof(struct passwd), "struct passwd"));
  if (pw == nullptr) {
    return nullptr;
  }
  pw->pw_name = nestmem_strdup(pw, name != nullptr ? name : "");
  pw->pw_passwd = nestmem_strdup(pw, passwd != nullptr ? passwd : "");
  pw->pw_gecos = nestmem_strdup(pw, gecos != nullptr ? gecos : "");
  pw->pw_dir = nestmem_strdup(pw, dir != nullptr ? dir : "");
  pw->pw_shell = nestmem_strdup(pw, shell != nullptr ? shell : "");
  pw->pw_uid = uid;
  pw->pw_gid = gid;
  if (pw->pw_name == nullptr || pw->pw_passwd == nullptr || pw->pw_gecos == nullptr ||
      pw->pw_dir == nullptr || pw->pw_shell == nullptr) {
    nestmem_free(pw);
    return nullptr;
  }
  return pw;
}

struct passwd *from_system(NESTMEM_CTX *ctx, const char *name) {
  std::vector<char> buf(1024);
  struct passwd pwbuf;
  struct passwd *result = nullptr;
  for (;;) {
    int rc = getpwnam_r(name, &pwbuf, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) {
      return nullptr;
    }
    break;
  }
  return copy_entry(ctx, result->pw_name, result->pw_passwd, result->pw_uid, result->pw_gid,
                    result->pw_gecos, result->pw_dir, result->pw_shell);
}

}  // namespace

struct passwd *Get_Pwnam_alloc(NESTMEM_CTX *ctx, const char *name) {
  if (name == nullptr || *name == '\0') {
    return nullptr;
  }
  try {
    const char *path = lp_unix_passwd_file();
    if (path == nullptr || *path == '\0') {
      return from_system(ctx, name);
    }
    const Index *idx = index_for(path);
    if (idx == nullptr) {
      return nullptr;
    }
    auto it = idx->users.find(name);
    if (it == idx->users.end()) {
      return nullptr;
    }
    const Entry &e = it->second;
    return copy_entry(ctx, e.name.c_str(), e.passwd.c_str(), e.uid, e.gid, e.gecos.c_str(),
                      e.dir.c_str(), e.shell.c_str());
  } catch (...) {
    // Out of memory while indexing: no answer rather than an exception in the caller.
    g_index = Index{};
    return nullptr;
  }
}

void unix_users_flush_cache(void) { g_index = Index{}; }
