// Classes of equal content among catalogued files of one size: which of
// them hold the same bytes, read from their files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "catalogue/filelist.h"

namespace kin {

// Two or more members whose files held the same bytes, from the first to
// the end, in the order they were given in.
using content_class_fn = std::function<void(std::span<File_Info* const> members)>;
// A member whose file could not be opened or read (`error`: the errno):
// it is in no class, and nothing is known of its content.
using unreadable_fn = std::function<void(File_Info* member, int error)>;

// Splits `members` (records of walked files of one size, in catalogue
// order; any of _file_list's, contiguous or not) into classes of equal
// content and calls `equal` once for each class of two or more members,
// classes in no particular order, and `unreadable` (when given) for each
// member that could not be read.  A member that is alone with its content
// is in no call.  Each file is opened as open_catalogued opens it, so a
// record whose name now leads to another file is unreadable.  Members may
// be names of one file (record_identity tells): each file is read once,
// through the first of its names given, and its names are always in one
// class.  A class of one file's names alone is told without a read (its
// file may be unreadable, which is then not told); in a class of several
// files, each further name of a file is opened once, to see that it still
// names that file.  Which members of a class make pairs is the caller's
// rule.
void split_content_classes(std::span<File_Info* const> members, const content_class_fn& equal,
                           const unreadable_fn& unreadable = nullptr);

// Which members of a class of equal content are one file: numbers[k] for
// member k, the same number for members that are one file, numbered from 0
// in the order of their first members.  Names of one device and inode are
// one file without a call; across devices lib/one_file tells, learning each
// device once (a pair of members on two devices that hold no file in
// common costs a look-up), and for members on a view it opens both (as
// open_catalogued does), matching their status first and probing only the
// files that no status matched.  A pair that cannot be told is
// taken as one file and given to `untold` (when given) with the errno.
// Members without an identity are each a file of their own.
using untold_fn = std::function<void(File_Info* a, File_Info* b, int error)>;
void number_files(std::span<File_Info* const> members, std::vector<uint32_t>* numbers,
                  const untold_fn& untold = nullptr);

// How a split opens a member's file for its reads: open_catalogued unless
// set (null restores it).  A caller that opened some members' files ahead
// (kinless, asking the kernel for their first bytes) hands them over so,
// each descriptor once; it must lead to the file catalogued, as
// open_catalogued's does.
using member_open_fn = int (*)(const File_Info* record);
void set_member_open(member_open_fn open);

// What a split reads of each member first (less where a class has so many
// members that their chunks would not fit its memory).
inline constexpr size_t kFirstCompareBytes = 64u << 10;

// Told the bytes read as they are read (the status line); null: none.
using content_read_observer = void (*)(uint64_t bytes);
void set_content_read_observer(content_read_observer observer);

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
