// Directory pairs by shared content.
//
// After the catalogue's names are cut to their directories, neighbouring
// records of equal fingerprint and size from different databases make a
// pair.  Pairs are sorted by their two directory names, runs of pairs that
// link the same two directories are merged into one carrying the sum of
// their sizes, and the merged pairs are printed, largest total first.  Each
// pair carries its own total: a record can be the first record of two
// pairs, and adding into the record itself would let one pair's merges
// show up in the other's total.
#include "comparer/dirpairs.h"

#include <algorithm>
#include <cstdio>

#include "catalogue/filelist.h"
#include "lib/any_int.h"

namespace kin {
namespace {

struct Dir_Pair {
  File_Info* first;   // from the first database
  File_Info* second;  // from the second database
  uint64_t total;     // bytes shared by the two directories
};

constinit Ext_Array<Dir_Pair> _file_pair_array = Ext_Array_Named<Dir_Pair>("my file_pair array");

int file_pair_compare_by_name(const Dir_Pair* a, const Dir_Pair* b) {
  int c = Compare_Names(&a->first->name, &b->first->name);
  return c != 0 ? c : Compare_Names(&a->second->name, &b->second->name);
}

int file_pair_compare_by_size(const Dir_Pair* a, const Dir_Pair* b) {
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
  for (int i = 0; i < n; ++i) Remove_Base_Name(&records[i].name);

  for (int i = 0; i + 1 < n; ++i) {
    File_Info* a = &records[i];
    File_Info* b = &records[i + 1];
    if (a->hash != b->hash || a->size != b->size || a->time == b->time) continue;
    Dir_Pair* p = Ext_Array_Add(&_file_pair_array);
    p->first = a->time < b->time ? a : b;
    p->second = a->time < b->time ? b : a;
    p->total = p->first->size;
  }

  Dir_Pair* pairs = _file_pair_array._ea_array;
  int m = _file_pair_array._ea_first_free;
  if (m == 0) return;
  std::sort(pairs, pairs + m,
            [](const Dir_Pair& a, const Dir_Pair& b) { return file_pair_compare_by_name(&a, &b) < 0; });
  // One pass: each run of pairs linking the same directories becomes one.
  int kept = 0;
  for (int i = 1; i < m; ++i) {
    if (file_pair_compare_by_name(&pairs[kept], &pairs[i]) == 0)
      pairs[kept].total += pairs[i].total;
    else
      pairs[++kept] = pairs[i];
  }
  m = kept + 1;
  _file_pair_array._ea_first_free = m;
  std::sort(pairs, pairs + m,
            [](const Dir_Pair& a, const Dir_Pair& b) { return file_pair_compare_by_size(&a, &b) < 0; });
  for (int i = 0; i < m; ++i)
    std::printf("%s\t%s\n\t%s\n\n", any_mem_size2string(pairs[i].total), Name_from_Stored_Name(&pairs[i].first->name),
                Name_from_Stored_Name(&pairs[i].second->name));
}

}  // namespace kin
