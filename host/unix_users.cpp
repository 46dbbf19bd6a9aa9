// The host's view of Unix users: a passwd(5) file, or the system's name
// service.
//
// The file is trusted no more than any input: lines that do not have the
// seven fields, a name and numeric ids are skipped, nothing read is kept
// beyond one copy of the file in the index, and an index is made only of a
// file that fits the index's 32-bit offsets.
//
// States of the file's cache (g_state):
//   unknown   nothing known; the next lookup stats the file.
//   counted   the file's identity is known and `lookups` counts the lookups
//             of it; each lookup reads the file up to the first line of the
//             name.
//   indexed   the file is held in memory with a table by name; a lookup
//             that finds the file unchanged probes the table.
// Any change of the identity (path, device, inode, size, times) goes back to
// counted with a count of 1. Pinning checks the identity once and lets the
// lookups until the last unpin skip the check; without an index they go
// through a cursor (unix_users_index.h), and to an index once the cursor
// has read the file kCursorRounds times over.
//
// "No such user" is said only after the whole file was read (or the index
// made of it was probed). A file that cannot be stat'ed or opened, a read
// that fails on any of these paths, or memory that runs short is recorded in
// g_failure and the lookup gives no answer: the user may stand where the
// read failed.
#include "unix_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "owners.h"
#include "passwd_lines.h"
#include "settings.h"
#include "unix_users_index.h"

namespace {

using passwd_lines::Fields;
using passwd_lines::LineReader;
using passwd_lines::parse_passwd_line;
using passwd_lines::PasswdLine;
using passwd_lines::starts_with_name;

// A pinned run whose cursor has read the file this many times over (its
// lookups do not come in the file's order) is answered from an index instead.
constexpr size_t kCursorRounds = 3;

// The last lookup's failure. Fixed buffers: recording it allocates nothing,
// so running out of memory can be recorded too. A name is at most 255 bytes
// here; a longer one is cut (the account file holds no longer names).
struct Failure {
  bool set = false;
  unix_users_failure pub = {};
  char path[4096] = "";
  char name[256] = "";
};
Failure g_failure;

// Records that the lookup could not look, with the errno of the failed call;
// null, for the caller to return.
struct passwd *could_not_look(unix_users_cause cause, int err, const char *path) {
  g_failure.set = true;
  g_failure.pub.cause = cause;
  g_failure.pub.err = err != 0 ? err : EIO;
  snprintf(g_failure.path, sizeof g_failure.path, "%s", path);
  return nullptr;
}

// A passwd record under `ctx` with its five texts in one child of it (two
// allocations, whatever the entry).
struct passwd *copy_entry(NESTMEM_CTX *ctx, const Fields &e) {
  const std::string_view texts[] = {e.name, e.passwd, e.gecos, e.dir, e.shell};
  size_t total = 0;
  for (std::string_view t : texts) {
    total += t.size() + 1;
  }
  auto *pw =
      static_cast<struct passwd *>(nestmem_zero(ctx, sizeof(struct passwd), "struct passwd"));
  char *block = pw != nullptr ? static_cast<char *>(nestmem_zero(pw, total, "char")) : nullptr;
  if (block == nullptr) {
    nestmem_free(pw);
    return nullptr;
  }
  char *copies[5];
  for (size_t i = 0; i < 5; i++) {
    copies[i] = block;
    memcpy(block, texts[i].data(), texts[i].size());
    block += texts[i].size() + 1;  // the zeroed block ends each text
  }
  pw->pw_name = copies[0];
  pw->pw_passwd = copies[1];
  pw->pw_gecos = copies[2];
  pw->pw_dir = copies[3];
  pw->pw_shell = copies[4];
  pw->pw_uid = e.uid;
  pw->pw_gid = e.gid;
  return pw;
}

// What a lookup gives for a found entry: a copy of it under `ctx`, or, when
// `uid` is set, only its uid (no copy, nothing allocated).
struct Want {
  NESTMEM_CTX *ctx = nullptr;
  uid_t *uid = nullptr;
};

// What the lookups return for "found" when the caller wanted the uid alone:
// never handed out of this file, and never written.
struct passwd g_found_uid_only = {};

// The copy of a found entry (or its uid alone); memory that runs short is no
// answer either.
struct passwd *answer(const Want &w, const Fields &e) {
  if (w.uid != nullptr) {
    *w.uid = e.uid;
    return &g_found_uid_only;
  }
  struct passwd *pw = copy_entry(w.ctx, e);
  return pw != nullptr ? pw : could_not_look(UNIX_USERS_NO_MEMORY, ENOMEM, "");
}

// The first entry of `name` in the file at `path`, read up to that line.
struct passwd *scan_for(const Want &w, const char *path, std::string_view name) {
  UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return could_not_look(UNIX_USERS_UNREADABLE, errno, path);
  }
  LineReader reader(file.get());
  PasswdLine line;
  while (reader.next_of(name, &line)) {
    Fields e;
    if (parse_passwd_line(line.text, &e)) {
      return answer(w, e);
    }
  }
  // The user may stand behind a read that failed: no answer, not "no user".
  return reader.error() != 0 ? could_not_look(UNIX_USERS_READ_ERROR, reader.error(), path)
                             : nullptr;
}

