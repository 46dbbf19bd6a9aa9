// Every method that only reads, through the loaded module, leaves the
// password file as it found it: a missing file stays missing (the read fails
// with the cause "not found"), and a file of another mode keeps its mode and
// its inode's change time.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::LogCapture;
using kovtest::SamuPtr;

bool count_line(const struct pdb_line_report *, void *n) {
  ++*static_cast<int *>(n);
  return true;
}
bool count_leftover(const struct pdb_leftover *, void *n) {
  ++*static_cast<int *>(n);
  return true;
}

// One read through the host: its status, STATUS_UNSUCCESSFUL for a search
// that could not start.
struct Read {
  const char *name;
  std::function<NTSTATUS(struct pdb_methods *)> call;
};

const std::vector<Read> &reads() {
  static const std::vector<Read> kReads = {
      {"getsampwnam",
       [](struct pdb_methods *m) {
         SamuPtr acct;
         return pdb_call_getsampwnam(m, acct, "alice");
       }},
      {"getsampwsid",
       [](struct pdb_methods *m) {
         SamuPtr acct;
         struct dom_sid sid;
         EXPECT_TRUE(
             sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(1001)));
         return pdb_call_getsampwsid(m, acct, &sid);
       }},
      {"search_users",
       [](struct pdb_methods *m) {
         struct pdb_search *s = pdb_call_search_users(m, nullptr, 0);
         struct samr_displayentry e;
         while (s != nullptr && s->next_entry(s, &e)) {
         }
         pdb_search_destroy(s);
         return s != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
       }},
      {"check_file",
       [](struct pdb_methods *m) {
         int lines = 0;
         return pdb_call_check_file(m, count_line, &lines);
       }},
      {"copy_file",
       [](struct pdb_methods *m) {
         FILE *tmp = tmpfile();
         NTSTATUS st = pdb_call_copy_file(m, fileno(tmp));
         fclose(tmp);
         return st;
       }},
      {"leftover_files",
       [](struct pdb_methods *m) {
         int found = 0;
         return pdb_call_leftover_files(m, count_leftover, &found);
       }},
  };
  return kReads;
}

class ReadChangesNothingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users = dir.file("passwd");
    kovtest::write_file(users, kovtest::passwd_line("alice", 1001));
    kovtest::reset_settings({{"unix passwd file", users}});
    unix_users_flush_cache();
    path = dir.file("kovpasswd");
  }
  void TearDown() override {
    kovtest::reset_settings();
    unix_users_flush_cache();
  }
  kovtest::TempDir dir;
  std::string users;
  std::string path;
};

TEST_F(ReadChangesNothingTest, AReadOfAMissingFileFailsAndCreatesNone) {
  kovtest::Backend b(path);
  for (const Read &r : reads()) {
    SCOPED_TRACE(r.name);
    unlink(path.c_str());  // each read on its own: what one created misleads no other
    LogCapture log(0);
    NTSTATUS st = r.call(b.methods());
    struct pdb_failure f;
    pdb_call_last_failure(b.methods(), &f);
    EXPECT_FALSE(kovtest::file_exists(path)) << "the read created the file";
    EXPECT_NE(st, STATUS_SUCCESS) << log.dump();
    if (std::string(r.name) != "search_users") {  // a search gives only false
      EXPECT_EQ(st, STATUS_NO_SUCH_FILE) << nt_errstr(st);
    }
    EXPECT_EQ(f.cause, PDB_CAUSE_NOT_FOUND);
    EXPECT_EQ(f.unix_error, ENOENT);
    EXPECT_EQ(log.count_containing("successfully created"), 0) << log.dump();
  }
}

TEST_F(ReadChangesNothingTest, AReadOfAFileOfAnotherModeKeepsItsMode) {
  const std::string content = kov_line("alice", 1001, hex32(0x11), hex32(0x12));
  for (mode_t mode : {0644, 0640, 0400}) {
    kovtest::Backend b(path);
    for (const Read &r : reads()) {
      SCOPED_TRACE(std::string(r.name) + " on mode " + std::to_string(mode));
      kovtest::write_file(path, content, mode);
      struct stat before;
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      LogCapture log(0);
      EXPECT_EQ(r.call(b.methods()), STATUS_SUCCESS) << log.dump();
      struct stat now;
      ASSERT_EQ(stat(path.c_str(), &now), 0);
      EXPECT_EQ(now.st_mode & 07777, mode);
      EXPECT_EQ(now.st_ctim.tv_sec, before.st_ctim.tv_sec);
      EXPECT_EQ(now.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the inode was changed";
      EXPECT_EQ(kovtest::read_file(path), content);
    }
  }
}

}  // namespace
