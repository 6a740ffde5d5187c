#include "comparer/kinpair.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "catalogue/database.h"
#include "catalogue/filelist.h"
#include "catalogue/settings.h"
#include "comparer/dirpairs.h"
#include "lib/fatal.h"
#include "lib/report.h"
#include "lib/shell_quote.h"

namespace kin {

namespace {

int usage_error() {
  std::fflush(stdout);
  std::fputs("Call is: kinpair database_1 database_2\n", stderr);
  return 1;
}

// A database that could not be read, or whose reading failed part-way:
// usage error or not, nothing is paired with what was read of it.
int read_failure(const char* path) {
  int err = read_data_base_error();
  if (err == 0) return usage_error();
  std::fflush(stdout);
  std::fprintf(stderr, "kinpair: cannot read %s: %s\n", line_name(path).c_str(), std::strerror(err));
  return 1;
}

}  // namespace

int kinpair_main(int argc, char** argv) {
  // Out of memory ends the run with a message; a reader that went away
  // makes writes fail instead of killing.
  install_new_handler();
  std::signal(SIGPIPE, SIG_IGN);
  // kinpair walks nothing and writes no database; of the run settings only
  // the sort letters are read, and none are given, so each group sorts by
  // name alone.
  sort_preference = "";
  if (argc != 3) return usage_error();
  open_report();

  // Both catalogues into one list, each record marked with its origin.
  if (!Read_Data_Base(argv[1])) return read_failure(argv[1]);
  Mark_File_List(1);
  int first_count = _file_list._ea_first_free;
  std::printf("%s: %d entries\n", line_name(argv[1]).c_str(), first_count);
  if (!Read_Data_Base(argv[2])) return read_failure(argv[2]);
  Mark_File_List(2);
  std::printf("%s: %d entries\n", line_name(argv[2]).c_str(), _file_list._ea_first_free - first_count);
  std::printf("\n");

  // Equal content next to each other, then the directory pairs.
  Sort_File_List();
  Produce_Groups();
  return close_report("kinpair");
}

}  // namespace kin
