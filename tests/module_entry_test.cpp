// Module entry and backend construction, through the real kovpasswd.so.
//
// The state layout comes from the store header only to look inside the
// private data of a constructed table.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../passdb/kovpasswd_store.h"
#include "kovtest.h"

namespace {

using kovtest::Backend;
using kovtest::LogCapture;

const struct kovpasswd_privates *state_of(const struct pdb_methods *m) {
  return static_cast<const struct kovpasswd_privates *>(m->private_data);
}

// The module's own entry, looked up in the loaded object.
using init_module_fn = NTSTATUS (*)(NESTMEM_CTX *);
init_module_fn module_entry() {
  void *h = dlopen(KOV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (h == nullptr) {
    h = dlopen(KOV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  }
  if (h == nullptr) {
    return nullptr;
  }
  auto fn = reinterpret_cast<init_module_fn>(dlsym(h, "tarvel_init_module"));
  dlclose(h);  // the loader keeps its own reference
  return fn;
}

class ModuleEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kovtest::reset_settings({{"kov passwd file", dir.file("configured")}});
    kovtest::load_module_once();
  }
  void TearDown() override { nestmem_fail_after(-1); }
  kovtest::TempDir dir;
};

TEST_F(ModuleEntryTest, RegistersUnderItsNameOnce) {
  // load_module_once registered it; the same entry again meets the taken name.
  init_module_fn entry = module_entry();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(nullptr), STATUS_OBJECT_NAME_COLLISION);

  // A fresh registry accepts it again, under "kovpasswd".
  pdb_registry_reset();
  struct pdb_methods *m = nullptr;
  EXPECT_EQ(pdb_construct("kovpasswd", nullptr, &m), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(entry(nullptr), STATUS_SUCCESS);
  ASSERT_EQ(pdb_construct("kovpasswd", nullptr, &m), STATUS_SUCCESS);
  EXPECT_STREQ(m->name, "kovpasswd");
  pdb_destroy(m);
}

TEST_F(ModuleEntryTest, LoadingTheModuleAgainReportsTheCollision) {
  const char *err = nullptr;
  EXPECT_EQ(pdb_load_module(KOV_MODULE_PATH, &err), STATUS_OBJECT_NAME_COLLISION);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("STATUS_OBJECT_NAME_COLLISION"), std::string::npos) << err;
}

NTSTATUS dummy_init(struct pdb_methods **m, const char *) { return make_pdb_method(m); }

