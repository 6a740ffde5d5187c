// No name forges a line or reaches a terminal raw: a name that holds a
// control character (C0, DEL, C1), bytes that are not UTF-8 or begins with
// a quote is written quoted for the shell, as `ls --quoting-style=
// shell-escape` writes it, in kinscan's report (plain, -v, ?=) and
// messages and in kinpair's report, count lines and messages.  Every other
// name is written as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// Catalogues built by the cases start with this line. A file given as a catalogue without it, such
// as one holding "my notes\n", is expected to be reported as an old version.
const std::string kHeader = "KNSC1.0\n";

// A file whose name ends a line and starts one that reads as a pair.
const std::string kForged = "F/q\nsecret.txt == F";
const std::string kForgedQuoted = "'F/q'$'\\n''secret.txt == F'";

// One run of kinscan or kinpair and all it must print. A field a case leaves out still counts:
// without .out, .err or .status the run must print nothing there and exit 0. The cases use
// designated initializers, which must follow the order of declaration, so moving a field breaks
// them.
struct LineCase {
  const char* name = "";
  std::vector<TreeEntry> tree = {};
  bool kinpair = false;  // else kinscan
  std::vector<std::string> args = {};
  std::string out = "";
  std::string err = "";
  int status = 0;
  bool unprivileged = false;  // run as uid 65534 (when the test is root)
  std::string faults = "";    // rules for the fault library, reads by plain calls
};

