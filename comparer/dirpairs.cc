// Directory pairs by shared content.
//
// After the catalogue's names are cut to their directories, neighbouring
// records of equal fingerprint and size from different databases make a
// pair.  Pairs that link the same two directories are merged into one
// carrying the sum of their sizes, and the merged pairs are printed,
// largest total first.  Each
// pair carries its own total: a record can be the first record of two
// pairs, and adding into the record itself would let one pair's merges
// show up in the other's total.
#include "comparer/dirpairs.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "catalogue/filelist.h"
#include "lib/any_int.h"
#include "lib/shell_quote.h"

namespace kin {
namespace {

struct dir_pair {
  File_Info* first;   // from the first database
  File_Info* second;  // from the second database
  uint64_t total;     // bytes shared by the two directories
};

constinit Ext_Array<dir_pair> _file_pair_array = ext_array_named<dir_pair>("my file_pair array");

int file_pair_compare_by_name(const dir_pair* a, const dir_pair* b) {
  int c = Compare_Names(&a->first->name, &b->first->name);
  return c != 0 ? c : Compare_Names(&a->second->name, &b->second->name);
}

int file_pair_compare_by_size(const dir_pair* a, const dir_pair* b) {
  if (a->total == b->total) return 0;
  return a->total < b->total ? 1 : -1;
}

}  // namespace

void Mark_File_List(int origin) {
  File_Info* records = _file_list._ea_array;
  for (int i = 0; i < _file_list._ea_first_free; ++i)
    if (records[i].time == 0) records[i].time = origin;
}

void Produce_Groups() {
  _file_pair_array._ea_first_free = 0;  // a second call starts afresh
  File_Info* records = _file_list._ea_array;
  int n = _file_list._ea_first_free;
  // The sort has scattered the names over the name store: ask for them a
  // few records ahead, so that the cache misses overlap.
  constexpr int kAhead = 16;
  for (int i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(records[i + kAhead].name.text + records[i + kAhead].name.length - 1);
    Remove_Base_Name(&records[i].name);
  }

  for (int i = 0; i + 1 < n; ++i) {
    File_Info* a = &records[i];
    File_Info* b = &records[i + 1];
    if (a->hash != b->hash || a->size != b->size || a->time == b->time) continue;
    dir_pair* p = Ext_Array_Add(&_file_pair_array);
    p->first = a->time < b->time ? a : b;
    p->second = a->time < b->time ? b : a;
    p->total = p->first->size;
  }

  dir_pair* pairs = _file_pair_array._ea_array;
  int m = _file_pair_array._ea_first_free;
  if (m == 0) return;
  // Pairs that link the same two directories become one, in one pass: the
  // first pair of each two directories takes the sizes of the later ones.
  // (Grouping by the names' texts gives the same merged pairs as sorting by
  // name and merging neighbours, without the many long name comparisons.)
  struct names_hash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
      size_t h = std::hash<std::string_view>()(k.first);
      return h ^ (std::hash<std::string_view>()(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };
  std::unordered_map<std::pair<std::string_view, std::string_view>, int, names_hash> first_of;
  first_of.reserve(static_cast<size_t>(m));
  int kept = 0;
  for (int i = 0; i < m; ++i) {
    std::pair<std::string_view, std::string_view> key(Name_from_Stored_Name(&pairs[i].first->name),
                                                      Name_from_Stored_Name(&pairs[i].second->name));
    auto [it, fresh] = first_of.try_emplace(key, kept);
    if (fresh)
      pairs[kept++] = pairs[i];
    else
      pairs[it->second].total += pairs[i].total;
  }
  m = kept;
  _file_pair_array._ea_first_free = m;
  // Largest total first; equal totals by name, so that a report is the
  // same from run to run.
  std::sort(pairs, pairs + m, [](const dir_pair& a, const dir_pair& b) {
    int c = file_pair_compare_by_size(&a, &b);
    return c != 0 ? c < 0 : file_pair_compare_by_name(&a, &b) < 0;
  });
  // A directory that a line cannot show as it is goes quoted.
  for (int i = 0; i < m; ++i)
    std::printf("%s\t%s\n\t%s\n\n", any_mem_size2string(pairs[i].total),
                line_name(Name_from_Stored_Name(&pairs[i].first->name)).c_str(),
                line_name(Name_from_Stored_Name(&pairs[i].second->name)).c_str());
}

}  // namespace kin