TEST_F(ModuleEntryTest, RegistrationRefusesOtherVersionsAndBadArguments) {
  EXPECT_EQ(kov_register_passdb(24, "other", dummy_init), STATUS_REVISION_MISMATCH);
  EXPECT_EQ(kov_register_passdb(26, "other", dummy_init), STATUS_REVISION_MISMATCH);
  EXPECT_EQ(kov_register_passdb(PASSDB_INTERFACE_VERSION, "", dummy_init),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(kov_register_passdb(PASSDB_INTERFACE_VERSION, nullptr, dummy_init),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(kov_register_passdb(PASSDB_INTERFACE_VERSION, "other", nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(kov_register_passdb(PASSDB_INTERFACE_VERSION, "kovpasswd", dummy_init),
            STATUS_OBJECT_NAME_COLLISION);
  // A refused version registered nothing.
  struct pdb_methods *m = nullptr;
  EXPECT_EQ(pdb_construct("other", nullptr, &m), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ModuleEntryTest, LocationChoosesThePath) {
  struct Case {
    const char *location;
    std::string expected;
  } cases[] = {
      {nullptr, dir.file("configured")},
      {"/some/explicit/path", "/some/explicit/path"},
      {"", ""},
      {"  spaced:odd%path ", "  spaced:odd%path "},
  };
  for (const Case &c : cases) {
    Backend b(c.location);
    ASSERT_NE(b.methods(), nullptr);
    ASSERT_NE(state_of(b.methods()), nullptr);
    EXPECT_EQ(std::string(state_of(b.methods())->kovpasswd_file), c.expected)
        << (c.location != nullptr ? c.location : "(null)");
    // The copy is the table's own child, not the caller's text.
    EXPECT_NE(state_of(b.methods())->kovpasswd_file, c.location);
    EXPECT_EQ(nestmem_parent(state_of(b.methods())->kovpasswd_file), b.methods());
  }
  // Construction touches no file.
  EXPECT_FALSE(kovtest::file_exists(dir.file("configured")));
}

TEST_F(ModuleEntryTest, ConstructedStateIsZeroedAndOwnedByTheTable) {
  Backend b(nullptr);
  struct pdb_methods *m = b.methods();
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(nestmem_get_name(m), "struct pdb_methods");
  const struct kovpasswd_privates *st = state_of(m);
  ASSERT_NE(st, nullptr);
  EXPECT_STREQ(nestmem_get_name(st), "struct kovpasswd_privates");
  EXPECT_EQ(nestmem_parent(st), m);
  EXPECT_EQ(st->pw_file_lock_depth, 0);
  EXPECT_EQ(st->pw_buf.kov_name, nullptr);
  EXPECT_EQ(st->pw_buf.kov_passwd, nullptr);
  EXPECT_EQ(st->pw_buf.kov_nt_passwd, nullptr);
  EXPECT_EQ(st->pw_buf.kov_userid, 0u);
  EXPECT_EQ(st->pw_buf.acct_ctrl, 0);
  EXPECT_EQ(st->pw_buf.pass_last_set_time, 0);
  EXPECT_EQ(st->user_name[0], '\0');
  const unsigned char zero[16] = {};
  EXPECT_EQ(memcmp(st->kovpwd, zero, 16), 0);
  EXPECT_EQ(memcmp(st->kovntpwd, zero, 16), 0);
  // Table, state and path: nothing else hangs on the table.
  EXPECT_EQ(nestmem_total_blocks(m), 3u);
}

TEST_F(ModuleEntryTest, EverySlotIsFilledCapabilitiesAreZeroAndTheOptionalSlotsOffered) {
  struct pdb_methods *defaults = nullptr;
  ASSERT_EQ(make_pdb_method(&defaults), STATUS_SUCCESS);
  Backend b(nullptr);
  struct pdb_methods *m = b.methods();
  EXPECT_STREQ(m->name, "kovpasswd");
  // The module replaces every default with an operation of its own.
  EXPECT_NE(m->getsampwnam, defaults->getsampwnam);
  EXPECT_NE(m->getsampwsid, defaults->getsampwsid);
  EXPECT_NE(m->add_sam_account, defaults->add_sam_account);
  EXPECT_NE(m->update_sam_account, defaults->update_sam_account);
  EXPECT_NE(m->delete_sam_account, defaults->delete_sam_account);
  EXPECT_NE(m->rename_sam_account, defaults->rename_sam_account);
  EXPECT_NE(m->search_users, defaults->search_users);
  EXPECT_NE(m->capabilities, defaults->capabilities);
  EXPECT_NE(m->check_file, defaults->check_file);
  EXPECT_NE(m->last_failure, defaults->last_failure);
  EXPECT_NE(m->copy_file, defaults->copy_file);
  EXPECT_NE(m->install_file, defaults->install_file);
  EXPECT_NE(m->unstorable_reason, defaults->unstorable_reason);
  EXPECT_NE(m->leftover_files, defaults->leftover_files);
  EXPECT_NE(m->create_file, defaults->create_file);
  EXPECT_NE(m->copy_place, defaults->copy_place);
  EXPECT_NE(m->describe_file, defaults->describe_file);
  EXPECT_NE(m->last_rename, defaults->last_rename);
  EXPECT_NE(m->free_private_data, nullptr);
  // Its capabilities slot is its own and claims no bit: a host reads no
  // claim into it. The optional methods (the check of its file, the copy and
  // install of the whole file for an edit by hand, what it can store and the
  // files a killed change left) are offered by their slots.
  EXPECT_EQ(m->capabilities(m), 0u);
  for (pdb_optional_slot slot :
       {PDB_SLOT_CHECK_FILE, PDB_SLOT_COPY_FILE, PDB_SLOT_INSTALL_FILE, PDB_SLOT_UNSTORABLE_REASON,
        PDB_SLOT_LEFTOVER_FILES, PDB_SLOT_CREATE_FILE, PDB_SLOT_COPY_PLACE, PDB_SLOT_DESCRIBE_FILE,
        PDB_SLOT_LAST_RENAME}) {
    EXPECT_TRUE(pdb_offers(m, slot)) << slot;
  }
  // And the host's calls reach them.
  struct pdb_storable what = {"a:b", false, 0, false, 0};
  EXPECT_NE(pdb_call_unstorable_reason(m, &what), nullptr);
  pdb_destroy(defaults);
}

// Stand-ins for the optional methods of a backend that fills one slot only:
// each answers with a status (or text) no default gives.
NTSTATUS own_check_file(struct pdb_methods *, pdb_line_visit, void *) { return STATUS_SUCCESS; }
NTSTATUS own_copy_file(struct pdb_methods *, int) { return STATUS_SUCCESS; }
NTSTATUS own_install_file(struct pdb_methods *, int, int) { return STATUS_SUCCESS; }
const char *own_unstorable_reason(struct pdb_methods *, const struct pdb_storable *) {
  return "own reason";
}
NTSTATUS own_leftover_files(struct pdb_methods *, pdb_leftover_visit, void *) {
  return STATUS_SUCCESS;
}
NTSTATUS own_create_file(struct pdb_methods *) { return STATUS_SUCCESS; }
NTSTATUS own_copy_place(struct pdb_methods *, struct pdb_copy_place *) { return STATUS_SUCCESS; }
NTSTATUS own_describe_file(struct pdb_methods *, struct pdb_file_facts *) { return STATUS_SUCCESS; }
NTSTATUS own_last_rename(struct pdb_methods *, struct pdb_rename_outcome *) {
  return STATUS_SUCCESS;
}

// Each optional slot through the host's calls, as offered or not: `filled`
// says whether the call reached the backend's own method.
struct SlotCall {
  pdb_optional_slot slot;
  void (*fill)(struct pdb_methods *m);
  void (*clear)(struct pdb_methods *m);  // to null
  bool (*reached)(struct pdb_methods *m);
};
bool status_reached(NTSTATUS st) {
  EXPECT_TRUE(st == STATUS_SUCCESS || st == STATUS_NOT_IMPLEMENTED) << nt_errstr(st);
  return st == STATUS_SUCCESS;
}
const SlotCall kSlotCalls[] = {
    {PDB_SLOT_CHECK_FILE, [](pdb_methods *m) { m->check_file = own_check_file; },
     [](pdb_methods *m) { m->check_file = nullptr; },
     [](pdb_methods *m) {
       return status_reached(pdb_call_check_file(
           m, [](const pdb_line_report *, void *) { return true; }, nullptr));
     }},
    {PDB_SLOT_COPY_FILE, [](pdb_methods *m) { m->copy_file = own_copy_file; },
     [](pdb_methods *m) { m->copy_file = nullptr; },
     [](pdb_methods *m) { return status_reached(pdb_call_copy_file(m, 1)); }},
    {PDB_SLOT_INSTALL_FILE, [](pdb_methods *m) { m->install_file = own_install_file; },
     [](pdb_methods *m) { m->install_file = nullptr; },
     [](pdb_methods *m) { return status_reached(pdb_call_install_file(m, 1, 2)); }},
    {PDB_SLOT_UNSTORABLE_REASON,
     [](pdb_methods *m) { m->unstorable_reason = own_unstorable_reason; },
     [](pdb_methods *m) { m->unstorable_reason = nullptr; },
     [](pdb_methods *m) {
       struct pdb_storable what = {"a", false, 0, false, 0};
       return pdb_call_unstorable_reason(m, &what) != nullptr;
     }},
    {PDB_SLOT_LEFTOVER_FILES, [](pdb_methods *m) { m->leftover_files = own_leftover_files; },
     [](pdb_methods *m) { m->leftover_files = nullptr; },
     [](pdb_methods *m) {
       return status_reached(pdb_call_leftover_files(
           m, [](const pdb_leftover *, void *) { return true; }, nullptr));
     }},
    {PDB_SLOT_CREATE_FILE, [](pdb_methods *m) { m->create_file = own_create_file; },
     [](pdb_methods *m) { m->create_file = nullptr; },
     [](pdb_methods *m) { return status_reached(pdb_call_create_file(m)); }},
    {PDB_SLOT_COPY_PLACE, [](pdb_methods *m) { m->copy_place = own_copy_place; },
     [](pdb_methods *m) { m->copy_place = nullptr; },
     [](pdb_methods *m) {
       struct pdb_copy_place place;
       return status_reached(pdb_call_copy_place(m, &place));
     }},
    {PDB_SLOT_DESCRIBE_FILE, [](pdb_methods *m) { m->describe_file = own_describe_file; },
     [](pdb_methods *m) { m->describe_file = nullptr; },
     [](pdb_methods *m) {
       struct pdb_file_facts facts;
       return status_reached(pdb_call_describe_file(m, &facts));
     }},
    {PDB_SLOT_LAST_RENAME, [](pdb_methods *m) { m->last_rename = own_last_rename; },
     [](pdb_methods *m) { m->last_rename = nullptr; },
     [](pdb_methods *m) {
       struct pdb_rename_outcome outcome;
       return status_reached(pdb_call_last_rename(m, &outcome));
     }},
};

TEST_F(ModuleEntryTest, AFilledSlotIsOfferedWithoutCapabilityBits) {
  // A backend that fills one optional slot and leaves capabilities at the
  // default (0): that slot is offered and its host call reaches it; every
  // slot left at its default is not offered and its call gives
  // STATUS_NOT_IMPLEMENTED (null for unstorable_reason).
  for (const SlotCall &filled : kSlotCalls) {
    SCOPED_TRACE(filled.slot);
    struct pdb_methods *m = nullptr;
    ASSERT_EQ(make_pdb_method(&m), STATUS_SUCCESS);
    filled.fill(m);
    EXPECT_EQ(m->capabilities(m), 0u);
    for (const SlotCall &c : kSlotCalls) {
      SCOPED_TRACE(c.slot);
      bool own = c.slot == filled.slot;
      EXPECT_EQ(pdb_offers(m, c.slot), own);
      EXPECT_EQ(c.reached(m), own);
    }
    pdb_destroy(m);
  }
  // A slot set to null is not offered either, and its call does not crash.
  for (const SlotCall &c : kSlotCalls) {
    SCOPED_TRACE(c.slot);
    struct pdb_methods *m = nullptr;
    ASSERT_EQ(make_pdb_method(&m), STATUS_SUCCESS);
    c.clear(m);
    EXPECT_FALSE(pdb_offers(m, c.slot));
    EXPECT_FALSE(c.reached(m));
    pdb_destroy(m);
  }
}

TEST_F(ModuleEntryTest, TwoInstancesAreIndependent) {
  kovtest::write_file(dir.file("a"),
                      kovtest::kov_line("alice", 1001, kovtest::hex32(0x11), kovtest::hex32(0x22)));
  kovtest::write_file(dir.file("b"),
                      kovtest::kov_line("bob", 1002, kovtest::hex32(0x33), kovtest::hex32(0x44)));
  kovtest::reset_settings({{"unix passwd file", dir.file("passwd")}});
  kovtest::write_file(dir.file("passwd"),
                      kovtest::passwd_line("alice", 1001) + kovtest::passwd_line("bob", 1002));
  Backend a(dir.file("a"));
  Backend b(dir.file("b"));
  ASSERT_NE(a.methods(), b.methods());
  const struct kovpasswd_privates *sa = state_of(a.methods());
  const struct kovpasswd_privates *sb = state_of(b.methods());
  ASSERT_NE(sa, sb);
  EXPECT_NE(sa->kovpasswd_file, sb->kovpasswd_file);

  // A lookup through one instance fills its own record buffer only.
  kovtest::SamuPtr user;
  ASSERT_EQ(pdb_call_getsampwnam(a.methods(), user, "alice"), STATUS_SUCCESS);
  EXPECT_STREQ(pdb_get_username(user), "alice");
  EXPECT_STREQ(sa->user_name, "alice");
  EXPECT_EQ(sb->user_name[0], '\0');
  EXPECT_EQ(sa->pw_file_lock_depth, 0);
  EXPECT_EQ(sb->pw_file_lock_depth, 0);

  kovtest::SamuPtr other;
  EXPECT_NE(pdb_call_getsampwnam(b.methods(), other, "alice"), STATUS_SUCCESS);
  EXPECT_STREQ(sa->user_name, "alice");
  EXPECT_STREQ(sb->user_name, "bob");  // the last record b read
}

TEST_F(ModuleEntryTest, AllocationFailuresInTheConstructor) {
  struct Case {
    long fail_after;  // successful allocations before the failing one
    NTSTATUS status;
    const char *message;  // level 0, or null: nothing logged
  } cases[] = {
      // make_pdb_method's own failure reaches the caller unchanged, unlogged.
      {0, STATUS_NO_MEMORY, nullptr},
      {1, STATUS_NO_MEMORY, "nestmem() failed for kovpasswd private_data!\n"},
      {2, STATUS_NO_MEMORY, "nestmem_strdp() failed for storing kovpasswd location!\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fail_after);
    LogCapture log(10);
    struct pdb_methods *m = reinterpret_cast<struct pdb_methods *>(0x1);
    nestmem_fail_after(c.fail_after);
    NTSTATUS st = pdb_construct("kovpasswd", "/nowhere", &m);
    nestmem_fail_after(-1);
    EXPECT_EQ(st, c.status) << nt_errstr(st);
    EXPECT_EQ(m, nullptr);
    if (c.message == nullptr) {
      EXPECT_TRUE(log.entries().empty()) << log.dump();
    } else {
      ASSERT_EQ(log.entries().size(), 1u) << log.dump();
      EXPECT_EQ(log.entries()[0].text, c.message);
      EXPECT_EQ(log.entries()[0].level, 0);
      EXPECT_EQ(log.entries()[0].cls, DBGC_PASSDB);
      EXPECT_EQ(log.entries()[0].func, "pdb_init_kovpasswd");
    }
  }
  // Afterwards construction works again.
  Backend b(nullptr);
  EXPECT_NE(b.methods(), nullptr);
}

TEST_F(ModuleEntryTest, AllocationFailureMessagesAreLevelZero) {
  // Written even with class 8 at its lowest level.
  LogCapture log(0);
  struct pdb_methods *m = nullptr;
  nestmem_fail_after(1);
  EXPECT_EQ(pdb_construct("kovpasswd", nullptr, &m), STATUS_NO_MEMORY);
  nestmem_fail_after(-1);
  EXPECT_TRUE(log.has("nestmem() failed for kovpasswd private_data!\n", 0)) << log.dump();
}

// A constructor of our own that forwards a failing make_pdb_method's status.
NTSTATUS status_seen = STATUS_SUCCESS;
NTSTATUS forwarding_init(struct pdb_methods **m, const char *) {
  status_seen = make_pdb_method(m);
  return status_seen;
}

TEST_F(ModuleEntryTest, MakePdbMethodFailureIsNoMemoryAndAllocatesNothing) {
  ASSERT_EQ(kov_register_passdb(PASSDB_INTERFACE_VERSION, "forwarding", forwarding_init),
            STATUS_SUCCESS);
  struct pdb_methods *m = nullptr;
  nestmem_fail_after(0);
  EXPECT_EQ(pdb_construct("forwarding", nullptr, &m), STATUS_NO_MEMORY);
  nestmem_fail_after(-1);
  EXPECT_EQ(status_seen, STATUS_NO_MEMORY);
  EXPECT_EQ(m, nullptr);
}

TEST_F(ModuleEntryTest, DestructorClearsTheSlotAndLogsNothing) {
  kovtest::write_file(dir.file("configured"),
                      kovtest::kov_line("alice", 1001, kovtest::hex32(1), kovtest::hex32(2)));
  struct pdb_methods *m = nullptr;
  ASSERT_EQ(pdb_construct("kovpasswd", nullptr, &m), STATUS_SUCCESS);
  kovtest::SamuPtr user;
  pdb_call_getsampwnam(m, user, "alice");  // an operation ran; its result does not matter
  const auto *st = state_of(m);
  EXPECT_EQ(st->pw_file_lock_depth, 0);
  LogCapture log(10);
  m->free_private_data(&m->private_data);
  EXPECT_EQ(m->private_data, nullptr);
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  // The state is still the table's child: it goes with the table.
  EXPECT_EQ(nestmem_total_blocks(m), 3u);
  m->free_private_data = nullptr;
  pdb_destroy(m);
}

TEST_F(ModuleEntryTest, SlotsOfTheDefaultTableClaimNothing) {
  struct pdb_methods *m = nullptr;
  ASSERT_EQ(make_pdb_method(&m), STATUS_SUCCESS);
  kovtest::SamuPtr user;
  struct dom_sid sid;
  ASSERT_TRUE(dom_sid_parse("S-1-5-21-1-2-3-1000", &sid));
  EXPECT_EQ(m->getsampwnam(m, user, "x"), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(m->getsampwsid(m, user, &sid), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(m->add_sam_account(m, user), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(m->update_sam_account(m, user), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(m->delete_sam_account(m, user), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(m->rename_sam_account(m, user, "y"), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(pdb_call_search_users(m, nullptr, 0), nullptr);
  EXPECT_EQ(m->copy_file(m, 1), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(m->install_file(m, 1, 2), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(m->capabilities(m), 0u);
  for (const SlotCall &c : kSlotCalls) {
    EXPECT_FALSE(pdb_offers(m, c.slot)) << c.slot;
  }
  EXPECT_EQ(pdb_call_check_file(
                m, [](const pdb_line_report *, void *) { return true; }, nullptr),
            STATUS_NOT_IMPLEMENTED);
  struct pdb_storable what = {"a:b", false, 0, true, 0xFFFFFFFF};
  EXPECT_EQ(pdb_call_unstorable_reason(m, &what), nullptr) << "the default judges nothing";
  EXPECT_EQ(pdb_call_leftover_files(
                m, [](const pdb_leftover *, void *) { return true; }, nullptr),
            STATUS_NOT_IMPLEMENTED);
  struct pdb_failure failure = {PDB_CAUSE_BUSY, 5, "x", "y", 3, 4};
  pdb_call_last_failure(m, &failure);
  EXPECT_EQ(failure.cause, PDB_CAUSE_NONE);
  EXPECT_EQ(failure.malformed, 0u);
  EXPECT_EQ(m->private_data, nullptr);
  EXPECT_EQ(m->free_private_data, nullptr);
  pdb_destroy(m);
}

TEST(ModuleSymbols, OnlyTheEntryIsExported) {
  std::string cmd = std::string("nm -D --defined-only '") + KOV_MODULE_PATH + "' 2>/dev/null";
  if (system("command -v nm >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "nm is not installed";
  }
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    out += buf;
  }
  ASSERT_EQ(pclose(p), 0) << out;
  std::vector<std::string> names;
  for (const std::string &line : kovtest::split_lines(out)) {
    size_t sp = line.rfind(' ');
    names.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
  }
  ASSERT_EQ(names.size(), 1u) << out;
  EXPECT_EQ(names[0], "tarvel_init_module");
}

TEST(ModuleLoader, ReportsWhyAModuleCannotBeUsed) {
  kovtest::TempDir dir;
  kovtest::write_file(dir.file("garbage.so"), "not an object file\n");
  const std::string nosym = KOV_HELPER(host_nosym_shim);
  const std::string badinit = KOV_HELPER(host_badinit_shim);
  struct Case {
    std::string path;
    NTSTATUS status;
    std::string prefix;
  } cases[] = {
      {dir.file("missing.so"), STATUS_OBJECT_NAME_NOT_FOUND,
       "cannot load module " + dir.file("missing.so") + ": "},
      {dir.file("garbage.so"), STATUS_UNSUCCESSFUL,
       "cannot load module " + dir.file("garbage.so") + ": "},
      {nosym, STATUS_OBJECT_NAME_NOT_FOUND, "module " + nosym + " has no tarvel_init_module: "},
      {badinit, STATUS_REVISION_MISMATCH,
       "tarvel_init_module of " + badinit + " failed: STATUS_REVISION_MISMATCH"},
  };
  for (const Case &c : cases) {
    const char *err = nullptr;
    EXPECT_EQ(pdb_load_module(c.path.c_str(), &err), c.status) << c.path;
    ASSERT_NE(err, nullptr) << c.path;
    EXPECT_EQ(std::string(err).rfind(c.prefix, 0), 0u) << err;
    EXPECT_EQ(std::string(err).find('\n'), std::string::npos) << err;
  }
  struct pdb_methods *m = nullptr;
  EXPECT_EQ(pdb_construct("no such backend", nullptr, &m), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(m, nullptr);
}

}  // namespace
