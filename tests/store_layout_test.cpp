// The copy's layout against a plain model of it, on random files: lines of
// every length (some longer than a block, some past the copy's 64 KiB pieces),
// padding of the file's own at block offsets and elsewhere, blank lines, a
// last line without its newline. The model: every line of the file but its
// padding (a line of the padding's form that ends at a block offset of the
// file), each one of at most a block that would lie across a block offset of
// the copy put at that offset after padding.
#include <random>
#include <string>

#include "kovpasswd_store.h"
#include "kovtest.h"
#include "layout_check.h"
#include "nestmem.h"

namespace {

using kovtest::kLayoutBlock;
using kovtest::read_file;
using kovtest::TempDir;
using kovtest::write_file;

std::string padding_of(size_t gap) {
  return gap == 1 ? "\n" : "#" + std::string(gap - 2, '-') + "\n";
}

std::string model(const std::string &file) {
  std::string out;
  for (size_t at = 0; at < file.size();) {
    const size_t nl = file.find('\n', at);
    const size_t end = nl == std::string::npos ? file.size() : nl + 1;
    const std::string line = file.substr(at, end - at);
    at = end;
    if (end % kLayoutBlock == 0 && nl != std::string::npos && kovtest::is_padding_line(line) &&
        line.size() < kLayoutBlock) {
      continue;
    }
    const size_t o = out.size();
    if (line.size() <= kLayoutBlock && o / kLayoutBlock != (o + line.size() - 1) / kLayoutBlock) {
      out += padding_of(kLayoutBlock - o % kLayoutBlock);
    }
    out += line;
  }
  return out;
}

// A random file of about `size` bytes.
std::string random_file(std::mt19937 &rng, size_t size) {
  std::string f;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  while (f.size() < size) {
    switch (pick(10)) {
      case 0:  // padding up to the next block offset, as a laid-out file has
        f += padding_of(kLayoutBlock - f.size() % kLayoutBlock);
        break;
      case 1:  // a line of the padding's form that ends elsewhere
        f += padding_of(2 + static_cast<size_t>(pick(60)));
        break;
      case 2:
        f += "\n";
        break;
      case 3:  // long: across a block, some across a 64 KiB piece
        f += "#" + std::string(static_cast<size_t>(pick(2) ? 4095 + pick(3) : 70000), 'l') + "\n";
        break;
      default: {
        std::string name = "u" + std::to_string(f.size());
        f += name + ":" + std::to_string(1000 + pick(5000)) + ":" + std::string(32, 'A') + ":" +
             std::string(32, 'B') + ":[U          ]:LCT-00000000:" +
             std::string(static_cast<size_t>(pick(40)), 't') + "\n";
      }
    }
  }
  if (pick(2) == 0) f.pop_back();  // no newline at the end
  return f;
}

TEST(StoreLayout, ACopyIsTheModelsLayoutOfTheFile) {
  std::mt19937 rng(20270104);
  TempDir dir;
  const std::string path = dir.file("kovpasswd");
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    const std::string before = random_file(rng, 1000 + rng() % 300000);
    write_file(path, before);
    kovpasswd_privates state{};
    state.kovpasswd_file = path.c_str();
    // A deletion of a name the file does not hold copies every line.
    ASSERT_TRUE(del_kovfilepwd_entry(&state, "nobody-here"));
    const std::string now = read_file(path);
    ASSERT_EQ(now.size(), model(before).size());
    ASSERT_TRUE(now == model(before));
    // A laid-out file copies to itself.
    ASSERT_TRUE(del_kovfilepwd_entry(&state, "nobody-here"));
    ASSERT_TRUE(read_file(path) == now);
    nestmem_tos_free();
  }
}

}  // namespace
