#include "uniques/kinless.h"

#include <getopt.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "finder/progress.h"
#include "lib/any_int.h"
#include "lib/fatal.h"
#include "lib/report.h"
#include "lib/shell_quote.h"
#include "lib/storename.h"

namespace kin {

namespace {

constexpr const char* kVersion = "kinless (kinscan) 1.0.0\n";

constexpr const char* kUsage =
    "Usage: kinless [OPTION]... TREE... [--in PLACE...]\n"
    "List the files under the TREEs that have no copy in the PLACEs: no other\n"
    "file there with the same bytes.  Without --in, the places are the TREEs\n"
    "themselves: the files that have no copy anywhere else in them.\n"
    "\n"
    "  -0, --null        write each name as it is, ended by a NUL byte (for\n"
    "                    xargs -0), instead of one name a line\n"
    "  -s, --summarize   instead of names, one line per directory that holds\n"
    "                    files without a copy: their total size, their number\n"
    "                    and the directory, largest first; then a total line\n"
    "  -u, --unverified  also list the files whose only copies are catalogue\n"
    "                    records (of the same size and fingerprint, unproven)\n"
    "      --in          every operand after it is a PLACE: a directory tree,\n"
    "                    or a catalogue written by kinscan -B or -b\n"
    "      --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "A copy is another file with the same bytes, never another name of the\n"
    "same file (a hard link, a tree reached twice); a copy that lies under a\n"
    "TREE does not count when PLACEs are given.  Against a catalogue a file\n"
    "counts as copied when a record has its size and the fingerprint of its\n"
    "first 10240 bytes: probable, not proven.  A file that cannot be checked\n"
    "is listed too, and its reason goes to standard error.  A line that\n"
    "begins with ' or \" is a name quoted for the shell.\n"
    "\n"
    "Exit status: 0 if every file has a copy compared byte for byte, 1 if some\n"
    "file has none, could not be checked or has only catalogue records, 2 if\n"
    "trouble stopped the run.\n";

int usage_error(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "kinless: %s\n", why);
  std::fputs("Try 'kinless --help' for more information.\n", stderr);
  return 2;
}

// The directory part of a name, with its final '/'; "./" for a bare name.
std::string_view directory_of(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view("./") : name.substr(0, slash + 1);
}

// A directory that could not be checked is written with a final '/', so
// that nothing matching names takes it for a file.
void print_names(const unmatched_list& list, bool null_ended) {
  for (size_t k = 0; k < list.size(); ++k) {
    list.prefetch(k + 8);
    const unmatched_entry e = list[k];
    if (null_ended || !needs_quoting(e.name)) {
      std::fwrite(e.name.data(), 1, e.name.size(), stdout);
      if (e.directory) std::fputc('/', stdout);
      std::fputc(null_ended ? '\0' : '\n', stdout);
    } else {
      std::string line = shell_quoted(e.name);
      if (e.directory) line += '/';
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  }
}

struct directory_total {
  std::string_view directory;
  uint64_t bytes = 0;
  uint64_t files = 0;
};

void print_summary_lines(const unmatched_list& list, bool null_ended) {
  std::vector<directory_total> totals;
  std::unordered_map<std::string_view, size_t> index;
  uint64_t all_bytes = 0;
  uint64_t all_files = 0;
  const char end = null_ended ? '\0' : '\n';
  // A directory that could not be checked has a line of its own, under its
  // own name, with '?' for its size and count: what it holds is unknown.
  for (size_t k = 0; k < list.size(); ++k) {
    const unmatched_entry e = list[k];
    if (!e.directory) continue;
    std::string dir = std::string(e.name) + "/";
    std::printf("%6s\t?\t%s%c", "?", (null_ended ? dir : line_form(e.name) + "/").c_str(), end);
  }
  for (size_t k = 0; k < list.size(); ++k) {
    const unmatched_entry e = list[k];
    if (e.directory) continue;
    ++all_files;
    std::string_view dir = directory_of(e.name);
    auto [it, fresh] = index.try_emplace(dir, totals.size());
    if (fresh) totals.push_back(directory_total{dir});
    totals[it->second].bytes += e.size;
    totals[it->second].files += 1;
    all_bytes += e.size;
  }
  std::sort(totals.begin(), totals.end(), [](const directory_total& a, const directory_total& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return compare_name_texts(std::string(a.directory).c_str(), std::string(b.directory).c_str()) < 0;
  });
  for (const directory_total& t : totals) {
    std::string dir(t.directory);
    std::printf("%s\t%llu\t%s%c", any_mem_size2string(t.bytes), static_cast<unsigned long long>(t.files),
                (null_ended ? dir : line_form(dir)).c_str(), end);
  }
  std::printf("%s\t%llu\ttotal%c", any_mem_size2string(all_bytes), static_cast<unsigned long long>(all_files), end);
}

void print_count_line(const check_counts& c) {
  std::fprintf(stderr,
               "kinless: files checked: %llu (%s); without a copy: %llu (%s); could not be checked: %llu; "
               "with a copy by catalogue fingerprint only: %llu; empty files: %llu; not regular files: %llu\n",
               static_cast<unsigned long long>(c.checked), decimal_size_text(c.checked_bytes).text,
               static_cast<unsigned long long>(c.without_copy), decimal_size_text(c.without_copy_bytes).text,
               static_cast<unsigned long long>(c.unchecked), static_cast<unsigned long long>(c.by_fingerprint),
               static_cast<unsigned long long>(c.empty), static_cast<unsigned long long>(c.not_regular));
}

}  // namespace

int scan_kinless_options(int argc, char** argv, kinless_options* options) {
  enum { kIn = 256, kHelp, kVersionOption };
  static const struct option kLong[] = {
      {"null", no_argument, nullptr, '0'},
      {"summarize", no_argument, nullptr, 's'},
      {"unverified", no_argument, nullptr, 'u'},
      {"in", no_argument, nullptr, kIn},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  check_request& request = options->request;
  auto operand = [&](const char* text) { (request.places_given ? request.places : request.trees).push_back(text); };
  optind = 0;  // a fresh scan (tests scan more than once)
  opterr = 0;  // the messages below name the program as users call it
  int c;
  // '-' first: operands come back in order (as option 1), so that each
  // lands on its side of --in.
  while ((c = getopt_long(argc, argv, "-0su", kLong, nullptr)) != -1) {
    switch (c) {
      case 1:
        operand(optarg);
        break;
      case '0':
        options->null_ended = true;
        break;
      case 's':
        options->summarize = true;
        break;
      case 'u':
        request.list_unverified = true;
        break;
      case kIn:
        request.places_given = true;
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        return 1;
      case kVersionOption:
        std::fputs(kVersion, stdout);
        return 1;
      default: {
        // An unknown letter (optopt), or a long option that is unknown
        // (optopt 0) or given a value it does not take (optopt its value),
        // which getopt has passed: the argument before optind.
        const char* passed = argv[optind - 1];
        bool long_option = optopt == 0 || optopt >= 256 ||
                           ((optopt == '0' || optopt == 's' || optopt == 'u') && std::strncmp(passed, "--", 2) == 0);
        std::string what = long_option ? std::string(passed) : std::string("-") + static_cast<char>(optopt);
        return usage_error(("unknown option '" + what + "'").c_str());
      }
    }
  }
  for (int i = optind; i < argc; ++i) operand(argv[i]);  // after "--"
  if (request.trees.empty()) return usage_error("no TREE to check");
  if (request.places_given && request.places.empty()) return usage_error("no PLACE after --in");
  return 0;
}

int kinless_main(int argc, char** argv) {
  // Running out of memory or descriptors is trouble that stops the run.
  set_fatal_status(2);
  install_new_handler();
  // Large blocks (the comparison's chunk memory, the working lists) are
  // mapped and given back whole.  Left to itself the allocator raises that
  // limit once such a block is freed, and the next ones stay in the heap,
  // where what is freed is seldom given back: 16.5 MB instead of 9.7 MB
  // at the end of a check of 55,000 files.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::signal(SIGPIPE, SIG_IGN);
  kinless_options options;
  if (int scanned = scan_kinless_options(argc, argv, &options); scanned != 0) {
    if (scanned == 1) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
    return scanned;
  }
  open_report();

  unmatched_list list;
  check_counts counts;
  // The status line, on a terminal, while the trees are walked and compared.
  progress_start("kinless", "walked");
  // Trouble that stops the run leaves nothing to list or count.
  int stopped = find_unmatched(options.request, &list, &counts);
  progress_done();
  if (stopped != 0) return 2;
  list.sort_by_name();
  if (options.summarize)
    print_summary_lines(list, options.null_ended);
  else
    print_names(list, options.null_ended);
  // A listing cut short (a full disk; a reader gone, which needs no word)
  // is trouble: what it did not say is unknown.
  bool trouble = close_report("kinless") != 0;
  print_count_line(counts);
  if (trouble) return 2;
  // 0 only when every file has a copy compared byte for byte.
  return list.empty() && counts.by_fingerprint == 0 ? 0 : 1;
}

}  // namespace kin
