// kinless end to end: which files of the trees have no copy in the places.
//
// Each case builds a tree in a fresh directory, runs kinless there and
// checks standard output, standard error (its last line is the count line)
// and the exit status exactly.  The listing is sorted by name, so no case
// depends on the directory enumeration.  A differential test at the end
// holds kinless against a model that groups files by their whole content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/memory_limit.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// The last line of standard error.
struct Counts {
  // These defaults describe a run that found nothing, so a case names only the counters it expects
  // to differ from zero. Byte totals are kept as text because they are compared in the form
  // kinless prints, for example "20.5 kB", and a rounded figure can't be turned back into exact
  // bytes.
  int checked = 0;
  std::string checked_bytes = "0 B";
  int without = 0;
  std::string without_bytes = "0 B";
  int unchecked = 0;
  int by_fingerprint = 0;
  int empty = 0;
  int not_regular = 0;
};

std::string count_line(const Counts& c) {
  return "kinless: files checked: " + std::to_string(c.checked) + " (" + c.checked_bytes +
         "); without a copy: " + std::to_string(c.without) + " (" + c.without_bytes +
         "); could not be checked: " + std::to_string(c.unchecked) +
         "; with a copy by catalogue fingerprint only: " + std::to_string(c.by_fingerprint) +
         "; empty files: " + std::to_string(c.empty) + "; not regular files: " + std::to_string(c.not_regular) + "\n";
}

// Follows the specific message in the usage errors. A run that stops over a missing place or a
// catalogue it can't accept ends without this hint.
const std::string kTry = "Try 'kinless --help' for more information.\n";

// One run of kinless with everything expected of it. Each member has a default, so the designated
// initializers in the tables may leave members out, but those they name must keep the order of
// declaration. Leaving out is itself a claim: no out means that nothing may be listed, and no
// status means that the run must exit with 0.
struct LessCase {
  const char* name = "";
  // Paths are relative to the fresh directory, which is also the working directory of the run, so
  // the names in the output are the short ones written here. An entry that ends in a slash, such
  // as "p/", stands for a directory, which lets a case have an existing but empty place.
  std::vector<TreeEntry> tree = {};
  // Hard links to make after the tree: {existing, new name}.
  std::vector<std::pair<std::string, std::string>> links = {};
  // Passed on in this order, without the program name. The order matters, since operands before
  // --in are trees and those after it are places.
  std::vector<std::string> args = {};
  std::string out = "";
  std::string err = "";  // the messages before the count line
  Counts counts = {};
  int status = 0;
  // Also set for --help and --version, which succeed but check no files. With it set, err has to
  // be the complete standard error, and counts is ignored.
  bool no_count_line = false;  // a run that stopped, or a usage error
  // Needed where a case relies on mode 0 to make something unreadable: the superuser may read such
  // files anyway, and the expected "Permission denied" would not appear.
  bool unprivileged = false;
};

// Runs one case from building its tree to comparing the results. The three comparisons are
// EXPECTs, so a wrong listing doesn't hide a wrong message or status of the same run. All cases go
// through here, and since each gets its own directory, none can see files left by another.
void check(const LessCase& c) {
  std::string shown;
  for (const std::string& a : c.args) shown += " " + a;
  // Set before the tree is built, so a failure while making links also names the case and shows
  // its command line.
  SCOPED_TRACE(std::string(c.name) + ": kinless" + shown);
  ScopedTempDir root;
  build_tree(root.path(), c.tree);
  // Links come after the tree because the existing name must be there first. A failed ASSERT only
  // returns from this function: the rest of the case is skipped, as its listing would mean
  // nothing, while the loop in the calling test goes on with its next case.
  for (const auto& [from, to] : c.links) ASSERT_EQ(link((root / from).c_str(), (root / to).c_str()), 0) << to;
  Result r = kinless(c.args, {.cwd = root.path(), .as_unprivileged = c.unprivileged});
  EXPECT_EQ(r.out, c.out);
  // The messages of a case come first and the count line is appended to them, so an unexpected
  // extra message before, between or after them fails the comparison.
  EXPECT_EQ(r.err, c.err + (c.no_count_line ? "" : count_line(c.counts)));
  EXPECT_EQ(r.status, c.status);
}

