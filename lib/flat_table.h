// A hash table of small keys and values in one array (open addressing,
// linear probing), for the few tables kept per file or per size of a walk:
// no allocation a key; a slot of 16 bytes for a 64-bit key and a 32-bit
// value, and two to four slots an entry (the table is never more than half
// full), so 32 to 64 bytes an entry.  One key value, given at
// construction, marks a free slot and is never stored.  Entries are only added, changed in place and
// cleared all at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kin {

// Key: equality-comparable; Hash: size_t operator()(const Key&).
template <class Key, class Value, class Hash>
class flat_table {
 public:
  explicit flat_table(Key free_key) : free_(free_key) {}

  size_t size() const { return used_; }

  // The value of `key`, or null; valid until the next insert or clear.
  Value* find(const Key& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  const Value* find(const Key& key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = index(key);; i = (i + 1) & mask()) {
      if (slots_[i].first == key) return &slots_[i].second;
      if (slots_[i].first == free_) return nullptr;
    }
  }

  // The value of `key`, made `value` when the key is not there yet (then
  // *added is true); valid until the next insert or clear.
  Value& insert(const Key& key, const Value& value, bool* added) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    size_t i = index(key);
    for (; slots_[i].first != free_; i = (i + 1) & mask()) {
      if (slots_[i].first == key) {
        *added = false;
        return slots_[i].second;
      }
    }
    slots_[i] = {key, value};
    ++used_;
    *added = true;
    return slots_[i].second;
  }

  // Empties the table and lets its memory go.
  void clear() {
    std::vector<std::pair<Key, Value>>().swap(slots_);
    used_ = 0;
  }

 private:
  size_t mask() const { return slots_.size() - 1; }
  size_t index(const Key& key) const { return Hash()(key) & mask(); }

  void grow() {
    std::vector<std::pair<Key, Value>> old(slots_.empty() ? 64 : 2 * slots_.size(), {free_, Value()});
    old.swap(slots_);
    for (const auto& entry : old) {
      if (entry.first == free_) continue;
      size_t i = index(entry.first);
      while (slots_[i].first != free_) i = (i + 1) & mask();
      slots_[i] = entry;
    }
  }

  std::vector<std::pair<Key, Value>> slots_;
  size_t used_ = 0;
  Key free_;
};

// A hash of 64-bit numbers that spreads nearby values (sizes, inode
// numbers) over the low bits.
inline size_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

// Hashes for the keys of these tables: a number (a size), two numbers (a
// file's device and inode).
struct number_hash {
  size_t operator()(uint64_t v) const { return mix64(v); }
};
using number_pair = std::pair<uint64_t, uint64_t>;
struct number_pair_hash {
  size_t operator()(const number_pair& p) const { return mix64(p.first ^ mix64(p.second)); }
};

}  // namespace kin
