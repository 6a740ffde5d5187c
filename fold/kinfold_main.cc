/*
 * Passes the arguments through and returns kinfold_main's status as the exit status.
 */
#include "fold/kinfold.h"

int main(int argc, char** argv) { return kin::kinfold_main(argc, argv); }
