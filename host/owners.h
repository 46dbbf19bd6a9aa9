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
//   UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));               // close() at scope end
//
// Each owner releases exactly once on every path; release() hands the object
// back to the caller. None of them allocates or throws.
#pragma once

#include <unistd.h>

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

// Owns a file descriptor (-1: none) and closes it, leaving errno as it was.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};
