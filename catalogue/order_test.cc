/*
 * Checks the catalogue order at three levels: single comparisons with known results, the algebraic
 * laws on random records, and a whole sort of the global list. The tests build records straight
 * from field values, without touching the disk, and choose the rules by assigning the global
 * sort_preference before they compare or sort. The fixture puts that setting back after each test.
 */
#include "catalogue/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "catalogue/record.h"
#include "catalogue/settings.h"

namespace kin {
namespace {

struct record_fields {
  uint32_t hash;
  uint64_t size;
  int32_t time;
  const char* name;
  uint32_t tag = 0;  // a walked file's identity; 0 with time 0: a database record
};

// Sets the tag without storing a tail. That is enough for the comparison, which looks at the tag
// only through is_database_record, but record_identity would try to read an inode number from the
// tail.
File_Info make(const record_fields& s) {
  File_Info r{Stored_Name_from_String(s.name), s.size, s.time, s.hash};
  r.name.tag = s.tag;
  return r;
}

class CatalogueOrder : public ::testing::Test {
 protected:
  // Each test overwrites this global; without the reset, a later test in the same process would
  // run with the letters left behind.
  void TearDown() override { sort_preference = "tdla"; }
};

TEST_F(CatalogueOrder, RulesInTurn) {
  // Most rows leave the tag 0, since a time other than 0 already makes a record a walked one; only
  // at time 0 does the tag decide. In the 'd' row the times tie at 5, then "x/y/a" at depth 2
  // beats "x/b" at depth 1, giving -1.
  static const struct {
    const char* letters;
    record_fields a, b;
    int expected;
    const char* why;
  } cases[] = {
      {"tdla", {1, 100, 5, "a"}, {4294967295u, 1, 5, "b"}, -1, "fingerprint as unsigned decides first"},
      {"tdla", {7, 2, 5, "a"}, {7, 1, 5, "b"}, 1, "then the size, smaller first"},
      {"tdla", {7, 1, 0, "z"}, {7, 1, 5, "a"}, 1, "a database record goes after a walked one"},
      {"tdla", {7, 1, 5, "a"}, {7, 1, 0, "z"}, -1, "a walked record goes before a database one"},
      {"t", {7, 1, 0, "a"}, {7, 1, 0, "b"}, 1, "two database records: reverse name order"},
      {"tdla", {7, 1, 9, "a"}, {7, 1, 5, "b"}, -1, "t: newer first"},
      {"tdla", {7, 1, 5, "x/y/a"}, {7, 1, 5, "x/b"}, -1, "d at equal time: deeper first"},
      {"tdla", {7, 1, 5, "x/aa"}, {7, 1, 5, "x/b"}, -1, "l at equal depth: longer first"},
      {"tdla", {7, 1, 5, "x/a"}, {7, 1, 5, "x/b"}, 1, "a: reverse name order"},
      {"", {7, 1, 5, "a"}, {7, 1, 9, "b"}, 1, "no letters: reverse name order, time ignored"},
      {"at", {7, 1, 5, "b"}, {7, 1, 9, "a"}, -1, "'a' ends the walk before 't'"},
      {"xyz", {7, 1, 5, "b"}, {7, 1, 9, "a"}, -1, "unknown letters skipped"},
      {"T", {7, 1, 5, "b"}, {7, 1, 9, "a"}, -1, "capital letters skipped"},
      {"l", {7, 1, 5, "ab"}, {7, 1, 5, "ac"}, 1, "equal lengths fall to reverse name order"},
      {"tdla", {7, 1, -5, "a"}, {7, 1, 5, "b"}, 1, "times compare as signed numbers"},
      {"tdla", {7, 1, 5, "a/b"}, {7, 1, 5, "a/b"}, 0, "the same name compares equal"},
      {"tdla", {7, 1, 0, "a", 9}, {7, 1, 0, "z"}, -1, "a walked record of time 0 goes before a database one"},
      {"tdla", {7, 1, 0, "a", 9}, {7, 1, 5, "b", 3}, 1, "a walked record of time 0 is older than one of 5"},
      {"tdla", {7, 1, 0, "x/y/a", 9}, {7, 1, 0, "x/b", 3}, -1, "equal walked times 0: deeper first"},
  };
  for (const auto& c : cases) {
    sort_preference = c.letters;
    File_Info a = make(c.a);
    File_Info b = make(c.b);
    EXPECT_EQ(file_info_compare(&a, &b), c.expected) << c.why;
    // Swapping the records must flip the sign, and a 0 must stay 0.
    EXPECT_EQ(file_info_compare(&b, &a), -c.expected) << c.why << " (swapped)";
  }
}

// std::sort needs a strict weak order: check antisymmetry and transitivity
// on random triples drawn from a small space so that ties are common.
TEST_F(CatalogueOrder, IsAStrictWeakOrder) {
  static const char* names[] = {"a", "b", "a/b", "a.b", "a\\b", "x/y/z", "ab", "é", "./a", ""};
  static const char* letter_sets[] = {"tdla", "", "l", "dt", "at", "q"};
  // The fixed seed makes a failing triple come up again on the next run.
  std::mt19937 rng(1);
  auto random_record = [&] {
    // The braces evaluate left to right, so the draws reach the fields in a fixed order. With the
    // tag left 0, records drawn with time 0 are database records, so both kinds meet.
    return make({static_cast<uint32_t>(rng() % 2), rng() % 2, static_cast<int32_t>(rng() % 3),
                 names[rng() % (sizeof names / sizeof *names)]});
  };
  for (const char* letters : letter_sets) {
    sort_preference = letters;
    for (int k = 0; k < 3000; ++k) {
      File_Info a = random_record(), b = random_record(), c = random_record();
      int ab = file_info_compare(&a, &b), bc = file_info_compare(&b, &c), ac = file_info_compare(&a, &c);
      ASSERT_EQ(ab, -file_info_compare(&b, &a)) << letters;
      if (ab < 0 && bc < 0) {
        ASSERT_LT(ac, 0) << letters;
      }
      // Ties must carry over too: std::sort relies on equivalence being transitive, not just on
      // "less than".
      if (ab == 0 && bc == 0) {
        ASSERT_EQ(ac, 0) << letters;
      }
    }
  }
}

TEST_F(CatalogueOrder, SortGroupsByFingerprintAndSize) {
  // The list is shared by the whole process, so it is emptied before use and again at the end.
  Ext_Array_Discard(&_file_list);
  const record_fields specs[] = {
      {9, 1, 5, "d1"}, {3, 2, 5, "c"}, {3, 1, 0, "db"}, {3, 1, 7, "new"}, {3, 1, 2, "old"}, {9, 1, 5, "d2"},
  };
  for (const auto& s : specs) *Ext_Array_Add(&_file_list) = make(s);
  sort_preference = "tdla";
  Sort_File_List();
  std::vector<std::string> got;
  for (int i = 0; i < _file_list._ea_first_free; ++i) got.push_back(_file_list._ea_array[i].name.text);
  // Fingerprint 3 precedes 9. Within it size 1 comes first: time 7, time 2, then the database
  // record; "c" follows with size 2. The two records of fingerprint 9 tie up to the name, so "d2"
  // precedes "d1".
  EXPECT_EQ(got, (std::vector<std::string>{"new", "old", "db", "c", "d2", "d1"}));
  Ext_Array_Discard(&_file_list);
}

}  // namespace
}  // namespace kin