TEST(Kinless, WhatHasACopy) {
  const std::string head(10240, 'h');
  const LessCase cases[] = {
      {.name = "a file with a copy in the place is not listed, one without is",
       .tree = {{"t/a", "abc"}, {"t/b", "xyz"}, {"p/a2", "abc"}},
       .args = {"t", "--in", "p"},
       .out = "t/b\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 1, .without_bytes = "3 B"},
       .status = 1},
      {.name = "every file has a copy",
       .tree = {{"t/a", "abc"}, {"t/d/b", "xyz"}, {"p/x", "abc"}, {"p/y", "xyz"}},
       .args = {"t", "--in", "p"},
       .counts = {.checked = 2, .checked_bytes = "6 B"}},
      {.name = "without --in the trees are the places",
       .tree = {{"t/a", "abc"}, {"t/b", "abc"}, {"t/c", "q"}},
       .args = {"t"},
       .out = "t/c\n",
       .counts = {.checked = 3, .checked_bytes = "7 B", .without = 1, .without_bytes = "1 B"},
       .status = 1},
      {.name = "two trees without --in: a copy in either counts",
       .tree = {{"t/a", "abc"}, {"u/a", "abc"}, {"t/b", "k"}},
       .args = {"t", "u"},
       .out = "t/b\n",
       .counts = {.checked = 3, .checked_bytes = "7 B", .without = 1, .without_bytes = "1 B"},
       .status = 1},
      {.name = "with places, a copy that lies under a tree does not count",
       .tree = {{"t/a", "abc"}, {"t/b", "abc"}, {"p/"}},
       .args = {"t", "--in", "p"},
       .out = "t/a\nt/b\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 2, .without_bytes = "6 B"},
       .status = 1},
      // Every name is listed; the counts count the file once.
      {.name = "a hard link is no copy",
       .tree = {{"t/a", "abc"}},
       .links = {{"t/a", "t/b"}},
       .args = {"t"},
       .out = "t/a\nt/b\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .without = 1, .without_bytes = "3 B"},
       .status = 1},
      {.name = "a hard link in the place is no copy either",
       .tree = {{"t/a", "abc"}, {"p/"}},
       .links = {{"t/a", "p/a"}},
       .args = {"t", "--in", "p"},
       .out = "t/a\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .without = 1, .without_bytes = "3 B"},
       .status = 1},
      {.name = "a place that holds the tree: a copy outside the tree counts",
       .tree = {{"t/s/a", "abc"}, {"t/s/b", "k"}, {"t/c", "abc"}},
       .args = {"t/s", "--in", "t"},
       .out = "t/s/b\n",
       .counts = {.checked = 2, .checked_bytes = "4 B", .without = 1, .without_bytes = "1 B"},
       .status = 1},
      {.name = "a place that holds the tree: copies inside the tree do not",
       .tree = {{"t/s/a", "abc"}, {"t/s/b", "abc"}, {"t/c", "other"}},
       .args = {"t/s", "--in", "t"},
       .out = "t/s/a\nt/s/b\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 2, .without_bytes = "6 B"},
       .status = 1},
      {.name = "a tree named through a link to the place: the same files",
       .tree = {{"d/a", "abc"}, {.path = "l", .symlink = "d"}},
       .args = {"l", "--in", "d"},
       .out = "l/a\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .without = 1, .without_bytes = "3 B"},
       .status = 1},
      {.name = "the same tree twice: listed once",
       .tree = {{"t/a", "abc"}},
       .args = {"t", "t"},
       .out = "t/a\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .without = 1, .without_bytes = "3 B"},
       .status = 1},
      {.name = "the same tree three times: listed once, counted once",
       .tree = {{"t/a", "abc"}},
       .args = {"t", "t", "t"},
       .out = "t/a\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .without = 1, .without_bytes = "3 B"},
       .status = 1},
      {.name = "a link below a tree is not followed, and not listed",
       .tree = {{"t/x", "abc"}, {.path = "t/l", .symlink = "../p/y"}, {"p/y", "abc"}},
       .args = {"t", "--in", "p"},
       .counts = {.checked = 1, .checked_bytes = "3 B", .not_regular = 1}},
      {.name = "a copy that differs after the first 10240 bytes is no copy",
       .tree = {{"t/big", head + "1"}, {"p/big", head + "2"}, {"t/same", head + "3"}, {"p/same", head + "3"}},
       .args = {"t", "--in", "p"},
       .out = "t/big\n",
       .counts = {.checked = 2, .checked_bytes = "20.5 kB", .without = 1, .without_bytes = "10.2 kB"},
       .status = 1},
      {.name = "an empty file of two names, walked twice: counted once",
       .tree = {{"t/e", ""}, {"t/a", "abc"}, {"p/a", "abc"}},
       .links = {{"t/e", "t/e2"}},
       .args = {"t", "t", "--in", "p"},
       .counts = {.checked = 1, .checked_bytes = "3 B", .empty = 1}},
      {.name = "empty files are never listed, and counted",
       .tree = {{"t/e", ""}, {"t/a", "abc"}, {"p/e", ""}, {"p/a", "abc"}},
       .args = {"t", "--in", "p"},
       .counts = {.checked = 1, .checked_bytes = "3 B", .empty = 1}},
      {.name = "an operand that is a file",
       .tree = {{"f", "abc"}, {"p/g", "abc"}, {"h", "zz"}},
       .args = {"f", "h", "--in", "p"},
       .out = "h\n",
       .counts = {.checked = 2, .checked_bytes = "5 B", .without = 1, .without_bytes = "2 B"},
       .status = 1},
  };
  for (const LessCase& c : cases) check(c);
}

