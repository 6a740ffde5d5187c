#include "lib/any_int.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace kin {
namespace {

TEST(SizeText, Values) {
  static const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "   0  "},
      {1, "   1  "},
      {42, "  42  "},
      {999, " 999  "},
      // k
      {1000, "   1k0"},
      {1049, "   1k0"},
      {1050, "   1k1"},
      {9999, "  10k0"},
      {12345, "  12k3"},
      {999949, " 999k9"},
      // M
      {999950, "   1M0"},
      {1049999, "   1M0"},
      {1050000, "   1M1"},
      {999949999, " 999M9"},
      // G
      {999950000, "   1G0"},
      {999949999999, " 999G9"},
      // T
      {999950000000, "   1T0"},
      {999949999999999, " 999T9"},
      // P
      {999950000000000, "   1P0"},
      {999949999999999999, " 999P9"},
      // E, rounded up to the cut-off point, then cut
      {999950000000000000, "   1E0"},
      {1049999999999999999, "   1E0"},
      {1050000000000000000, "   1E1"},
      {9173372036854775807, "   9E2"},
      {9173372036854775808u, "   9E1"},
      {9223372036854775807, "   9E2"},
      {10000000000000000000u, "  10E0"},
      {18446744073709551615u, "  18E4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_STREQ(any_mem_size2string(c.bytes), c.text);
  }
}

// Every row ends at 999 and nine tenths of its unit, where the next row
// starts with 1 and no tenths.
TEST(SizeText, RowBoundaries) {
  static const struct {
    uint64_t last;
    const char* last_text;
    const char* next_text;
  } rows[] = {
      {999, " 999  ", "   1k0"},
      {999949, " 999k9", "   1M0"},
      {999949999, " 999M9", "   1G0"},
      {999949999999, " 999G9", "   1T0"},
      {999949999999999, " 999T9", "   1P0"},
      {999949999999999999, " 999P9", "   1E0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.last);
    EXPECT_STREQ(any_mem_size2string(r.last), r.last_text);
    EXPECT_STREQ(any_mem_size2string(r.last + 1), r.next_text);
  }
}

// Model: the smallest decimal unit at which the count rounded half up to
// tenths stays below 1000.0; above 9173372036854775807 the tenth is cut.
std::string model_size_text(uint64_t bytes) {
  if (bytes <= 999) return std::string(3 - std::to_string(bytes).size() + 1, ' ') + std::to_string(bytes) + "  ";
  static const char letters[] = "kMGTPE";
  unsigned __int128 tenth = 100;  // bytes per tenth of a k
  for (int u = 0;; ++u, tenth *= 1000) {
    unsigned __int128 tenths = (bytes + tenth / 2) / tenth;
    if (bytes > 9173372036854775807u) tenths = bytes / tenth;
    if (tenths < 10000 || u == 5) {
      std::string whole = std::to_string(static_cast<unsigned>(tenths / 10));
      return std::string(4 - whole.size(), ' ') + whole + letters[u] + std::to_string(static_cast<unsigned>(tenths % 10));
    }
  }
}

TEST(SizeText, AgreesWithModel) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Spread over all magnitudes: a random value cut to a random bit width.
    uint64_t v = rng() >> (rng() % 64);
    const char* text = any_mem_size2string(v);
    ASSERT_EQ(std::strlen(text), 6u) << v;
    ASSERT_EQ(text, model_size_text(v)) << v;
  }
}

TEST(SizeText, SecondCallOverwritesFirst) {
  const char* first = any_mem_size2string(1000);
  const char* second = any_mem_size2string(999949999);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, " 999M9");
}

TEST(DecimalText, Values) {
  static const struct {
    int64_t value;
    const char* text;
  } signed_cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {9, "9"},
      {10, "10"},
      {-10, "-10"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::min() + 1, "-9223372036854775807"},
  };
  for (const auto& c : signed_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(any_int2string(c.value), c.text);
  }
  static const struct {
    uint64_t value;
    const char* text;
  } unsigned_cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {1000000, "1000000"},
      {9223372036854775808u, "9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : unsigned_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(any_uint2string(c.value), c.text);
  }
}

TEST(DecimalText, ConvertersShareOneBuffer) {
  // Texts of equal length start at the same place of the shared buffer, so
  // each call overwrites the text of the other converter.
  const char* u = any_uint2string(123);
  const char* s = any_int2string(-45);
  EXPECT_EQ(u, s);
  EXPECT_STREQ(u, "-45");

  s = any_int2string(std::numeric_limits<int64_t>::min());
  u = any_uint2string(1000000000000000000u);
  EXPECT_EQ(s + 1, u);
  EXPECT_STREQ(s, "-1000000000000000000");  // the old '-' before the new digits
  EXPECT_STREQ(u, "1000000000000000000");

  // Every text ends at the same byte: the buffer's last.
  const char* a = any_uint2string(5);
  const char* b = any_uint2string(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(a, b + std::strlen(b) - 1);
}

}  // namespace
}  // namespace kin
