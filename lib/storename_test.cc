#include "lib/storename.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/memory_limit.h"

namespace kin {
namespace {

// Matches standard error that is exactly `text`.
::testing::Matcher<const std::string&> stderr_is(const std::string& text) { return text; }

// The store is process-wide state that other tests use too.  A name of
// 10239 bytes never fits behind another name, so storing one opens a fresh
// block and fills it exactly: afterwards the store is in a known state with
// nothing left in the current block.
Stored_Name fill_a_block() { return Stored_Name_from_String(std::string(10239, 'f').c_str()); }

// Names are placed one after the other; a tail goes right behind its
// name's NUL and takes its bytes in the block.  Whether a name fits is
// decided as without tails: the block's room behind its last name holds
// that name's tail.
TEST(NameStore, BlockFilling) {
  struct Step {
    int length;
    bool new_block;  // expected to open a new block
    int tail = 0;    // bytes stored behind the name
  };
  static const struct {
    const char* what;
    std::vector<Step> steps;  // run after fill_a_block()
  } cases[] = {
      {"empty name takes a block, later empty names share it", {{0, true}, {0, false}, {0, false}, {5, false}}},
      {"longest name fits a fresh block exactly", {{10239, true}, {0, true}}},
      {"length + 1 == left: goes into the current block and fills it", {{3, true}, {10235, false}, {0, true}}},
      {"length == left: goes into a new block, the next name follows it",
       {{3, true}, {10236, true}, {2, false}, {0, true}}},
      {"names packed until the block is full", {{5000, true}, {5000, false}, {237, false}, {0, true}}},
      {"longest name and longest tail fill a fresh block", {{10239, true, kNameTailBytes}, {0, true}}},
      {"length + 1 == left: the tail goes into the room", {{3, true, 5}, {10230, false, kNameTailBytes}, {0, true}}},
      {"the next name follows the tail", {{5, true, 4}, {7, false}, {2, false, 3}}},
      {"a tail's bytes are taken: a name that fitted without it goes on", {{3, true, 10}, {10226, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stored_Name prev = fill_a_block();
    int prev_tail = 0;
    const char* block = prev.text;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ", length " + std::to_string(s.length));
      std::string text(s.length, static_cast<char>('a' + i));
      std::vector<unsigned char> tail(static_cast<size_t>(s.tail));
      for (size_t k = 0; k < tail.size(); ++k) tail[k] = static_cast<unsigned char>(0x80 + 7 * k + i);
      Stored_Name n = s.tail == 0 ? Stored_Name_from_String(text.c_str())
                                  : stored_name_with_tail(text.c_str(), tail.data(), tail.size());
      EXPECT_EQ(n.length, s.length);
      EXPECT_EQ(n.depth, 0);
      EXPECT_EQ(std::string(n.text), text);
      EXPECT_EQ(std::vector<unsigned char>(stored_tail(&n), stored_tail(&n) + s.tail), tail);
      if (s.new_block) {
        // Neither in the abandoned rest nor anywhere else in the old block.
        auto at = reinterpret_cast<uintptr_t>(n.text);
        auto old = reinterpret_cast<uintptr_t>(block);
        EXPECT_TRUE(at < old || at >= old + kNameStoreBlock);
        block = n.text;
      } else {
        EXPECT_EQ(n.text, prev.text + prev.length + 1 + prev_tail);
        EXPECT_LE(n.text + n.length + 1, block + kNameStoreBlock);
      }
      EXPECT_LE(n.text + n.length + 1 + s.tail, block + kNameStoreBlock + kNameTailBytes);
      prev = n;
      prev_tail = s.tail;
    }
  }
}

TEST(NameStore, StoredCopiesAreIndependent) {
  std::string source = "dir/sub\\file.txt";
  Stored_Name a = Stored_Name_from_String(source.c_str());
  Stored_Name b = Stored_Name_from_String(source.c_str());
  EXPECT_NE(a.text, b.text);
  EXPECT_NE(a.text, source.c_str());
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.depth, b.depth);
  source[0] = 'X';
  a.text[1] = 'Y';
  EXPECT_STREQ(a.text, "dYr/sub\\file.txt");
  EXPECT_STREQ(b.text, "dir/sub\\file.txt");
}

TEST(NameStore, LengthAndDepth) {
  static const struct {
    const char* text;
    int length;
    int depth;
  } cases[] = {
      {"D:\\data/x/y.bin", 15, 3},
      {"//x", 3, 2},
      {"a.txt", 5, 0},
      {"", 0, 0},
      {"/", 1, 1},
      {"a\\b\\", 4, 2},
      {"\\\\\\", 3, 3},
      {"./docs/a.txt", 12, 2},
      {"\xc3\xa9/\xe2\x82\xac", 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Stored_Name n = Stored_Name_from_String(c.text);
    EXPECT_EQ(n.length, c.length);
    EXPECT_EQ(n.depth, c.depth);
    EXPECT_STREQ(Name_from_Stored_Name(&n), c.text);
  }
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "a/";
  Stored_Name n = Stored_Name_from_String(deep.c_str());
  EXPECT_EQ(n.length, 10000);
  EXPECT_EQ(n.depth, 5000);
}

TEST(NameStoreDeathTest, NameAtTheLimitEndsTheProcess) {
  static const struct {
    const char* what;
    size_t length;
    bool fill_first;  // current block full, or with room left
  } cases[] = {
      {"10240 after a full block", 10240, true},
      {"10240 with room in the block", 10240, false},
      {"10241", 10241, false},
      {"beyond 16 bits", 33000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fill_first)
      fill_a_block();
    else
      Stored_Name_from_String("x");
    std::string name(c.length, 'n');
    EXPECT_EXIT(Stored_Name_from_String(name.c_str()), ::testing::ExitedWithCode(1),
                stderr_is("file name length (" + name + ") exceeds limit (10240)\n"));
  }
  // The name itself is printed, not used as a format.
  std::string name = "%s%d%n" + std::string(10234, 'p');
  EXPECT_EXIT(Stored_Name_from_String(name.c_str()), ::testing::ExitedWithCode(1),
              stderr_is("file name length (" + name + ") exceeds limit (10240)\n"));
  // A name that a line cannot show goes quoted.
  std::string odd = std::string(10235, 'p') + "\x1b[2J\n";
  EXPECT_EXIT(
      Stored_Name_from_String(odd.c_str()), ::testing::ExitedWithCode(1),
      stderr_is("file name length ('" + std::string(10235, 'p') + "'$'\\033''[2J'$'\\n') exceeds limit (10240)\n"));
}

// In a child process: caps the address space near its current size, uses
// up what is left, then needs a new block.
[[maybe_unused]] void store_with_memory_exhausted() {
  std::string longest(10239, 'm');  // made while there is memory
  kin_test::cap_address_space(1 << 20);
  // Chained, so that the compiler cannot drop the allocations.
  static void* volatile chain = nullptr;
  while (void* p = std::malloc(4096)) {
    *static_cast<void**>(p) = chain;
    chain = p;
  }
  Stored_Name_from_String(longest.c_str());
  std::_Exit(2);
}

TEST(NameStoreDeathTest, NoMemoryForABlockEndsTheProcess) {
#ifdef KIN_ADDRESS_SANITIZER
  GTEST_SKIP() << "address-space cap conflicts with the address sanitizer";
#else
  EXPECT_EXIT(store_with_memory_exhausted(), ::testing::ExitedWithCode(1),
              stderr_is("Out of memory while allocating file name\n"));
#endif
}

TEST(NameStore, BaseNameAndDirectoryPart) {
  static const struct {
    const char* text;
    const char* base;
    const char* directory;  // after Remove_Base_Name
  } cases[] = {
      {"./docs/a.txt", "a.txt", "./docs/"},
      {"D:\\data/x/y.bin", "y.bin", "D:\\data/x/"},
      {"a.txt", "a.txt", "a.txt"},
      {"/a.txt", "a.txt", "/a.txt"},
      {"docs/", "", "docs/"},
      {"", "", ""},
      {"/", "", "/"},
      {"\\a", "a", "\\a"},
      {"//x", "x", "//"},
      {"a\\b\\c", "c", "a\\b\\"},
      {"a/b\\", "", "a/b\\"},
      {"dir/\xc3\xa9", "\xc3\xa9", "dir/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Stored_Name n = Stored_Name_from_String(c.text);
    const Stored_Name before = n;
    EXPECT_STREQ(Base_Name(&n), c.base);
    EXPECT_EQ(Base_Name(&n), n.text + (std::string(c.text).size() - std::string(c.base).size()));
    Remove_Base_Name(&n);
    EXPECT_STREQ(n.text, c.directory);
    EXPECT_EQ(n.text, before.text);
    EXPECT_EQ(n.length, before.length);
    EXPECT_EQ(n.depth, before.depth);
  }
}

TEST(NameStore, BaseNameSearchIsBoundedByLength) {
  // The search starts at length - 1, not at the NUL.
  char text[] = "a/b/c";
  Stored_Name n{text, 3, 1};
  EXPECT_STREQ(Base_Name(&n), "b/c");
  Remove_Base_Name(&n);
  EXPECT_STREQ(text, "a/");
}

// Compare_Names reads only the texts; lengths and depths here are nonsense.
int compare(const std::string& a, const std::string& b) {
  Stored_Name x{const_cast<char*>(a.c_str()), -1, -1};
  Stored_Name y{const_cast<char*>(b.c_str()), 0, 0};
  return Compare_Names(&x, &y);
}

TEST(NameOrder, Cases) {
  static const struct {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"a/b", "a.b", -1},
      {"a.b", "a/b", 1},
      {"a.b", "a-b", -1},
      {"dir/x", "dir2/x", -1},
      {"dir/sub", "dir.txt", -1},
      {"dir.txt", "dir0", -1},
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {"A", "a", -1},
      {"\xc3\xa9", "z", -1},
      {"", "a", -1},
      {"a/b", "a/b", 0},
      {"", "", 0},
      // '/' before '\', both after the end of the name and before '.'.
      {"a/b", "a\\b", -1},
      {"a\\", "a/", 1},
      {"a", "a\\", -1},
      {"a\\b", "a.b", -1},
      {"a", "a/", -1},
      // Non-ASCII bytes before ASCII ones, by signed value among themselves.
      {"a.", "a\x80", -1},
      {"a\x80", "a\xff", -1},
      {"a\xff", "a\x01", -1},
      {"a\x01", "a-", -1},
      {"a\x7f", "a~", 1},
      {"\\", "\xff", -1},
      {"dir/x", "dir\\a", -1},
      {"x/zzz", "x.", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(compare(c.a, c.b), c.result);
    EXPECT_EQ(compare(c.b, c.a), -c.result);
    EXPECT_EQ(compare_name_texts(c.a, c.b), c.result);
  }
}

// Reference model: each byte's class rank, the end of the name lowest.
int key(unsigned char byte) {
  switch (byte) {
    case '/':
      return 1;
    case '\\':
      return 2;
    case '.':
      return 3;
    default:
      return 4 + 128 + static_cast<signed char>(byte);
  }
}

int reference_compare(const std::string& a, const std::string& b) {
  for (size_t i = 0;; ++i) {
    int ka = i < a.size() ? key(a[i]) : 0;
    int kb = i < b.size() ? key(b[i]) : 0;
    if (ka != kb) return ka < kb ? -1 : 1;
    if (ka == 0) return 0;
  }
}

TEST(NameOrder, IsATotalOrderAgreeingWithTheModel) {
  static const char alphabet[] = {'/', '\\',   '.',    'a',    'B',    '-',    '0',
                                  '~', '\x01', '\x7f', '\x80', '\xc3', '\xfe', '\xff'};
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> length(0, 5);
  std::uniform_int_distribution<size_t> letter(0, sizeof alphabet - 1);
  std::vector<std::string> pool;
  for (int i = 0; i < 400; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s += alphabet[letter(rng)];
    pool.push_back(s);
    if (!s.empty() && i % 4 == 0) pool.push_back(s.substr(0, s.size() - 1));  // prefixes
  }

  auto show = [](const std::string& s) {
    std::string out;
    for (unsigned char ch : s) out += std::to_string(ch) + " ";
    return "[" + out + "]";
  };
  for (const auto& a : pool) {
    for (const auto& b : pool) {
      int r = compare(a, b);
      ASSERT_EQ(r, reference_compare(a, b)) << show(a) << " vs " << show(b);
      ASSERT_EQ(r, -compare(b, a)) << show(a) << " vs " << show(b);
      ASSERT_EQ(r == 0, a == b) << show(a) << " vs " << show(b);
    }
  }

  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  for (int i = 0; i < 200000; ++i) {
    const std::string& a = pool[pick(rng)];
    const std::string& b = pool[pick(rng)];
    const std::string& c = pool[pick(rng)];
    if (compare(a, b) < 0 && compare(b, c) < 0) {
      ASSERT_LT(compare(a, c), 0) << show(a) << " < " << show(b) << " < " << show(c);
    }
    if (compare(a, b) == 0 && compare(b, c) == 0) {
      ASSERT_EQ(compare(a, c), 0) << show(a) << " = " << show(b) << " = " << show(c);
    }
  }

  // Sorting by it is well defined: the result is ordered pairwise.
  std::vector<std::string> sorted = pool;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return compare(a, b) < 0; });
  for (size_t i = 1; i < sorted.size(); ++i)
    ASSERT_LE(compare(sorted[i - 1], sorted[i]), 0) << show(sorted[i - 1]) << " vs " << show(sorted[i]);
}

// The key sort gives the model's order where texts share beginnings of
// every length around its eight-byte steps, end inside a step or on its
// edge, or are equal; and with one item or none.
TEST(NameOrder, KeySortAgreesWithTheModel) {
  static const char alphabet[] = {'/', '\\', '.', 'a', '-', '\x01', '\x80', '\xff'};
  std::mt19937 rng(20270101);
  std::uniform_int_distribution<int> length(0, 4);
  std::uniform_int_distribution<size_t> letter(0, sizeof alphabet - 1);
  std::vector<std::string> texts;
  for (size_t shared = 0; shared <= 25; ++shared) {
    const std::string beginning = std::string("dir/sub.d/x-y\\z/0123456789").substr(0, shared);
    for (int i = 0; i < 40; ++i) {
      std::string s = beginning;
      for (int n = length(rng); n > 0; --n) s += alphabet[letter(rng)];
      texts.push_back(s);
      if (i % 8 == 0) texts.push_back(s);  // equal texts
    }
  }
  std::shuffle(texts.begin(), texts.end(), rng);
  for (size_t count : {size_t{0}, size_t{1}, size_t{2}, texts.size()}) {
    SCOPED_TRACE(count);
    std::vector<uint64_t> items(count);
    for (size_t k = 0; k < count; ++k) items[k] = k;
    sort_in_name_order(std::span<uint64_t>(items), [&](uint64_t k) { return texts[k].c_str(); });
    std::vector<std::string> got, want(texts.begin(), texts.begin() + static_cast<long>(count));
    for (uint64_t k : items) got.push_back(texts[k]);
    std::sort(want.begin(), want.end(),
              [](const std::string& a, const std::string& b) { return reference_compare(a, b) < 0; });
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace kin
