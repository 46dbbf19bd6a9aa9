// Every failure of every method comes with its cause. A helper process
// (tests/helpers/fault_sweep.cpp) loads the module with rel_fault_shim
// preloaded and calls one method again and again, breaking the 1st, 2nd, ...
// call of each group of system calls on the file and its copies (open,
// fstat, stat, fcntl, read, line and stream reads, lseek, write, fwrite,
// fflush, fsync, ftruncate, rename, fclose) with the errnos the group can
// really give, until the method runs with no fault fired; then under the
// file-size limit at a few points. Each call that failed must leave a cause
// in last_failure and a status that stands for that cause; the file must be
// the old one or the new one, and a call that succeeded while a fault fired
// must have made its whole change.
//
// In the sanitizer build the helper carries the address sanitizer runtime,
// which must come first in the preload list; it is put there, before the shim.

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "kovtest.h"
#include "reliability_support.h"

namespace {

using kovtest::hex32;
using kovtest::kov_line;
using kovtest::passwd_line;
using kovtest::read_file;
using kovtest::write_file;

// The statuses that stand for a cause, as the store gives them: its own for
// a busy lock, a corrupt file, short memory and a taken name, and the
// errno's status for the others. PDB_CAUSE_OTHER stands for any failure.
const std::map<enum pdb_cause, std::set<NTSTATUS>> kStatusOfCause = {
    {PDB_CAUSE_BUSY, {STATUS_LOCK_NOT_GRANTED}},
    {PDB_CAUSE_PERMISSION, {STATUS_ACCESS_DENIED, STATUS_MEDIA_WRITE_PROTECTED}},
    {PDB_CAUSE_NOT_FOUND, {STATUS_OBJECT_NAME_NOT_FOUND, STATUS_NOT_A_DIRECTORY}},
    {PDB_CAUSE_NOT_REGULAR, {STATUS_FILE_IS_A_DIRECTORY, STATUS_INVALID_PARAMETER}},
    {PDB_CAUSE_IO, {STATUS_IO_DEVICE_ERROR}},
    {PDB_CAUSE_NO_SPACE, {STATUS_DISK_FULL, STATUS_QUOTA_EXCEEDED}},
    {PDB_CAUSE_TOO_LARGE, {STATUS_FILE_TOO_LARGE}},
    {PDB_CAUSE_CORRUPT, {STATUS_UNSUCCESSFUL}},
    {PDB_CAUSE_NO_MEMORY, {STATUS_NO_MEMORY}},
    {PDB_CAUSE_EXISTS, {STATUS_USER_EXISTS}},
    {PDB_CAUSE_NOT_DURABLE, {STATUS_IO_DEVICE_ERROR, STATUS_DISK_FULL, STATUS_QUOTA_EXCEEDED}},
};

// What a lookup gives for an account that is not there: a lookup that could
// not look must give none of these.
const std::set<NTSTATUS> kAbsence = {STATUS_UNSUCCESSFUL, STATUS_NO_SUCH_USER,
                                     STATUS_OBJECT_NAME_NOT_FOUND};

bool status_stands_for(enum pdb_cause cause, NTSTATUS status) {
  if (status == STATUS_SUCCESS) {
    return false;
  }
  auto it = kStatusOfCause.find(cause);
  return it == kStatusOfCause.end() ? cause == PDB_CAUSE_OTHER : it->second.count(status) > 0;
}

struct Method {
  const char *name;
  bool lookup;        // its failure must not read as absence
  bool has_status;    // search_users gives only true or false
  bool changes_file;  // the sweep must reach a failure of a write or a sync
};

const Method kMethods[] = {
    {"getsampwnam", true, true, false}, {"getsampwsid", true, true, false},
    {"add", false, true, true},         {"passwd", false, true, true},
    {"flags", false, true, true},       {"delete", false, true, true},
    {"rename", false, true, true},      {"search", false, false, false},
    {"check", false, true, false},      {"copy", false, true, false},
    {"install", false, true, true},     {"leftovers", false, true, false},
};

struct Case {
  std::string line;
  std::string group, err;
  int fired = 0;
  bool failed = false;
  NTSTATUS status = 0;
  int cause = 0;
  std::string op, file;
};

Case parse_case(const std::string &line) {
  Case c;
  c.line = line;
  std::istringstream in(line);
  std::string word, nth;
  in >> word >> c.group >> c.err >> nth;
  while (in >> word) {
    size_t eq = word.find('=');
    std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    if (k == "fired") c.fired = atoi(v.c_str());
    if (k == "failed") c.failed = v == "1";
    if (k == "status") c.status = static_cast<NTSTATUS>(strtoul(v.c_str(), nullptr, 16));
    if (k == "cause") c.cause = atoi(v.c_str());
    if (k == "op") c.op = v;
    if (k == "file") c.file = v;
  }
  return c;
}

TEST(PdbFaultSweep, EveryFailureOfEveryMethodGivesItsCauseAndAMatchingStatus) {
  std::string preload = kovtest::preloadable(KOV_HELPER(rel_fault_shim));
#ifdef KOVTEST_ASAN
  std::string rt = kovtest::asan_runtime();
  if (rt.empty()) {
    GTEST_SKIP() << "the sanitizer runtime of this build could not be found for preloading";
  }
  preload = rt + ":" + preload;
#endif
  kovtest::TempDir dir;
  std::string users, before;
  for (const char *n : {"alice", "newbie", "renamed"}) {
    users += passwd_line(n, 4000 + static_cast<unsigned>(users.size()));
  }
  for (int i = 0; i < 6; i++) {
    std::string n = "filler" + std::to_string(i);
    users += passwd_line(n, 6000 + static_cast<unsigned>(i));
    before += kov_line(n, 6000 + static_cast<unsigned>(i), hex32(1), hex32(2));
    if (i == 2) {
      before += kov_line("alice", 4000, hex32(0x0A), hex32(0x0B));
    }
  }
  write_file(dir.file("passwd"), users, 0644);
  write_file(dir.file("rename.sh"), "#!/bin/sh\nexit 0\n", 0755);

  // One helper per method, all at once.
  std::map<std::string, pid_t> running;
  for (const Method &m : kMethods) {
    std::string mdir = dir.file(std::string("m-") + m.name);
    mkdir(mdir.c_str(), 0700);
    mkdir((mdir + "/db").c_str(), 0700);
    write_file(mdir + "/before", before);
    std::vector<std::string> argv = {KOV_HELPER(fault_sweep),
                                     "-s",
                                     "unix passwd file=" + dir.file("passwd"),
                                     "-s",
                                     "rename user script=" + dir.file("rename.sh") + " %uold %unew",
                                     mdir,
                                     m.name};
    running[m.name] = reltest::spawn(argv, mdir + "/out",
                                     {"LD_PRELOAD=" + preload, "REL_FAULT_PATH=" + mdir + "/db"});
  }

  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    int status = reltest::wait_bounded(running[m.name], 120);
    std::string out = read_file(dir.file(std::string("m-") + m.name) + "/out");
    ASSERT_TRUE(reltest::exited_ok(status)) << out;
    std::istringstream lines(out);
    std::string line;
    bool clean_ok = false;
    int failures = 0, write_failures = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("clean ", 0) == 0) {
        clean_ok = line.find("status=0x00000000") != std::string::npos;
        continue;
      }
      if (line.rfind("end ", 0) == 0) {
        EXPECT_NE(line.find("status=0x00000000"), std::string::npos)
            << "the call with no fault fired failed: " << line;
        continue;
      }
      if (line.rfind("case ", 0) != 0) {
        continue;  // the backend's log
      }
      Case c = parse_case(line);
      SCOPED_TRACE(c.line);
      if (!c.failed) {
        // A fault that the method got over: its change is whole.
        EXPECT_TRUE(c.file == "new" || c.file == "old") << "success, but the file is " << c.file;
        if (m.changes_file) {
          EXPECT_EQ(c.file, "new") << "success reported without the change";
        }
        continue;
      }
      failures++;
      write_failures +=
          c.group == "write" || c.group == "fwrite" || c.group == "fsync" || c.group == "fsize";
      EXPECT_NE(c.cause, PDB_CAUSE_NONE) << "a failure without its cause";
      EXPECT_TRUE(c.file == "old" || c.file == "new" || c.file == "interim")
          << "the file is neither the old nor the new one";
      if (!m.has_status) {
        continue;
      }
      // A rename that failed after the script gave its Unix user the new name
      // leaves both lines and says so with STATUS_UNSUCCESSFUL, whatever the
      // cause: the caller's cue that the rename is half done.
      bool half_done = c.file == "interim" && c.status == STATUS_UNSUCCESSFUL;
      bool stands = half_done || status_stands_for(static_cast<enum pdb_cause>(c.cause), c.status);
      bool absence = m.lookup && kAbsence.count(c.status) > 0;
      EXPECT_TRUE(stands) << "status 0x" << std::hex << c.status << " does not stand for cause "
                          << std::dec << c.cause;
      EXPECT_FALSE(absence) << "a lookup that could not look reads as absence";
    }
    EXPECT_TRUE(clean_ok) << out;
    EXPECT_GT(failures, 0) << "the sweep never made the method fail\n" << out;
    if (m.changes_file) {
      EXPECT_GT(write_failures, 0) << "the sweep never broke a write\n" << out;
    }
  }
}

}  // namespace
