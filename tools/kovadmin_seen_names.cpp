// The names list has seen, compared as the lookups compare them.
//
// A listing of a million accounts keeps a million names here, so each costs
// its bytes and a slot, not a string object and a node: the names go, each
// once and NUL-terminated, into blocks that never move, and an open table of
// 64-bit slots holds, for each name, a tag from its hash beside where it
// lies. Only a slot whose tag matches leads to a comparison of the names.
// A name's slot is found from the top bits of its hash, which are the
// tag's: when the table doubles, each slot's new place comes from its tag,
// and no name is read or hashed again (up to 2^28 slots).
#include <bit>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "kovadmin.h"

namespace kovadmin {

namespace {

constexpr uint64_t kPlaceBits = 36;  // a name's place: block << kPosBits | position
constexpr uint64_t kPosBits = 20;
constexpr uint64_t kTagBits = 64 - kPlaceBits;
constexpr size_t kBlockSize = size_t{1} << kPosBits;
constexpr uint64_t kPlaceMask = (uint64_t{1} << kPlaceBits) - 1;

uint64_t tag_of(uint64_t hash) { return hash >> kPlaceBits; }

// The home slot of a hash in a table of 2^bits slots: its top bits.
size_t home_of(uint64_t hash, unsigned bits) { return static_cast<size_t>(hash >> (64 - bits)); }

unsigned bits_of(size_t slots) { return static_cast<unsigned>(std::countr_zero(slots)); }

}  // namespace

SeenNames::SeenNames() = default;
SeenNames::~SeenNames() = default;

const char *SeenNames::at(uint64_t place) const {
  return blocks_[place >> kPosBits].get() + (place & (kBlockSize - 1));
}

uint64_t SeenNames::store(std::string_view name) {
  const size_t need = name.size() + 1;
  if (need > kBlockSize) {  // a name longer than a block has a block of its own
    blocks_.emplace_back(new char[need]);
    memcpy(blocks_.back().get(), name.data(), name.size());
    blocks_.back()[name.size()] = '\0';
    const uint64_t place = uint64_t{blocks_.size() - 1} << kPosBits;
    used_ = kBlockSize;  // the next name starts a new block
    return place;
  }
  if (blocks_.empty() || used_ + need > kBlockSize) {
    blocks_.emplace_back(new char[kBlockSize]);
    used_ = 0;
  }
  char *to = blocks_.back().get() + used_;
  memcpy(to, name.data(), name.size());
  to[name.size()] = '\0';
  const uint64_t place = (uint64_t{blocks_.size() - 1} << kPosBits) | used_;
  used_ += need;
  return place;
}

// Puts a slot (tag and place) into the table, whose size leaves room.
void SeenNames::place_slot(uint64_t hash, uint64_t slot) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = home_of(hash, bits_of(slots_.size()));; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      slots_[i] = slot;
      return;
    }
  }
}

void SeenNames::grow() {
  std::vector<uint64_t> old(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  old.swap(slots_);
  const bool tags_suffice = bits_of(slots_.size()) <= kTagBits;
  for (uint64_t slot : old) {
    if (slot != 0) {
      // The tag is the hash's top bits, the rest zero: enough for the home.
      const uint64_t hash = tags_suffice ? slot >> kPlaceBits << kPlaceBits
                                         : name_fold_hash(at((slot & kPlaceMask) - 1));
      place_slot(hash, slot);
    }
  }
}

bool SeenNames::insert(std::string_view name) {
  if ((count_ + 1) * 2 > slots_.size()) {
    grow();
  }
  const uint64_t hash = name_fold_hash(name);
  const size_t mask = slots_.size() - 1;
  size_t i = home_of(hash, bits_of(slots_.size()));
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    if (tag_of(slots_[i]) == tag_of(hash) && name_equal(at((slots_[i] & kPlaceMask) - 1), name)) {
      return false;
    }
  }
  // A place is stored plus one, so that no slot in use is 0.
  slots_[i] = (tag_of(hash) << kPlaceBits) | (store(name) + 1);
  count_++;
  return true;
}

}  // namespace kovadmin
