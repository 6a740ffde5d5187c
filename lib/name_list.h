// The names of directory entries as a listing keeps them, packed one after
// another: each a 2-byte length, the name's bytes and a NUL.  The walker
// writes its listings so, and reads them back, and so does the read-ahead
// for the listings it makes before the walk gets there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kin {

// One name of a listing.
struct listed_name {
  const char* text;  // NUL-terminated
  size_t length;     // bytes before the NUL
  size_t next;       // where the name after it starts
};

// Names of a listing, borrowed: valid until the list they come from changes.
struct name_run {
  const char* data = nullptr;
  size_t bytes = 0;  // where the names end

  // The name that starts at `offset` (0, or the `next` of a name), which
  // must be below `bytes`.
  listed_name at(size_t offset) const {
    uint16_t length;
    std::memcpy(&length, data + offset, 2);
    return listed_name{data + offset + 2, length, offset + length + 3u};
  }
};

// A listing that owns its names; it only grows, or is cut back.
class name_list {
 public:
  // The longest name a listing holds.
  static constexpr size_t kLongestName = UINT16_MAX;

  // Appends a name of `length` bytes (at most kLongestName) from `text`.
  void add(const char* text, size_t length) {
    char* slot = grow(length + 3);
    uint16_t stored = static_cast<uint16_t>(length);
    std::memcpy(slot, &stored, 2);
    std::memcpy(slot + 2, text, length);
    slot[2 + length] = '\0';
  }
  // Appends the names of `names`, which are not this list's own.
  void add(name_run names) {
    if (names.bytes > 0) std::memcpy(grow(names.bytes), names.data, names.bytes);
  }
  // Drops the names from `bytes` (where a name starts, or the end) on.
  void cut(size_t bytes) { used_ = bytes; }

  size_t bytes() const { return used_; }
  // The names from `from` to `to`, both where a name starts or the end.
  name_run run(size_t from, size_t to) const { return name_run{bytes_.data() + from, to - from}; }
  name_run all() const { return run(0, used_); }

 private:
  // Room for `more` bytes at the end, now counted as used.
  char* grow(size_t more) {
    if (bytes_.size() < used_ + more) bytes_.resize(std::max(used_ + more, 2 * bytes_.size()));
    char* slot = bytes_.data() + used_;
    used_ += more;
    return slot;
  }

  std::vector<char> bytes_;
  size_t used_ = 0;
};

}  // namespace kin
