// The status line that kinscan and kinless keep on a terminal during long
// runs.
#pragma once

#include <cstdint>

namespace kin {

// The status line's state (whether it shows, what it last drew, the
// phase and its counts) is this module's own.  The run sequence starts it;
// the registration and the comparison's reads feed it through their
// observers, the comparison's groups through the calls below.  The
// comparison ends it before its report, the run sequence where nothing is
// compared (-B).
//
// Starts reporting when standard error is a terminal; otherwise every call
// below does nothing.  The line begins with `program` and counts the files
// `what` ("kinscan: 1200 files catalogued").
void progress_start(const char* program = "kinscan", const char* what = "catalogued");
// Whether the status line is kept: started on a terminal and not yet done.
// Callers need not count for it otherwise.
bool progress_on();
// Starts the comparing phase; `total` is the bytes that the groups to be
// compared hold (each member's size, summed).
void progress_comparing(uint64_t total);
// The group at hand is done: its `bytes` (as counted in the total) count
// as compared, also those never read because its files differed early.
void progress_group_done(uint64_t bytes);
// Erases the status line for good.
void progress_done();

// A byte count in decimal units for the status line: "0 B" to "999 B",
// then one decimal rounded half up, "1.0 kB" to "999.9 kB", "1.0 MB" and on
// to EB; a value that would round to 1000.0 of a unit is 1.0 of the next.
struct size_text {
  char text[32];
};
size_text decimal_size_text(uint64_t bytes);

}  // namespace kin
