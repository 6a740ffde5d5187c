#include "lib/storename.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/fatal.h"
#include "lib/shell_quote.h"

namespace kin {
namespace {

constinit char* name_buf = nullptr;
constinit int buf_left = 0;

// Each block begins with a link to the block taken before it, so that every
// block, the abandoned ones too, stays reachable until the process ends: to
// a leak checker the store is retained memory, not lost memory.  Names fill
// kNameStoreBlock bytes of it; the tail room behind them holds the tail of
// the name that ends the block.
struct name_block {
  name_block* previous;
  char text[kNameStoreBlock + kNameTailBytes];
};
constinit name_block* last_block = nullptr;

// Rank of each byte in the name order: the end of the name, '/', '\', '.',
// then every other byte by its value read as a signed 8-bit number.
constexpr std::array<unsigned char, 256> build_ranks() {
  std::array<unsigned char, 256> r{};
  r[0] = 0;
  r['/'] = 1;
  r['\\'] = 2;
  r['.'] = 3;
  int next = 4;
  for (int s = -128; s <= 127; ++s) {
    int b = s & 0xff;
    if (b == 0 || b == '/' || b == '\\' || b == '.') continue;
    r[b] = static_cast<unsigned char>(next++);
  }
  return r;
}

constexpr std::array<unsigned char, 256> kRank = build_ranks();

}  // namespace

Stored_Name Stored_Name_from_String(const char* s) { return stored_name_with_tail(s, nullptr, 0); }

Stored_Name stored_name_with_tail(const char* s, const unsigned char* tail, size_t count) {
  size_t len = std::strlen(s);
  if (static_cast<long long>(len) >= buf_left) {
    if (len >= static_cast<size_t>(kNameStoreBlock))
      fatal_end_printf("file name length (%s) exceeds limit (%d)\n", line_name(s).c_str(), kNameStoreBlock);
    name_block* block = static_cast<name_block*>(std::malloc(sizeof(name_block)));
    if (block == nullptr) out_of_memory_end("file name");
    block->previous = last_block;
    last_block = block;
    name_buf = block->text;
    buf_left = kNameStoreBlock;
  }
  char* text = name_buf;
  std::memcpy(text, s, len + 1);
  if (count > 0) std::memcpy(text + len + 1, tail, count);
  // A tail may reach into the tail room, leaving buf_left below 0: the
  // next name then takes a new block.
  name_buf += len + 1 + count;
  buf_left -= static_cast<int>(len + 1 + count);
  int depth = 0;
  for (size_t i = 0; i < len; ++i) depth += (text[i] == '/') | (text[i] == '\\');
  return Stored_Name{text, static_cast<int16_t>(len), static_cast<int16_t>(depth)};
}

const char* Base_Name(const Stored_Name* n) {
  for (int i = n->length - 1; i >= 0; --i)
    if (n->text[i] == '/' || n->text[i] == '\\') return n->text + i + 1;
  return n->text;
}

void Remove_Base_Name(Stored_Name* n) {
  for (int i = n->length - 1; i >= 1; --i) {
    if (n->text[i] == '/' || n->text[i] == '\\') {
      n->text[i + 1] = '\0';
      return;
    }
  }
}

int compare_name_texts(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x == *y) {
    if (*x == 0) return 0;
    ++x;
    ++y;
  }
  return kRank[*x] < kRank[*y] ? -1 : 1;
}

uint64_t name_key(const char* text, size_t from) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text) + from;
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) {
    if (p[i] == 0) return i == 0 ? 0 : key << (8 * (8 - i));  // nothing is read past the end
    key = key << 8 | kRank[p[i]];
  }
  return key;
}

int Compare_Names(const Stored_Name* a, const Stored_Name* b) {
  // Names of one directory share long beginnings: those are passed eight
  // bytes at a time, up to a word that differs or holds the end of a name.
  // A length may be longer than the text now is (Remove_Base_Name cuts the
  // text only), but never longer than the bytes stored.
  const size_t n = static_cast<size_t>(std::min(a->length, b->length));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a->text + i, 8);
    std::memcpy(&y, b->text + i, 8);
    const bool has_end = ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
    if (x != y || has_end) break;
  }
  return compare_name_texts(a->text + i, b->text + i);
}

}  // namespace kin
