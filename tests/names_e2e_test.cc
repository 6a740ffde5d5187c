// Names as the disk holds them: bytes that are not UTF-8 are walked,
// catalogued and compared as they are, and never taken for another name, in
// the report, in both kinds of database and in kinpair.  Databases hold
// them as they are; reports write such a name quoted for the shell, each
// byte outside UTF-8 as $'\ooo'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

const char kHeader[] = "KNSC1.0\n";

// One name of each kind of byte sequence outside UTF-8: the name is
// before, the odd bytes, after; `escaped` is how a quoted line writes the
// odd bytes.
const struct OddName {
  const char* kind;
  std::string before, odd, after;
  std::string escaped;
  std::string name() const { return before + odd + after; }
  // The line that the report writes for head + name() + tail.
  std::string line(const std::string& head, const std::string& tail) const {
    std::string rest = after + tail;
    return "'" + head + before + "'$'" + escaped + "'" + (rest.empty() ? "" : "'" + rest + "'");
  }
} kOddNames[] = {
    {"Latin-1", "caf", "\xE9", "", "\\351"},
    {"a lone continuation byte", "x", "\x80", "y", "\\200"},
    {"a cut sequence", "cut", "\xE4\xB8", "", "\\344\\270"},
    {"an overlong form (of '/')", "a", "\xC0\xAF", "b", "\\300\\257"},
    {"an encoded surrogate", "sur", "\xED\xA0\x80", "", "\\355\\240\\200"},
    {"a value beyond U+10FFFF", "big", "\xF4\x90\x80\x80", "", "\\364\\220\\200\\200"},
    {"0xFE and 0xFF", "", "\xFE\xFF", "", "\\376\\377"},
};

struct NameCase {
  std::string name;
  std::vector<TreeEntry> tree;
  std::vector<std::string> args;
  std::string out;
};

