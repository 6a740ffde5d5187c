// kinscan on trees of many small directories, where the read-ahead runs
// from one directory into the next: every file must be catalogued with the
// fingerprint of its own bytes, and every message must come as it would
// without reading ahead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// 20 x 12 directories of 0 to 3 files each, a few deeper ones and empty
// ones; every file's bytes are its own, and its size differs from its
// neighbours', so a head taken from the wrong file shows in the catalogue.
struct Tree {
  std::vector<TreeEntry> entries;
  std::string catalogue;      // the -B lines of all files, sorted
  std::string top_catalogue;  // the -B -l lines, sorted
};

Tree many_directories() {
  Tree tree;
  std::string all, top;
  auto add = [&](const std::string& path, const std::string& content, bool at_top) {
    tree.entries.push_back({path, content, 1000});
    all += db_line_for(content, path);
    if (at_top) top += db_line_for(content, path);
  };
  for (int a = 0; a < 20; ++a) {
    const std::string dir = "t/a" + std::to_string(a);
    for (int b = 0; b < 12; ++b) {
      const std::string sub = dir + "/b" + std::to_string(b);
      for (int f = 0; f < (a + b) % 4; ++f) {
        add(sub + "/f" + std::to_string(f), "file " + sub + std::string(static_cast<size_t>(f * 4000 + a), 'x'), false);
      }
      if (b % 5 == 1) add(sub + "/c/deep", "deep " + sub, false);
      if (b == 7) tree.entries.push_back({sub + "/empty/"});
    }
    add(dir + "/side", "side " + dir, false);
  }
  add("t/top", "top file", true);
  tree.catalogue = sorted_lines(all);
  tree.top_catalogue = sorted_lines(top);
  return tree;
}

// The catalogue body of `db`, sorted: the walk order decides its order.
std::string body(const std::string& db) {
  const std::string header = "KNSC1.0\n";
  if (db.compare(0, header.size(), header) != 0) return "(no header) " + db;
  return sorted_lines(db.substr(header.size()));
}

TEST(ReadAheadEndToEnd, EveryFileGetsItsOwnFingerprint) {
  const Tree tree = many_directories();
  ScopedTempDir root;
  build_tree(root.path(), tree.entries);
  const struct {
    const char* what;
    std::vector<std::string> args;
    const std::string& expected;
  } cases[] = {
      {"the whole tree", {"-Bk.db", "t"}, tree.catalogue},
      {"-l: only what lies directly inside", {"-l", "-Bk.db", "t"}, tree.top_catalogue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = kinscan(c.args, {.cwd = root.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(body(read_file(root / "k.db")), c.expected);
  }
}

TEST(ReadAheadEndToEnd, UnreadableEntriesAmongManyDirectories) {
  Tree tree = many_directories();
  // A closed directory and a closed file in the middle of the tree, and
  // copies on either side of them, so that the report has pairs.
  tree.entries.push_back({"t/a9/b3/secret", "not for everyone", 1000, 0});
  tree.entries.push_back({"t/a9/locked/f", "behind a closed door", 1000});
  tree.entries.push_back({"t/a9/locked/", "", -1, 0});
  tree.entries.push_back({"t/a2/copy", "copied bytes", 2000});
  tree.entries.push_back({"t/a17/b4/copy", "copied bytes", 1000});
  ScopedTempDir root;
  build_tree(root.path(), tree.entries);
  give_to_unprivileged(root.path());
  Result r = kinscan({"t"}, {.cwd = root.path(), .as_unprivileged = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "t/a2/copy = t/a17/b4/copy\n");
  EXPECT_EQ(sorted_lines(r.err), sorted_lines("could not open file t/a9/b3/secret\n"
                                              "could not handle file t/a9/locked: directory not readable\n"));
}

}  // namespace
}  // namespace kin_test
