/*
 * Turns integers into decimal text and byte counts into rounded size text. Decimal digits fill one
 * buffer from its end backwards, so the returned pointer marks the first character, not the
 * buffer's start. Size text uses a second buffer, leaving decimal results intact.
 */
#include "lib/any_int.h"

#include <cstdio>

namespace kin {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
constinit char number_buf[40] = {};
constinit char size_buf[16] = {};

// Writes the decimal digits of v backwards, ending just before `end`.
char* digits_before(char* end, uint64_t v) {
  char* p = end;
  // Runs at least once, so 0 still yields a digit.
  do {
    *--p = kDigits[v % 10];
    v /= 10;
  } while (v != 0);
  return p;
}

}  // namespace

const char* any_uint2string(uint64_t value) {
  char* end = number_buf + sizeof number_buf - 1;
  *end = '\0';
  return digits_before(end, value);
}

const char* any_int2string(int64_t value) {
  char* end = number_buf + sizeof number_buf - 1;
  *end = '\0';
  bool negative = value < 0;
  // Negating as unsigned avoids overflow for the minimum int64_t.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char* p = digits_before(end, magnitude);
  if (negative) *--p = '-';
  return p;
}

const char* any_mem_size2string(uint64_t bytes) {
  if (bytes <= 999) {
    std::snprintf(size_buf, sizeof size_buf, " %3d  ", static_cast<int>(bytes));
    return size_buf;
  }
  struct size_unit {
    // Largest count shown in this unit: 999949 gives 999k9, 999950 gives 1M0. The last row's
    // maximum guarantees the search stops.
    uint64_t last;
    char letter;
    uint64_t step;
  };
  static constexpr size_unit kUnits[] = {
      {999949ULL, 'k', 1ULL},
      {999949999ULL, 'M', 1000ULL},
      {999949999999ULL, 'G', 1000000ULL},
      {999949999999999ULL, 'T', 1000000000ULL},
      {999949999999999999ULL, 'P', 1000000000000ULL},
      {18446744073709551615ULL, 'E', 1000000000000000ULL},
  };
  const size_unit* u = kUnits;
  while (u->last < bytes) ++u;
  uint64_t v = bytes;
  const uint64_t half_tenth = 50 * u->step;
  // Rounds half up: 1050 becomes 1100, hence 1k1. Above 9173372036854775807 the tenth is cut
  // instead.
  if (v <= 9223372036854775807ULL - half_tenth) v += half_tenth;
  uint64_t q = v / u->step / 100;
  std::snprintf(size_buf, sizeof size_buf, " %3d%c%1d", static_cast<int>(q / 10), u->letter, static_cast<int>(q % 10));
  return size_buf;
}

}  // namespace kin
