// kinscan's comparing end to end: files dated at the very start of 1970,
// and the memory a class of very many members takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/memory_limit.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// Files dated 1970-01-01 00:00:00 are compared and paired like any other
// walked file, also beside the records of a database, which still follow
// the walked ones and are written back.
TEST(CompareTimeZero, FilesOfTheFirstSecondArePaired) {
  ScopedTempDir root;
  build_tree(root.path(), {
                              {.path = "d/a", .content = "epoch", .mtime = 0},
                              {.path = "e/a", .content = "epoch", .mtime = 0},
                              {.path = "f/z", .content = "epoch", .mtime = 0},
                              {.path = "g/a", .content = "epoch", .mtime = 5},
                          });
  std::string db = db_line_for("epoch", "a") + db_line_for("epoch", "z");
  write_file(root / "k.db", "KNSC1.0\n" + db);
  Result r = kinscan({"-bk.db", "d", "e", "g"}, {.cwd = root.path()});
  // Newest first, then reverse name order: g/a, e/a, d/a, then z and a;
  // the pairs of one first file in the name order of the second.
  EXPECT_EQ(r.out,
            "d/a ?= a\n"
            "e/a ?= a\n"
            "e/a === d/a\n"
            "g/a ?= a\n"
            "g/a = e/a\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(root / "k.db"), "KNSC1.0\n" + db);

  r = kinscan({"-v", "d", "e", "f"}, {.cwd = root.path()});
  EXPECT_EQ(r.out,
            "File e/a\nis equal to and has the same modification time "
            "and base name as\nfile d/a\n\n"
            "File f/z\nis equal to and has the same modification time "
            "as\nfile e/a\n\n");
  EXPECT_EQ(r.status, 0);
}

// Comparisons open each name below the operand it was walked from, the
// operand followed when it is a link: every shape of operand still pairs.
TEST(CompareOperands, EveryShapeOfOperandIsCompared) {
  static const struct {
    std::vector<std::string> args;
    const char* cwd;
    const char* out;
  } cases[] = {
      {{"r/", "r/x"}, "", "r/y/f === r/x/f\n"},
      {{}, "r", "./y/f === ./x/f\n"},
      {{"."}, "r", "./y/f === ./x/f\n"},
      {{"rl/"}, "", "rl/y/f === rl/x/f\n"},
      {{"r/x/f", "r/y/f"}, "", "r/y/f === r/x/f\n"},
      {{"rlf", "r/y/f"}, "", "r/y/f == rlf\n"},
      {{"../r/x", "y"}, "r", "../r/x/f === y/f\n"},
      // A trailing '\' is part of the name, for the walk and the comparison.
      {{"b", "b/l\\"}, "", "b/e\\/b == b/e\\/a\nb/l\\/b == b/l\\/a\n"},
  };
  ScopedTempDir root;
  build_tree(root.path(), {
                              {.path = "r/x/f", .content = "same", .mtime = 1000},
                              {.path = "r/y/f", .content = "same", .mtime = 1000},
                              {.path = "rl", .symlink = "r"},
                              {.path = "rlf", .symlink = "r/x/f"},
                              {.path = "b/e\\/a", .content = "same", .mtime = 1000},
                              {.path = "b/e\\/b", .content = "same", .mtime = 1000},
                              {.path = "b/l\\", .symlink = "e\\"},
                          });
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    Result r = kinscan(c.args, {.cwd = root / c.cwd});
    EXPECT_EQ(r.out, c.out) << "kinscan" << shown;
    EXPECT_EQ(r.err, "") << "kinscan" << shown;
    EXPECT_EQ(r.status, 0) << "kinscan" << shown;
  }
}

// One class of very many members stays within the chunk memory of a class
// (64 MiB) above what the walk itself takes, and the report is the same:
// each copy paired with the next in catalogue order.
TEST(CompareMemory, ManyCopiesOfOneFileStayWithinTheBudget) {
  constexpr int kCopies = 40000;
  ScopedTempDir root;
  make_dirs(root / "d");
  const std::string body(4000, 'k');
  int dir = ::open((root / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  char name[32];
  for (int i = 0; i < kCopies; ++i) {
    std::snprintf(name, sizeof name, "c%05d", i);
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size())) << name;
    ASSERT_EQ(::futimens(fd, times), 0) << name;
    ::close(fd);
  }
  ::close(dir);
  Result walk = kinscan({"-B", "-b/dev/null", "d"}, {.cwd = root.path()});
  Result full = kinscan({"d"}, {.cwd = root.path()});
  ASSERT_EQ(walk.status, 0);
  ASSERT_EQ(full.status, 0);
  EXPECT_EQ(walk.out, "");
  EXPECT_EQ(walk.err, "");
  EXPECT_EQ(full.err, "");
  // Equal times, depths and lengths: reverse name order, c39999 first.
  std::string expected;
  char line[64];
  for (int i = 1; i < kCopies; ++i) {
    std::snprintf(line, sizeof line, "d/c%05d == d/c%05d\n", i, i - 1);
    expected += line;
  }
  EXPECT_TRUE(full.out == expected) << "the report differs";
#ifndef KIN_ADDRESS_SANITIZER
  // The sanitizers' bookkeeping would swamp the figure.
  const long budget_kib = 64 << 10, fixed_kib = 8 << 10;
  EXPECT_LE(full.peak_kib, walk.peak_kib + budget_kib + fixed_kib)
      << "walk alone " << walk.peak_kib << " KiB, with comparing " << full.peak_kib << " KiB";
#endif
}

}  // namespace
}  // namespace kin_test