void check(const NameCase& c) {
  SCOPED_TRACE(c.name);
  ScopedTempDir root;
  build_tree(root.path(), c.tree);
  Result r = kinscan(c.args, {.cwd = root.path()});
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(OddNames, PairedWithTheirCopies) {
  for (const auto& odd : kOddNames) {
    const std::string n = odd.name();
    const NameCase cases[] = {
        {.name = std::string(odd.kind) + " in a file name",
         .tree = {{"t/" + n, "same", 2000}, {"t/copy", "same", 1000}},
         .args = {"t"},
         .out = odd.line("t/", "") + " = t/copy\n"},
        {.name = std::string(odd.kind) + " in a directory name",
         .tree = {{"t/" + n + "/f", "same", 2000}, {"t/copy", "same", 1000}},
         .args = {"t"},
         .out = odd.line("t/", "/f") + " = t/copy\n"},
        {.name = std::string(odd.kind) + " in a directory operand",
         .tree = {{n + "/f", "same", 2000}, {"t/copy", "same", 1000}},
         .args = {n, "t"},
         .out = odd.line("", "/f") + " = t/copy\n"},
        {.name = std::string(odd.kind) + " in a file operand, verbose",
         .tree = {{"t/" + n, "same", 2000}, {"t/copy", "same", 1000}},
         .args = {"-v", "t/copy", "t/" + n},
         .out = "File " + odd.line("t/", "") + "\nis equal to\nfile t/copy\n\n"},
    };
    for (const NameCase& c : cases) check(c);
  }
}

// Each odd name beside the name it would be taken for by a lossy
// conversion: two files, each paired only with its own copy, and both in
// the database as they are.
TEST(OddNames, NeverTakenForTheirLookAlikes) {
  static const struct {
    std::string odd;
    std::string look_alike;
    std::string odd_line;         // of t/ and the odd name
    std::string look_alike_line;  // of t/ and the look-alike
  } cases[] = {
      {"a\xFF"
       "b",
       "a?b", "'t/a'$'\\377''b'", "t/a?b"},
      {"caf\xE9", "caf\xC3\xA9", "'t/caf'$'\\351'", "t/caf\xC3\xA9"},
      {"a\xC0\xAF"
       "b",
       "a/b", "'t/a'$'\\300\\257''b'", "t/a/b"},      // overlong '/'
      {"\xC1\x81", "A", "'t/'$'\\301\\201'", "t/A"},  // overlong 'A'
      // the UTF-8 of U+DCFF beside the byte 0xFF
      {"x\xED\xB3\xBF", "x\xFF", "'t/x'$'\\355\\263\\277'", "'t/x'$'\\377'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.odd + " beside " + c.look_alike);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/" + c.odd, "one", 2000},
                             {"t/" + c.look_alike, "two", 2000},
                             {"t/copy1", "one", 1000},
                             {"t/copy2", "two", 1000}});
    Result r = kinscan({"-Bwhole.db", "t"}, {.cwd = root.path()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sorted_lines(read_file(root / "whole.db")),
              sorted_lines(kHeader + db_line_for("one", "t/" + c.odd) + db_line_for("two", "t/" + c.look_alike) +
                           db_line_for("one", "t/copy1") + db_line_for("two", "t/copy2")));
    r = kinscan({"t"}, {.cwd = root.path()});
    EXPECT_EQ(sorted_lines(r.out), sorted_lines(c.odd_line + " = t/copy1\n" + c.look_alike_line + " = t/copy2\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// -b twice: the second run reads the odd names back as they were written
// and names each file in its ?= line as it is on disk, quoted.
TEST(OddNames, BaseNamesReadBackByTheNextRun) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/caf\xE9", "abc", 2000}, {"t/caf?", "abc", 1000}, {"t/x\xFF", "other", 1000}});
  const std::string db =
      kHeader + db_line_for("abc", "caf\xE9") + db_line_for("abc", "caf?") + db_line_for("other", "x\xFF");
  Result first = kinscan({"-b", "t"}, {.cwd = root.path()});
  EXPECT_EQ(first.out, "'t/caf'$'\\351' = t/caf?\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(sorted_lines(read_file(root / "kinscan.db")), sorted_lines(db));

  Result second = kinscan({"-b", "t"}, {.cwd = root.path()});
  EXPECT_EQ(
      second.out,
      "'t/caf'$'\\351' ?= 'caf'$'\\351'\n't/caf'$'\\351' = t/caf?\nt/caf? ?= caf?\n't/x'$'\\377' ?= 'x'$'\\377'\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(sorted_lines(read_file(root / "kinscan.db")), sorted_lines(db));
}

// kinscan -B on two disks, then kinpair: directories with odd names pair as
// they are, and a look-alike directory stays apart.
TEST(OddNames, DirectoryPairsFromWholeNames) {
  ScopedTempDir root;
  const std::string k1(1000, 'a'), k2(2000, 'b'), k3(500, 'c');
  build_tree(root.path(), {{"L/caf\xE9/f1", k1},
                           {"L/caf\xE9/f2", k2},
                           {"L/caf?/g", k3},
                           {"B/old\xFF/f1", k1},
                           {"B/old\xFF/f2", k2},
                           {"B/old?/h", std::string(700, 'd')}});
  for (const char* tree : {"L", "B"}) {
    SCOPED_TRACE(tree);
    Result r = kinscan({"-B", std::string("-b") + tree + ".db", tree}, {.cwd = root.path()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(sorted_lines(read_file(root / "L.db")),
            sorted_lines(kHeader + db_line_for(k1, "L/caf\xE9/f1") + db_line_for(k2, "L/caf\xE9/f2") +
                         db_line_for(k3, "L/caf?/g")));
  Result p = kinpair({"L.db", "B.db"}, {.cwd = root.path()});
  EXPECT_EQ(p.out, "L.db: 3 entries\nB.db: 3 entries\n\n   3k0\t'L/caf'$'\\351''/'\n\t'B/old'$'\\377''/'\n\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
}

}  // namespace
}  // namespace kin_test
