// Hostile names, files and settings. Each must get a clear failure and change
// nothing: names with shell syntax given to the rename script, names that
// would forge a second record, a temporary path taken by a symlink, a
// password file that is a directory, a FIFO or unreadable, absurd log levels
// and settings files with garbage lines.
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>

#include "kovtest.h"
#include "reliability_support.h"

namespace {

using kovtest::Backend;
using kovtest::hex32;
using kovtest::kov_line;
using kovtest::passwd_line;
using kovtest::read_file;
using kovtest::SamuPtr;
using kovtest::TempDir;
using kovtest::write_file;

// Runs `fn` in a child process and gives its exit code; -1 when it did not
// finish within `seconds` (it is killed then).
int in_child(const std::function<int()> &fn, double seconds = 20) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    _exit(fn());
  }
  int status = reltest::wait_bounded(pid, seconds);
  if (status == -1) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool from_unix(struct samu *s, const char *name) {
  struct passwd *p = Get_Pwnam_alloc(nullptr, name);
  if (p == nullptr) {
    return false;
  }
  NTSTATUS st = samu_set_unix(s, p);
  nestmem_free(p);
  return st == STATUS_SUCCESS;
}

void set_hashes(struct samu *s, uint8_t byte) {
  uint8_t h[16];
  memset(h, byte, sizeof h);
  pdb_set_nt_passwd(s, h, PDB_SET);
  pdb_set_lanman_passwd(s, h, PDB_SET);
  pdb_set_acct_ctrl(s, ACB_NORMAL, PDB_SET);
}

// One backend operation on `pw` for the account "alice" (a Unix user);
// the result is the operation's status, or for the enumeration STATUS_SUCCESS
// when the search was set up.
struct HostileOp {
  const char *what;
  std::function<NTSTATUS(struct pdb_methods *)> run;
};

const std::vector<HostileOp> &all_ops() {
  static const std::vector<HostileOp> ops = {
      {"lookup by name",
       [](struct pdb_methods *m) {
         SamuPtr s;
         return pdb_call_getsampwnam(m, s, "alice");
       }},
      {"lookup by sid",
       [](struct pdb_methods *m) {
         SamuPtr s;
         struct dom_sid sid;
         sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(4000));
         return pdb_call_getsampwsid(m, s, &sid);
       }},
      {"add",
       [](struct pdb_methods *m) {
         SamuPtr s;
         if (!from_unix(s, "newbie")) {
           return STATUS_NO_SUCH_USER;
         }
         set_hashes(s, 0x44);
         return pdb_call_add_sam_account(m, s);
       }},
      {"update",
       [](struct pdb_methods *m) {
         SamuPtr s;
         if (!from_unix(s, "alice")) {
           return STATUS_NO_SUCH_USER;
         }
         set_hashes(s, 0x55);
         return pdb_call_update_sam_account(m, s);
       }},
      {"delete",
       [](struct pdb_methods *m) {
         SamuPtr s;
         if (!from_unix(s, "alice")) {
           return STATUS_NO_SUCH_USER;
         }
         return pdb_call_delete_sam_account(m, s);
       }},
      {"rename",
       [](struct pdb_methods *m) {
         SamuPtr s;
         if (!from_unix(s, "alice")) {
           return STATUS_NO_SUCH_USER;
         }
         return pdb_call_rename_sam_account(m, s, "renamed");
       }},
      {"enumerate",
       [](struct pdb_methods *m) {
         struct pdb_search *search = pdb_call_search_users(m, nullptr, 0);
         if (search == nullptr) {
           return STATUS_UNSUCCESSFUL;
         }
         pdb_search_destroy(search);
         return STATUS_SUCCESS;
       }},
  };
  return ops;
}

class ReliabilityHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ =
        passwd_line("alice", 4000) + passwd_line("newbie", 4001) + passwd_line("renamed", 4002);
    write_file(dir_.file("passwd"), users_, 0644);
    write_file(dir_.file("rename.sh"),
               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"" +
                   dir_.file("args") + "\"\necho >> \"" + dir_.file("args") + "\"\nexit 0\n",
               0755);
    kovtest::reset_settings({{"unix passwd file", dir_.file("passwd")},
                             {"rename user script", dir_.file("rename.sh") + " %uold %unew"}});
    pw_ = dir_.file("kovpasswd");
    before_ = kov_line("filler", 4100, hex32(1), hex32(2)) +
              kov_line("alice", 4000, hex32(0x0A), hex32(0x0B));
  }

  void add_unix_user(const std::string &name, unsigned uid) {
    users_ += passwd_line(name, uid);
    write_file(dir_.file("passwd"), users_, 0644);
    unix_users_flush_cache();
  }

  TempDir dir_;
  std::string users_;
  std::string pw_;
  std::string before_;
};

// Shell syntax in either name never reaches the script: the shell-safe
// substitution would drop it, so the script would act on another user than
// the file. Such a rename is refused before anything changes, and the script
// does not run.
TEST_F(ReliabilityHostile, ShellSyntaxInNamesRunsNothing) {
  const std::string pwned = dir_.file("pwned");
  const std::vector<std::string> attacks = {
      "x;touch " + pwned,          "$(touch " + pwned + ")",      "`touch " + pwned + "`",
      "x|touch " + pwned,          "x&&touch " + pwned,           "x>" + pwned,
      "x'$(touch " + pwned + ")'", "x\"$(touch " + pwned + ")\"", "x$IFS;touch$IFS" + pwned,
      "-x --help;touch " + pwned};
  unsigned uid = 5000;
  for (const std::string &name : attacks) {
    SCOPED_TRACE(name);
    // As the new name.
    write_file(pw_, before_);
    unlink(dir_.file("args").c_str());
    {
      Backend be(pw_);
      SamuPtr s;
      ASSERT_EQ(pdb_call_getsampwnam(be.methods(), s, "alice"), STATUS_SUCCESS);
      EXPECT_EQ(pdb_call_rename_sam_account(be.methods(), s, name.c_str()),
                STATUS_INVALID_ACCOUNT_NAME);
    }
    EXPECT_FALSE(kovtest::file_exists(pwned)) << "the new name ran a command";
    EXPECT_FALSE(kovtest::file_exists(dir_.file("args"))) << "the script ran";
    EXPECT_EQ(read_file(pw_), before_);

    // As the old name: an account with that name renamed to a plain one.
    add_unix_user(name, uid);
    const std::string with_old = before_ + kov_line(name, uid, hex32(3), hex32(4));
    write_file(pw_, with_old);
    unlink(dir_.file("args").c_str());
    {
      Backend be(pw_);
      SamuPtr s;
      ASSERT_EQ(pdb_call_getsampwnam(be.methods(), s, name.c_str()), STATUS_SUCCESS);
      EXPECT_EQ(pdb_call_rename_sam_account(be.methods(), s, "renamed"),
                STATUS_INVALID_ACCOUNT_NAME);
    }
    EXPECT_FALSE(kovtest::file_exists(pwned)) << "the old name ran a command";
    EXPECT_FALSE(kovtest::file_exists(dir_.file("args"))) << "the script ran";
    EXPECT_EQ(read_file(pw_), with_old);
    uid++;
  }
}

// A name that the line format cannot carry would, written as it is, make a
// line that reads back as another account (a forged uid and hashes after a
// ':', or a whole second line after a line break). Adding or renaming to such
// a name fails and leaves the file as it was.
TEST_F(ReliabilityHostile, NamesThatWouldForgeARecordAreRefused) {
  const std::string forged_fields =
      "0:" + hex32(0) + ":" + hex32(0) + ":[U          ]:LCT-00000000:";
  const std::vector<std::pair<const char *, std::string>> names = {
      {"colon with forged fields", "mallory:" + forged_fields},
      {"line break with a forged line", "x\nroot:" + forged_fields},
      {"carriage return and line break", "x\r\nroot:" + forged_fields},
      {"comment marker first", "#hidden"},
      {"too long to read back", std::string(200, 'n')},
  };
  for (const auto &[what, name] : names) {
    SCOPED_TRACE(what);
    write_file(pw_, before_);
    Backend be(pw_);
    {
      SamuPtr s;
      ASSERT_TRUE(from_unix(s, "alice"));
      ASSERT_TRUE(pdb_set_username(s, name.c_str(), PDB_CHANGED));
      EXPECT_NE(pdb_call_add_sam_account(be.methods(), s), STATUS_SUCCESS);
    }
    EXPECT_EQ(read_file(pw_), before_) << "add";
    {
      SamuPtr s;
      ASSERT_EQ(pdb_call_getsampwnam(be.methods(), s, "alice"), STATUS_SUCCESS);
      EXPECT_NE(pdb_call_rename_sam_account(be.methods(), s, name.c_str()), STATUS_SUCCESS);
    }
    EXPECT_EQ(read_file(pw_), before_) << "rename";
    SamuPtr root;
    EXPECT_NE(pdb_call_getsampwnam(be.methods(), root, "root"), STATUS_SUCCESS);
    EXPECT_NE(pdb_call_getsampwnam(be.methods(), root, "mallory"), STATUS_SUCCESS);
  }
}

