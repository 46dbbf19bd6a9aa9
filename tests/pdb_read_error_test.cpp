// A read error of the password file is no end of the file: every scan of the
// backend (the lookups, the search, the duplicate scan of an add, the copy of
// a deletion) fails, records the read error as its cause, and never answers
// from the part it read; the scans of the lookups and the search say so in a
// level-0 message naming the file and the error. The read error comes from the
// fault shim (the second line read fails with EIO), in a new process of this
// program for each case.
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kovtest.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::LogCapture;

struct Case {
  const char *what;
  // Runs the operation; true when it failed as it must (its status checked).
  std::function<bool(struct pdb_methods *)> fails;
  const char *op;  // the operation named in the read error's message; null: not checked here
};

NTSTATUS lookup_by_sid(struct pdb_methods *m, uint32_t uid) {
  kovtest::SamuPtr acct;
  struct dom_sid sid;
  EXPECT_TRUE(sid_compose(&sid, get_global_sam_sid(), algorithmic_pdb_uid_to_user_rid(uid)));
  return pdb_call_getsampwsid(m, acct, &sid);
}

const std::vector<Case> &cases() {
  static const std::vector<Case> kCases = {
      {"lookup by name",
       [](struct pdb_methods *m) {
         kovtest::SamuPtr acct;
         return pdb_call_getsampwnam(m, acct, "carol") == STATUS_IO_DEVICE_ERROR;
       },
       "kovpasswd_getsampwnam"},
      {"lookup by SID",
       [](struct pdb_methods *m) { return lookup_by_sid(m, 1002) == STATUS_IO_DEVICE_ERROR; },
       "kovpasswd_getsampwsid"},
      {"search",
       [](struct pdb_methods *m) { return pdb_call_search_users(m, nullptr, 0) == nullptr; },
       "kovpasswd_search_users"},
      {"add",
       [](struct pdb_methods *m) {
         kovtest::SamuPtr acct;
         struct passwd *pw = Get_Pwnam_alloc(nullptr, "dave");
         EXPECT_NE(pw, nullptr);
         EXPECT_EQ(samu_set_unix(acct, pw), STATUS_SUCCESS);
         nestmem_free(pw);
         return pdb_call_add_sam_account(m, acct) != STATUS_SUCCESS;
       },
       nullptr},
      {"delete",
       [](struct pdb_methods *m) {
         kovtest::SamuPtr acct;
         EXPECT_TRUE(pdb_set_username(acct, "carol", PDB_SET));
         return pdb_call_delete_sam_account(m, acct) != STATUS_SUCCESS;
       },
       nullptr},
  };
  return kCases;
}

const std::string kContent = kov_line("alice", 1000, hex32(0x11), hex32(0x12)) +
                             kov_line("bob", 1001, hex32(0x21), hex32(0x22)) +
                             kov_line("carol", 1002, hex32(0x31), hex32(0x32));

TEST(ReadErrorTest, ReadErrorFailsEveryScan) {
  const char *which = getenv("READ_ERROR_CASE");
  if (which == nullptr) {
    kovtest::TempDir dir;
    for (size_t i = 0; i < cases().size(); i++) {
      SCOPED_TRACE(cases()[i].what);
      kovtest::rerun_current_test(
          KOV_HELPER(changes_fault_shim),
          {"READ_ERROR_CASE=" + std::to_string(i), "READ_ERROR_DIR=" + dir.path()});
    }
    return;
  }
  ASSERT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  const Case &c = cases()[static_cast<size_t>(atoi(which))];
  SCOPED_TRACE(c.what);
  const std::string dir = getenv("READ_ERROR_DIR");
  const std::string db = dir + "/db" + which;
  const std::string path = db + "/kovpasswd";
  ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
  kovtest::write_file(dir + "/passwd",
                      kovtest::passwd_line("alice", 1000) + kovtest::passwd_line("bob", 1001) +
                          kovtest::passwd_line("carol", 1002) + kovtest::passwd_line("dave", 1003));
  kovtest::write_file(path, kContent);
  kovtest::reset_settings({{"unix passwd file", dir + "/passwd"}});
  unix_users_flush_cache();
  kovtest::Backend be(path);
  setenv("CHANGES_FAULT_DIR", db.c_str(), 1);
  setenv("CHANGES_FAULT_FGETS", "2", 1);
  LogCapture log(0);
  EXPECT_TRUE(c.fails(be.methods())) << log.dump();
  unsetenv("CHANGES_FAULT_FGETS");
  struct pdb_failure f;
  pdb_call_last_failure(be.methods(), &f);
  EXPECT_EQ(f.cause, PDB_CAUSE_IO) << log.dump();
  EXPECT_EQ(f.unix_error, EIO);
  EXPECT_NE(f.operation, nullptr);
  if (c.op != nullptr) {
    const std::string message =
        std::string(c.op) + ": read error on file " + path + ". Error was " + strerror(EIO) + "\n";
    int from_op = 0;
    for (const auto &e : log.entries()) {
      from_op += e.text == message && e.level == 0 && e.func == c.op;
    }
    EXPECT_EQ(from_op, 1) << log.dump();
  }
  EXPECT_EQ(kovtest::read_file(path), kContent);
}

}  // namespace
