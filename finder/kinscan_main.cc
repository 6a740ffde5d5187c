/*
 * Passes the command line to kinscan_main and returns its exit status.
 */
#include "finder/kinscan.h"

int main(int argc, char** argv) { return kin::kinscan_main(argc, argv); }
