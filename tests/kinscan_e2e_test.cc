// kinscan end to end: the report, the three modes, the database file and
// the messages about files it cannot handle.
//
// Each case builds a tree in a fresh directory, runs kinscan there and checks
// standard output, standard error, the exit status and, where the case
// names one, the database bytes.  The line order of a case never depends on
// the directory enumeration: files of one group are told apart by their
// times, depths or names, and the database written with -B is only checked
// exactly where each directory holds one entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// Most cases share the three-byte content "abc", so their files agree in size and fingerprint and
// fall into one group. The literal records further down, 3, 213214106 and a name between tabs,
// stand for that same content: the CR LF case expects t/x to match such a line.
std::string abc(std::string_view name) { return db_line_for("abc", name); }

// One run with everything expected of it. A field left out is still checked at its default, so a
// case without .err asserts that nothing was printed to standard error. The cases use designated
// initializers, which C++ requires in declaration order, so moving a field here breaks those that
// name it.
struct ScanCase {
  const char* name = "";
  std::vector<TreeEntry> tree = {};
  std::vector<std::string> args = {};
  std::string out = "";
  std::string err = "";
  // Files that could not be handled leave this at 0; none of the unreadable-entry cases sets it. A
  // database that could not be written makes it 1.
  int status = 0;
  // Root reads a file whatever its mode bits say, so a case that expects a refusal must set this
  // or it fails when the test runs as root.
  bool unprivileged = false;            // run as uid 65534 (when the test is root)
  std::vector<std::string> given = {};  // entries made that user's (when the test is root)
  // Empty means the scratch directory itself. Operands are resolved from here, but given and
  // db_path stay relative to the scratch directory.
  std::string cwd = "";                 // relative to the scratch directory
  // The database file to check afterwards ("" for none), relative to the
  // scratch directory, its expected bytes and permission bits (-1: any).
  std::string db_path = "";
  std::string db = "";
  // The "any" value has to be negative, because 0 is itself a possible set of permission bits.
  int db_mode = -1;
};

// Each call gets a scratch directory of its own, so a database written by one case cannot be read
// by the next. The checks are EXPECTs: a mismatch in the output does not hide one in the status or
// the database, and the remaining cases still run.
void check(const ScanCase& c) {
  std::string shown;
  for (const std::string& a : c.args) shown += " " + a;
  // Failures are reported at the lines of this shared function, the same for every case, so the
  // trace has to carry the case name and the command line.
  SCOPED_TRACE(std::string(c.name) + ": kinscan" + shown);
  ScopedTempDir root;
  build_tree(root.path(), c.tree);
  // Ownership changes only after the tree exists. With mode 0044 it decides the outcome: the
  // owner's bits refuse the read, while the same bits would let any other user in.
  for (const std::string& path : c.given) give_to_unprivileged(root / path);
  Options options{.cwd = c.cwd.empty() ? root.path() : root / c.cwd, .as_unprivileged = c.unprivileged};
  Result r = kinscan(c.args, options);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  // The database is compared only when a path is given; filling in db alone checks nothing. The
  // comparison is byte for byte, so it also serves cases where the old file must come through
  // unchanged.
  if (!c.db_path.empty()) {
    EXPECT_EQ(read_file(root / c.db_path), c.db);
    if (c.db_mode >= 0) {
      EXPECT_EQ(file_mode(root / c.db_path), c.db_mode);
    }
  }
}

