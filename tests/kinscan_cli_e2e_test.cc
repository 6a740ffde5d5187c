// kinscan's command line: what is refused with the usage text, and what the
// accepted spellings of the options do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

const char kUsage[] =
    "kinscan usage error: bad option\n"
    "Call is kinscan: [ -b[data_base] ] -l[ocal] -v[erbose] -S[ort]... [ directory ... ]\n"
    "Sort sequence options:\n"
    "\tt: reverse by modification time\n"
    "\td: reverse by directory depth\n"
    "\tl: reverse by file name length\n"
    "\ta: reverse by alphabet\n";

// Three equal files, the newest at the top of dir, the middle one a level
// deeper.  Default order: dir/c, dir/sub/b, dir/a (by time); reverse name
// order: dir/sub/b, dir/c, dir/a.
class KinscanCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build_tree(root_.path(), {
                                 {.path = "dir/c", .content = "abc", .mtime = 3000},
                                 {.path = "dir/sub/b", .content = "abc", .mtime = 2000},
                                 {.path = "dir/a", .content = "abc", .mtime = 1000},
                             });
  }
  Result scan(const std::vector<std::string>& args) { return kinscan(args, {.cwd = root_.path()}); }

  ScopedTempDir root_;
};

TEST_F(KinscanCliTest, BadOptionsGiveUsageAndTouchNothing) {
  static const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"-x"}},
      {{"-"}},
      {{"--help"}},
      {{"--"}},
      {{"-L", "dir"}},  // letters are case-sensitive
      {{"-v", "-q", "dir"}},
      {{"-b", "-x"}},             // no database is created
      {{"-bdb", "-l", "-", "dir"}},  // a dash alone after valid options
      {{"-x", "nope"}},           // the operand is never looked at
      {{"-B", "-S", "-vfoo", "-lbar", "--", "dir"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("kinscan" + shown);
    Result r = scan(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list_dir(root_.path()), std::vector<std::string>{"dir"});
  }
}

TEST_F(KinscanCliTest, BadOptionLeavesAnOldDatabaseAlone) {
  // A valid run reads it (and says it is an older catalogue) ...
  write_file(root_ / "kinscan.db", "KNSC0.9\njunk\n");
  Result r = scan({"-b", "dir", "-x"});  // dir and -x are operands
  EXPECT_EQ(r.err,
            ">>>> Data base `kinscan.db': old version\n"
            "could not handle file -x: No such file or directory\n");
  EXPECT_EQ(read_file(root_ / "kinscan.db").substr(0, 8), "KNSC1.0\n");

  // ... a refused command line neither reads nor writes it.
  write_file(root_ / "kinscan.db", "KNSC0.9\njunk\n");
  r = scan({"-b", "-x", "dir"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(root_ / "kinscan.db"), "KNSC0.9\njunk\n");
}

TEST_F(KinscanCliTest, AcceptedForms) {
  const std::string by_time = "dir/c = dir/sub/b\ndir/sub/b = dir/a\n";
  const std::string by_time_verbose =
      "File dir/c\nis equal to\nfile dir/sub/b\n\n"
      "File dir/sub/b\nis equal to\nfile dir/a\n\n";
  const std::string local = "dir/c = dir/a\n";
  const std::string local_verbose = "File dir/c\nis equal to\nfile dir/a\n\n";
  const std::string by_name = "dir/c = dir/a\ndir/sub/b = dir/c\n";
  // Written with -b: the sorted catalogue, base names.
  const std::string db_base =
      "KNSC1.0\n" + db_line_for("abc", "c") + db_line_for("abc", "b") + db_line_for("abc", "a");
  // Written with -B: whole names in walk order, which depends on the
  // directory enumeration, so these are compared as sorted lines.
  const std::string db_full = "KNSC1.0\n" + db_line_for("abc", "dir/c") +
                              db_line_for("abc", "dir/sub/b") + db_line_for("abc", "dir/a");
  const std::string no_such = ": No such file or directory\n";

  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::string db_name;  // the one file the run leaves beside dir, if any
    std::string db;
    bool db_in_walk_order;
  } cases[] = {
      {{"dir"}, by_time, "", "", "", false},
      {{"-v", "dir"}, by_time_verbose, "", "", "", false},
      {{"-verbose", "dir"}, by_time_verbose, "", "", "", false},
      {{"-local", "dir"}, local, "", "", "", false},
      {{"-lv", "dir"}, local, "", "", "", false},  // the v is ignored
      {{"-l", "-v", "dir"}, local_verbose, "", "", "", false},
      {{"-S", "dir"}, by_name, "", "", "", false},
      {{"-Sxyz", "dir"}, by_name, "", "", "", false},
      {{"-St", "-S", "dir"}, by_name, "", "", "", false},
      {{"-S", "-Stdla", "dir"}, by_time, "", "", "", false},
      {{"-b", "dir"}, by_time, "", "kinscan.db", db_base, false},
      {{"-bname", "dir"}, by_time, "", "name", db_base, false},
      {{"-bone", "-btwo", "dir"}, by_time, "", "two", db_base, false},
      {{"-bfirst", "-b", "dir"}, by_time, "", "first", db_base, false},
      {{"-B", "dir"}, "", "", "kinscan.db", db_full, true},
      {{"-B", "-bname", "dir"}, "", "", "name", db_full, true},
      {{"-bname", "-B", "dir"}, "", "", "name", db_full, true},
      {{"-b", "-B", "dir"}, "", "", "kinscan.db", db_full, true},
      // Once an operand is seen, everything after it is an operand.
      {{"dir", "-x"}, by_time, "could not handle file -x" + no_such, "", "", false},
      {{"dir", "-b"}, by_time, "could not handle file -b" + no_such, "", "", false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("kinscan" + shown);
    for (const char* name : {"kinscan.db", "name", "one", "two", "first"}) remove_tree(root_ / name);

    Result r = scan(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);

    std::vector<std::string> listing{"dir"};
    if (!c.db_name.empty()) listing.push_back(c.db_name);
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(list_dir(root_.path()), listing);
    if (c.db_name.empty()) continue;
    std::string db = read_file(root_ / c.db_name);
    if (c.db_in_walk_order) {
      EXPECT_EQ(db.substr(0, 8), "KNSC1.0\n");
      EXPECT_EQ(sorted_lines(db), sorted_lines(c.db));
    } else {
      EXPECT_EQ(db, c.db);
    }
  }
}

TEST_F(KinscanCliTest, NoOperandWalksTheCurrentDirectory) {
  Result r = scan({});
  EXPECT_EQ(r.out, "./dir/c = ./dir/sub/b\n./dir/sub/b = ./dir/a\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kin_test
