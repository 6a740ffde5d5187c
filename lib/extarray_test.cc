/*
 * Drives the array templates through growth, trimming, discarding, failure and dumping. The
 * fixture appends items whose second field is computed from their index and rechecks them after
 * the storage changes, so a bad copy shows. Failure is reached in two ways: a capacity whose
 * doubling exceeds int, and a child process with a capped address space. Both are tried with named
 * arrays, which end the process, and with unnamed ones, which must return null and stay as they
 * were.
 */
#include "lib/extarray.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/memory_limit.h"

namespace kin {
namespace {

// Two ints, hence the item size of 8 that the dump test expects for items_.
struct Item {
  int index;
  int check;
};

// An array must be definable statically, without any set-up call.
constinit Ext_Array<Item> static_items = ext_array_named<Item>("static items");

TEST(ExtArray, StaticDefinitionHoldsNameAndNoStorage) {
  EXPECT_EQ(static_items._ea_array, nullptr);
  EXPECT_EQ(static_items._ea_item_size, static_cast<int>(sizeof(Item)));
  EXPECT_EQ(static_items._ea_length, 0);
  EXPECT_EQ(static_items._ea_first_free, 0);
  EXPECT_STREQ(static_items._ea_mem_error, "static items");
}

// Matches standard error that is exactly `text`.
::testing::Matcher<const std::string&> stderr_is(const std::string& text) { return text; }

class ExtArrayTest : public ::testing::Test {
 protected:
  // Also runs after tests that have already discarded or minimized the array, since discarding an
  // empty one does nothing.
  void TearDown() override { Ext_Array_Discard(&items_); }

  // Appends `count` items numbered from the current count on.
  void append(int count) {
    for (int i = 0; i < count; ++i) {
      // Read before the append, which advances the count. The slot is then compared with _ea_array
      // as it stands afterwards, because growing may have moved the storage.
      int index = items_._ea_first_free;
      Item* slot = Ext_Array_Add(&items_);
      ASSERT_NE(slot, nullptr);
      ASSERT_EQ(slot, items_._ea_array + index);
      *slot = Item{index, index * 7 + 1};
    }
  }

  // Recomputes what append stored: item 3 must hold index 3 and check 22. An ASSERT failing in
  // here leaves only this helper, not the calling test.
  void expect_items_intact() {
    for (int i = 0; i < items_._ea_first_free; ++i) {
      ASSERT_EQ(items_._ea_array[i].index, i) << "item " << i;
      ASSERT_EQ(items_._ea_array[i].check, i * 7 + 1) << "item " << i;
    }
  }

