// The name order and the catalogue order as strict weak orders.
//
// The input makes a handful of catalogue records (fingerprints, sizes and
// times drawn from small sets with their extremes, so that ties are common;
// names over an alphabet of the bytes that the name order treats apart) and
// a text of sort letters.  For every triple of them both comparisons must
// give -1, 0 or 1, the results of the documented rules, reversed results
// for reversed arguments, and transitive results; and Sort_File_List must
// leave the records a permutation of themselves in non-decreasing order.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/filelist.h"
#include "catalogue/settings.h"
#include "fuzz/fuzz_support.h"
#include "lib/extarray.h"
#include "lib/storename.h"

namespace {

using kin::File_Info;

// Rank of a byte in the name order: the end, '/', '\', '.', then the other
// bytes by their value as signed 8-bit numbers.
int rank(unsigned char c) {
  switch (c) {
    case 0:
      return 0;
    case '/':
      return 1;
    case '\\':
      return 2;
    case '.':
      return 3;
    default:
      return 1000 + static_cast<signed char>(c);
  }
}

int rule_names(const char* a, const char* b) {
  size_t i = 0;
  while (a[i] == b[i] && a[i] != 0) ++i;
  if (a[i] == b[i]) return 0;
  return rank(static_cast<unsigned char>(a[i])) < rank(static_cast<unsigned char>(b[i])) ? -1 : 1;
}

int rule_records(const File_Info& a, const File_Info& b, const std::string& letters) {
  if (a.hash != b.hash) return a.hash < b.hash ? -1 : 1;
  if (a.size != b.size) return a.size < b.size ? -1 : 1;
  int reverse_names = -rule_names(a.name.text, b.name.text);
  if (a.time == 0 && b.time == 0) return reverse_names;
  if (a.time == 0) return 1;
  if (b.time == 0) return -1;
  for (char c : letters) {
    if (c == 't' && a.time != b.time) return a.time > b.time ? -1 : 1;
    if (c == 'd' && a.name.depth != b.name.depth) return a.name.depth > b.name.depth ? -1 : 1;
    if (c == 'l' && a.name.length != b.name.length) return a.name.length > b.name.length ? -1 : 1;
    if (c == 'a') break;
  }
  return reverse_names;
}

template <class T>
T pick(FuzzedDataProvider& in, std::initializer_list<T> choices) {
  size_t k = in.ConsumeIntegralInRange<size_t>(0, choices.size() - 1);
  return choices.begin()[k];
}

std::string make_name(FuzzedDataProvider& in) {
  static const unsigned char alphabet[] = {'/', '\\', '.',  'a',  'b',  'A',  '-',
                                           '0', 0x01, 0x7F, 0x80, 0xC3, 0xA9, 0xFF};
  size_t length = in.ConsumeIntegralInRange<size_t>(0, 12);
  std::string s;
  for (size_t i = 0; i < length && in.remaining_bytes() > 0; ++i)
    s += static_cast<char>(alphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof alphabet - 1)]);
  return s;
}

File_Info make_record(FuzzedDataProvider& in) {
  File_Info r;
  r.hash = pick<uint32_t>(in, {1u, 2u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0u});
  r.size = pick<uint64_t>(in, {1u, 2u, 0x80000000u, 0x7FFFFFFFFFFFFFFFu, UINT64_MAX});
  r.time = pick<int32_t>(in, {0, 1, -1, 2, INT32_MIN, INT32_MAX});
  std::string name = make_name(in);
  r.name = kin::Stored_Name_from_String(name.c_str());
  return r;
}

bool valid_result(int r) { return r == -1 || r == 0 || r == 1; }

// Antisymmetry and agreement with the rules for one pair.
template <class Compare, class Rule>
void check_pair(const File_Info& a, const File_Info& b, Compare compare, Rule rule) {
  int ab = compare(a, b);
  int ba = compare(b, a);
  FUZZ_CHECK(valid_result(ab) && valid_result(ba));
  FUZZ_CHECK(ab == -ba);
  FUZZ_CHECK(ab == rule(a, b));
}

// Transitivity of <, of <= and of "neither is less" on one ordered triple.
template <class Compare>
void check_triple(const File_Info& a, const File_Info& b, const File_Info& c, Compare compare) {
  int ab = compare(a, b), bc = compare(b, c), ac = compare(a, c);
  if ((ab < 0 && bc <= 0) || (ab <= 0 && bc < 0)) FUZZ_CHECK(ac < 0);
  if (ab <= 0 && bc <= 0) FUZZ_CHECK(ac <= 0);
  if (ab == 0 && bc == 0) FUZZ_CHECK(ac == 0);
}

template <class Compare, class Rule>
void check_order(const std::vector<File_Info>& r, Compare compare, Rule rule) {
  for (const File_Info& a : r) {
    FUZZ_CHECK(compare(a, a) == 0);
    for (const File_Info& b : r) check_pair(a, b, compare, rule);
  }
  for (const File_Info& a : r)
    for (const File_Info& b : r)
      for (const File_Info& c : r) check_triple(a, b, c, compare);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string letters;
  size_t letter_count = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < letter_count; ++i) letters += pick<char>(in, {'t', 'd', 'l', 'a', 'x', 'T'});
  kin::sort_preference = letters.c_str();

  std::vector<File_Info> records;
  size_t count = in.ConsumeIntegralInRange<size_t>(1, 24);
  for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) records.push_back(make_record(in));
  if (records.empty()) records.push_back(make_record(in));

  // Every triple among the first few records; each pair among all.
  std::vector<File_Info> few(records.begin(), records.begin() + std::min<size_t>(records.size(), 6));
  check_order(
      few, [](const File_Info& a, const File_Info& b) { return kin::Compare_Names(&a.name, &b.name); },
      [](const File_Info& a, const File_Info& b) { return rule_names(a.name.text, b.name.text); });
  for (const File_Info& a : few)
    for (const File_Info& b : few)
      FUZZ_CHECK(kin::compare_name_texts(a.name.text, b.name.text) == kin::Compare_Names(&a.name, &b.name));
  check_order(
      few, [](const File_Info& a, const File_Info& b) { return kin::file_info_compare(&a, &b); },
      [&](const File_Info& a, const File_Info& b) { return rule_records(a, b, letters); });

  // The sort over all records.
  kin::Ext_Array_Discard(&kin::_file_list);
  for (const File_Info& r : records) *kin::Ext_Array_Add(&kin::_file_list) = r;
  kin::Sort_File_List();
  const File_Info* sorted = kin::_file_list._ea_array;
  int n = kin::_file_list._ea_first_free;
  FUZZ_CHECK(n == static_cast<int>(records.size()));
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) FUZZ_CHECK(kin::file_info_compare(&sorted[i], &sorted[j]) <= 0);
  std::vector<const char*> before, after;
  for (const File_Info& r : records) before.push_back(r.name.text);
  for (int i = 0; i < n; ++i) after.push_back(sorted[i].name.text);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  FUZZ_CHECK(before == after);

  kin::Ext_Array_Discard(&kin::_file_list);
  kin::fuzz_release_name_store();
  return 0;
}
