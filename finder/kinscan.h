// kinscan's entry: the option scan and the run sequence.
#pragma once

namespace kin {

// Reads the options of argv[1..] into the run settings.  Returns the index
// of the first operand, or -1 after a usage error (the usage text is on
// standard error).
int scan_options(int argc, char** argv);

// Runs the program; the exit status.
int kinscan_main(int argc, char** argv);

}  // namespace kin