TEST(Kinless, NamesAsTheyAre) {
  // The seven contents have lengths 1 to 7, so no file can be a copy of another and every name
  // must be printed; the lengths add up to 28 B. Quoting is applied only where a name holds a
  // control character or an invalid byte: the space, the quotes and the valid UTF-8 name stay as
  // they are. In the -0 case the NULs are appended as single characters, because a string literal
  // converted to std::string would end at the first of them.
  const LessCase cases[] = {
      {.name = "a line end, a TAB, a leading dash, a quote, bytes that are not UTF-8",
       .tree = {{"t/a\nb", "1"},
                {"t/tab\there", "22"},
                {"t/-rf", "333"},
                {"t/'q'", "4444"},
                {"t/caf\xe9", "55555"},
                {"t/caf\xc3\xa9", "666666"},
                {"t/sp ace", "7777777"}},
       .args = {"t"},
       // In the name order, where bytes above 0x7F come before ASCII.
       .out = "t/'q'\nt/-rf\n't/a'$'\\n''b'\nt/caf\xc3\xa9\n't/caf'$'\\351'\nt/sp ace\n't/tab'$'\\t''here'\n",
       .counts = {.checked = 7, .checked_bytes = "28 B", .without = 7, .without_bytes = "28 B"},
       .status = 1},
      {.name = "-0: every name as it is, each ended by a NUL",
       .tree = {{"t/a\nb", "1"}, {"t/caf\xe9", "22"}},
       .args = {"-0", "t"},
       .out = std::string("t/a\nb") + '\0' + "t/caf\xe9" + '\0',
       .counts = {.checked = 2, .checked_bytes = "3 B", .without = 2, .without_bytes = "3 B"},
       .status = 1},
  };
  for (const LessCase& c : cases) check(c);
}

TEST(Kinless, Summarize) {
  // Each row holds a size, a number of files and a directory. In the first case t/d2/ leads with
  // 200 bytes in one file, t/d1/ follows with 100 + 50 = 150 in two, and the total is 350 in
  // three. The matched t/d2/c is left out of the rows but is part of the 354 B checked. The total
  // row appears even when nothing is without a copy, and the status is then still 0.
  const LessCase cases[] = {
      {.name = "-s: directories by the size of their files without a copy",
       .tree = {{"t/d1/x", std::string(100, 'x')},
                {"t/d1/y", std::string(50, 'y')},
                {"t/d2/z", std::string(200, 'z')},
                {"t/d2/c", "copy"},
                {"p/c", "copy"}},
       .args = {"-s", "t", "--in", "p"},
       .out = " 200  \t1\tt/d2/\n 150  \t2\tt/d1/\n 350  \t3\ttotal\n",
       .counts = {.checked = 4, .checked_bytes = "354 B", .without = 3, .without_bytes = "350 B"},
       .status = 1},
      {.name = "-s with nothing to list: the total alone",
       .tree = {{"t/c", "copy"}, {"p/c", "copy"}},
       .args = {"--summarize", "t", "--in", "p"},
       .out = "   0  \t0\ttotal\n",
       .counts = {.checked = 1, .checked_bytes = "4 B"}},
  };
  for (const LessCase& c : cases) check(c);
}