  Ext_Array<Item> items_ = ext_array_named<Item>("test items");
};

TEST_F(ExtArrayTest, FirstAppendTakesSlotZeroOfSixtyFour) {
  Item* slot = Ext_Array_Add(&items_);
  ASSERT_NE(items_._ea_array, nullptr);
  EXPECT_EQ(slot, items_._ea_array);
  EXPECT_EQ(items_._ea_length, 64);
  EXPECT_EQ(items_._ea_first_free, 1);
  // All 64 slots are usable without any further growth.
  append(63);
  EXPECT_EQ(items_._ea_length, 64);
  EXPECT_EQ(items_._ea_first_free, 64);
}

TEST_F(ExtArrayTest, GrowsByDoublingAndKeepsItems) {
  // Capacity seen right after each append, at the appends where it changes.
  static const struct {
    int count;  // items in use after the append
    int length;
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {257, 512}, {513, 1024}, {1025, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // Appends only what is missing to reach the row's count: 1, 63, 1, 63, 1, 128, 256 and 512
    // items. The array is never emptied between rows, so the items checked have survived all
    // earlier growth.
    append(c.count - items_._ea_first_free);
    EXPECT_EQ(items_._ea_first_free, c.count);
    EXPECT_EQ(items_._ea_length, c.length);
    expect_items_intact();
  }
}

TEST_F(ExtArrayTest, MinimizeTrimsToItemsInUseAndGrowsFromThere) {
  append(100);
  Ext_Array_Minimize(&items_);
  EXPECT_EQ(items_._ea_length, 100);
  EXPECT_EQ(items_._ea_first_free, 100);
  ASSERT_NE(items_._ea_array, nullptr);
  expect_items_intact();

  // After trimming, the capacity of 100 is full, so the next append doubles that to 200 and does
  // not return to the sequence 64, 128, 256.
  append(1);
  EXPECT_EQ(items_._ea_length, 200);
  EXPECT_EQ(items_._ea_first_free, 101);
  expect_items_intact();
}

TEST_F(ExtArrayTest, MinimizeOfFullArrayKeepsEverything) {
  append(64);
  Ext_Array_Minimize(&items_);
  EXPECT_EQ(items_._ea_length, 64);
  expect_items_intact();
  // The trimmed capacity is still 64, so the 65th item doubles it to 128 as if nothing had been
  // trimmed.
  append(1);
  EXPECT_EQ(items_._ea_length, 128);
  expect_items_intact();
}

TEST_F(ExtArrayTest, MinimizeWithoutItemsReleasesStorage) {
  static const struct {
    const char* what;
    int appended;  // appends before the count is put back to 0
  } cases[] = {{"never used", 0}, {"storage held, no item in use", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row ends with one item in 64 slots; dropping them lets "never used" and the
    // next row start without storage.
    Ext_Array_Discard(&items_);
    append(c.appended);
    // With 10 items appended this leaves 64 slots held and none in use. Minimize has to release
    // them itself, because resize refuses a length of 0.
    items_._ea_first_free = 0;
    Ext_Array_Minimize(&items_);  // a leak here shows under the address sanitizer
    EXPECT_EQ(items_._ea_array, nullptr);
    EXPECT_EQ(items_._ea_length, 0);
    EXPECT_EQ(items_._ea_first_free, 0);

    // A capacity of 0 must lead back to the first allocation of 64 slots, not to doubling zero.
    Item* slot = Ext_Array_Add(&items_);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot, items_._ea_array);
    EXPECT_EQ(items_._ea_length, 64);
    EXPECT_EQ(items_._ea_first_free, 1);
  }
}

TEST_F(ExtArrayTest, DiscardEmptiesAndArrayCanBeRefilled) {
  static const struct {
    const char* what;
    int appended;
  } cases[] = {{"never used", 0}, {"one item", 1}, {"grown twice", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    append(c.appended);
    Ext_Array_Discard(&items_);
    EXPECT_EQ(items_._ea_array, nullptr);
    EXPECT_EQ(items_._ea_length, 0);
    EXPECT_EQ(items_._ea_first_free, 0);
    EXPECT_EQ(items_._ea_item_size, static_cast<int>(sizeof(Item)));
    EXPECT_STREQ(items_._ea_mem_error, "test items");

    Ext_Array_Discard(&items_);  // twice is harmless
    EXPECT_EQ(items_._ea_array, nullptr);

    // 65 items need both the first allocation and one doubling, so the refill covers both ways of
    // growing from a discarded state.
    append(65);
    EXPECT_EQ(items_._ea_length, 128);
    expect_items_intact();
    Ext_Array_Discard(&items_);
  }
}

// Capacities whose doubling does not fit the int slot count.  Growth must
// fail cleanly before any allocation: the tiny storage is never touched,
// resized or released.
constexpr int kUnrepresentableLengths[] = {0x40000000, 0x7fffffff};

// Puts `a` into the state of a full array of `length` slots held in `dummy`.
template <class T>
void make_full(Ext_Array<T>* a, T* dummy, int length) {
  // The count equals the capacity, so the next append has to grow. The struct has no destructor,
  // so `dummy`, which did not come from the allocator, is not freed when the array goes out of
  // scope.
  a->_ea_array = dummy;
  a->_ea_length = length;
  a->_ea_first_free = length;
}

// Doubling 0x40000000 gives 0x80000000, one more than the largest int, and 0x7fffffff gives
// 0xfffffffe. The sum is done in long long, so both are seen as too large and refused before
// resize is called.
TEST(ExtArrayDeathTest, GrowthBeyondIntSlotCountIsOutOfMemory) {
  static const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"file info list", "Out of memory while allocating file info list\n"},
      {"my file_pair array", "Out of memory while allocating my file_pair array\n"},
      {"", "Out of memory\n"},
  };
  for (const auto& c : cases) {
    for (int length : kUnrepresentableLengths) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(length));
      static Item dummy[1];
      Ext_Array<Item> a = ext_array_named<Item>(c.name);
      make_full(&a, dummy, length);
      EXPECT_EXIT(Ext_Array_Add(&a), ::testing::ExitedWithCode(1), stderr_is(c.message));
    }
  }
}

TEST(ExtArray, UnnamedArrayReturnsNullAndStaysUnchanged) {
  for (int length : kUnrepresentableLengths) {
    SCOPED_TRACE(length);
    static Item dummy[1] = {{5, 6}};
    // A null name turns the fatal end into a null return, so this runs in the test process and the
    // array can be inspected afterwards.
    Ext_Array<Item> a = ext_array_named<Item>(nullptr);
    make_full(&a, dummy, length);
    EXPECT_EQ(Ext_Array_Add(&a), nullptr);
    EXPECT_EQ(a._ea_array, dummy);
    EXPECT_EQ(a._ea_length, length);
    EXPECT_EQ(a._ea_first_free, length);
    EXPECT_EQ(a._ea_item_size, static_cast<int>(sizeof(Item)));
    EXPECT_EQ(dummy[0].index, 5);
    EXPECT_EQ(dummy[0].check, 6);
  }
}

