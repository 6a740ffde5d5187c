// Pairs of equal files and kinscan's report.
//
// Within a group of records of equal fingerprint and size, each walked
// record is paired with the next walked record of the group whose content is
// equal to its own and that is another file (two names of one file, the same
// device and inode, are never a pair).  Equal content is an equivalence, so
// this is the same as splitting the group's walked records into classes of
// equal content and pairing each member of a class with the next member in
// catalogue order that is another file; no member that is the file of the
// class's last member starts a pair.  A walked record that repeats an
// earlier one's name and file (a tree walked twice) is left out first.
// The classes come from catalogue/content_classes, which also tells, for a
// class on several devices, which names are one file seen through two
// mounts.
#include "finder/doubles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/content_classes.h"
#include "catalogue/filelist.h"
#include "catalogue/settings.h"
#include "finder/progress.h"
#include "lib/shell_quote.h"

namespace kin {
namespace {

struct message_pair {
  const char* text[2];
};
constexpr message_pair may_be_equal = {{"?=", "may be equal to"}};
constexpr message_pair is_equal = {{"=", "is equal to"}};
constexpr message_pair is_equal_times_names = {
    {"===", "is equal to and has the same modification time and base name as"}};
constexpr message_pair is_equal_times = {{"==", "is equal to and has the same modification time as"}};

constinit Ext_Array<File_Pair> _file_pair_array = ext_array_named<File_Pair>("my file_pair array");

bool is_walked(const File_Info* r) { return !is_database_record(r); }

bool same_group(const File_Info* a, const File_Info* b) { return a->hash == b->hash && a->size == b->size; }

void add_pair(File_Info* first, File_Info* second) {
  File_Pair* p = Ext_Array_Add(&_file_pair_array);
  p->first = first;
  p->second = second;
}

// Pairs each member of a class of equal content (in catalogue order) with
// the next one that is another file, except the members that are the file
// of the last member: no line begins with a name of that file, so deleting
// the first file of every line keeps it, also where names of one file and
// its copies alternate (a tree named as itself and through a link).
// `same(j, k)` tells whether members j and k are one file.  From the end,
// the next other file of a member is the one after it when that is another
// file, else the one of the member after it: a class of many names of few
// files costs one pass.
template <typename Same>
void pair_members(std::span<File_Info* const> cls, const Same& same) {
  const size_t n = cls.size();
  size_t next_other = n;  // none yet
  for (size_t k = n - 1; k-- > 0;) {
    if (!same(k, k + 1)) next_other = k + 1;
    if (next_other < n && !same(k, n - 1)) add_pair(cls[k], cls[next_other]);
  }
}

// Whether the members' known identities lie on more than one device.
bool spans_devices(std::span<File_Info* const> cls) {
  bool seen = false;
  uint64_t dev = 0;
  for (File_Info* r : cls) {
    const file_id id = record_identity(r);
    if (!id.known) continue;
    if (seen && id.dev != dev) return true;
    seen = true;
    dev = id.dev;
  }
  return false;
}

// A pair whose files could not be told one or two is left out, with a word.
void untold_pair(File_Info* a, File_Info* b, int error) {
  std::fprintf(stderr, "could not tell whether %s and %s are two files or one seen twice: %s; not paired\n",
               line_form(Name_from_Stored_Name(&a->name)).c_str(), line_form(Name_from_Stored_Name(&b->name)).c_str(),
               std::strerror(error));
}

// pair_members for a class.  Each member was opened and found to be the
// file its record names, so the records' identities are the files'.  On
// one device they tell which names are one file; across devices two names
// of one file may show other identities (a FUSE or overlay view, one image
// on two loop devices) and two files equal ones (a btrfs snapshot), so the
// class's files are numbered by number_files, which only such classes pay.
void pair_class(std::span<File_Info* const> cls) {
  if (spans_devices(cls)) {
    std::vector<uint32_t> numbers;
    number_files(cls, &numbers, untold_pair);
    pair_members(cls, [&numbers](size_t j, size_t k) { return numbers[j] == numbers[k]; });
    return;
  }
  pair_members(cls, [cls](size_t j, size_t k) { return same_file(record_identity(cls[j]), record_identity(cls[k])); });
}

// Walked records are paired with the database records of their group by a
// scan of those records while walked x database records is at most this,
// beyond it through an index of their base names.  Measured with
// bench/pair_records (the pairing and report of 40,000 records in memory,
// medians of 5): groups of one walked and 64 database records take 0.58 ms
// scanned against 2.77 ms indexed (the index's map costs about 4 us a
// group), of one and 8 records 1.0 against 2.5 ms.  The scan is quadratic:
// groups of 64 walked and 64 database records take 52 ms scanned against
// 42 ms indexed, while at 32 x 32 the two are within noise (49 and 47 ms,
// some 40 ms of each the comparison's attempts to open the walked files).
constexpr ptrdiff_t kScanPairs = 1024;

// The walked records [lo, end) of a group, in catalogue order, without
// those that repeat an earlier one's name and file: the same file walked
// twice under one name (a tree named twice, or inside another operand).
std::vector<File_Info*> distinct_walked(File_Info* lo, File_Info* end) {
  const size_t n = static_cast<size_t>(end - lo);
  std::vector<File_Info*> walked;
  walked.reserve(n);
  if (n <= 2) {  // most groups
    walked.push_back(lo);
    if (n == 2 &&
        !(same_file(record_identity(lo), record_identity(lo + 1)) && Compare_Names(&lo[0].name, &lo[1].name) == 0)) {
      walked.push_back(lo + 1);
    }
    return walked;
  }
  std::vector<const File_Info*> group(n);
  for (size_t k = 0; k < n; ++k) group[k] = lo + k;
  const std::vector<bool> repeat = repeated_records(group);
  for (size_t k = 0; k < n; ++k)
    if (!repeat[k]) walked.push_back(lo + k);
  return walked;
}

// Pairs within one group [lo, hi) of the sorted catalogue.
void pair_group(content_comparer& comparer, File_Info* lo, File_Info* hi) {
  File_Info* walked_end = lo;
  while (walked_end < hi && is_walked(walked_end)) ++walked_end;
  if (walked_end == lo) return;
  const std::vector<File_Info*> walked = distinct_walked(lo, walked_end);
  // A file that cannot be read when compared differs from every other,
  // without a message.
  if (walked.size() >= 2) comparer.split(walked, pair_class);
  if (walked_end == hi) return;
  // Each walked record and the first database record with its base name.
  if (static_cast<ptrdiff_t>(walked.size()) * (hi - walked_end) <= kScanPairs) {
    for (File_Info* a : walked) {
      const char* base = Base_Name(&a->name);
      for (File_Info* d = walked_end; d < hi; ++d) {
        if (std::strcmp(base, Base_Name(&d->name)) == 0) {
          add_pair(a, d);
          break;
        }
      }
    }
    return;
  }
  std::unordered_map<std::string_view, File_Info*> first_by_base;
  for (File_Info* d = hi; d-- > walked_end;) first_by_base[Base_Name(&d->name)] = d;
  for (File_Info* a : walked) {
    auto it = first_by_base.find(Base_Name(&a->name));
    if (it != first_by_base.end()) add_pair(a, it->second);
  }
}

const message_pair& relation(const File_Pair& p) {
  if (!is_walked(p.second)) return may_be_equal;
  if (p.first->time != p.second->time) return is_equal;
  if (std::strcmp(Base_Name(&p.first->name), Base_Name(&p.second->name)) == 0) return is_equal_times_names;
  return is_equal_times;
}

// A pair and a key that orders it by its first record's name in most
// comparisons: the ranks of eight bytes of the name past the prefix that
// all first names share.
struct keyed_pair {
  uint64_t key;
  size_t index;
};

// The pairs in the order of their first records' names, pairs of one first
// name in the order of their second records' names, and pairs of the same
// two names in catalogue order of the second record (a walked record before
// a database record), so that a report is the same from run to run.  Keys
// that differ decide as the first names would; equal keys fall back to the
// names.
std::vector<keyed_pair> sorted_for_report(const File_Pair* pairs, size_t m) {
  const size_t shared = shared_beginning(m, [pairs](size_t k) { return Name_from_Stored_Name(&pairs[k].first->name); });
  std::vector<keyed_pair> order(m);
  for (size_t k = 0; k < m; ++k)
    order[k] = keyed_pair{name_key(Name_from_Stored_Name(&pairs[k].first->name), shared), k};
  std::sort(order.begin(), order.end(), [pairs](const keyed_pair& a, const keyed_pair& b) {
    if (a.key != b.key) return a.key < b.key;
    const File_Pair& x = pairs[a.index];
    const File_Pair& y = pairs[b.index];
    if (int c = Compare_Names(&x.first->name, &y.first->name); c != 0) return c < 0;
    if (int c = Compare_Names(&x.second->name, &y.second->name); c != 0) return c < 0;
    return x.second < y.second;
  });
  return order;
}

}  // namespace

void Produce_Doubles() {
  _file_pair_array._ea_first_free = 0;  // a second call starts afresh
  File_Info* records = _file_list._ea_array;
  int n = _file_list._ea_first_free;
  // For the status line, when it is kept: the bytes of the walked files of
  // the groups that are compared, and each group's share once it is done.
  const bool counting = progress_on();
  auto group_end = [&](int i) {
    int j = i + 1;
    while (j < n && same_group(&records[i], &records[j])) ++j;
    return j;
  };
  auto compared_bytes = [&](int i, int j) {
    int walked = 0;
    while (i + walked < j && is_walked(&records[i + walked])) ++walked;
    return walked >= 2 ? records[i].size * static_cast<uint64_t>(walked) : 0;
  };
  if (counting) {
    uint64_t total = 0;
    for (int i = 0; i < n;) {
      int j = group_end(i);
      total += compared_bytes(i, j);
      i = j;
    }
    progress_comparing(total);
  }
  content_comparer comparer;
  for (int i = 0; i < n;) {
    int j = group_end(i);
    uint64_t bytes = counting ? compared_bytes(i, j) : 0;
    if (j - i >= 2) pair_group(comparer, records + i, records + j);
    if (counting) progress_group_done(bytes);
    i = j;
  }
  // The status line goes before the first line of the report.
  progress_done();

  File_Pair* pairs = _file_pair_array._ea_array;
  int m = _file_pair_array._ea_first_free;
  if (m == 0) return;
  std::vector<keyed_pair> order = sorted_for_report(pairs, static_cast<size_t>(m));
  for (const keyed_pair& o : order) {
    const File_Pair& pair = pairs[o.index];
    const char* text = relation(pair).text[v_flag];
    // A name that a line cannot show as it is goes quoted, so that every
    // line or block is one pair and nothing reaches a terminal raw.
    const line_name first(Name_from_Stored_Name(&pair.first->name));
    const line_name second(Name_from_Stored_Name(&pair.second->name));
    if (v_flag == 0)
      std::printf("%s %s %s\n", first.c_str(), text, second.c_str());
    else
      std::printf("File %s\n%s\nfile %s\n\n", first.c_str(), text, second.c_str());
  }
}

}  // namespace kin
