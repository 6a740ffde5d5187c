// Number texts for reports.  Results live in static buffers that the next
// call overwrites (the two decimal converters share one buffer).
#pragma once

#include <cstdint>

namespace kin {

// Decimal text of a signed 64-bit value ('-' before negatives).
const char* any_int2string(int64_t value);
// Decimal text of an unsigned 64-bit value.
const char* any_uint2string(uint64_t value);
// Six-character size text: " 999  ", "   1k0", " 999M9", "  18E4".
const char* any_mem_size2string(uint64_t bytes);

}  // namespace kin
