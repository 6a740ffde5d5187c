// What kinscan reads, file by file: the fault shim logs every read of a
// descriptor with the file's name, and the test counts the reads of each
// file of the tree (by its inode, whatever name it was read under).  The
// ring is refused, so that every read is a plain one the log sees; the
// ring's own choices are tested in catalogue/filelist_test.cc.
//
// Without a catalogue to write, a file is read only where another file has
// its size; every file is still opened, so that one that cannot be is
// reported as always.  A file of several names is read once for its head
// and once by the comparison, whichever of its names is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// The reads of files of the tree `root`/t logged at `log`, each counted
// for the first of `files` (paths below `root`) that names the file read.
std::map<std::string, int> reads_of(const ScopedTempDir& root, const std::string& log,
                                    const std::vector<std::string>& files) {
  std::map<std::string, int> counts;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(root / "t/", 0) != 0) continue;
    struct stat read_one;
    std::string counted = line;
    if (::stat(line.c_str(), &read_one) == 0) {
      for (const std::string& f : files) {
        struct stat named;
        if (::stat((root / f).c_str(), &named) == 0 && named.st_ino == read_one.st_ino) {
          counted = f;
          break;
        }
      }
    }
    ++counts[counted];
  }
  return counts;
}

TEST(KinscanReads, OnlyWhereSizesMeetAndEachFileOnce) {
  const std::vector<TreeEntry> five_names = {
      {"t/f", "same", 1000},      {"t/f2", "", -1, -1, "", "t/f"}, {"t/f3", "", -1, -1, "", "t/f"},
      {"t/f4", "", -1, -1, "", "t/f"}, {"t/f5", "", -1, -1, "", "t/f"}, {"t/g", "same", 2000}};
  static const std::string kCatalogue = sorted_lines(db_line_for("same", "t/f") + db_line_for("same", "t/f2") +
                                                     db_line_for("same", "t/f3") + db_line_for("same", "t/f4") +
                                                     db_line_for("same", "t/f5") + db_line_for("same", "t/g"));
  const struct {
    const char* name;
    std::vector<TreeEntry> tree;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::map<std::string, int> reads;  // files not named are never read
    bool unprivileged = false;
    std::string catalogue = "";  // k.db's records, sorted, where one is written
  } cases[] = {
      {"every file of a size of its own", {{"t/a", "abc"}, {"t/b", "abcd"}, {"t/d/c", "abcde"}}, {"t"}, "", "", {}},
      {"a file that cannot be opened, of a size of its own",
       {{"t/a", "abc"}, {"t/secret", "hidden", -1, 0}},
       {"t"},
       "",
       "could not open file t/secret\n",
       {},
       true},
      {"two files of one size, another of its own",
       {{"t/a", "abc"}, {"t/b", "abd"}, {"t/c", "unique"}},
       {"t"},
       "",
       "",
       {{"t/a", 1}, {"t/b", 1}}},
      {"two copies: their heads, then the comparison",
       {{"t/a", "abc", 1000}, {"t/b", "abc", 2000}},
       {"t"},
       "t/b = t/a\n",
       "",
       {{"t/a", 2}, {"t/b", 2}}},
      {"a file of five names and a copy of it", five_names, {"t"}, "t/g = t/f5\n", "", {{"t/f", 2}, {"t/g", 2}}},
      {"a catalogue of whole names reads every head, each file once",
       five_names,
       {"-Bk.db", "t"},
       "",
       "",
       {{"t/f", 1}, {"t/g", 1}},
       false,
       kCatalogue},
      {"a catalogue of base names too",
       {{"t/a", "abc"}, {"t/b", "abcd"}, {"t/l", "", -1, -1, "", "t/a"}},
       {"-bk.db", "t"},
       "",
       "",
       {{"t/a", 1}, {"t/b", 1}},
       false,
       sorted_lines(db_line_for("abc", "a") + db_line_for("abc", "l") + db_line_for("abcd", "b"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), c.tree);
    if (c.unprivileged) give_to_unprivileged(root.path());
    const std::string log = root / "reads.log";
    std::vector<std::string> env = faults("");
    env.push_back("KIN_READS_LOG=" + log);
    env.push_back("KIN_FAULTS_NO_URING=1");
    Result r = kinscan(c.args, {.cwd = root.path(), .as_unprivileged = c.unprivileged, .env = env});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> files;
    for (const TreeEntry& e : c.tree) files.push_back(e.path);
    EXPECT_EQ(reads_of(root, log, files), c.reads);
    if (!c.catalogue.empty()) {
      const std::string db = read_file(root / "k.db");
      EXPECT_EQ(db.substr(0, 8), "KNSC1.0\n");
      EXPECT_EQ(sorted_lines(db.substr(std::min<size_t>(8, db.size()))), c.catalogue);
    }
  }
}

}  // namespace
}  // namespace kin_test
