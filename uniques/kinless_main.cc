/*
 * Hands the command line to kinless_main and returns its status.
 */
#include "uniques/kinless.h"

int main(int argc, char** argv) { return kin::kinless_main(argc, argv); }