// The path that a deletion's copy once had ("<file>.<pid>", known before the
// deletion starts) taken by a symlink, to an existing file or to nowhere:
// the copy's name is not that path any more, so the deletion goes through,
// follows nothing and leaves both files be.
TEST_F(ReliabilityHostile, SymlinkAtThePidPathIsNotFollowed) {
  const std::string precious = dir_.file("precious");
  const std::string nowhere = dir_.file("nowhere");
  for (const std::string &target : {precious, nowhere}) {
    SCOPED_TRACE(target);
    write_file(pw_, before_);
    write_file(precious, "precious contents\n", 0644);
    unlink(nowhere.c_str());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char b;
      if (read(go[0], &b, 1) != 1) {
        _exit(3);
      }
      Backend be(pw_);
      SamuPtr s;
      if (!from_unix(s, "alice")) {
        _exit(3);
      }
      _exit(pdb_call_delete_sam_account(be.methods(), s) == STATUS_SUCCESS ? 0 : 1);
    }
    close(go[0]);
    const std::string temp = pw_ + "." + std::to_string(pid);
    ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = reltest::wait_bounded(pid, 20);
    ASSERT_NE(status, -1);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the deletion must go through";
    EXPECT_EQ(read_file(pw_), kov_line("filler", 4100, hex32(1), hex32(2)));
    EXPECT_EQ(read_file(precious), "precious contents\n");
    EXPECT_EQ(kovtest::file_mode(precious), 0644u);
    EXPECT_FALSE(kovtest::file_exists(nowhere)) << "the symlink was followed";
    struct stat st;
    EXPECT_EQ(lstat(temp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the symlink is not the deletion's to remove";
    unlink(temp.c_str());
  }
}

// A password file that is a directory: every operation fails and the
// directory stays as it was, mode included.
TEST_F(ReliabilityHostile, PasswordFileThatIsADirectory) {
  ASSERT_EQ(mkdir(pw_.c_str(), 0755), 0);
  chmod(pw_.c_str(), 0755);
  for (const HostileOp &op : all_ops()) {
    SCOPED_TRACE(op.what);
    chmod(pw_.c_str(), 0755);
    Backend be(pw_);
    EXPECT_NE(op.run(be.methods()), STATUS_SUCCESS);
    struct stat st;
    ASSERT_EQ(lstat(pw_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the directory's mode was changed";
    EXPECT_EQ(st.st_nlink, 2u) << "something was created inside";
  }
  EXPECT_FALSE(kovtest::file_exists(pw_ + "." + std::to_string(getpid())));
  EXPECT_TRUE(kovtest::copies_beside(pw_).empty());
}

// A password file that is a FIFO. Opening a FIFO for reading waits for a
// writer, and reading one that this process also holds open for writing
// waits forever; each operation runs in a child with a bound, on a FIFO of
// its own, and must come back with a failure.
TEST_F(ReliabilityHostile, PasswordFileThatIsAFifoDoesNotHang) {
  std::vector<pid_t> pids;
  std::vector<std::string> fifos;
  for (size_t i = 0; i < all_ops().size(); i++) {
    std::string fifo = dir_.file("fifo" + std::to_string(i));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fifos.push_back(fifo);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      Backend be(fifo);
      _exit(all_ops()[i].run(be.methods()) == STATUS_SUCCESS ? 0 : 1);
    }
    pids.push_back(pid);
  }
  // All run at once, so one short bound covers them all.
  for (size_t i = 0; i < pids.size(); i++) {
    SCOPED_TRACE(all_ops()[i].what);
    int status = reltest::wait_bounded(pids[i], i == 0 ? 2 : 0.2);
    EXPECT_NE(status, -1) << "the operation hung on the FIFO";
    if (status != -1) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    }
    struct stat st;
    ASSERT_EQ(lstat(fifos[i].c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// A password file this process may not read: every operation fails and the
// file is unchanged. As root, permissions do not stop reads, so the child
// gives up root for the unprivileged user first.
TEST_F(ReliabilityHostile, UnreadablePasswordFile) {
  write_file(pw_, before_, 0600);
  bool root = geteuid() == 0;
  if (root) {
    chmod(dir_.path().c_str(), 0711);  // the unprivileged user may pass, not list or create
  } else {
    chmod(pw_.c_str(), 0000);
  }
  for (const HostileOp &op : all_ops()) {
    SCOPED_TRACE(op.what);
    int code = in_child([&] {
      if (root) {
        gid_t nogroup = 65534;
        if (setgroups(1, &nogroup) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
          return 3;
        }
      }
      if (open(pw_.c_str(), O_RDONLY) >= 0) {
        return 4;  // the file is readable after all: nothing to test
      }
      Backend be(pw_);
      return op.run(be.methods()) == STATUS_SUCCESS ? 0 : 1;
    });
    if (code == 4) {
      GTEST_SKIP() << "the file stays readable for this process";
    }
    EXPECT_EQ(code, 1);
    if (!root) {
      chmod(pw_.c_str(), 0600);
    }
    EXPECT_EQ(read_file(pw_), before_);
    if (!root) {
      chmod(pw_.c_str(), 0000);
    }
  }
  chmod(pw_.c_str(), 0600);
  chmod(dir_.path().c_str(), 0700);
}

// Log levels outside 0 to 10, or not numbers at all, are refused with a
// reason, and the level in force stays.
TEST(ReliabilityHostileSettings, AbsurdLogLevelsAreRefused) {
  kovtest::reset_settings({{"log level", "3"}});
  const char *levels[] = {
      "99999999999999999999",  "-1",        "11", "ten", "", "5 6", "3x", "0x5", "+",
      "-99999999999999999999", "2147483648"};
  for (const char *level : levels) {
    SCOPED_TRACE(level);
    std::string err;
    EXPECT_FALSE(settings_set("log level", level, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_STREQ(settings_get("log level"), "3");
    EXPECT_EQ(debuglevel_get_class(DBGC_PASSDB), 3);
  }
  kovtest::reset_settings();
}

// A settings file with a garbage line is refused with its name and the
// line's number, and nothing of it is kept.
TEST(ReliabilityHostileSettings, GarbageSettingsFilesAreRefusedWithTheLine) {
  TempDir dir;
  const std::string good = "kov passwd file = /somewhere/else\nguest account = visitor\n";
  const std::vector<std::pair<const char *, std::string>> garbage = {
      {"no equals sign", "this is not a setting\n"},
      {"unknown key", "kov passwd fiel = /x\n"},
      {"binary bytes", std::string("\x01\x02\xff\xfe junk\n")},
      {"a NUL byte", std::string("log level", 9) + std::string(1, '\0') + " = 3\n"},
      {"absurd log level", "log level = 99999999999\n"},
      {"a very long line", std::string(100000, 'g') + "\n"},
      {"shell syntax", "$(touch " + dir.file("pwned") + ")\n"},
  };
  for (const auto &[what, line] : garbage) {
    SCOPED_TRACE(what);
    kovtest::reset_settings();
    const std::string path = dir.file("settings.conf");
    write_file(path, good + line + "log level = 2\n");
    std::string err;
    EXPECT_FALSE(settings_load_file(path.c_str(), &err));
    EXPECT_NE(err.find(path + ":3"), std::string::npos) << err;
    EXPECT_STREQ(settings_get("kov passwd file"), KOV_DEFAULT_PASSWD_FILE);
    EXPECT_STREQ(settings_get("guest account"), "nobody");
    EXPECT_STREQ(settings_get("log level"), "0");
    EXPECT_FALSE(kovtest::file_exists(dir.file("pwned")));
  }
  kovtest::reset_settings();
}

}  // namespace
