// kinscan's comparing end to end: files dated at the very start of 1970,
// and the memory a class of very many members takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

extern char **environ;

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
  // Newest first, then reverse name order: g/a, e/a, d/a, then z and a.
  EXPECT_EQ(r.out,
            "d/a ?= a\n"
            "e/a === d/a\n"
            "e/a ?= a\n"
            "g/a = e/a\n"
            "g/a ?= a\n");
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

}  // namespace
}  // namespace kin_test
