#include "finder/kinscan.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>

#include "catalogue/database.h"
#include "catalogue/filelist.h"
#include "catalogue/settings.h"
#include "finder/doubles.h"
#include "finder/progress.h"
#include "lib/fatal.h"
#include "lib/report.h"

namespace kin {

namespace {

void usage_error(const char* why) {
  std::fprintf(stderr, "kinscan usage error: %s\n", why);
  std::fprintf(stderr, "Call is kinscan: %s\n", "[ -b[data_base] ] -l[ocal] -v[erbose] -S[ort]... [ directory ... ]");
  std::fputs("Sort sequence options:\n", stderr);
  std::fputs("\tt: reverse by modification time\n", stderr);
  std::fputs("\td: reverse by directory depth\n", stderr);
  std::fputs("\tl: reverse by file name length\n", stderr);
  std::fputs("\ta: reverse by alphabet\n", stderr);
}

}  // namespace

int scan_options(int argc, char** argv) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') break;
    const char* value = arg + 2;
    switch (arg[1]) {
      case 'B':
        B_flag = 1;
        [[fallthrough]];
      case 'b':
        b_flag = 1;
        if (*value != '\0') data_base_name = value;
        break;
      case 'S':
        sort_preference = value;
        break;
      case 'l':
        l_flag = 1;
        break;
      case 'v':
        v_flag = 1;
        break;
      default:
        usage_error("bad option");
        return -1;
    }
  }
  return i;
}

int kinscan_main(int argc, char** argv) {
  // Out of memory ends the run with a message; a reader that went away
  // makes writes fail (the database is still written) instead of killing,
  // and so does a file size limit (the database is then not written).
  install_new_handler();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  int first = scan_options(argc, argv);
  if (first < 0) return 1;

  // Reports and the database can be large: write standard output in big
  // blocks.
  open_report();
  // An interrupted run takes its unfinished database with it.
  install_signal_cleanup();
  // A catalogue of whole names that could not be written: say so now,
  // rather than after the walk.
  if (B_flag && !check_data_base()) return 1;
  // One run at a time reads and replaces the catalogue.
  if (b_flag && !B_flag) lock_data_base();
  registration_options registering;
  // The empty catalogue held in place of a missing one is no file of the
  // user's.
  struct stat own;
  if (held_placeholder(&own)) registering.passed_over = &own;
  progress_start();

  // An earlier catalogue joins this run's (whatever its state).
  if (b_flag && !B_flag) Read_Data_Base(data_base_name);
  // Catalogue the named trees, or the current directory.  Without a
  // catalogue to write, only the heads that a pair may need are read.
  registering.heads_where_sizes_meet = !b_flag;
  register_trees(argc - first, argv + first, registering);
  // Find and report equal files.  The comparing erases the status line
  // before its report; a catalogue-only run erases it here, before the
  // database is written.
  if (!B_flag) {
    Sort_File_List();
    Produce_Doubles();
  } else {
    progress_done();
  }
  // Keep the catalogue for the next run.
  int written = Write_Data_Base();
  Ext_Array_Discard(&_file_list);
  // A report that did not go out all fails the run too.
  if (close_report("kinscan") != 0) return 1;
  return written ? 0 : 1;
}

}  // namespace kin