// Real allocator failure, forced in a child process by capping its address
// space a few MiB above what it already uses.

struct MiB {
  char bytes[1 << 20];
};
// 64 of these take 4 MiB, which is allocated before the cap is set; only the doubling then has to
// fail.
struct Block64K {
  char bytes[1 << 16];
};

// First allocation (64 items of 1 MiB) with only 16 MiB to spare.
[[maybe_unused]] void first_allocation_fails(const char* name) {
  Ext_Array<MiB> a = ext_array_named<MiB>(name);
  kin_test::cap_address_space(16 << 20);
  MiB* slot = Ext_Array_Add(&a);
  bool unchanged = a._ea_array == nullptr && a._ea_length == 0 && a._ea_first_free == 0;
  // Reached only with a null name, since a named array has already exited with status 1 inside the
  // append. Status 2 reports a slot that was handed out or an array that changed.
  std::_Exit(slot == nullptr && unchanged ? 0 : 2);
}

// Doubling 64 items of 64 KiB (4 MiB to 8 MiB) with only 1 MiB to spare.
[[maybe_unused]] void doubling_fails(const char* name) {
  Ext_Array<Block64K> a = ext_array_named<Block64K>(name);
  // Tags each item with its number, so that the check after the failed doubling proves the old
  // block is still readable and holds its contents.
  for (int i = 0; i < 64; ++i) Ext_Array_Add(&a)->bytes[0] = static_cast<char>(i);
  Block64K* storage = a._ea_array;
  kin_test::cap_address_space(1 << 20);
  Block64K* slot = Ext_Array_Add(&a);
  bool unchanged = a._ea_array == storage && a._ea_length == 64 && a._ea_first_free == 64;
  for (int i = 0; i < 64; ++i) unchanged = unchanged && a._ea_array[i].bytes[0] == static_cast<char>(i);
  std::_Exit(slot == nullptr && unchanged ? 0 : 2);
}

TEST(ExtArrayDeathTest, AllocatorFailure) {
#ifdef KIN_ADDRESS_SANITIZER
  GTEST_SKIP() << "address-space cap conflicts with the address sanitizer";
#else
  static const struct {
    const char* what;
    // Called inside EXPECT_EXIT, so the address space cap applies to the child and not to the
    // tests that follow.
    void (*run)(const char* name);
  } steps[] = {{"first allocation", first_allocation_fails}, {"doubling", doubling_fails}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EXIT(s.run("file info list"), ::testing::ExitedWithCode(1),
                stderr_is("Out of memory while allocating file info list\n"));
    EXPECT_EXIT(s.run(""), ::testing::ExitedWithCode(1), stderr_is("Out of memory\n"));
    // Unnamed: no message, null slot, array as before (checked in the child).
    EXPECT_EXIT(s.run(nullptr), ::testing::ExitedWithCode(0), stderr_is(""));
  }
#endif
}

// Formats a pointer as the dump does, a literal 0 and then octal digits, so a null pointer reads
// 00.
std::string octal(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0%" PRIoPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

TEST_F(ExtArrayTest, DumpWritesTheRecord) {
  testing::internal::CaptureStdout();
  // Without a name the dump prints <NULL>; the empty name further down must print as an empty pair
  // of quotes instead.
  Ext_Array<double> unnamed = ext_array_named<double>(nullptr);
  db_print_extarray(&unnamed, "fresh");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nExt_Array dump: fresh\n"
            "_ea_array = 00\n"
            "_ea_item_size = 8\n"
            "_ea_length = 0\n"
            "_ea_first_free = 0\n"
            "_ea_mem_error = \"<NULL>\"\n");

  append(3);
  testing::internal::CaptureStdout();
  // The storage address differs from run to run, so the expected text is built from the array
  // itself.
  db_print_extarray(&items_, "after 3");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nExt_Array dump: after 3\n"
            "_ea_array = " + octal(items_._ea_array) + "\n"
            "_ea_item_size = 8\n"
            "_ea_length = 64\n"
            "_ea_first_free = 3\n"
            "_ea_mem_error = \"test items\"\n");

  Ext_Array<char> empty_name = ext_array_named<char>("");
  testing::internal::CaptureStdout();
  db_print_extarray(&empty_name, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nExt_Array dump: \n"
            "_ea_array = 00\n"
            "_ea_item_size = 1\n"
            "_ea_length = 0\n"
            "_ea_first_free = 0\n"
            "_ea_mem_error = \"\"\n");
}

}  // namespace
}  // namespace kin
