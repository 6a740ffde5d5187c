// The name store: name texts packed into 10240-byte blocks that are never
// released, and the name order that the catalogue and pair lists sort by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

// The rank of each byte in that order (0 for the end of a name, each byte
// its own rank): two texts compare as the ranks of their first differing
// bytes.
const std::array<unsigned char, 256>& name_byte_ranks();

}  // namespace kin
