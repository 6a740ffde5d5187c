// Which files under some trees have no copy in some places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kin {

// What a check is asked: the trees whose files are checked, and the places
// where copies are looked for (directory trees, or catalogues of kinscan,
// recognised by their header).  Without places, the trees are the places.
struct check_request {
  std::vector<std::string> trees;
  std::vector<std::string> places;
  bool places_given = false;
  // -u: the files whose only copies are catalogue records are listed too.
  bool list_unverified = false;
};

// A name the listing gives: a file of a tree without a copy, or an entry
// of a tree that could not be checked (its reason is on standard error).
struct unmatched_entry {
  std::string_view name;  // as the walk names it, ended by a NUL past the view
  uint64_t size;          // bytes (0 for an entry whose size is not known)
  bool unchecked;
  bool directory = false;  // an entry that could not be checked is a directory
};

struct File_Info;

// The listing: each entry in 8 bytes, a record of a tree's file (by its
// place in the records given, of _file_list, which stay until the program
// ends: its name is not copied) or an entry that is no record (a directory
// or a file that could not be checked), kept here with its name.
class unmatched_list {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entry k, as its name, size and marks.
  unmatched_entry operator[](size_t k) const;
  // Asks for entry k's record and name ahead of its turn (k may be past
  // the end).
  void prefetch(size_t k) const;

  void reserve(size_t more) { entries_.reserve(entries_.size() + more); }
  // Where the records listed lie now (they may be moved as a whole).
  void set_records(const File_Info* records) { records_ = records; }
  void add_record(size_t index, bool unchecked);          // records[index]
  void add_other(std::string_view name, bool directory);  // an entry that could not be checked
  // Sorts the entries in the name order of kinscan.
  void sort_by_name();

 private:
  // A record's index shifted left by 2, with bit 1 for "unchecked", or the
  // index of an entry of others_ shifted left by 2, with bit 0 set.
  std::vector<uint64_t> entries_;
  const File_Info* records_ = nullptr;
  std::vector<unmatched_entry> others_;
  std::deque<std::string> other_names_;
};

struct check_counts {
  uint64_t checked = 0;  // files of the trees whose answer is known
  uint64_t checked_bytes = 0;
  uint64_t without_copy = 0;
  uint64_t without_copy_bytes = 0;
  uint64_t unchecked = 0;       // entries that could not be checked
  uint64_t by_fingerprint = 0;  // files whose only copies are catalogue records
  uint64_t empty = 0;           // empty files of the trees, never listed
  uint64_t not_regular = 0;     // links, devices, pipes, sockets below the trees
};

// Walks the trees and places and appends to list->entries every file of the trees
// that has no copy in the places, and every entry of the trees that could
// not be checked, in no particular order.  A copy is another file (not
// another name of the same file) with the same bytes, lying in a place and
// not in a tree when places are given; or a catalogue record of the same
// size and fingerprint.  0, or 2 after a message on standard error when
// the run cannot go on (a tree or place that cannot be walked at all, a
// catalogue that cannot be read whole).
int find_unmatched(const check_request& request, unmatched_list* list, check_counts* counts);

}  // namespace kin