// Within a group of equal files each one is paired with the next in catalogue order, so n separate
// files give n-1 lines. With times 3000, 2000 and 1000 for b, c and a the order is b, c, a and the
// lines are b = c and c = a. The sign is "=" for different times, even if the base names agree,
// "==" for equal times, and "===" for equal times and base names. The lines are then sorted by
// their first name.
TEST(KinscanReport, Pairs) {
  // The three big files have the same size, and big3 differs from the others in one byte only, at
  // offset 200000. Only a comparison that reads on that far keeps it out of the report.
  const std::string big(250000, 'k');
  std::string big_changed = big;
  big_changed[200000] = 'j';  // beyond the first comparison block
  // t/p and t/q are this plus one character: both 10241 bytes long, different in the last byte
  // alone. Stopping after 10240 bytes would report them as equal.
  const std::string head(10240, 'x');

  const ScanCase cases[] = {
      {.name = "three equal files: each with the next in catalogue order",
       .tree = {{"t/a", "abc", 1000}, {"t/b", "abc", 3000}, {"t/c", "abc", 2000}},
       .args = {"t"},
       .out = "t/b = t/c\nt/c = t/a\n"},
      {.name = "equal first 10240 bytes, different rest; difference in a later block",
       .tree = {{"t/p", head + "1", 2000},
                {"t/q", head + "2", 1000},
                {"t/big1", big, 3000},
                {"t/big2", big, 2000},
                {"t/big3", big_changed, 1000}},
       .args = {"t"},
       .out = "t/big1 = t/big2\n"},
      {.name = "same size, different fingerprints",
       .tree = {{"t/a", "abc", 1000}, {"t/b", "abd", 2000}},
       .args = {"t"}},
      {.name = "same time, different base names",
       .tree = {{"t/a", "abc", 5000}, {"t/b", "abc", 5000}},
       .args = {"t"},
       .out = "t/b == t/a\n"},
      {.name = "same time, same base name",
       .tree = {{"t/d1/f", "abc", 5000}, {"t/d2/f", "abc", 5000}},
       .args = {"t"},
       .out = "t/d2/f === t/d1/f\n"},
      {.name = "equal times: the deeper name first",
       .tree = {{"t/f", "abc", 5000}, {"t/d/f", "abc", 5000}},
       .args = {"t"},
       .out = "t/d/f === t/f\n"},
      {.name = "verbose, different times",
       .tree = {{"t/x", "abc", 1000}, {"t/y", "abc", 2000}},
       .args = {"-v", "t"},
       .out = "File t/y\nis equal to\nfile t/x\n\n"},
      {.name = "verbose, same time",
       .tree = {{"t/a", "abc", 5000}, {"t/b", "abc", 5000}},
       .args = {"-v", "t"},
       .out = "File t/b\nis equal to and has the same modification time as\nfile t/a\n\n"},
      {.name = "verbose, same time and base name",
       .tree = {{"t/d1/f", "abc", 5000}, {"t/d2/f", "abc", 5000}},
       .args = {"-v", "t"},
       .out = "File t/d2/f\nis equal to and has the same modification time and base name as\n"
              "file t/d1/f\n\n"},
      {.name = "two groups, report sorted by the first name",
       .tree = {{"t/m", "abc", 2000}, {"t/z", "abc", 1000}, {"t/b", "wxyz", 1000}, {"t/y", "wxyz", 2000}},
       .args = {"t"},
       .out = "t/m = t/z\nt/y = t/b\n"},
      {.name = "the same tree named twice: each pair once",
       .tree = {{"t/x", "abc", 1000}, {"t/y", "abc", 1000}},
       .args = {"t", "t"},
       .out = "t/y == t/x\n"},
      {.name = "no operand: the current directory as .",
       .tree = {{"t/a", "abc", 2000}, {"t/b", "abc", 1000}},
       .out = "./a = ./b\n",
       .cwd = "t"},
      {.name = "regular files as operands, under their names as typed",
       .tree = {{"t/x", "abc", 2000}, {"t/y", "abc", 1000}},
       .args = {"t/x", "./t//y"},
       .out = "t/x = ./t//y\n"},
      {.name = "a trailing separator of a directory operand is dropped",
       .tree = {{"t/x", "abc", 2000}, {"t/y", "abc", 1000}},
       .args = {"t/"},
       .out = "t/x = t/y\n"},
      {.name = "empty files are passed over silently",
       .tree = {{"t/e1", ""}, {"t/e2", ""}, {"t/a", "abc"}},
       .args = {"t/e1", "t"}},
      {.name = "an operand that does not exist",
       .tree = {{"t/x", "abc", 2000}, {"t/y", "abc", 1000}},
       .args = {"nope", "t"},
       .out = "t/x = t/y\n",
       .err = "could not handle file nope: No such file or directory\n"},
      {.name = "-l: subdirectories are not entered",
       .tree = {{"t/a", "abc", 2000}, {"t/c", "abc", 1000}, {"t/sub/b", "abc", 3000}},
       .args = {"-l", "t"},
       .out = "t/a = t/c\n"},
      {.name = "-l: a named file is still catalogued",
       .tree = {{"t/a", "abc", 2000}, {"t/c", "abc", 1000}, {"t/sub/b", "abc", 3000}},
       .args = {"-l", "t/sub/b", "t"},
       .out = "t/a = t/c\nt/sub/b = t/a\n"},
      {.name = "a link inside the tree is passed over",
       .tree = {{"t/a", "abc", 1000}, {.path = "t/l", .symlink = "a"}},
       .args = {"t"}},
      {.name = "a named link to a tree is followed",
       .tree = {{"t/x", "abc", 2000}, {"t/y", "abc", 1000}, {.path = "ln", .symlink = "t"}},
       .args = {"ln"},
       .out = "ln/x = ln/y\n"},
  };
  for (const ScanCase& c : cases) check(c);
}