// What identifies the file as the one read before.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};
};

FileId id_of(const struct stat &st) {
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const FileId &a, const FileId &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime);
}

int64_t nanoseconds(const struct timespec &t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// File times come from a clock that may run a tick behind, so a change made
// while (or just after) the file was read can carry the same times as the
// file read. A file changed less than this before its reading began is not
// indexed: its lookups read the file each time until it has been quiet.
constexpr int64_t kTimestampSlackNs = 50 * 1000 * 1000;

struct timespec now() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Whether the file was changed so shortly before `at` that a change after
// `at` could carry the same times.
bool changed_shortly_before(const FileId &id, const struct timespec &at) {
  int64_t changed =
      nanoseconds(id.mtime) > nanoseconds(id.ctime) ? nanoseconds(id.mtime) : nanoseconds(id.ctime);
  return changed + kTimestampSlackNs > nanoseconds(at);
}

struct State {
  bool known = false;  // `path` and `id` name the file the rest is about
  std::string path;
  FileId id;
  unsigned lookups = 0;
  std::unique_ptr<UserIndex> index;
  std::unique_ptr<UserCursor> cursor;  // only while pinned
  bool index_trusted = false;          // read long enough after the file's last change
  bool index_failed = false;           // the file could not be indexed (too large)
  int pin_depth = 0;
  std::string pinned_path;  // the file as the first pin found it ...
  int pinned_error = 0;     // ... could not be stat'ed (its errno)
};
State g_state;

void forget() {
  g_state.known = false;
  g_state.path.clear();
  g_state.lookups = 0;
  g_state.index.reset();
  g_state.index_trusted = false;
  g_state.index_failed = false;
  g_state.cursor.reset();
}

// Stat the file at `path` and bring the state to it: false, errno set, when
// it cannot be stat'ed.
bool check_file(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    ErrnoKeeper keep;
    forget();
    return false;
  }
  FileId id = id_of(st);
  if (!g_state.known || g_state.path != path || !same_file(g_state.id, id)) {
    forget();
    g_state.known = true;
    g_state.path = path;
    g_state.id = id;
  }
  return true;
}

// Index the file at `path` when that pays: from the kUnixUsersIndexFromLookup-th
// lookup of a file that has been quiet long enough to trust its times, and
// when a pinned run asks for it (trusted or not: a pinned lookup checks
// nothing). The state's identity becomes that of the file read.
void maybe_index(const char *path, bool pinned) {
  struct timespec at = now();
  if (g_state.index || (!pinned && (g_state.lookups < kUnixUsersIndexFromLookup ||
                                    changed_shortly_before(g_state.id, at)))) {
    return;
  }
  UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (file.get() < 0 || fstat(file.get(), &st) != 0) {
    return;
  }
  auto index = std::make_unique<UserIndex>();
  if (index->build(file.get(), st.st_size)) {
    g_state.id = id_of(st);
    g_state.index = std::move(index);
    g_state.index_trusted = !changed_shortly_before(g_state.id, at);
    g_state.cursor.reset();
  } else {
    g_state.index_failed = true;
  }
}

// A pinned lookup without an index: the cursor, made at the first one, while
// the lookups come about in the file's order; an index once they do not.
struct passwd *from_cursor(const Want &w, const char *path, const char *name) {
  if (!g_state.cursor) {
    auto cursor = std::make_unique<UserCursor>();
    if (!cursor->open(path)) {
      return scan_for(w, path, name);  // which finds out why
    }
    g_state.cursor = std::move(cursor);
  }
  if (g_state.cursor->lines_read() > kCursorRounds * (g_state.cursor->lines() + 1) &&
      !g_state.index_failed) {
    maybe_index(path, true);  // drops the cursor when it makes the index
  }
  Fields e;
  if (g_state.index) {
    return g_state.index->find(name, &e) ? answer(w, e) : nullptr;
  }
  if (g_state.cursor->find(name, &e)) {
    return answer(w, e);
  }
  int err = g_state.cursor->error();
  if (err != 0) {
    g_state.cursor.reset();  // the next lookup starts afresh
    return could_not_look(UNIX_USERS_READ_ERROR, err, path);
  }
  return nullptr;
}

