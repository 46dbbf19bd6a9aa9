// Peak memory of one lookup through the kovpasswd backend, for one data set
// size per run (run it once per N, each in a fresh process).
//
// Two honest measures:
//   heap  - every malloc, calloc, realloc and free of the process (module,
//           host and C library alike) goes through the counters below; the
//           peak of live heap bytes during the lookup, above the live bytes
//           before it, is the lookup's peak heap;
//   rss   - the growth of the process's peak resident set (ru_maxrss) across
//           the lookup.
// Measured for a missing name (the module's scan alone), then for a found
// name on a cold host (its first lookup builds the host's index of Unix users,
// which is the host's memory and grows with N), then for a found name again
// with that index in place.
//
// Usage: kovbench_mem --n=N [--kov_dir=DIR] [--kov_module=PATH]
// Prints one JSON object on standard output.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_files.h"
#include "kovhost.h"

#ifndef KOVBENCH_NO_HEAP_COUNT
// Counting allocator: forwards to the C library's allocator and keeps the
// number of live bytes (as the allocator sized each block) and their peak.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {
size_t g_live = 0;
size_t g_peak = 0;
void count_in(void *p) {
  if (!p) return;
  g_live += malloc_usable_size(p);
  if (g_live > g_peak) g_peak = g_live;
}
void count_out(void *p) {
  if (p) g_live -= malloc_usable_size(p);
}
}  // namespace

extern "C" {
void *malloc(size_t size) {
  void *p = __libc_malloc(size);
  count_in(p);
  return p;
}
void *calloc(size_t n, size_t size) {
  void *p = __libc_calloc(n, size);
  count_in(p);
  return p;
}
void *realloc(void *ptr, size_t size) {
  size_t old = ptr ? malloc_usable_size(ptr) : 0;
  void *p = __libc_realloc(ptr, size);
  if (p || (ptr && size == 0)) {
    g_live -= old;
    count_in(p);
  }
  return p;
}
void free(void *ptr) {
  count_out(ptr);
  __libc_free(ptr);
}
void *memalign(size_t alignment, size_t size) {
  void *p = __libc_memalign(alignment, size);
  count_in(p);
  return p;
}
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **out, size_t alignment, size_t size) {
  void *p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void *valloc(size_t size) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }
}
constexpr bool kHeapCounted = true;
#else
namespace {
size_t g_live = 0;
size_t g_peak = 0;
}  // namespace
constexpr bool kHeapCounted = false;
#endif

namespace {

long maxrss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Measure {
  long heap_peak = 0;   // bytes above the live bytes before the call
  long heap_after = 0;  // live bytes once the account record is freed, minus before
  long rss_kb = 0;      // growth of the peak resident set
  bool ok = false;
};

Measure measure_lookup(pdb_methods *m, const std::string &name, bool expect_found) {
  Measure r;
  size_t live_before = g_live;
  samu *acct = samu_new(nullptr);
  if (!acct) return r;
  long rss0 = maxrss_kb();
  size_t live0 = g_live;
  g_peak = g_live;
  NTSTATUS st = pdb_call_getsampwnam(m, acct, name.c_str());
  r.heap_peak = static_cast<long>(g_peak - live0);
  r.rss_kb = maxrss_kb() - rss0;
  r.ok = (st == STATUS_SUCCESS) == expect_found;
  nestmem_free(acct);  // with the texts that the lookup hung on it
  r.heap_after = static_cast<long>(g_live) - static_cast<long>(live_before);
  return r;
}

void print_measure(const char *key, const Measure &x, bool last) {
  if (kHeapCounted) {
    printf(
        "  \"%s\": {\"ok\": %s, \"heap_peak_bytes\": %ld, \"heap_kept_bytes\": %ld, "
        "\"maxrss_growth_kb\": %ld}%s\n",
        key, x.ok ? "true" : "false", x.heap_peak, x.heap_after, x.rss_kb, last ? "" : ",");
  } else {
    printf(
        "  \"%s\": {\"ok\": %s, \"heap_peak_bytes\": null, \"heap_kept_bytes\": null, "
        "\"maxrss_growth_kb\": %ld}%s\n",
        key, x.ok ? "true" : "false", x.rss_kb, last ? "" : ",");
  }
}

}  // namespace

int main(int argc, char **argv) {
  unsigned n = 0;
  std::string dir, module = KOV_MODULE_PATH;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind("--n=", 0) == 0) {
      n = static_cast<unsigned>(strtoul(arg.c_str() + 4, nullptr, 10));
    } else if (arg.rfind("--kov_dir=", 0) == 0) {
      dir = arg.substr(10);
    } else if (arg.rfind("--kov_module=", 0) == 0) {
      module = arg.substr(13);
    } else {
      fprintf(stderr, "kovbench_mem: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (n == 0) {
    fprintf(stderr, "usage: kovbench_mem --n=N [--kov_dir=DIR] [--kov_module=PATH]\n");
    return 2;
  }
  bool own_dir = dir.empty();
  if (own_dir) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kovbench_mem.XXXXXX";
    if (!mkdtemp(templ.data())) {
      perror("kovbench_mem: mkdtemp");
      return 1;
    }
    dir = templ;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }

  kovbench::Dataset ds;
  std::string error;
  const char *why = nullptr;
  pdb_methods *m = nullptr;
  if (!kovbench::make_dataset(dir, n, &ds, &error)) {
    fprintf(stderr, "kovbench_mem: %s\n", error.c_str());
    return 1;
  }
  kovbench::let_files_settle();
  if (!settings_set("unix passwd file", ds.passwd_path.c_str(), &error)) {
    fprintf(stderr, "kovbench_mem: %s\n", error.c_str());
    return 1;
  }
  debug_reopen();  // the log follows the settings
  if (pdb_load_module(module.c_str(), &why) != STATUS_SUCCESS ||
      pdb_construct("kovpasswd", ds.kovpasswd_path.c_str(), &m) != STATUS_SUCCESS) {
    fprintf(stderr, "kovbench_mem: cannot load or construct the backend: %s\n", why ? why : "");
    return 1;
  }

  // One call first, so that one-time set-up of the process (stream library,
  // log, settings) is not charged to the measured calls.
  measure_lookup(m, ds.missing_name, false);
  Measure missing = measure_lookup(m, ds.missing_name, false);
  Measure found_cold = measure_lookup(m, ds.middle_name, true);
  Measure found_warm = measure_lookup(m, ds.middle_name, true);

  printf("{\n  \"n\": %u,\n  \"heap_counted\": %s,\n", n, kHeapCounted ? "true" : "false");
  print_measure("lookup_missing", missing, false);
  print_measure("lookup_found_cold_host", found_cold, false);
  print_measure("lookup_found", found_warm, true);
  printf("}\n");

  pdb_destroy(m);
  if (own_dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return missing.ok && found_cold.ok && found_warm.ok ? 0 : 1;
}
