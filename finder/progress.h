// The status line that kinscan keeps on a terminal during long runs.
#pragma once

#include <cstdint>

namespace kin {

// Starts reporting when standard error is a terminal; otherwise every call
// below does nothing.
void Progress_Start();
// Adds bytes read while comparing candidates.
void Progress_Compared(uint64_t bytes);
// Erases the status line for good.
void Progress_Done();

}  // namespace kin
