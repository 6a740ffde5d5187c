// kinless's entry: the options, the run and the listing.
#pragma once

#include <string>
#include <vector>

#include "uniques/unmatched.h"

namespace kin {

struct kinless_options {
  bool null_ended = false;  // -0: names as they are, each ended by a NUL
  bool summarize = false;   // -s: directories, their sizes and counts
  check_request request;
};

// Reads argv[1..] into *options: 0 to run, 1 after --help or --version
// (printed on standard output), 2 after a usage error (on standard error).
int scan_kinless_options(int argc, char** argv, kinless_options* options);

// Runs the program; the exit status (0 every file has a copy, 1 some file
// has none or could not be checked, 2 trouble).
int kinless_main(int argc, char** argv);

}  // namespace kin