TEST(Kinless, FilesThatCannotBeChecked) {
  const LessCase cases[] = {
      {.name = "an unreadable file of a size the place has is listed, with its reason",
       .tree = {{.path = "t/secret", .content = "abc", .mode = 0}, {"p/x", "xyz"}},
       .args = {"t", "--in", "p"},
       .out = "t/secret\n",
       .err = "kinless: t/secret: Permission denied\n",
       .counts = {.unchecked = 1},
       .status = 1,
       .unprivileged = true},
      {.name = "an unreadable file of a size no place has needs no read",
       .tree = {{.path = "t/secret", .content = "abcd", .mode = 0}, {"p/x", "xyz"}},
       .args = {"t", "--in", "p"},
       .out = "t/secret\n",
       .counts = {.checked = 1, .checked_bytes = "4 B", .without = 1, .without_bytes = "4 B"},
       .status = 1,
       .unprivileged = true},
      // A directory is told from a file by its final '/', in every form
      // of the listing, and -s gives it a line of its own.
      {.name = "an unreadable directory is listed with a final '/', with its reason",
       .tree = {{"t/ok", "abc"}, {"t/private/f", "abc"}, {.path = "t/private/", .mode = 0}, {"p/x", "abc"}},
       .args = {"t", "--in", "p"},
       .out = "t/private/\n",
       .err = "kinless: t/private: directory not readable\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .unchecked = 1},
       .status = 1,
       .unprivileged = true},
      {.name = "an unreadable directory, -0",
       .tree = {{"t/ok", "abc"}, {"t/private/f", "abc"}, {.path = "t/private/", .mode = 0}, {"p/x", "abc"}},
       .args = {"-0", "t", "--in", "p"},
       .out = std::string("t/private/\0", 11),
       .err = "kinless: t/private: directory not readable\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .unchecked = 1},
       .status = 1,
       .unprivileged = true},
      {.name = "an unreadable directory, -s: its own line, marked unknown",
       .tree = {{"t/new", "xyz"}, {"t/private/f", "abc"}, {.path = "t/private/", .mode = 0}, {"p/x", "abc"}},
       .args = {"-s", "t", "--in", "p"},
       .out = "     ?\t?\tt/private/\n   3  \t1\tt/\n   3  \t1\ttotal\n",
       .err = "kinless: t/private: directory not readable\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .without = 1, .without_bytes = "3 B", .unchecked = 1},
       .status = 1,
       .unprivileged = true},
      {.name = "an unreadable file in a place is no copy, and said so",
       .tree = {{"t/a", "abc"}, {.path = "p/secret", .content = "abc", .mode = 0}},
       .args = {"t", "--in", "p"},
       .out = "t/a\n",
       .err = "kinless: p/secret: Permission denied\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .without = 1, .without_bytes = "3 B"},
       .status = 1,
       .unprivileged = true},
      // Beyond a few files of one size, fingerprints come first: a file
      // whose head cannot be read is told then, on either side.
      {.name = "many files of one size, one of the tree unreadable",
       .tree = {{"t/a", "abc"},
                {"t/b", "abd"},
                {.path = "t/secret", .content = "abe", .mode = 0},
                {"p/a", "abc"},
                {"p/b", "xyz"},
                {"p/e", "abe"}},
       .args = {"t", "--in", "p"},
       .out = "t/b\nt/secret\n",
       .err = "kinless: t/secret: Permission denied\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 1, .without_bytes = "3 B", .unchecked = 1},
       .status = 1,
       .unprivileged = true},
      {.name = "many files of one size, the copy in the place unreadable",
       .tree = {{"t/a", "abc"},
                {"t/b", "abd"},
                {"t/c", "abe"},
                {"p/x", "xyz"},
                {"p/y", "abd"},
                {.path = "p/secret", .content = "abc", .mode = 0}},
       .args = {"t", "--in", "p"},
       .out = "t/a\nt/c\n",
       .err = "kinless: p/secret: Permission denied\n",
       .counts = {.checked = 3, .checked_bytes = "9 B", .without = 2, .without_bytes = "6 B"},
       .status = 1,
       .unprivileged = true},
  };
  for (const LessCase& c : cases) check(c);
}