struct passwd *from_file(const Want &w, const char *path, const char *name) {
  bool pinned = g_state.pin_depth > 0 && g_state.pinned_path == path;
  if (pinned && g_state.pinned_error != 0) {
    return could_not_look(UNIX_USERS_UNREADABLE, g_state.pinned_error, path);
  }
  if (!pinned || !g_state.known) {
    if (!check_file(path)) {
      return could_not_look(UNIX_USERS_UNREADABLE, errno, path);
    }
    g_state.lookups++;
    if (!pinned && !g_state.index_trusted) {
      g_state.index.reset();  // made while pinned of a file changed just before
    }
    if (!pinned) {
      maybe_index(path, false);
    }
  }
  if (g_state.index) {
    Fields e;
    return g_state.index->find(name, &e) ? answer(w, e) : nullptr;
  }
  return pinned ? from_cursor(w, path, name) : scan_for(w, path, name);
}

// Whether getpwnam_r's result, with no entry, means there is no such user.
// Its manual lists 0, ENOENT, ESRCH, EBADF and EPERM as what the name
// services give for an unknown name; anything else (EIO, EMFILE, ENFILE,
// ENOMEM, an ERANGE beyond our largest buffer, ...) is a lookup that failed.
bool means_no_such_user(int rc) {
  return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM;
}

// A signal may cut a name service's lookup short; trying again is what the
// caller would do. A few times, so that a storm of signals cannot hold us.
constexpr int kSystemLookupTries = 3;

struct passwd *from_system(const Want &w, const char *name) {
  std::vector<char> buf(1024);
  struct passwd pwbuf;
  struct passwd *result = nullptr;
  for (int interrupted = 0;;) {
    int rc = getpwnam_r(name, &pwbuf, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR && ++interrupted < kSystemLookupTries) {
      continue;
    }
    if (result != nullptr) {
      break;
    }
    if (means_no_such_user(rc)) {
      return nullptr;
    }
    return could_not_look(rc == ENOMEM ? UNIX_USERS_NO_MEMORY : UNIX_USERS_SYSTEM_ERROR, rc,
                          kUnixUsersSystem);
  }
  auto text = [](const char *s) { return std::string_view(s != nullptr ? s : ""); };
  return answer(
      w, Fields{text(result->pw_name), text(result->pw_passwd), text(result->pw_gecos),
                text(result->pw_dir), text(result->pw_shell), result->pw_uid, result->pw_gid});
}

}  // namespace

namespace {

struct passwd *look_up(const Want &w, const char *name) {
  try {
    const char *path = lp_unix_passwd_file();
    if (*path == '\0') {
      return from_system(w, name);
    }
    return from_file(w, path, name);
  } catch (...) {
    // Out of memory while reading: no answer rather than an exception in the caller.
    forget();
    return could_not_look(UNIX_USERS_NO_MEMORY, ENOMEM, "");
  }
}

// A lookup with its failure recorded for unix_users_last_failure().
struct passwd *look_up_recorded(const Want &w, const char *name) {
  g_failure.set = false;
  if (name == nullptr || *name == '\0') {
    return nullptr;
  }
  struct passwd *pw = look_up(w, name);
  if (pw == nullptr && g_failure.set) {
    if (g_failure.path[0] == '\0') {  // memory ran short: the path may be a copy that failed
      snprintf(g_failure.path, sizeof g_failure.path, "%s", lp_unix_passwd_file());
      if (g_failure.path[0] == '\0') {
        snprintf(g_failure.path, sizeof g_failure.path, "%s", kUnixUsersSystem);
      }
    }
    snprintf(g_failure.name, sizeof g_failure.name, "%s", name);
    g_failure.pub.path = g_failure.path;
    g_failure.pub.name = g_failure.name;
    errno = g_failure.pub.err;
  }
  return pw;
}

}  // namespace

struct passwd *Get_Pwnam_alloc(NESTMEM_CTX *ctx, const char *name) {
  Want w;
  w.ctx = ctx;
  return look_up_recorded(w, name);
}

bool unix_users_uid_of(const char *name, uid_t *uid) {
  Want w;
  w.uid = uid;
  return look_up_recorded(w, name) != nullptr;
}

const struct unix_users_failure *unix_users_last_failure(void) {
  return g_failure.set ? &g_failure.pub : nullptr;
}

void unix_users_clear_failure(void) { g_failure.set = false; }

void unix_users_flush_cache(void) {
  forget();
  g_state.pinned_error = 0;
}

void unix_users_pin(void) {
  if (g_state.pin_depth++ > 0) {
    return;
  }
  try {
    const char *path = lp_unix_passwd_file();
    g_state.pinned_path = path;
    g_state.pinned_error = *path != '\0' && !check_file(path) ? (errno != 0 ? errno : EIO) : 0;
    if (!g_state.index_trusted) {
      g_state.index.reset();
    }
  } catch (...) {
    // Out of memory: the lookups of this pin check the file as unpinned ones do.
    forget();
    g_state.pinned_path.clear();
    g_state.pinned_error = 0;
  }
}

void unix_users_unpin(void) {
  if (g_state.pin_depth > 0 && --g_state.pin_depth == 0) {
    g_state.cursor.reset();
    g_state.pinned_path.clear();
    g_state.pinned_error = 0;
  }
}
