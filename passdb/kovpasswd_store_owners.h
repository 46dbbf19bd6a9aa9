// Owners used by the store.
#pragma once

#include <cerrno>

// Keeps errno as it was at construction (or at the last keep()), so that
// logging and cleanup on a failure path leave the cause for the caller.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
  void keep() { saved_ = errno; }

 private:
  int saved_;
};

#include <cstdlib>
#include <memory>

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
// Memory from malloc, freed at scope end.
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
