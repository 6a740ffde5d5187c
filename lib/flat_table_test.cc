#include "lib/flat_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace kin {
namespace {

// Against a std::map: many keys, nearby and far apart, through several
// growths; each insert of a key present keeps its value.
TEST(FlatTable, HoldsWhatAMapHolds) {
  flat_table<uint64_t, uint32_t, number_hash> table(0);
  std::map<uint64_t, uint32_t> expected;
  std::mt19937_64 rng(613);
  for (uint32_t k = 0; k < 20000; ++k) {
    const uint64_t key = k % 3 == 0 ? 1 + k : 1 + rng() % 50000;  // repeats among the random ones
    bool added;
    uint32_t& value = table.insert(key, k, &added);
    EXPECT_EQ(added, expected.count(key) == 0) << key;
    if (added) expected[key] = k;
    EXPECT_EQ(value, expected[key]) << key;
    if (k % 7 == 0) {
      value += 1;  // changed in place
      expected[key] += 1;
    }
  }
  EXPECT_EQ(table.size(), expected.size());
  for (const auto& [key, value] : expected) {
    const uint32_t* found = table.find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, value) << key;
  }
  for (uint64_t absent : {uint64_t{60001}, uint64_t{1} << 40, ~uint64_t{0} - 1}) EXPECT_EQ(table.find(absent), nullptr);
}

TEST(FlatTable, EmptyAndClearedTablesHoldNothing) {
  flat_table<number_pair, int, number_pair_hash> table({~0ull, ~0ull});
  EXPECT_EQ(table.find({1, 2}), nullptr);
  bool added;
  table.insert({1, 2}, 7, &added);
  table.insert({2, 1}, 8, &added);
  EXPECT_TRUE(added);
  ASSERT_NE(table.find({1, 2}), nullptr);
  EXPECT_EQ(*table.find({2, 1}), 8);
  EXPECT_EQ(table.find({1, 1}), nullptr);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find({1, 2}), nullptr);
  EXPECT_EQ(table.insert({1, 2}, 9, &added), 9);
  EXPECT_TRUE(added);
}

}  // namespace
}  // namespace kin
