// Generated account files for the benchmarks.
//
// A data set of N accounts is three files in one directory:
//   kovpasswd.N   N full-form kovpasswd lines, as the backend writes them;
//   passwd.N      the matching passwd(5) file of the same N users, used both
//                 as the host's "unix passwd file" and as the peer's scan input.
// Names are realistic (lower-case first name + last name + digits) and unique:
// the i-th name comes from a fixed permutation of all combinations, so the
// files need no memory to generate, are the same on every run, and the set of
// N accounts is the first N accounts of every larger set.
#pragma once

#include <cstdint>
#include <string>

namespace kovbench {

struct Dataset {
  unsigned n = 0;
  std::string kovpasswd_path;  // pristine copy; benchmarks work on copies of it
  std::string passwd_path;
  std::string first_name;    // line 1
  std::string middle_name;   // line N/2 + 1
  std::string last_name;     // line N
  std::string missing_name;  // in neither file
  uint32_t first_uid = 0;
  uint32_t missing_uid = 0;  // no line has it
};

// The i-th generated user name (0-based) and its uid.
std::string account_name(unsigned i);
uint32_t account_uid(unsigned i);

// Writes (or rewrites) the two files of N accounts into `dir`. False with
// `error` set on failure.
bool make_dataset(const std::string &dir, unsigned n, Dataset *out, std::string *error);

// Waits until freshly written files count as settled for the host's index of
// Unix users (call once after make_dataset, before measuring).
void let_files_settle();

// Copies `from` to `to` (replaced), mode 0600. False with `error` on failure.
bool copy_file(const std::string &from, const std::string &to, std::string *error);

}  // namespace kovbench
