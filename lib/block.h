// The one size that several limits of the system share.
#pragma once

#include <cstddef>

namespace kin {

// 10240 bytes, the unit of two things:
// - a file's head: its fingerprint covers its first block, so cataloguing a
//   file reads at most one block of it, and the walk reads that much ahead;
// - the name store's blocks: a name and its NUL fit in one, so a name, and
//   with it every path the walk hands out, is shorter than a block.
// Catalogue databases hold fingerprints of a block and the name limit's
// message gives the number: it is fixed, not a setting.
inline constexpr int kBlockBytes = 10240;

// What a comparison of equal-sized files reads of each first (less where a
// class has so many members that their chunks would not fit its memory);
// the heads of files to compare are advised to the kernel that far.
inline constexpr size_t kFirstCompareBytes = 64u << 10;

}  // namespace kin
