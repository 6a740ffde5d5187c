// Standard output for a report.  Its writes keep their first failure, so
// that the end of the run can say why the report did not go out.
#pragma once

namespace kin {

// Puts standard output on a 64 KiB buffer whose writes to descriptor 1
// remember the first error.  Called once, before anything is printed.
void open_report();

// Flushes standard output: 0 when every byte went out; else 1, after
// "PROGRAM: report not written: TEXT" on standard error, except when the
// reader went away (a closed pipe), which needs no word.
int close_report(const char* program);

}  // namespace kin