void check(const LineCase& c) {
  // The cases share the expectations below, so a failure could not be placed without the name.
  SCOPED_TRACE(c.name);
  // A fresh directory for each case lets them reuse names such as t/copy and k.db.
  ScopedTempDir root;
  build_tree(root.path(), c.tree);
  // Running in the root keeps the names relative, so the expected text can be literal and never
  // holds the temporary path.
  Options options{.cwd = root.path(), .as_unprivileged = c.unprivileged};
  if (!c.faults.empty()) {
    options.env = faults(c.faults);
    // Must follow the assignment above, which replaces the whole environment list.
    options.env.push_back("KIN_FAULTS_NO_URING=1");
  }
  Result r = c.kinpair ? kinpair(c.args, options) : kinscan(c.args, options);
  // Output is compared whole, so an extra line or message fails too. These do not stop at the
  // first mismatch: one failing case shows all that differs, and the later cases still run.
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

TEST(QuotedNames, Report) {
  // The name with the time 2000 is expected first, the one with 1000 second. Neighbouring control
  // characters share one $'...' piece: a, DEL, TAB, b, 0x01 becomes 'a'$'\177\t''b'$'\001', and a
  // name that starts with one gets an empty '' before it. The byte before "1m" is written in octal
  // because \233 ends after three digits, while a hex escape would swallow the 1.
  const LineCase cases[] = {
      {.name = "a name with a line end that forges a pair",
       .tree = {{kForged, "same", 2000}, {"F/copy", "same", 1000}, {"secret.txt", "secret"}},
       .args = {"F"},
       .out = kForgedQuoted + " = F/copy\n"},
      {.name = "the same name second",
       .tree = {{kForged, "same", 1000}, {"F/copy", "same", 2000}, {"secret.txt", "secret"}},
       .args = {"F"},
       .out = "F/copy = " + kForgedQuoted + "\n"},
      {.name = "the same name, -v",
       .tree = {{kForged, "same", 2000}, {"F/copy", "same", 1000}},
       .args = {"-v", "F"},
       .out = "File " + kForgedQuoted + "\nis equal to\nfile F/copy\n\n"},
      {.name = "a title-setting sequence",
       .tree = {{"t/\x1b]0;pwned\a", "same", 2000}, {"t/copy", "same", 1000}},
       .args = {"t"},
       .out = "'t/'$'\\033'']0;pwned'$'\\a' = t/copy\n"},
      {.name = "a clear-screen sequence and a CR",
       .tree = {{"t/\x1b[2Jx\ry", "same", 2000}, {"t/copy", "same", 1000}},
       .args = {"t"},
       .out = "'t/'$'\\033''[2Jx'$'\\r''y' = t/copy\n"},
      {.name = "CSI as a C1 character",
       .tree = {{"t/\302\2331m", "same", 2000}, {"t/copy", "same", 1000}},
       .args = {"t"},
       .out = "'t/'$'\\302\\233''1m' = t/copy\n"},
      {.name = "the 8-bit CSI byte, no UTF-8",
       .tree = {{"t/\2331m", "same", 2000}, {"t/copy", "same", 1000}},
       .args = {"t"},
       .out = "'t/'$'\\233''1m' = t/copy\n"},
      {.name = "DEL, TAB and another C0 control",
       .tree = {{"t/a\x7f\tb\x01", "same", 2000}, {"t/copy", "same", 1000}},
       .args = {"-v", "t"},
       .out = "File 't/a'$'\\177\\t''b'$'\\001'\nis equal to\nfile t/copy\n\n"},
      {.name = "a name that begins with a single quote",
       .tree = {{"'d/f", "same", 2000}, {"t/copy", "same", 1000}},
       .args = {"'d", "t"},
       .out = "\"'d/f\" = t/copy\n"},
      {.name = "a name that begins with a double quote",
       .tree = {{"\"d/f", "same", 2000}, {"t/copy", "same", 1000}},
       .args = {"\"d", "t"},
       .out = "'\"d/f' = t/copy\n"},
      {.name = "a name with ' = ', a quote inside and a space: as it is",
       .tree = {{"t/sp ace = x", "same", 2000}, {"t/it's", "same", 1000}},
       .args = {"t"},
       .out = "t/sp ace = x = t/it's\n"},
      {.name = "UTF-8, a leading dash and a backslash: as they are",
       .tree = {{"t/caf\xc3\xa9", "same", 2000}, {"-rf\\x", "same", 1000}},
       .args = {"t", "./-rf\\x"},
       .out = "t/caf\xc3\xa9 = ./-rf\\x\n"},
      {.name = "?= with a catalogue record of the same odd base name",
       .tree = {{"t/\x1b[2Jx", "same", 2000}, {"k.db", kHeader + db_line_for("same", "\x1b[2Jx")}},
       .args = {"-bk.db", "t"},
       .out = "'t/'$'\\033''[2Jx' ?= ''$'\\033''[2Jx'\n"},
  };
  for (const LineCase& c : cases) check(c);
}

TEST(QuotedNames, Messages) {
  // Mode 0 does not stop root from opening a file, hence the unprivileged run. In the data base
  // messages the name stands inside the message's own ` and ', so .db'' ends with the quote of the
  // shell word and then that of the message.
  const LineCase cases[] = {
      {.name = "a file that cannot be opened",
       .tree = {{.path = "t/x\ny", .content = "abc", .mode = 0}},
       .args = {"t"},
       .err = "could not open file 't/x'$'\\n''y'\n",
       .unprivileged = true},
      {.name = "a file whose read fails",
       .tree = {{"t/bad\x1b[2J", "abc"}},
       .args = {"-Bk.db", "t"},
       .err = "could not read file 't/bad'$'\\033''[2J': Input/output error\n",
       .faults = "read,bad,1,EIO"},
      {.name = "an operand that is not there",
       .args = {"no\x1b[2Jsuch"},
       .err = "could not handle file 'no'$'\\033''[2Jsuch': No such file or directory\n"},
      {.name = "a catalogue name, not a catalogue",
       .tree = {{"t/x", "abc"}, {"k\x1b]0;x\a.db", "my notes\n"}},
       .args = {"-bk\x1b]0;x\a.db", "t"},
       .err = ">>>> Data base `'k'$'\\033'']0;x'$'\\a''.db'': old version\n"
              ">>>> Data base `'k'$'\\033'']0;x'$'\\a''.db'': not written: it is not a catalogue\n",
       .status = 1},
      {.name = "-B: a catalogue name with a line end, refused before the walk",
       .tree = {{"t/x", "abc"}, {"F\nk.db", kHeader + db_line_for("abc", "x")}},
       .args = {"-BF\nk.db", "t"},
       .err = ">>>> Data base `'F'$'\\n''k.db'': not written: it holds base names (written with -b)\n",
       .status = 1},
      {.name = "-B: the name that forges a pair is left out of the catalogue",
       .tree = {{kForged, "same"}, {"F/copy", "same"}},
       .args = {"-Bk.db", "F"},
       .err = "file name with line end not written to data base: " + kForgedQuoted + "\n"},
      {.name = "-b: so is its base name",
       .tree = {{kForged, "same"}},
       .args = {"-bk.db", "F"},
       .err = "file name with line end not written to data base: " + kForgedQuoted + "\n"},
  };
  for (const LineCase& c : cases) check(c);
}

TEST(QuotedNames, Kinpair) {
  // Both catalogues record this same content, which is what makes their directories a pair; its
  // three bytes are the 3 in the expected pair line.
  const std::string three = "abc";
  // The directory is quoted as one word with its final slash, the file names f and g dropped. A
  // lone 0x85 is not UTF-8 and comes out as octal \205.
  const LineCase cases[] = {
      {.name = "count lines and directory pairs",
       .tree = {{"a\n.db", kHeader + db_line_for(three, "L/\x1b]0;x\a/f")},
                {"b\x1b[2J.db", kHeader + db_line_for(three, "B/tab\td/g")}},
       .kinpair = true,
       .args = {"a\n.db", "b\x1b[2J.db"},
       .out = "'a'$'\\n''.db': 1 entries\n'b'$'\\033''[2J.db': 1 entries\n\n"
              "   3  \t'L/'$'\\033'']0;x'$'\\a''/'\n\t'B/tab'$'\\t''d/'\n\n"},
      {.name = "a catalogue that cannot be read",
       .tree = {{"d\nir/"}, {"b.db", kHeader}},
       .kinpair = true,
       .args = {"d\nir", "b.db"},
       .err = "kinpair: cannot read 'd'$'\\n''ir': Is a directory\n",
       .status = 1},
      {.name = "no catalogue",
       .tree = {{"x\x85.db", "my notes\n"}, {"b.db", kHeader}},
       .kinpair = true,
       .args = {"x\x85.db", "b.db"},
       .err = ">>>> Data base `'x'$'\\205''.db'': old version\nCall is: kinpair database_1 database_2\n",
       .status = 1},
  };
  for (const LineCase& c : cases) check(c);
}

// Each line of the report, read by the shell, is the two names and the
// relation between them, and each quoted name names its file: a script
// that deletes the first file of every line deletes only files the run
// paired.
TEST(QuotedNames, TheShellReadsEveryLineBack) {
  // Each name here must be one that gets quoted. An ordinary name with a space is written as it
  // is, so the shell would split it and the count of three words below would fail.
  const std::vector<std::string> names = {
      "q\nsecret.txt == F", "\x1b]0;pwned\a", "\x1b[2Jx", "\302\2331m", "\2331m", "cr\r", "x\x01y", "del\x7f",
      "\xc2\x85next",       "caf\xe9",
  };
  ScopedTempDir root;
  std::vector<TreeEntry> tree{{"secret.txt", "not a copy"}};
  std::string expected;
  // Content numbered by index pairs each name with its own copy only: t/ plus names[0] and c/0
  // both hold "content 0". The later time puts the name from t first on its line.
  for (size_t i = 0; i < names.size(); ++i) {
    std::string content = "content " + std::to_string(i);
    tree.push_back({"t/" + names[i], content, 2000});
    tree.push_back({"c/" + std::to_string(i), content, 1000});
  }
  build_tree(root.path(), tree);
  Result r = kinscan({"t", "c"}, {.cwd = root.path()});
  // Without a clean run there is no report worth giving to the shell.
  ASSERT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);
  // Every line one pair, each first name one of t's, each second c's.
  const char* script =
      "while IFS= read -r line; do\n"
      "  eval \"set -- $line\"\n"
      "  [ $# -eq 3 ] && [ \"$2\" = = ] && [ -f \"$1\" ] && [ -f \"$3\" ] || { echo \"bad: $line\"; exit 1; }\n"
      "  printf '%s\\0' \"$1\"\n"
      "done";
  // It takes bash, since $'...' is not in every sh, and the same directory, since -f tests
  // relative names. eval undoes the quoting, and set must then yield exactly name, relation, name.
  // First names come back ended by NUL because a name may itself hold a line end.
  Result sh = run({"bash", "-c", script}, {.cwd = root.path(), .input = r.out});
  EXPECT_EQ(sh.status, 0) << sh.out;
  std::vector<std::string> firsts;
  // Each name runs up to its NUL: for "t/a\0t/b\0" the starts are 0 and 4, and the search from 8
  // finds nothing and ends the loop.
  for (size_t start = 0, end; (end = sh.out.find('\0', start)) != std::string::npos; start = end + 1)
    firsts.push_back(sh.out.substr(start, end - start));
  std::vector<std::string> want;
  for (const std::string& n : names) want.push_back("t/" + n);
  // Sorted on both sides, as the order of the report's lines is not under test here.
  std::sort(firsts.begin(), firsts.end());
  std::sort(want.begin(), want.end());
  // Also catches a missing or repeated line: an empty report would pass the script with status 0.
  EXPECT_EQ(firsts, want);
}

}  // namespace
}  // namespace kin_test
