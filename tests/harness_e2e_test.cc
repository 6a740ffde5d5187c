// The harness itself: the end-to-end tests are only as exact as the way it
// runs a child and collects what the child writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

TEST(Harness, LargeInputAndBothOutputsWithoutDeadlock) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  // tee copies standard input to both outputs; each is far beyond a pipe's
  // buffer, so a harness that reads one pipe after the other would hang.
  Result r = run({"/bin/sh", "-c", "tee /dev/stderr"}, {.input = big});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.out == big);
  EXPECT_TRUE(r.err == big);
}

TEST(Harness, StatusEnvironmentAndDirectory) {
  ScopedTempDir root;
  static const struct {
    const char* script;
    std::string out;
    int status;
  } cases[] = {
      {"exit 3", "", 3},
      {"kill -9 $$", "", 128 + 9},
      {"cat", "", 0},  // standard input is /dev/null by default
      {"echo $LC_ALL", "C\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Result r = run({"/bin/sh", "-c", c.script}, {.cwd = root.path()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
  Result pwd = run({"/bin/pwd"}, {.cwd = root.path()});
  EXPECT_EQ(pwd.out, root.path() + "\n");
  const char* path = std::getenv("PATH");
  std::vector<std::string> vars = child_environment();
  ASSERT_GE(vars.size(), 2u);
  EXPECT_EQ(vars[0], "LC_ALL=C");
  EXPECT_EQ(vars[1], "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"));
  std::string want;
  for (const std::string& v : vars) want += v + "\n";
  Result env = run({"/usr/bin/env"});
  EXPECT_EQ(env.out, want);
}

TEST(Harness, UnprivilegedRunsAsNobody) {
  Result r = run({"/usr/bin/id", "-u"}, {.as_unprivileged = true});
  EXPECT_EQ(r.status, 0);
  if (running_as_root()) {
    EXPECT_EQ(r.out, "65534\n");
    Result groups = run({"/usr/bin/id", "-G"}, {.as_unprivileged = true});
    EXPECT_EQ(groups.out, "65534\n");
  } else {
    EXPECT_NE(r.out, "");
  }
}

}  // namespace
}  // namespace kin_test
