// The steps of kinless's check (uniques/unmatched), over the records of
// the trees and places.  The steps that need no disk work on records in
// memory only, and their tests build them so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalogue/record.h"
#include "lib/flat_table.h"
#include "uniques/unmatched.h"

namespace kin {

// A record's side, kept in its time (as kinpair's records keep their
// origin there).
enum check_side : int32_t {
  kTree = 1,
  kPlace = 2,
  kPlaceInTree = 3,  // a file of a place that is also a file of a tree
  kRepeat = 4,       // a tree file walked again under the same name
};

// What is known of a record of a tree.
enum check_answer : unsigned char { kUnknown, kByFingerprint, kProven, kFailed };

// The sizes and the size-and-fingerprint keys of the catalogues' records.
struct catalogue_keys {
  std::unordered_set<uint64_t> sizes;
  std::unordered_set<number_pair, number_pair_hash> keys;
};

// `path` made absolute against `cwd` (an absolute directory) when it is
// relative, and cut of ".", ".." and repeated '/' as text: "/a/./b//c/.."
// is "/a/b".  The root is "/".
std::string absolute_path(std::string_view path, std::string_view cwd);
// Whether the absolute path `path` is `dir` or lies below it (both as
// absolute_path gives them).
bool at_or_below(std::string_view path, std::string_view dir);

// Marks the tree records that repeat another's name and file (kRepeat),
// and the records of places that are also files of a tree (kPlaceInTree),
// among all records, or among those at `candidates` (indices) when only
// they may share a file with another.
void mark_sides(std::span<File_Info> records, const std::vector<uint32_t>* candidates = nullptr);

// Sorts the records by size, then side.
void sort_by_size(std::span<File_Info> records);

// Whether a record may be a copy of a file of a tree: with places given,
// a file of a place that is no file of a tree; without, a file of a tree.
inline bool may_be_copy(const File_Info* r, bool places_given) {
  return places_given ? r->time == kPlace : r->time == kTree;
}

// What is read of the records sorted by sort_by_size: the heads to read
// (fingerprints for the catalogues, and for the files of sizes that many
// share or whose heads the walk read but for one), and the files to compare, each with whether it is compared only
// with files of its fingerprint (by_fingerprint, indexed as `records`).
struct read_plan {
  std::vector<File_Info*> heads;
  std::vector<uint32_t> compared;  // indices into the records

  std::vector<bool> by_fingerprint;
};
read_plan plan_reads(std::span<File_Info> records, bool places_given, const catalogue_keys& catalogues);

// The files of one size beyond this many are fingerprinted before they are
// compared.
inline constexpr size_t kFewOfASize = 4;

// Sorts plan.compared (as plan_reads gives it: by size, each size's files
// in record order) into groups of one size (and one fingerprint where
// compared by fingerprint) and leaves out the files alone in their group,
// which need no comparing.
void form_groups(read_plan& plan, const File_Info* records);
// The end of the group of plan.compared that begins at `lo`.
size_t group_end(const read_plan& plan, const File_Info* records, size_t lo);

// The answers of a class of equal content: a file of a tree has a copy
// when the class holds another file that may be one (names of one file
// are not copies).  answers is indexed as `records`.
// `scratch`, when given, holds the working lists from one class to the
// next.
struct class_numbers {
  std::vector<uint32_t> numbers;     // of the members' files
  std::vector<uint32_t> tree_files;  // the numbers of the trees' files
};
void answer_class(std::span<File_Info* const> cls, bool places_given, const File_Info* records,
                  std::vector<check_answer>& answers, class_numbers* scratch = nullptr);

// Which tree records, in records sorted by size, name a file that an
// earlier tree record names too.
std::vector<bool> later_names(std::span<const File_Info> records);

// Appends the files of the trees without a proven or probable copy (with
// `unverified`, without a proven one), and those that could not be checked,
// to list, and counts them: each file once, however many names it has
// (each name is listed), by the answer of its first name (`later`, as
// later_names gives it, tells the others).  The records listed are moved
// to the front of `records`, in their order, and listed there; returns how
// many they are.  `keep`, when given, is told that count before the
// listing grows, and says where those records lie then: the records past
// them may go, and they be moved as a whole.
size_t list_answers(std::span<File_Info> records, const std::vector<check_answer>& answers,
                    const std::vector<bool>& later, bool unverified, unmatched_list* list, check_counts* counts,
                    const std::function<File_Info*(size_t)>& keep = nullptr);

}  // namespace kin
