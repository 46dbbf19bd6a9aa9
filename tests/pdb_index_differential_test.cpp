// The lookups of one long-lived backend instance, which keeps an index of
// the file, against those of a fresh instance, which scans the file as it is,
// after random changes made by other processes: adds, in-place updates and
// deletes by the store (forked children with their own instances), files
// renamed over the password file, appends of raw text at the end (a last
// line without its newline, completed later), and rewrites in place of the
// same size by a writer that takes the lock but ignores the rules (lines
// swapped or rotated: every line's bytes kept, their places changed). Every
// answer by name (first, middle, last, missing, duplicate, another case) and
// by SID must be the fresh instance's. Seeds are fixed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;

constexpr unsigned kUsers = 40;
constexpr unsigned kFirstUid = 3000;

std::string user(unsigned i) {
  char name[16];
  snprintf(name, sizeof name, "u%03u", i);
  return name;
}

std::string hash_text(const uint8_t *h) {
  return h == nullptr ? "-" : std::string(reinterpret_cast<const char *>(h), 16);
}

// What a lookup answered, in a form to compare.
std::string answer_of(NTSTATUS status, const struct samu *acct) {
  std::string out = "status " + std::to_string(status);
  if (status == STATUS_SUCCESS) {
    struct dom_sid_buf buf;
    out += " name " + std::string(pdb_get_username(acct));
    out += " lm " + hash_text(pdb_get_lanman_passwd(acct));
    out += " nt " + hash_text(pdb_get_nt_passwd(acct));
    out += " flags " + std::to_string(pdb_get_acct_ctrl(acct));
    out += " lct " + std::to_string(static_cast<long long>(pdb_get_pass_last_set_time(acct)));
    out += " sid " + std::string(dom_sid_str_buf(pdb_get_user_sid(acct), &buf));
  }
  return out;
}

std::string by_name(const kovtest::Backend &b, const std::string &name) {
  kovtest::SamuPtr acct;
  return answer_of(pdb_call_getsampwnam(b.methods(), acct, name.c_str()), acct);
}

std::string by_sid(const kovtest::Backend &b, uint32_t uid) {
  struct dom_sid sid;
  EXPECT_TRUE(sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(uid)));
  kovtest::SamuPtr acct;
  return answer_of(pdb_call_getsampwsid(b.methods(), acct, &sid), acct);
}

// Runs `body` in a forked child and waits for it; its exit status.
template <typename Body>
int in_child(Body &&body) {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(body());
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The exclusive lock on byte 0, as every writer takes it; fails the child
// with 3.
bool lock_exclusively(int fd) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  return fcntl(fd, F_SETLKW, &fl) == 0;
}

class IndexDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string users;
    for (unsigned i = 0; i < kUsers; i++) {
      users += kovtest::passwd_line(user(i), kFirstUid + i);
    }
    kovtest::write_file(td.file("passwd"), users);
    kovtest::reset_settings({{"unix passwd file", td.file("passwd")}});
    unix_users_flush_cache();
  }
  void TearDown() override { kovtest::reset_settings(); }

  std::string path() const { return td.file("kovpasswd"); }

  // A random line of the file's kinds: mostly records of the known users
  // (some with another uid, so a SID lookup passes over them), and now and
  // then a comment, a malformed line or a line longer than the reader takes.
  std::string random_line(std::mt19937 &rng) {
    const unsigned i = rng() % kUsers;
    const unsigned uid = rng() % 8 == 0 ? kFirstUid + rng() % kUsers : kFirstUid + i;
    const unsigned char b = static_cast<unsigned char>(rng());
    switch (rng() % 16) {
      case 0:
        return "# a comment\n";
      case 1:
        return user(i) + ":notanumber:" + hex32(b) + ":\n";
      case 2: {
        std::string line = kov_line(user(i), uid, hex32(b), hex32(b ^ 0x5A));
        line.insert(line.size() - 1, std::string(200, 'z'));  // cut by the reader
        return line;
      }
      default:
        return kov_line(user(i), uid, hex32(b), hex32(b ^ 0x5A), "U          ",
                        rng() % 2 ? "00000000" : "6A0B1C2D");
    }
  }
  std::string random_file(std::mt19937 &rng) {
    std::string text;
    const unsigned n = 5 + rng() % 30;
    for (unsigned k = 0; k < n; k++) {
      text += random_line(rng);
    }
    return text;
  }

  // One change by another process.
  void change(std::mt19937 &rng) {
    const unsigned i = rng() % kUsers;
    const unsigned char b = static_cast<unsigned char>(rng());
    const std::string file = path();
    switch (rng() % 7) {
      case 0:  // an add by the store (a refusal of a name that is there is fine)
        in_child([&] {
          kovtest::Backend be(file);
          kovtest::SamuPtr acct;
          struct passwd *pw = Get_Pwnam_alloc(nullptr, user(i).c_str());
          if (pw == nullptr || samu_set_unix(acct, pw) != STATUS_SUCCESS) {
            return 2;
          }
          nestmem_free(pw);
          uint8_t h[16];
          memset(h, b, sizeof h);
          pdb_set_lanman_passwd(acct, h, PDB_SET);
          pdb_set_nt_passwd(acct, h, PDB_SET);
          pdb_set_acct_ctrl(acct, ACB_NORMAL, PDB_SET);
          pdb_call_add_sam_account(be.methods(), acct);
          return 0;
        });
        return;
      case 1:
      case 2:  // an in-place update by the store
        in_child([&] {
          kovtest::Backend be(file);
          kovtest::SamuPtr acct;
          if (pdb_call_getsampwnam(be.methods(), acct, user(i).c_str()) != STATUS_SUCCESS) {
            return 0;
          }
          uint8_t h[16];
          memset(h, b, sizeof h);
          pdb_set_nt_passwd(acct, h, PDB_CHANGED);
          pdb_call_update_sam_account(be.methods(), acct);
          return 0;
        });
        return;
      case 3:  // a delete by the store: a replacement
        in_child([&] {
          kovtest::Backend be(file);
          kovtest::SamuPtr acct;
          if (pdb_call_getsampwnam(be.methods(), acct, user(i).c_str()) == STATUS_SUCCESS) {
            pdb_call_delete_sam_account(be.methods(), acct);
          }
          return 0;
        });
        return;
      case 4: {  // another file renamed over it, under the old one's lock
        const std::string text = random_file(rng);
        ASSERT_EQ(in_child([&] {
                    const std::string tmp = file + ".new";
                    int fd = open(file.c_str(), O_RDWR);
                    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    if (fd < 0 || out < 0 || !lock_exclusively(fd) ||
                        write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                        fsync(out) != 0 || rename(tmp.c_str(), file.c_str()) != 0) {
                      return 3;
                    }
                    return 0;
                  }),
                  0);
        return;
      }
      case 5: {  // raw text appended at the end: a line, or a part of one
        std::string text = random_line(rng);
        if (rng() % 3 == 0) {
          text.resize(rng() % text.size());
        }
        ASSERT_EQ(in_child([&] {
                    int fd = open(file.c_str(), O_RDWR);
                    if (fd < 0 || !lock_exclusively(fd)) {
                      return 3;
                    }
                    const off_t end = lseek(fd, 0, SEEK_END);
                    return pwrite(fd, text.data(), text.size(), end) ==
                                   static_cast<ssize_t>(text.size())
                               ? 0
                               : 3;
                  }),
                  0);
        return;
      }
      default: {  // lines swapped or rotated in place, the size kept
        const unsigned pick = static_cast<unsigned>(rng());
        ASSERT_EQ(in_child([&] {
                    int fd = open(file.c_str(), O_RDWR);
                    if (fd < 0 || !lock_exclusively(fd)) {
                      return 3;
                    }
                    std::string text;
                    char buf[4096];
                    for (ssize_t n;
                         (n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
                      text.append(buf, static_cast<size_t>(n));
                    }
                    // The complete lines; a last line without its newline stays last.
                    std::vector<std::string> lines;
                    size_t at = 0;
                    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
                      lines.push_back(text.substr(at, nl + 1 - at));
                    }
                    const std::string rest = text.substr(at);
                    if (lines.size() < 2) {
                      return 0;
                    }
                    const size_t a = pick % lines.size();
                    const size_t c = (pick / 7) % lines.size();
                    if (pick % 2 == 0) {
                      std::swap(lines[a], lines[c]);
                    } else {
                      const size_t lo = std::min(a, c);
                      const size_t hi = std::max(a, c);
                      std::rotate(lines.begin() + static_cast<long>(lo),
                                  lines.begin() + static_cast<long>(lo) + 1,
                                  lines.begin() + static_cast<long>(hi) + 1);
                    }
                    std::string out;
                    for (const std::string &l : lines) {
                      out += l;
                    }
                    out += rest;
                    return pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size())
                               ? 0
                               : 3;
                  }),
                  0);
        return;
      }
    }
  }

  kovtest::TempDir td;
};

TEST_F(IndexDifferential, EveryAnswerIsTheScansAfterChangesByOtherProcesses) {
  for (unsigned seed = 1; seed <= 8; seed++) {
    std::mt19937 rng(seed);
    kovtest::write_file(path(), random_file(rng));
    kovtest::Backend kept(path());
    for (unsigned step = 0; step < 80; step++) {
      change(rng);
      for (unsigned k = 0; k < 6; k++) {
        std::string name = user(rng() % (kUsers + 4));  // a few never in the file
        if (rng() % 5 == 0) {
          name[0] = 'U';  // the reader's case rule
        }
        const std::string scanned = [&] {
          kovtest::Backend fresh(path());
          return by_name(fresh, name);
        }();
        ASSERT_EQ(by_name(kept, name), scanned)
            << "seed " << seed << " step " << step << " name " << name << "\n"
            << kovtest::read_file(path());
      }
      for (unsigned k = 0; k < 3; k++) {
        const uint32_t uid = kFirstUid + rng() % (kUsers + 4);
        const std::string scanned = [&] {
          kovtest::Backend fresh(path());
          return by_sid(fresh, uid);
        }();
        ASSERT_EQ(by_sid(kept, uid), scanned)
            << "seed " << seed << " step " << step << " uid " << uid << "\n"
            << kovtest::read_file(path());
      }
    }
  }
}

}  // namespace
