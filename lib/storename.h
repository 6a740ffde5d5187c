// The name store: name texts packed into 10240-byte blocks that are never
// released, and the name order that the catalogue and pair lists sort by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/block.h"

namespace kin {

// A stored name's text with its byte length and its count of '/' and '\'.
struct Stored_Name {
  char* text;
  int16_t length;
  int16_t depth;
  // Room that the alignment of `text` leaves anyway: the catalogue keeps a
  // walked file's identity here (0: none).  The name store sets it to 0.
  uint32_t tag = 0;
};

inline constexpr int kNameStoreBlock = kBlockBytes;  // block size; names must be shorter
// The most bytes a name may carry behind its NUL (its tail).
inline constexpr int kNameTailBytes = 20;

// Copies `s` into the store.  A name of 10240 bytes or more ends the process
// with "file name length (...) exceeds limit (10240)" and the program's
// fatal status (lib/fatal: 1, kinless 2).
Stored_Name Stored_Name_from_String(const char* s);

// The same, with `count` bytes of `tail` (at most kNameTailBytes) stored
// right after the name's NUL.  Whether the name fits in the current block
// and the limit do not depend on the tail: each block has room for one.
Stored_Name stored_name_with_tail(const char* s, const unsigned char* tail, size_t count);

// The bytes behind the name's NUL: the tail stored with it.
inline const unsigned char* stored_tail(const Stored_Name* n) {
  return reinterpret_cast<const unsigned char*>(n->text) + n->length + 1;
}

// The whole name.
inline const char* Name_from_Stored_Name(const Stored_Name* n) { return n->text; }

// The part after the last '/' or '\' (the whole text when there is none).
const char* Base_Name(const Stored_Name* n);

// Cuts the text after its last separator found at position 1 or later, so
// that the directory part with its final separator is left.
void Remove_Base_Name(Stored_Name* n);

// -1, 0 or 1: end of name < '/' < '\' < '.' < other bytes as signed values.
int Compare_Names(const Stored_Name* a, const Stored_Name* b);

// The same order on two NUL-terminated texts.
int compare_name_texts(const char* a, const char* b);

// The ranks of the eight bytes of `text` from byte `from` (at most its
// length) as one number, 0 for each byte past its end.  Of two texts that
// agree before `from`, keys that differ order them as the texts do, and
// equal keys whose lowest byte is 0 mean equal texts.
uint64_t name_key(const char* text, size_t from);

namespace name_order_detail {
inline constexpr size_t kAhead = 8;  // texts asked for this many items ahead
}  // namespace name_order_detail

// How many first bytes the texts text(0) .. text(n - 1) all share, found in
// one pass that stops once they share none; each text is asked for a few
// ahead of its turn.
template <class TextAt>
size_t shared_beginning(size_t n, TextAt text) {
  using name_order_detail::kAhead;
  if (n == 0) return 0;
  const char* first = text(0);
  size_t shared = SIZE_MAX;
  for (size_t k = 1; k < n && shared > 0; ++k) {
    if (k + kAhead < n) __builtin_prefetch(text(k + kAhead));
    const char* t = text(k);
    size_t i = 0;
    while (i < shared && t[i] == first[i] && t[i] != 0) ++i;
    shared = i;
  }
  return shared == SIZE_MAX ? 0 : shared;
}

namespace name_order_detail {

template <class Item>
struct keyed {
  uint64_t key;
  Item item;
};

// Sorts run[] by the eight bytes from `from`, on which the texts of run[]
// agree before, then each run of equal keys that did not end on the next.
// With `gathered`, each key holds its item's text already.
template <class Item, class TextOf>
void sort_from(std::span<keyed<Item>> run, size_t from, TextOf& text_of, bool gathered = false) {
  // The texts first, then their keys: the loads of the first loop do not
  // wait on each other, and the second asks for each text a few ahead.
  if (!gathered)
    for (keyed<Item>& k : run) k.key = reinterpret_cast<uintptr_t>(text_of(k.item));
  bool all_equal = true;
  for (size_t i = 0; i < run.size(); ++i) {
    if (i + kAhead < run.size()) __builtin_prefetch(reinterpret_cast<const char*>(run[i + kAhead].key) + from);
    run[i].key = name_key(reinterpret_cast<const char*>(run[i].key), from);
    all_equal = all_equal && run[i].key == run.front().key;
  }
  if (!all_equal)
    std::sort(run.begin(), run.end(), [](const keyed<Item>& a, const keyed<Item>& b) { return a.key < b.key; });
  for (size_t lo = 0; lo < run.size();) {
    size_t hi = lo + 1;
    while (hi < run.size() && run[hi].key == run[lo].key) ++hi;
    if (hi - lo > 1 && (run[lo].key & 0xff) != 0) sort_from(run.subspan(lo, hi - lo), from + 8, text_of);
    lo = hi;
  }
}

}  // namespace name_order_detail

// Sorts `items` in the name order of text_of(item), equal texts in no
// order.  The items are sorted by keys, and those of equal keys again by
// the next eight bytes: each text is read once for every eight bytes it
// shares with another, and the sort moves keys, not texts.  Takes 16 bytes
// an item (for items of 8) while it sorts.
template <class Item, class TextOf>
void sort_in_name_order(std::span<Item> items, TextOf text_of) {
  const size_t n = items.size();
  std::vector<name_order_detail::keyed<Item>> order(n);
  for (size_t k = 0; k < n; ++k) order[k] = {reinterpret_cast<uintptr_t>(text_of(items[k])), items[k]};
  // The first keys are taken where the texts begin to differ: most names
  // share a long beginning, the tree's.
  const size_t shared = shared_beginning(n, [&order](size_t k) { return reinterpret_cast<const char*>(order[k].key); });
  if (n > 1) name_order_detail::sort_from(std::span(order), shared, text_of, true);
  for (size_t k = 0; k < n; ++k) items[k] = order[k].item;
}

}  // namespace kin
