// kinpair's entry: two databases in, directory pairs by shared content out.
#pragma once

namespace kin {

// Runs the program; the exit status.
int kinpair_main(int argc, char** argv);

}  // namespace kin