TEST(Kinless, CataloguePlaces) {
  const std::string catalogue = "KNSC1.0\n" + db_line_for("abc", "/disk/a") + db_line_for("xyz", "b");
  const LessCase cases[] = {
      {.name = "a record of the same size and fingerprint is a probable copy",
       .tree = {{"t/a", "abc"}, {"t/c", "new"}, {"backup.db", catalogue}},
       .args = {"t", "--in", "backup.db"},
       .out = "t/c\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 1, .without_bytes = "3 B", .by_fingerprint = 1},
       .status = 1},
      {.name = "a copy in a tree place is proven, and counts so",
       .tree = {{"t/a", "abc"}, {"p/a", "abc"}, {"backup.db", catalogue}},
       .args = {"t", "--in", "backup.db", "p"},
       .counts = {.checked = 1, .checked_bytes = "3 B"}},
      {.name = "a catalogue of another version stops the run",
       .tree = {{"t/a", "abc"}, {"old.db", "KNSC0.9\n3\t1\ta\n"}},
       .args = {"t", "--in", "old.db"},
       .err = "kinless: old.db: a catalogue of another version\n",
       .status = 2,
       .no_count_line = true},
      // What kinscan reads as a catalogue, kinless reads too.
      {.name = "white space before the header",
       .tree = {{"t/a", "abc"}, {"c.db", "\n \n" + catalogue}},
       .args = {"t", "--in", "c.db"},
       .counts = {.checked = 1, .checked_bytes = "3 B", .by_fingerprint = 1},
       .status = 1},
      // Exit 0 says every file has a copy compared byte for byte: a file
      // whose only copies are records keeps the status at 1, and -u lists
      // it, so that deleting what is not listed keeps it.
      {.name = "only probable copies: not listed, but exit 1",
       .tree = {{"t/a", "abc"}, {"t/b", "xyz"}, {"backup.db", catalogue}},
       .args = {"t", "--in", "backup.db"},
       .counts = {.checked = 2, .checked_bytes = "6 B", .by_fingerprint = 2},
       .status = 1},
      {.name = "-u lists the files with probable copies only",
       .tree = {{"t/a", "abc"}, {"t/b", "xyz"}, {"t/c", "new"}, {"p/b", "xyz"}, {"backup.db", catalogue}},
       .args = {"-u", "t", "--in", "backup.db", "p"},
       .out = "t/a\nt/c\n",
       .counts = {.checked = 3, .checked_bytes = "9 B", .without = 1, .without_bytes = "3 B", .by_fingerprint = 1},
       .status = 1},
      {.name = "--unverified with every copy proven: exit 0",
       .tree = {{"t/a", "abc"}, {"p/a", "abc"}, {"backup.db", catalogue}},
       .args = {"--unverified", "t", "--in", "backup.db", "p"},
       .counts = {.checked = 1, .checked_bytes = "3 B"}},
      {.name = "the header alone, with no line end",
       .tree = {{"t/a", "abc"}, {"c.db", "KNSC1.0"}},
       .args = {"t", "--in", "c.db"},
       .out = "t/a\n",
       .counts = {.checked = 1, .checked_bytes = "3 B", .without = 1, .without_bytes = "3 B"},
       .status = 1},
      // A catalogue read in part would make every file it did not reach a
      // file without a copy, or hide a damaged backup: nothing is listed.
      {.name = "a line that is not a record stops the run",
       .tree = {{"t/a", "abc"}, {"c.db", catalogue + "this is no record\n" + db_line_for("new", "c")}},
       .args = {"t", "--in", "c.db"},
       .err = "kinless: c.db: line 4 is not a record\n",
       .status = 2,
       .no_count_line = true},
      {.name = "a record cut short at the end stops the run",
       .tree = {{"t/a", "abc"}, {"c.db", catalogue + "3\t12"}},
       .args = {"t", "--in", "c.db"},
       .err = "kinless: c.db: line 4 is not a record\n",
       .status = 2,
       .no_count_line = true},
      {.name = "lone CR line ends: one line too long to be a record",
       .tree = {{"t/a", "abc"}, {"c.db", "KNSC1.0\r3\t1\ta\r" + std::string(20000, 'n') + "\r"}},
       .args = {"t", "--in", "c.db"},
       .err = "kinless: c.db: line 1 is not a record\n",
       .status = 2,
       .no_count_line = true},
      {.name = "a file that is no catalogue is a place of one file",
       .tree = {{"t/a", "abc"}, {"t/b", "xyz"}, {"copy", "abc"}},
       .args = {"t", "--in", "copy"},
       .out = "t/b\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 1, .without_bytes = "3 B"},
       .status = 1},
  };
  for (const LessCase& c : cases) check(c);
}

// A catalogue that also catalogues the trees: its records of files at or
// below a tree are files of that tree, never their copies, however the
// record and the tree reach them (as text, or through a link).
TEST(Kinless, CatalogueRecordsUnderATree) {
  auto catalogue_of = [](const std::string& dir) {
    return "KNSC1.0\n" + db_line_for("abc", dir + "/LAPTOP/a") + db_line_for("xyz", dir + "/LAPTOP/b") +
           db_line_for("abc", dir + "/OLD/a");
  };
  const std::vector<TreeEntry> tree = {
      {"w/LAPTOP/a", "abc"}, {"w/LAPTOP/b", "xyz"}, {"w/OLD/a", "abc"}, {.path = "link", .symlink = "w"}};
  const LessCase cases[] = {
      {.name = "records of the tree, the tree named as in the catalogue",
       .tree = tree,
       .args = {"w/LAPTOP", "--in", "all.db"},
       .out = "w/LAPTOP/b\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 1, .without_bytes = "3 B", .by_fingerprint = 1},
       .status = 1},
      {.name = "the tree named with ./ and a trailing '/'",
       .tree = tree,
       .args = {"./w/LAPTOP/", "--in", "all.db"},
       .out = "./w/LAPTOP/b\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 1, .without_bytes = "3 B", .by_fingerprint = 1},
       .status = 1},
      {.name = "the tree named through a link",
       .tree = tree,
       .args = {"link/LAPTOP", "--in", "all.db"},
       .out = "link/LAPTOP/b\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 1, .without_bytes = "3 B", .by_fingerprint = 1},
       .status = 1},
      {.name = "the parent as the tree: every record is the tree's",
       .tree = tree,
       .args = {"w", "--in", "all.db"},
       .out = "w/LAPTOP/a\nw/LAPTOP/b\nw/OLD/a\n",
       .counts = {.checked = 3, .checked_bytes = "9 B", .without = 3, .without_bytes = "9 B"},
       .status = 1},
  };
  for (LessCase c : cases) {
    c.tree.push_back({"all.db", catalogue_of("w")});
    check(c);
  }
  // Records that reach the tree through a link.
  LessCase through = cases[0];
  through.name = "records named through a link";
  through.tree.push_back({"all.db", catalogue_of("link")});
  check(through);
}

