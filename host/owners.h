// Owners: the host's one family of small guards.
//
//   ErrnoKeeper keep;            // errno as it is now ...
//   close(fd);                   // ... whatever this does to it ...
//                                // ... is undone when `keep` goes out of scope
//   keep.keep();                 // or: take the current errno as the one to restore
//
//   NestPtr<struct passwd> pw(Get_Pwnam_alloc(nullptr, name));   // nestmem_free at scope end
//   MallocBuffer buf(static_cast<char *>(malloc(n)));            // free() at scope end
//   MallocPtr<struct thing> t(...);                              // free() at scope end
//
// Each owner releases exactly once on every path; release() hands the object
// back to the caller. None of them allocates or throws.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "nestmem.h"

// Saves errno when made and puts it back when destroyed, so that cleanup
// (a close, a log message, a free) cannot change the error a caller reads.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

  // Take the current errno as the one to restore.
  void keep() { saved_ = errno; }
  // The errno that will be restored.
  int saved() const { return saved_; }

 private:
  int saved_;
};

struct NestFree {
  void operator()(void *p) const { nestmem_free(p); }
};
// An owning pointer to a nestmem object (and so to its children).
template <typename T>
using NestPtr = std::unique_ptr<T, NestFree>;

struct MallocFree {
  void operator()(void *p) const { free(p); }
};
// An owning pointer to one object from malloc().
template <typename T>
using MallocPtr = std::unique_ptr<T, MallocFree>;
// An owning pointer to a byte buffer from malloc() (indexable).
using MallocBuffer = std::unique_ptr<char[], MallocFree>;
