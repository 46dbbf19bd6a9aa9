// Replays the fuzz findings (tests/fixtures/fuzz/<target>/) and the seed
// corpora (fuzz/corpus/<target>/) through the loaded module, so that every
// input the fuzzers ever broke the backend with stays fixed in the normal
// test runs, with the sanitizers of the sanitizer build.
//
// Reader inputs become the password file of lookups, an enumeration and a
// deletion; update inputs (layout in fuzz/update_oracle.h) become an update
// of the account they name, checked against the same property as in the
// fuzz target: the file changes only in the stretch of the first line of the
// name, and a lookup then finds the new hashes.
#include <dirent.h>

#include <algorithm>
#include <cstdio>

#include "../fuzz/update_oracle.h"
#include "kovtest.h"

namespace {

using kovtest::Backend;
using kovtest::passwd_line;
using kovtest::read_file;
using kovtest::SamuPtr;
using kovtest::TempDir;
using kovtest::write_file;

std::vector<std::string> inputs_of(const std::string &target) {
  std::vector<std::string> out;
  for (const std::string &dir : {std::string(KOV_FIXTURE_DIR) + "/fuzz/" + target,
                                 std::string(KOV_SOURCE_DIR) + "/fuzz/corpus/" + target}) {
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
      if (e->d_name[0] != '.') {
        out.push_back(dir + "/" + e->d_name);
      }
    }
    if (d != nullptr) {
      closedir(d);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A name that can be a Unix user of a passwd(5) file.
bool usable_as_unix_name(const std::string &name) {
  return !name.empty() && name.find_first_of(":\n\r") == std::string::npos && name[0] != '#';
}

class ReliabilityFuzzReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = passwd_line("alice", 1000) + passwd_line("bob", 1002) + passwd_line("carol", 1005);
    write_file(dir_.file("passwd"), users_, 0644);
    kovtest::reset_settings({{"unix passwd file", dir_.file("passwd")}});
    pw_ = dir_.file("kovpasswd");
  }

  TempDir dir_;
  std::string users_;
  std::string pw_;
};

TEST_F(ReliabilityFuzzReplay, ReaderInputs) {
  std::vector<std::string> inputs = inputs_of("fuzz_reader");
  ASSERT_FALSE(inputs.empty());
  for (const std::string &path : inputs) {
    SCOPED_TRACE(path);
    write_file(pw_, read_file(path));
    Backend be(pw_);
    for (const char *name : {"alice", "bob", "nobody-at-all"}) {
      SamuPtr s;
      pdb_call_getsampwnam(be.methods(), s, name);
    }
    struct pdb_search *search = pdb_call_search_users(be.methods(), nullptr, 0);
    ASSERT_NE(search, nullptr);
    struct samr_displayentry e;
    while (search->next_entry(search, &e)) {
    }
    pdb_search_destroy(search);
    // A deletion of a name that is not there copies every line byte for byte.
    SamuPtr gone;
    ASSERT_TRUE(pdb_set_username(gone, "nobody-at-all", PDB_SET));
    std::string before = read_file(pw_);
    EXPECT_EQ(pdb_call_delete_sam_account(be.methods(), gone), STATUS_SUCCESS);
    EXPECT_EQ(read_file(pw_), before);
  }
}

TEST_F(ReliabilityFuzzReplay, UpdateInputs) {
  std::vector<std::string> inputs = inputs_of("fuzz_update");
  ASSERT_FALSE(inputs.empty());
  for (const std::string &path : inputs) {
    SCOPED_TRACE(path);
    std::string data = read_file(path);
    kovfuzz::UpdateCase c;
    if (!kovfuzz::parse_update_case(reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                    &c)) {
      continue;
    }
    write_file(pw_, c.file);
    bool unix_user = usable_as_unix_name(c.name);
    if (unix_user) {
      write_file(dir_.file("passwd"), users_ + passwd_line(c.name, 7000), 0644);
      unix_users_flush_cache();
    }
    Backend be(pw_);
    SamuPtr s;
    ASSERT_TRUE(pdb_set_username(s, c.name.c_str(), PDB_SET));
    pdb_set_lanman_passwd(s, c.has_lm ? c.lm : nullptr, PDB_SET);
    pdb_set_nt_passwd(s, c.has_nt ? c.nt : nullptr, PDB_SET);
    pdb_set_acct_ctrl(s, c.acct_ctrl, PDB_SET);
    pdb_set_pass_last_set_time(s, c.lct, PDB_SET);
    bool ok = pdb_call_update_sam_account(be.methods(), s) == STATUS_SUCCESS;
    std::string after = read_file(pw_);
    EXPECT_EQ(kovfuzz::check_update(c, after, ok), "");
    if (ok && unix_user) {
      SamuPtr found;
      ASSERT_EQ(pdb_call_getsampwnam(be.methods(), found, c.name.c_str()), STATUS_SUCCESS);
      const uint8_t *lm = pdb_get_lanman_passwd(found);
      const uint8_t *nt = pdb_get_nt_passwd(found);
      EXPECT_TRUE(c.has_lm ? lm != nullptr && memcmp(lm, c.lm, 16) == 0 : lm == nullptr)
          << "a lookup sees other LM hashes than the update wrote";
      EXPECT_TRUE(c.has_nt ? nt != nullptr && memcmp(nt, c.nt, 16) == 0 : nt == nullptr)
          << "a lookup sees other NT hashes than the update wrote";
    }
  }
}

}  // namespace
