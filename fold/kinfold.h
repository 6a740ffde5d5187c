// kinfold's entry: the options, the run, the plan and the summary.
#pragma once

#include "fold/fold.h"

namespace kin {

// Reads argv[1..] into *request: 0 to run, 1 after --help or --version
// (printed on standard output), 2 after a usage error (on standard error).
int scan_kinfold_options(int argc, char** argv, fold_request* request);

// Runs the program; the exit status (0 every planned change made or
// planned, 1 some file skipped, 2 trouble).
int kinfold_main(int argc, char** argv);

}  // namespace kin
