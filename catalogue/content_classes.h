// Classes of equal content among catalogued files of one size: which of
// them hold the same bytes, read from their files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// How a comparer opens a member's file for its reads: a descriptor that
// leads to the file catalogued (as open_catalogued's does), or -1 with
// errno.  A caller that opened some members' files ahead (kinless, asking
// the kernel for their first bytes) hands each descriptor over once.
using member_opener = std::function<int(const File_Info* record)>;

// split_content_classes for a caller of many classes: it keeps its chunk
// memory and working lists from one class to the next, and opens members
// through its own opener (open_catalogued when none is given).
class content_comparer {
 public:
  explicit content_comparer(member_opener open = nullptr);
  ~content_comparer();
  content_comparer(const content_comparer&) = delete;
  content_comparer& operator=(const content_comparer&) = delete;

  // As split_content_classes.
  void split(std::span<File_Info* const> members, const content_class_fn& equal,
             const unreadable_fn& unreadable = nullptr);

  struct scratch;

 private:
  std::unique_ptr<scratch> scratch_;
};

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
