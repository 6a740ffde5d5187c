/*
 * Passes the command line to kinpair_main, whose return becomes the exit status.
 */
#include "comparer/kinpair.h"

int main(int argc, char** argv) { return kin::kinpair_main(argc, argv); }
