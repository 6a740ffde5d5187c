// Pairs of equal files in the sorted catalogue, and kinscan's report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kin {

// The verbose report (-v): 1 for a block of four lines a pair, 0 for one
// line.  Set by kinscan's option scan; the report reads it.
inline constinit int v_flag = 0;

// Pairs each walked record with the next walked record of its group whose
// content is equal and that is another file (not a name of its own file),
// unless it is a name of the last file of its class of equal content, and
// with the first database record of its group that has its base name, then
// prints the pairs sorted by the first record's name, then by the second's,
// then with a walked second record before a database record.  A walked
// record that repeats an earlier one's name and file is left out.
void Produce_Doubles();

// The read that comparisons use (pread unless a test counts or fails
// reads); null restores pread.
using pread_fn = ssize_t (*)(int fd, void* buf, size_t count, off_t offset);
void set_compare_pread(pread_fn read);

// The hash that sorts chunks into buckets before memcmp compares them
// (XXH3 unless a test makes chunks collide); null restores XXH3.
using digest_fn = uint64_t (*)(const void* bytes, size_t count);
void set_compare_digest(digest_fn digest);

// The memory that the chunks of one class may take (64 MiB; 0 restores
// it).  Tests make it small to split large classes in batches.
void set_class_memory(size_t bytes);

}  // namespace kin