// Every line names two different files: two names of one file (hard
// links, a tree reached twice through a linked operand) are never a pair,
// the search for a partner going on past them, and a file walked twice
// under one name (a tree named twice, an operand inside another) counts
// once, for "?=" lines too.  Database records are matched as before.
TEST(KinscanReport, TwoNamesOfOneFileAreNeverAPair) {
  // Used both as the database given and as the one expected afterwards. The walked files reduce to
  // the base name f, which the record already holds, so merging them adds nothing.
  const std::string db = "KNSC1.0\n" + abc("f");
  // Take the link to part of a tree. By time, then reverse name, the order is p/link/y, p/2022/y,
  // p/link/x, p/2022/x. p/link/y skips p/2022/y, the same file, and pairs with p/link/x; p/2022/y
  // pairs with p/link/x too; p/link/x finds only itself after it and starts no line. In the case
  // of a copy between two names, f/a is followed by a different file, e/a, but is also the group's
  // last file, d/a, so it starts no line either.
  const ScanCase cases[] = {
      {.name = "a file and its hard link",
       .tree = {{"d/f", "abc", 1000}, {.path = "d/g", .hardlink = "d/f"}},
       .args = {"d"}},
      {.name = "a file, its hard link and a copy: the copy with the nearer name",
       .tree = {{"d/a", "abc", 1000}, {.path = "d/b", .hardlink = "d/a"}, {"e/c", "abc", 1000}},
       .args = {"d", "e"},
       .out = "e/c == d/b\n"},
      {.name = "the same, verbose",
       .tree = {{"d/a", "abc", 1000}, {.path = "d/b", .hardlink = "d/a"}, {"e/c", "abc", 1000}},
       .args = {"-v", "d", "e"},
       .out = "File e/c\nis equal to and has the same modification time as\nfile d/b\n\n"},
      {.name = "three names of one file and a copy",
       .tree = {{"d/a", "abc", 1000},
                {.path = "d/b", .hardlink = "d/a"},
                {.path = "d/c", .hardlink = "d/a"},
                {"e/z", "abc", 1000}},
       .args = {"d", "e"},
       .out = "e/z == d/c\n"},
      {.name = "a copy between two names of one file: the last file starts no line",
       .tree = {{"d/a", "abc", 1000}, {"e/a", "abc", 1000}, {.path = "f/a", .hardlink = "d/a"}},
       .args = {"d", "e", "f"},
       .out = "e/a === d/a\n"},
      {.name = "a tree and a link to it, with two copies",
       .tree = {{"photos/x1", "abc", 1000}, {"photos/x2", "abc", 1000}, {.path = "pictures", .symlink = "photos"}},
       .args = {"photos", "pictures"},
       .out = "photos/x2 == photos/x1\npictures/x2 == pictures/x1\n"},
      {.name = "a tree and a link to a part of it as operands",
       .tree = {{"p/2022/x", "abc", 1000}, {"p/2022/y", "abc", 2000}, {.path = "p/link", .symlink = "2022"}},
       .args = {"p", "p/link"},
       .out = "p/2022/y = p/link/x\np/link/y = p/link/x\n"},
      {.name = "the same tree named twice, one file", .tree = {{"d/f", "abc", 1000}}, .args = {"d", "d"}},
      {.name = "an operand inside another",
       .tree = {{"p/s/x", "abc", 1000}, {"p/t/x", "abc", 1000}},
       .args = {"p", "p/s"},
       .out = "p/t/x === p/s/x\n"},
      {.name = "a file walked twice matches a database record once",
       .tree = {{"d/f", "abc", 1000}, {"k.db", db}},
       .args = {"-bk.db", "d", "d"},
       .out = "d/f ?= f\n",
       .db_path = "k.db",
       .db = db},
      {.name = "two names of one file may each be catalogued",
       .tree = {{"x/f", "abc", 1000}, {.path = "y/f", .hardlink = "x/f"}, {"k.db", db}},
       .args = {"-bk.db", "x", "y"},
       .out = "x/f ?= f\ny/f ?= f\n",
       .db_path = "k.db",
       .db = db},
  };
  for (const ScanCase& c : cases) check(c);
}

