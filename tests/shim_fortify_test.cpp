// The fault shims stand in for the checking variants that _FORTIFY_SOURCE
// turns calls into (__read_chk for read, __fgets_chk for fgets...) wherever
// the compiler sees a buffer's size. The shipped code is built fortified, so
// a shim that saw only the plain names would miss exactly the calls that the
// optimiser happened to fortify, and a fault test would pass without its fault.
// Each case calls one variant by its own name under its shim and expects the
// shim's fault.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovtest.h"

extern "C" {
ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen);
ssize_t __pread_chk(int fd, void *buf, size_t count, off_t off, size_t buflen);
ssize_t __pread64_chk(int fd, void *buf, size_t count, off_t off, size_t buflen);
char *__fgets_chk(char *s, size_t buflen, int n, FILE *fp);
char *__fgets_unlocked_chk(char *s, size_t buflen, int n, FILE *fp);
}

namespace {

enum class Shim { kRel, kChanges };

// One call of a checking variant on the file: true when it failed as the
// shim's fault does (EIO, and for a stream its error indicator).
using Call = bool (*)(const std::string &path);

bool read_chk(const std::string &path) {
  char buf[16];
  int fd = open(path.c_str(), O_RDONLY);
  errno = 0;
  ssize_t n = __read_chk(fd, buf, sizeof buf, sizeof buf);
  bool failed = n == -1 && errno == EIO;
  close(fd);
  return failed;
}

template <ssize_t (*pread_chk)(int, void *, size_t, off_t, size_t)>
bool pread_variant(const std::string &path) {
  char buf[16];
  int fd = open(path.c_str(), O_RDONLY);
  errno = 0;
  ssize_t n = pread_chk(fd, buf, sizeof buf, 0, sizeof buf);
  bool failed = n == -1 && errno == EIO;
  close(fd);
  return failed;
}

template <char *(*fgets_chk)(char *, size_t, int, FILE *)>
bool fgets_variant(const std::string &path) {
  char buf[16];
  FILE *fp = fopen(path.c_str(), "r");
  errno = 0;
  char *got = fgets_chk(buf, sizeof buf, sizeof buf, fp);
  bool failed = got == nullptr && errno == EIO && ferror(fp);
  fclose(fp);
  return failed;
}

struct FortifyCase {
  const char *name;
  Shim shim;
  const char *rel_group;  // REL_FAULT_CALL of rel_fault_shim
  Call call;
};

const FortifyCase kCases[] = {
    {"RelReadChk", Shim::kRel, "read", read_chk},
    {"RelPreadChk", Shim::kRel, "read", pread_variant<__pread_chk>},
    {"RelPread64Chk", Shim::kRel, "read", pread_variant<__pread64_chk>},
    {"RelFgetsChk", Shim::kRel, "fgets", fgets_variant<__fgets_chk>},
    {"RelFgetsUnlockedChk", Shim::kRel, "fgets", fgets_variant<__fgets_unlocked_chk>},
    {"ChangesFgetsChk", Shim::kChanges, nullptr, fgets_variant<__fgets_chk>},
};

void PrintTo(const FortifyCase &c, std::ostream *os) { *os << c.name; }

class ShimFortifyTest : public ::testing::TestWithParam<FortifyCase> {};

TEST_P(ShimFortifyTest, CheckingVariantGetsTheFault) {
  const FortifyCase &c = GetParam();
  const char *file = getenv("SHIM_FORTIFY_FILE");
  if (file == nullptr) {
    kovtest::TempDir dir;
    const std::string path = dir.file("data");
    kovtest::write_file(path, "a line\nanother line\n");
    std::vector<std::string> env = {"SHIM_FORTIFY_FILE=" + path};
    if (c.shim == Shim::kRel) {
      env.insert(env.end(), {"REL_FAULT_PATH=" + path, std::string("REL_FAULT_CALL=") + c.rel_group,
                             "REL_FAULT_ERRNO=EIO"});
      kovtest::rerun_current_test(KOV_HELPER(rel_fault_shim), env);
    } else {
      env.insert(env.end(), {"CHANGES_FAULT_DIR=" + dir.path(), "CHANGES_FAULT_FGETS=1"});
      kovtest::rerun_current_test(KOV_HELPER(changes_fault_shim), env);
    }
    return;
  }
  if (c.shim == Shim::kRel) {
    auto arm = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "rel_fault_arm"));
    ASSERT_NE(arm, nullptr) << "rel_fault_shim not loaded";
    arm();
  } else {
    ASSERT_NE(dlsym(RTLD_DEFAULT, "changes_fault_shim_loaded"), nullptr) << "shim not loaded";
  }
  EXPECT_TRUE(c.call(file)) << c.name << " went past the shim";
}

INSTANTIATE_TEST_SUITE_P(Shims, ShimFortifyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FortifyCase> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
