/*
 * Checks decimal_size_text against a table of byte counts at its rounding and unit boundaries, up
 * to the largest uint64_t.
 */
#include "finder/progress.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kin {
namespace {

TEST(DecimalSizeText, Values) {
  // At 1049 the tenths of 100 bytes leave 49 over, which rounds down; at 1050 they leave 50, which
  // rounds up.
  static const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},  // half up
      {12345, "12.3 kB"},
      {999949, "999.9 kB"},
      {999950, "1.0 MB"},  // 1000.0 kB is shown in the next unit
      {589800000, "589.8 MB"},
      {1234567890, "1.2 GB"},
      {999950000000, "1.0 TB"},
      {1250000000000000, "1.3 PB"},
      {999949999999999999, "999.9 PB"},
      {999950000000000000, "1.0 EB"},
      {18446744073709551615u, "18.4 EB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_STREQ(decimal_size_text(c.bytes).text, c.text);
  }
}

}  // namespace
}  // namespace kin