// A script that deletes the first file of every "=", "==" and "==="
// line keeps a file of each content, however the files' names interleave
// in the report: hard links, a tree reached twice through a link or under
// two spellings, copies in between.
TEST(KinscanReport, DeletingTheFirstFileOfEveryLineKeepsACopy) {
  // These cases carry no expected report. They state a property that must hold for whatever lines
  // are printed, so they do not go through check().
  const struct {
    const char* name;
    std::vector<TreeEntry> tree;
    std::vector<std::string> args;  // "@" stands for the scratch directory
  } cases[] = {
      {"a tree and a link to it",
       {{"p/x1", "abc", 1000},
        {"p/x2", "abc", 1000},
        {"p/y1", "wxyz", 1000},
        {"p/y2", "wxyz", 2000},
        {"p/d/x3", "abc", 1000},
        {.path = "q", .symlink = "p"}},
       {"p", "q"}},
      {"one tree spelled two ways",
       {{"p/a/s", "abc", 1000}, {"p/b/s", "abc", 1000}, {"p/c/t", "abc", 2000}},
       {"p", "@/p"}},
      {"hard links between copies",
       {{"d/a", "abc", 1000},
        {"e/a", "abc", 1000},
        {.path = "f/a", .hardlink = "d/a"},
        {.path = "g/a", .hardlink = "e/a"},
        {"h/a", "abc", 1000}},
       {"d", "e", "f", "g", "h"}},
      {"a link ending in a backslash",
       {{"u/e\\/a", "abc", 1000}, {"u/e\\/b", "abc", 1000}, {.path = "u/l\\", .symlink = "e\\"}},
       {"u", "u/l\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), c.tree);
    // Contents are collected, not names, so copies collapse: the first case yields just "abc" and
    // "wxyz". Link entries are left out because their content field is empty.
    std::set<std::string> before;
    for (const TreeEntry& e : c.tree)
      if (e.symlink.empty() && e.hardlink.empty()) before.insert(e.content);
    std::vector<std::string> args;
    // "@/p" becomes the absolute path of p, which gives one tree two spellings, one relative and
    // one absolute, without fixing the scratch directory's name in the table.
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? root.path() + a.substr(1) : a);
    Result r = kinscan(args, {.cwd = root.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // With an empty report nothing would be deleted and the final comparison would hold without
    // testing anything.
    ASSERT_NE(r.out, "");
    std::istringstream lines(r.out);
    // Extraction splits at white space, so names in these trees must contain no blanks, and -v
    // must not be used, since its entries spread over several lines.
    for (std::string first, relation, second; lines >> first >> relation >> second;) {
      // A "?=" line has a database record as its second name, not a file on disk, so deleting its
      // first file could remove the last copy. No case here passes -b, and this keeps it that way.
      ASSERT_NE(relation, "?=");
      // Names come out as the operand was spelled, so those under "@" are already absolute and the
      // rest are relative to the scratch directory. One file can start two lines: with q linked to
      // p, p/x2 and q/x2 both do, and the second unlink finds the file already gone. Its result is
      // therefore not checked.
      std::string path = first[0] == '/' ? first : root / first;
      ::unlink(path.c_str());
    }
    std::set<std::string> after;
    for (const TreeEntry& e : c.tree) {
      std::string path = root / e.path;
      struct stat st;
      // Hard link entries count here although they were left out of the first set: a content that
      // survives only under such a name is still kept. Symbolic link entries are skipped, as they
      // hold no content of their own, and lstat makes sure that a regular file is what remains.
      if (e.symlink.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) after.insert(read_file(path));
    }
    // Equal sets mean that each content still has at least one file; how many copies went does not
    // matter.
    EXPECT_EQ(after, before) << r.out;
  }
}

TEST(KinscanReport, UnreadableEntries) {
  // Three kinds of refusal give three messages. A file of mode 0 can be examined but not opened:
  // "could not open file". A directory of mode 0644 can be listed but not searched, so its names
  // are found and examining them fails: "could not handle file" with the system's reason. A
  // directory of mode 0 cannot even be listed, and is itself named as "directory not readable". In
  // each case the other files are still compared and the status stays 0.
  const ScanCase cases[] = {
      // A file of a size no other file has is checked, not opened: the
      // message is the same as for a file that an open refuses, in its
      // place, in the walk and as an operand.
      {.name = "a file of a size of its own, mode 000",
       .tree = {{"t/a", "abc", 2000}, {"t/b", "abc", 1000}, {"t/zero", "secret", 3000, 0}},
       .args = {"t"},
       .out = "t/a = t/b\n",
       .err = "could not open file t/zero\n",
       .unprivileged = true},
      // The run's own file: its owner's bits decide, whatever the others'
      // say.
      {.name = "the run's own file of a size of its own, its owner not let read",
       .tree = {{"t/a", "abc", 2000}, {"t/b", "abc", 1000}, {"t/mine", "secret", 3000, 0044}},
       .args = {"t"},
       .out = "t/a = t/b\n",
       .err = "could not open file t/mine\n",
       .unprivileged = true,
       .given = {"t/mine"}},
      {.name = "the run's own file of a size of its own, its owner let read",
       .tree = {{"t/a", "abc", 2000}, {"t/b", "abc", 1000}, {"t/mine", "secret", 3000, 0400}},
       .args = {"t", "t/mine"},
       .out = "t/a = t/b\n",
       .unprivileged = true,
       .given = {"t/mine"}},
      {.name = "a file of a size of its own in a directory without search permission",
       .tree =
           {{"t/a", "abc", 2000}, {"t/b", "abc", 1000}, {"t/shut/f", "inner file", 3000}, {"t/shut/", "", -1, 0644}},
       .args = {"t"},
       .out = "t/a = t/b\n",
       .err = "could not handle file t/shut/f: Permission denied\n",
       .unprivileged = true},
      {.name = "both as operands",
       .tree = {{"t/a", "abc", 2000},
                {"t/b", "abc", 1000},
                {"u/zero", "secret", 3000, 0},
                {"u/shut/f", "inner file", 3000},
                {"u/shut/", "", -1, 0644}},
       .args = {"t", "u/zero", "u/shut/f"},
       .out = "t/a = t/b\n",
       .err = "could not open file u/zero\ncould not handle file u/shut/f: Permission denied\n",
       .unprivileged = true},
      {.name = "a file that cannot be opened",
       .tree = {{"t/a", "abc", 2000}, {"t/b", "abc", 1000}, {"t/secret", "abc", 3000, 0}},
       .args = {"t"},
       .out = "t/a = t/b\n",
       .err = "could not open file t/secret\n",
       .unprivileged = true},
      {.name = "a directory that cannot be listed",
       .tree = {{"t/a", "abc", 2000}, {"t/b", "abc", 1000}, {"t/locked/f", "abc", 3000}, {"t/locked/", "", -1, 0}},
       .args = {"t"},
       .out = "t/a = t/b\n",
       .err = "could not handle file t/locked: directory not readable\n",
       .unprivileged = true},
      {.name = "a named directory that cannot be listed, then the next operand",
       .tree = {{"t/a", "abc", 2000}, {"t/b", "abc", 1000}, {"u/f", "abc", 3000}, {"u/", "", -1, 0}},
       .args = {"u", "t"},
       .out = "t/a = t/b\n",
       .err = "could not handle file u: directory not readable\n",
       .unprivileged = true},
      {.name = "-l: a closed subdirectory is never tried",
       .tree = {{"t/a", "abc", 2000}, {"t/b", "abc", 1000}, {"t/locked/f", "abc", 3000}, {"t/locked/", "", -1, 0}},
       .args = {"-l", "t"},
       .out = "t/a = t/b\n",
       .unprivileged = true},
  };
  for (const ScanCase& c : cases) check(c);
}

// Tests of 0000-mode entries are meaningless if the run can still read them.
TEST(KinscanReport, UnprivilegedRunsCannotReadClosedFiles) {
  // Uses cat instead of kinscan, so that it checks the harness's change of user without relying on
  // the program under test.
  ScopedTempDir root;
  build_tree(root.path(), {{"secret", "abc", -1, 0}});
  Result r = run({"/bin/cat", "secret"}, {.cwd = root.path(), .as_unprivileged = true});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// Builds dirs/f and dirs/g below `root`, where dirs is `levels` directories
// of `width` characters each, working relative to open directories so that
// the whole path may exceed the kernel's path limit.  Returns the relative
// path of the deepest directory.
std::string build_deep_pair(const std::string& root, int levels, int width) {
  // If this or a later open fails, fd is negative and the loop ends; the EXPECT on write below
  // then reports it, since writing to a bad descriptor returns -1.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path;
  for (int i = 0; i < levels && fd >= 0; ++i) {
    // The letter changes with the level and starts again at 'a' after 26. A width of 200 stays
    // below the usual limit of 255 bytes for one name; only the path as a whole is meant to be too
    // long.
    std::string name(static_cast<size_t>(width), static_cast<char>('a' + i % 26));
    mkdirat(fd, name.c_str(), 0755);
    // The child is opened through its parent's descriptor, so the parent can be closed only
    // afterwards. Each call passes a single name, which keeps it within the path limit at any
    // depth.
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += (path.empty() ? "" : "/") + name;
  }
  // f is made the newer of the two, which puts it first in the expected line.
  for (const auto& [name, mtime] : {std::pair{"f", 2000}, std::pair{"g", 1000}}) {
    int file = openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(write(file, "abc", 3), 3);
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // The times are set after the write, because writing would move the modification time to the
    // present again.
    futimens(file, times);
    close(file);
  }
  close(fd);
  return path;
}

TEST(KinscanReport, PathsBeyondTheKernelLimit) {
  ScopedTempDir root;
  // 30 names of 200 characters and 29 separators make 6029 bytes.
  std::string deep = build_deep_pair(root.path(), 30, 200);  // about 6000 bytes
  // Guards the premise: with smaller numbers above, the test would pass without ever going past
  // the limit of 4096.
  ASSERT_GT(deep.size(), 4096u);
  // The operand is the first directory name alone, so the 200 must follow the width passed above.
  // The operand is short; the length builds up during the walk.
  Result r = kinscan({deep.substr(0, 200)}, {.cwd = root.path()});
  EXPECT_EQ(r.out, deep + "/f = " + deep + "/g\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(KinscanDataBase, Modes) {
  const std::string header = "KNSC1.0\n";
  // A walked file can start two kinds of line: "=" with the next walked file, and "?=" with a
  // record of its own base name. In the case of two f and a g, d1/f and d2/f each match the record
  // f, while g matches none and only ends the chain. Writing back drops some repeated base names
  // within a group, but not all: A, B, A, B becomes A, B, B, where dropping mere neighbours would
  // keep four and dropping every repeat would leave two.
  const ScanCase cases[] = {
      {.name = "-b without a database yet: created from this run",
       .tree = {{"t/x", "abc", 1000}, {"t/sub/y", "wxyz", 1000}},
       .args = {"-b", "t"},
       .db_path = "kinscan.db",
       .db = header + abc("x") + db_line_for("wxyz", "y")},
      {.name = "-b: database records merged; ?= by base name; kept unmatched records",
       .tree = {{"kinscan.db", header + db_line(7, 0123, "other") + abc("x")},
                {"t/x", "abc", 1000},
                {"t/y", "abc", 2000}},
       .args = {"-b", "t"},
       .out = "t/x ?= x\nt/y = t/x\n",
       .db_path = "kinscan.db",
       .db = header + db_line(7, 0123, "other") + abc("y") + abc("x")},
      {.name = "-b: two f of this run and a database f give one f; g adds one",
       .tree =
           {{"kinscan.db", header + abc("f")}, {"t/d1/f", "abc", 3000}, {"t/d2/f", "abc", 2000}, {"t/g", "abc", 1000}},
       .args = {"-b", "t"},
       // Pairs of one first file in the name order of the second files.
       .out = "t/d1/f ?= f\nt/d1/f = t/d2/f\nt/d2/f ?= f\nt/d2/f = t/g\n",
       .db_path = "kinscan.db",
       .db = header + abc("f") + abc("g")},
      {.name = "seconds of one name: the walked file before the database record",
       .tree = {{"k.db", header + abc("t/f")}, {"u/f", "abc", 2000}, {"t/f", "abc", 1000}},
       .args = {"-bk.db", "t", "u"},
       .out = "t/f ?= t/f\nu/f = t/f\nu/f ?= t/f\n",
       // A catalogue of whole names is left as it is.
       .err = ">>>> Data base `k.db': not written: it holds whole names (written with -B)\n",
       .status = 1,
       .db_path = "k.db",
       .db = header + abc("t/f")},
      {.name = "-b: base names A, B, A, B in a group write A, B, B",
       .tree = {{"t/1/A", "abc", 4000}, {"t/1/B", "abc", 3000}, {"t/2/A", "abc", 2000}, {"t/2/B", "abc", 1000}},
       .args = {"-b", "t"},
       .out = "t/1/A = t/1/B\nt/1/B = t/2/A\nt/2/A = t/2/B\n",
       .db_path = "kinscan.db",
       .db = header + abc("A") + abc("B") + abc("B")},
      {.name = "-b: fingerprint 0 is not written back; leading blanks of a name are lost",
       .tree = {{"kinscan.db", header + "5\t0\tzero\n3\t213214106\t  x\n"}, {"t/x", "abc", 1000}},
       .args = {"-b", "t"},
       .out = "t/x ?= x\n",
       .db_path = "kinscan.db",
       .db = header + abc("x")},
      {.name = "-b: database with CR LF line ends",
       .tree = {{"kinscan.db", "KNSC1.0\r\n3\t213214106\tx\r\n"}, {"t/x", "abc", 1000}},
       .args = {"-b", "t"},
       .out = "t/x ?= x\n",
       .db_path = "kinscan.db",
       .db = header + abc("x")},
      {.name = "-b with a name: that file is read and written",
       .tree = {{"cat.db", header + abc("x")}, {"t/x", "abc", 1000}},
       .args = {"-bcat.db", "t"},
       .out = "t/x ?= x\n",
       .db_path = "cat.db",
       .db = header + abc("x")},
      {.name = "-b keeps the permission bits of the old database",
       .tree = {{"kinscan.db", header, -1, 0600}, {"t/x", "abc", 1000}},
       .args = {"-b", "t"},
       .db_path = "kinscan.db",
       .db = header + abc("x"),
       .db_mode = 0600},
      {.name = "-B: whole names in walk order; the old catalogue is not read",
       .tree = {{"kinscan.db", "KNSC0.9\njunk\n"},
                {"zz/f", "abc", 1000},
                {"aa/f", "abc", 2000},
                {"mm/deep/er/g", "wxyz", 1000}},
       .args = {"-B", "zz", "aa", "mm"},
       .db_path = "kinscan.db",
       .db = header + abc("zz/f") + abc("aa/f") + db_line_for("wxyz", "mm/deep/er/g")},
      {.name = "-B: a bare operand name keeps the following equal file of that base name",
       .tree = {{"f", "abc", 1000}, {"d/f", "abc", 2000}, {"e/g", "abc", 3000}},
       .args = {"-B", "f", "d", "e"},
       .db_path = "kinscan.db",
       .db = header + abc("f") + abc("d/f") + abc("e/g")},
      {.name = "-B: a file named twice in a row is written once",
       .tree = {{"f", "abc", 1000}},
       .args = {"-B", "f", "f"},
       .db_path = "kinscan.db",
       .db = header + abc("f")},
      {.name = "-B to a device: written directly",
       .tree = {{"t/x", "abc", 1000}},
       .args = {"-B", "-b/dev/stdout", "t"},
       .out = header + abc("t/x")},
      {.name = "-B: names with line ends are left out and reported",
       .tree = {{"t/a\nb", "abc"}, {"u/ok", "abc"}, {"v/c\r", "abc"}},
       .args = {"-B", "t", "u", "v"},
       .err = "file name with line end not written to data base: 't/a'$'\\n''b'\n"
              "file name with line end not written to data base: 'v/c'$'\\r'\n",
       .db_path = "kinscan.db",
       .db = header + abc("u/ok")},
  };
  for (const ScanCase& c : cases) check(c);
}

// The first line must be exactly KNSC1.0: neither a shorter token nor a longer one that begins the
// same way will do. Records under a wrong header are not used. Several of these files hold a
// record x that fits t/x, yet no "?=" line is expected.
TEST(KinscanDataBase, WrongHeaderIsReportedAndTheRunGoesOn) {
  static const struct {
    const char* name;
    const char* content;
  } headers[] = {
      {"empty file", ""},
      {"blanks only", " \n\t\n"},
      {"token with a further character", "KNSC1.0x\n3\t213214106\tx\n"},
      {"first five characters", "KNSC1\n3\t213214106\tx\n"},
      {"another version", "KNSC1.1\n3\t213214106\tx\n"},
  };
  for (const auto& h : headers) {
    // The old content is replaced by this run's files alone, the newer x before y. Only the
    // message tells of it; the status keeps its default of 0.
    check({.name = h.name,
           .tree = {{"kinscan.db", h.content}, {"t/x", "abc", 2000}, {"t/y", "abc", 1000}},
           .args = {"-b", "t"},
           .out = "t/x = t/y\n",
           .err = ">>>> Data base `kinscan.db': old version\n",
           .db_path = "kinscan.db",
           .db = "KNSC1.0\n" + abc("x") + abc("y")});
  }
}

TEST(KinscanDataBase, SecondRunReportsMatchesAgainstTheFirst) {
  ScopedTempDir root;
  // The two contents differ, so the first run has nothing to report and its only effect is the
  // catalogue.
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"t/z", "wxyz", 1000}});
  Result first = kinscan({"-b", "t"}, {.cwd = root.path()});
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(read_file(root / "kinscan.db"), "KNSC1.0\n" + abc("x") + db_line_for("wxyz", "z"));

  // Adds to the tree already there: t/x and t/z stay in place and are walked again.
  build_tree(root.path(), {{"t/y", "abc", 2000}});
  Result second = kinscan({"-b", "t"}, {.cwd = root.path()});
  // t/x and t/z meet their own records from the first run. t/y has no record of its name, but it
  // is newer than t/x and equal to it, so it comes first in that pair.
  EXPECT_EQ(second.out, "t/x ?= x\nt/y = t/x\nt/z ?= z\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
  // The new y goes before x, being newer. The walked t/x and the old record x make one record, not
  // two.
  EXPECT_EQ(read_file(root / "kinscan.db"), "KNSC1.0\n" + abc("y") + abc("x") + db_line_for("wxyz", "z"));
}

// A database that cannot be replaced: the run is reported as failed and the
// old file is left exactly as it was, with nothing left beside it.
TEST(KinscanDataBase, NotWritten) {
  // Its record x matches t/x, so a "?=" line in the output shows that the database was read, even
  // though it could not be written.
  const std::string old_db = "KNSC1.0\n" + abc("x");
  // In the second case the directory would let anyone replace the file, for example by renaming a
  // new one over it. The old file's own lack of write permission must still be respected.
  static const struct {
    const char* name;
    int dir_mode;   // of the directory w holding the old file
    int file_mode;  // of the old file
    const char* option;
    const char* message;
  } cases[] = {
      {"directory not writable", 0555, 0444, "-bw/kinscan.db",
       ">>>> Data base `w/kinscan.db': not written: Permission denied\n"},
      {"old file not writable in a writable directory", 0777, 0444, "-bw/kinscan.db",
       ">>>> Data base `w/kinscan.db': not written: Permission denied\n"},
      {"directory missing", 0755, 0644, "-bnodir/kinscan.db",
       ">>>> Data base `nodir/kinscan.db': not written: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(),
               {{"t/x", "abc", 1000}, {"w/kinscan.db", old_db, 1000, c.file_mode}, {"w/", "", -1, c.dir_mode}});
    // Run as root, the modes would refuse nothing and the first two cases would write the
    // database.
    Result r = kinscan({c.option, "t"}, {.cwd = root.path(), .as_unprivileged = true});
    // The last case names a database that does not exist. That is no error when reading, so there
    // is no match to report and the only message comes from the attempt to write.
    EXPECT_EQ(r.out, std::string(c.option) == "-bw/kinscan.db" ? "t/x ?= x\n" : "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(root / "w/kinscan.db"), old_db);
    EXPECT_EQ(file_mode(root / "w/kinscan.db"), c.file_mode);
    // An exact listing also catches a temporary file left behind in w. The next check does the
    // same for the current directory and shows that nodir was not created.
    EXPECT_EQ(list_dir(root / "w"), std::vector<std::string>{"kinscan.db"});
    EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"t", "w"}));
  }
}

// An unprivileged run that may write where its database lives.
TEST(KinscanDataBase, UnprivilegedRunWritesIntoItsOwnDirectory) {
  // The counterpart of the refusals above: the same user and the same option succeed once the
  // directory allows it, so those failures come from the permissions and not from the change of
  // user.
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/"}});
  // Creating a file takes write permission on its directory, so w is handed to the user the run
  // will have.
  give_to_unprivileged(root / "w");
  Result r = kinscan({"-bw/kinscan.db", "t"}, {.cwd = root.path(), .as_unprivileged = true});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(root / "w/kinscan.db"), "KNSC1.0\n" + abc("x"));
}

}  // namespace
}  // namespace kin_test
