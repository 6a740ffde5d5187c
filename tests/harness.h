// Runs the built programs for the end-to-end tests (through tests/child.h),
// and builds the trees they work on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/child.h"
#include "tests/scratch.h"

namespace kin_test {

// The programs to run.  When the tests run as root, these are copies in a
// directory that every user can reach, so that a run dropped to an
// unprivileged user can start them wherever the build tree lies.
const std::string& kinscan_path();
const std::string& kinpair_path();
const std::string& kinless_path();

// run() on the built kinscan / kinpair / kinless with the given arguments.
Result kinscan(const std::vector<std::string>& args, const Options& options = {});
Result kinpair(const std::vector<std::string>& args, const Options& options = {});
Result kinless(const std::vector<std::string>& args, const Options& options = {});

// The environment entries (for Options::env) that preload the fault
// library with `rules` (see tests/io_fault_shim.cc).
std::vector<std::string> faults(const std::string& rules);
// Whether process `pid` is stopped (by a signal or a fault rule).
bool stopped(pid_t pid);

// One entry of a tree to build.  A path ending in '/' is a directory; an
// entry with a symlink target is a symbolic link; one with a hardlink
// target (relative to the root, an entry made before it) is another name of
// that file.  mtime < 0 leaves the time
// as written; mode < 0 leaves the default mode (0644 files, 0755
// directories).  Times and modes are applied after all entries are written,
// deepest first, so a directory can be closed after filling it.
struct TreeEntry {
  std::string path = "";  // relative to the root
  std::string content = "";
  long long mtime = -1;
  int mode = -1;
  std::string symlink = "";
  std::string hardlink = "";
};

// Builds the entries below `root` (which is made if missing).
void build_tree(const std::string& root, const std::vector<TreeEntry>& entries);

// Hands `path` to the user that unprivileged runs use, so that it may write
// there.  Without root the test user owns it already and nothing is done.
void give_to_unprivileged(const std::string& path);

// The content fingerprint of a catalogued file: h = h * 613 + (signed) byte
// over the first 10240 bytes, wrapping at 32 bits; 1 instead of 0.
std::uint32_t fingerprint(std::string_view content);
// One line of a database file: size TAB octal fingerprint TAB name LF.
std::string db_line(std::uint64_t size, std::uint32_t hash, std::string_view name);
// db_line for a file holding `content`.
std::string db_line_for(std::string_view content, std::string_view name);

// The lines of `text` (each with its '\n') sorted bytewise and joined again,
// for output whose line order depends on the directory enumeration.
std::string sorted_lines(std::string_view text);

// Stat helpers; -1 when the file is missing.
int file_mode(const std::string& path);  // permission bits only

}  // namespace kin_test