// A catalogue given through a pipe (a shell's <(...)) is read as one; a
// pipe that holds no catalogue stops the run instead of being walked as an
// empty place.
TEST(Kinless, CatalogueThroughAPipe) {
  const std::string catalogue = "KNSC1.0\n" + db_line_for("abc", "/disk/a");
  static const struct {
    const char* what;
    bool is_catalogue;
    const char* out;
    int status;
  } cases[] = {{"a catalogue", true, "t/b\n", 1}, {"no catalogue", false, "", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/a", "abc"}, {"t/b", "xyz"}});
    Result r =
        kinless({"t", "--in", "/dev/stdin"}, {.cwd = root.path(), .input = c.is_catalogue ? catalogue : "abc\n"});
    EXPECT_EQ(r.out, c.out);
    Counts counts{.checked = 2, .checked_bytes = "6 B", .without = 1, .without_bytes = "3 B", .by_fingerprint = 1};
    EXPECT_EQ(r.err, c.is_catalogue ? count_line(counts) : "kinless: /dev/stdin: not a catalogue\n");
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(Kinless, CommandLine) {
  const std::string help = kinless({"--help"}).out;
  EXPECT_NE(help.find("Usage: kinless [OPTION]... TREE... [--in PLACE...]\n"), std::string::npos) << help;
  const LessCase cases[] = {
      {.name = "no tree", .args = {}, .err = "kinless: no TREE to check\n" + kTry, .status = 2, .no_count_line = true},
      {.name = "--in without a place",
       .tree = {{"t/a", "x"}},
       .args = {"t", "--in"},
       .err = "kinless: no PLACE after --in\n" + kTry,
       .status = 2,
       .no_count_line = true},
      {.name = "an unknown letter",
       .args = {"-x", "t"},
       .err = "kinless: unknown option '-x'\n" + kTry,
       .status = 2,
       .no_count_line = true},
      {.name = "an unknown long option",
       .args = {"--bogus", "t"},
       .err = "kinless: unknown option '--bogus'\n" + kTry,
       .status = 2,
       .no_count_line = true},
      {.name = "--help on standard output", .args = {"--help"}, .out = help, .no_count_line = true},
      {.name = "--version", .args = {"--version"}, .out = "kinless (kinscan) 1.0.0\n", .no_count_line = true},
      {.name = "an option after the operands",
       .tree = {{"t/a", "abc"}, {"p/a", "abc"}},
       .args = {"t", "--in", "p", "-s"},
       .out = "   0  \t0\ttotal\n",
       .counts = {.checked = 1, .checked_bytes = "3 B"}},
      {.name = "-- before a tree whose name begins with a dash",
       .tree = {{"-t/a", "abc"}, {"-t/b", "abc"}},
       .args = {"--", "-t"},
       .counts = {.checked = 2, .checked_bytes = "6 B"}},
      // The ways kinless(1) gives for names that begin with a dash.
      {.name = "-- after --in: a place whose name begins with a dash",
       .tree = {{"-t/a", "abc"}, {"-p/a", "abc"}},
       .args = {"./-t", "--in", "--", "-p"},
       .counts = {.checked = 1, .checked_bytes = "3 B"}},
      {.name = "./-name on both sides",
       .tree = {{"-t/a", "abc"}, {"-t/b", "new"}, {"-p/a", "abc"}},
       .args = {"./-t", "--in", "./-p"},
       .out = "./-t/b\n",
       .counts = {.checked = 2, .checked_bytes = "6 B", .without = 1, .without_bytes = "3 B"},
       .status = 1},
      {.name = "a place that does not exist stops the run",
       .tree = {{"t/a", "abc"}},
       .args = {"t", "--in", "nowhere"},
       .err = "kinless: nowhere: No such file or directory\n",
       .status = 2,
       .no_count_line = true},
      {.name = "a tree that does not exist stops the run",
       .tree = {{"p/a", "abc"}},
       .args = {"nowhere", "--in", "p"},
       .err = "kinless: nowhere: No such file or directory\n",
       .status = 2,
       .no_count_line = true},
  };
  for (const LessCase& c : cases) check(c);
}

// A listing that cannot be written is trouble: what it did not say is
// unknown.  A full disk is said; a reader that went away needs no word.
TEST(Kinless, ListingThatCannotBeWritten) {
  // Neither file has a copy, so there are two names to write. An empty listing might never touch
  // the broken output, and the test would then show nothing.
  ScopedTempDir root;
  build_tree(root.path(), {{"t/a", "abc"}, {"t/b", "xyz"}});
  static const struct {
    const char* what;
    Sink out;
    // What must come before the count line on standard error; empty for the closed pipe, where the
    // failure shows only in the status.
    const char* message;
  } cases[] = {
      {"a full disk", Sink::full_device, "kinless: report not written: No space left on device\n"},
      {"a closed pipe", Sink::closed_pipe, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = kinless({"t"}, {.cwd = root.path(), .out = c.out});
    // The comparison itself went through, so the counts must be the full ones although the names
    // could not be delivered.
    Counts counts{.checked = 2, .checked_bytes = "6 B", .without = 2, .without_bytes = "6 B"};
    EXPECT_EQ(r.err, c.message + count_line(counts));
    // With a working output the same tree would give 1. The failed write must override that, so a
    // caller doesn't take a cut-off listing for a complete one.
    EXPECT_EQ(r.status, 2);
  }
}

// Under a low descriptor limit a check completes as it would without one:
// the files asked for ahead are held open only while descriptors are
// plenty, and given back when the comparison runs short.
// Many operands under a low limit: the directories held for reopening them
// take a share of the limit, and where descriptors do run out the run
// ends as trouble; no file that could not be opened passes for a file
// without a copy.
TEST(Kinless, ManyOperandsUnderALowLimit) {
#ifdef KIN_ADDRESS_SANITIZER
  GTEST_SKIP() << "a descriptor cap conflicts with the sanitizers";
#endif
  ScopedTempDir root;
  std::vector<TreeEntry> tree;
  std::vector<std::string> args;
  for (int i = 0; i < 200; ++i) {
    tree.push_back({"t" + std::to_string(i) + "/f", "content " + std::to_string(i)});
    tree.push_back({"p" + std::to_string(i) + "/g", "content " + std::to_string(i)});
    args.push_back("t" + std::to_string(i));
  }
  args.push_back("--in");
  for (int i = 0; i < 200; ++i) args.push_back("p" + std::to_string(i));
  build_tree(root.path(), tree);
  Result r = kinless(args, {.cwd = root.path(), .open_files = 20});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, count_line({.checked = 200, .checked_bytes = "2.1 kB"}));
  EXPECT_EQ(r.status, 0);
  // Too few for the run at all: trouble, with the file it stopped at.
  r = kinless(args, {.cwd = root.path(), .open_files = 5});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Out of file descriptors while opening ")) << r.err;
  EXPECT_EQ(r.err.find("kinless: files checked"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 2);
}

// Under a low descriptor limit a check completes as it would without one:
// the files asked for ahead are held open only while descriptors are
// plenty, and given back when the comparison runs short.
TEST(Kinless, LowDescriptorLimitStillCompletes) {
#ifdef KIN_ADDRESS_SANITIZER
  // Their runtime makes pipes of its own to check memory.
  GTEST_SKIP() << "a descriptor cap conflicts with the sanitizers";
#endif
  ScopedTempDir root;
  std::vector<TreeEntry> tree;
  // The number at the end of each content makes it unique within its kind and also sets its size:
  // the small files have 9, 10 or 11 bytes and the large ones 5001, 5002 or 5003, for numbers of
  // one, two and three digits. Ninety of the 120 numbers have two digits, so most files of a kind
  // share one size.
  for (int i = 0; i < 120; ++i) {
    // Many files of a few sizes (fingerprinted first) and of one size
    // (compared in pairs), all with a copy but the last of each kind.
    const std::string small = "content " + std::to_string(i);
    // The letter repeats every 26 files, so some files of equal size differ only at their very
    // end: g10 and g36 both start with 5000 times 'k' and are told apart by "10" and "36".
    const std::string large = std::string(5000, static_cast<char>('a' + i % 26)) + std::to_string(i);
    tree.push_back({"t/s/f" + std::to_string(i), small});
    tree.push_back({"t/l/g" + std::to_string(i), large});
    // Number 119 gets no counterpart in p, which leaves exactly f119 and g119 to be listed.
    if (i < 119) {
      tree.push_back({"p/f" + std::to_string(i), small});
      tree.push_back({"p/g" + std::to_string(i), large});
    }
  }
  build_tree(root.path(), tree);
  const Result full = kinless({"t", "--in", "p"}, {.cwd = root.path()});
  // The unlimited run is the yardstick for all the limited ones, so it is checked against fixed
  // values first. Without this, a run that is wrong in the same way at every limit would pass.
  // ASSERT ends the test here, since comparing against a bad yardstick is pointless.
  ASSERT_EQ(full.out, "t/l/g119\nt/s/f119\n");
  ASSERT_EQ(full.status, 1);
  // Tries 18 limits, from 12 to 80 in steps of 4, so that the shortage sets in at different points
  // of the work.
  for (int cap = 12; cap <= 80; cap += 4) {
    SCOPED_TRACE("at most " + std::to_string(cap) + " descriptors");
    Result r = kinless({"t", "--in", "p"}, {.cwd = root.path(), .open_files = cap});
    EXPECT_EQ(r.out, full.out);
    // Includes the count line, so a file given up for lack of a descriptor would show here as a
    // message or a changed count.
    EXPECT_EQ(r.err, full.err);
    EXPECT_EQ(r.status, full.status);
  }
}

// A model: the files of the trees and places read whole, a file of a tree
// has a copy when a file of another identity with its bytes lies in a place
// (and, with places given, not in a tree).
TEST(Kinless, AgreesWithAModelOfWholeContent) {
  // The fixed seed makes each run build the same trees, so a failing round can be repeated. The
  // sequence of mt19937 is laid down by the C++ standard; adding or moving a draw changes every
  // tree after it.
  std::mt19937 rng(20261224);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScopedTempDir root;
    // Contents that share sizes and heads, so that every stage decides.
    const std::string head(10240, 'h');
    // Three contents have 1 byte, two have 2, two have 10241 and differ only in the last, and one
    // has 10242. None is empty, so the model needs no rule for empty files.
    std::vector<std::string> contents = {"a", "b", "ab", "ba", head + "x", head + "y", head + "xy", "c"};
    std::vector<std::string> files;
    // Takes the remainder instead of using a standard distribution, whose results may differ
    // between library implementations. The slight bias doesn't matter here. n must not be 0.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (const char* side : {"t", "p"}) {
      for (int k = 0; k < 10; ++k) {
        // The directory is drawn but k is part of the name, so no path is used twice. The draw for
        // the directory is a statement of its own before the draw for the content, which fixes
        // their order.
        std::string path = std::string(side) + "/d" + std::to_string(pick(3)) + "/f" + std::to_string(k);
        write_file(root / path, contents[pick(contents.size())]);
        files.push_back(path);
      }
    }
    // A few hard links across and within the sides.
    for (int k = 0; k < 3; ++k) {
      // May pick a link made in an earlier pass, because new links join the list, so one file can
      // end up with three or more names.
      std::string from = files[pick(files.size())];
      std::string to = (pick(2) ? "t/l" : "p/l") + std::to_string(k);
      ASSERT_EQ(link((root / from).c_str(), (root / to).c_str()), 0);
      files.push_back(to);
    }
    // Even rounds name p as the place, odd rounds check t against itself. In odd rounds p still
    // exists, and its files must not count as copies.
    const bool with_places = round % 2 == 0;
    std::vector<std::string> args = {"t"};
    if (with_places) args = {"t", "--in", "p"};
    // The model.
    auto identity = [&](const std::string& path) {
      // Device and inode together identify a file whatever its name, so two hard links give equal
      // pairs. The trees here hold no symbolic links, so it makes no difference that stat follows
      // them.
      struct stat st;
      stat((root / path).c_str(), &st);
      return std::make_pair(st.st_dev, st.st_ino);
    };
    // Identities, not paths: when p/l0 is a link to a file that also has a name in t, the name in
    // p must not serve as a copy for any file of the tree.
    std::set<std::pair<dev_t, ino_t>> tree_files;
    for (const std::string& f : files)
      if (f[0] == 't') tree_files.insert(identity(f));
    std::vector<std::string> expected;
    for (const std::string& f : files) {
      if (f[0] != 't') continue;
      bool copied = false;
      for (const std::string& g : files) {
        // With places, g must be named in p and its identity must be absent from the tree. Without
        // them, any name in t will do, and the identity test below excludes f itself and its
        // links.
        bool in_place = with_places ? g[0] == 'p' && !tree_files.count(identity(g)) : g[0] == 't';
        if (in_place && identity(g) != identity(f) && read_file(root / g) == read_file(root / f)) copied = true;
      }
      if (!copied) expected.push_back(f);
    }
    // Plain byte order is enough for these names. They come as t/dN/fK or t/lK with single digits,
    // so two of them first differ at a letter or a digit, never at a separator.
    std::sort(expected.begin(), expected.end());
    std::string want;
    for (const std::string& f : expected) want += f + "\n";
    Result r = kinless(args, {.cwd = root.path()});
    EXPECT_EQ(r.out, want);
    // The status must follow from the model as well: 0 only when every file of the tree has a
    // copy. Standard error is shown on failure, as it holds the counts.
    EXPECT_EQ(r.status, expected.empty() ? 0 : 1) << r.err;
  }
}

}  // namespace
}  // namespace kin_test
