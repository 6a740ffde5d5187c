// kinpair end to end: its command line, the count lines, and the directory
// pairs with their totals, from hand-written databases and from databases
// that kinscan -B writes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// Every failing case expects this line last on standard error, also when a database is missing or
// of the wrong kind.
const char kUsage[] = "Call is: kinpair database_1 database_2\n";
// The first line a database needs to be accepted. Used alone as a file's content it makes a valid
// database without records, which is read as "0 entries".
const char kHeader[] = "KNSC1.0\n";

// A database with the given records.
std::string db(const std::vector<std::string>& lines) {
  // The header goes in front and the records follow in the order given. Each must already carry
  // its line end, as nothing is put between them.
  std::string text = kHeader;
  for (const std::string& l : lines) text += l;
  return text;
}

// One run of kinpair with its expected results. As in any aggregate with default members, a table
// entry may leave out what it doesn't need; an omitted err or status then demands a silent run
// that exits with 0.
struct PairCase {
  const char* name = "";
  // Pairs of file name and exact content. The content is written as given, so a case can also
  // supply a damaged header or CR LF line ends.
  std::vector<std::pair<std::string, std::string>> files = {};  // database files to write
  std::vector<std::string> args = {};
  std::string out = "";
  std::string err = "";
  int status = 0;
};

// Writes the databases into a fresh directory and runs kinpair there, so that the names in the
// count lines are the short ones from args. The files named inside the records are never created:
// the pairs have to come from the databases alone.
void check(const PairCase& c) {
  std::string shown;
  for (const std::string& a : c.args) shown += " " + a;
  SCOPED_TRACE(std::string(c.name) + ": kinpair" + shown);
  ScopedTempDir root;
  for (const auto& [name, content] : c.files) write_file(root / name, content);
  Result r = kinpair(c.args, {.cwd = root.path()});
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

TEST(KinpairCommandLine, UsageErrors) {
  const std::string two = db({db_line(3, 1, "A/f"), db_line(4, 2, "A/g")});
  const std::string old = ">>>> Data base `bad': old version\n";
  // All four files are present in every case, so each failure comes from the arguments and not
  // from a missing neighbour. "bad" has a header without the ".0", and "empty" has none at all;
  // both are refused with the same message.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"d1", two}, {"d2", two}, {"bad", "KNSC1\n3\t1\tA/f\n"}, {"empty", ""}};
  // The databases are read one after the other, and the count line of the first is written before
  // the second is looked at. So an error in the first leaves standard output empty, while an error
  // in the second comes after "d1: 2 entries". Each of these failures exits with 1.
  const PairCase cases[] = {
      {.name = "no arguments", .files = files, .args = {}, .err = kUsage, .status = 1},
      {.name = "one argument", .files = files, .args = {"d1"}, .err = kUsage, .status = 1},
      {.name = "three arguments",
       .files = files,
       .args = {"d1", "d2", "d1"},
       .err = kUsage,
       .status = 1},
      {.name = "first database missing",
       .files = files,
       .args = {"nope", "d2"},
       .err = kUsage,
       .status = 1},
      {.name = "a dash is a file name like any other",
       .files = files,
       .args = {"-x", "d2"},
       .err = kUsage,
       .status = 1},
      {.name = "first database of the wrong kind",
       .files = files,
       .args = {"bad", "d2"},
       .err = old + kUsage,
       .status = 1},
      {.name = "first database empty",
       .files = files,
       .args = {"empty", "d2"},
       .err = std::string(">>>> Data base `empty': old version\n") + kUsage,
       .status = 1},
      {.name = "second database missing",
       .files = files,
       .args = {"d1", "nope"},
       .out = "d1: 2 entries\n",
       .err = kUsage,
       .status = 1},
      {.name = "second database of the wrong kind",
       .files = files,
       .args = {"d1", "bad"},
       .out = "d1: 2 entries\n",
       .err = old + kUsage,
       .status = 1},
  };
  for (const PairCase& c : cases) check(c);
}

TEST(KinpairReport, CountsAndPairs) {
  // The arguments of db_line are size, fingerprint and name, and records group only when both size
  // and fingerprint agree. Inside a group, neighbours in name order pair if they come from
  // different databases: with C/f and B/f in the first and A/f in the second, B pairs with A, but
  // C has only B beside it and gets nothing. Pairs between the same two directories are added up,
  // so 1000 + 2000 + 3000 prints as "6k0", while 999 is still written out in full. The directory
  // from the first database is printed first.
  const PairCase cases[] = {
      {.name = "header only",
       .files = {{"e", kHeader}},
       .args = {"e", "e"},
       .out = "e: 0 entries\ne: 0 entries\n\n"},
      {.name = "the second count is what the second database added",
       .files = {{"five", db({db_line(1, 1, "a/1"), db_line(2, 2, "a/2"), db_line(3, 3, "a/3"),
                              db_line(4, 4, "a/4"), db_line(5, 5, "a/5")})},
                 {"three", db({db_line(6, 6, "b/6"), db_line(7, 7, "b/7"), db_line(8, 8, "b/8")})}},
       .args = {"five", "three"},
       .out = "five: 5 entries\nthree: 3 entries\n\n"},
      {.name = "the same database twice pairs each record with itself",
       .files = {{"one", db({db_line(3, 1, "d/x")})}},
       .args = {"one", "one"},
       .out = "one: 1 entries\none: 1 entries\n\n   3  \td/\n\td/\n\n"},
      {.name = "equal files of one database form no pair",
       .files = {{"d1", db({db_line(3, 1, "A/x"), db_line(3, 1, "B/x")})}, {"d2", kHeader}},
       .args = {"d1", "d2"},
       .out = "d1: 2 entries\nd2: 0 entries\n\n"},
      {.name = "same fingerprint, different size: no pair",
       .files = {{"d1", db({db_line(3, 1, "A/x")})}, {"d2", db({db_line(4, 1, "B/x")})}},
       .args = {"d1", "d2"},
       .out = "d1: 1 entries\nd2: 1 entries\n\n"},
      {.name = "group in the order 1, 1, 2: only the last two pair",
       .files = {{"d1", db({db_line(3, 1, "C/f"), db_line(3, 1, "B/f")})},
                 {"d2", db({db_line(3, 1, "A/f")})}},
       .args = {"d1", "d2"},
       .out = "d1: 2 entries\nd2: 1 entries\n\n   3  \tB/\n\tA/\n\n"},
      {.name = "group in the order 2, 1, 2, different directories",
       .files = {{"d1", db({db_line(3, 1, "B/f")})},
                 {"d2", db({db_line(3, 1, "C/f"), db_line(3, 1, "A/f")})}},
       .args = {"d1", "d2"},
       .out = "d1: 1 entries\nd2: 2 entries\n\n   3  \tB/\n\tA/\n\n   3  \tB/\n\tC/\n\n"},
      {.name = "group in the order 2, 1, 2, one directory: one entry of twice the size",
       .files = {{"d1", db({db_line(3, 1, "x/m")})},
                 {"d2", db({db_line(3, 1, "x/z"), db_line(3, 1, "x/a")})}},
       .args = {"d1", "d2"},
       .out = "d1: 1 entries\nd2: 2 entries\n\n   6  \tx/\n\tx/\n\n"},
      {.name = "three pairs of 1000, 2000 and 3000 bytes between A and B",
       .files = {{"d1", db({db_line(1000, 1, "A/f1"), db_line(2000, 2, "A/f2"),
                            db_line(3000, 3, "A/f3")})},
                 {"d2", db({db_line(1000, 1, "B/g1"), db_line(2000, 2, "B/g2"),
                            db_line(3000, 3, "B/g3")})}},
       .args = {"d1", "d2"},
       .out = "d1: 3 entries\nd2: 3 entries\n\n   6k0\tA/\n\tB/\n\n"},
      {.name = "a single pair of 999 bytes",
       .files = {{"d1", db({db_line(999, 7, "A/f")})}, {"d2", db({db_line(999, 7, "B/f")})}},
       .args = {"d1", "d2"},
       .out = "d1: 1 entries\nd2: 1 entries\n\n 999  \tA/\n\tB/\n\n"},
      {.name = "largest total first",
       .files = {{"d1", db({db_line(2000, 1, "A/x"), db_line(3000, 2, "A/y"),
                            db_line(7000, 3, "C/z")})},
                 {"d2", db({db_line(2000, 1, "B/x"), db_line(3000, 2, "B/y"),
                            db_line(7000, 3, "D/z")})}},
       .args = {"d1", "d2"},
       .out = "d1: 3 entries\nd2: 3 entries\n\n   7k0\tC/\n\tD/\n\n   5k0\tA/\n\tB/\n\n"},
      {.name = "deep directories and a name whose only separator leads",
       .files = {{"d1", db({db_line(3, 1, "a/b/c/f"), db_line(5, 2, "/x")})},
                 {"d2", db({db_line(3, 1, "a/b/g"), db_line(5, 2, "/y")})}},
       .args = {"d1", "d2"},
       .out = "d1: 2 entries\nd2: 2 entries\n\n   5  \t/x\n\t/y\n\n   3  \ta/b/c/\n\ta/b/\n\n"},
      {.name = "base names only: equal names pair, not directories",
       .files = {{"d1", db({db_line(3, 1, "x"), db_line(3, 2, "y")})},
                 {"d2", db({db_line(3, 1, "x"), db_line(3, 2, "z")})}},
       .args = {"d1", "d2"},
       .out = "d1: 2 entries\nd2: 2 entries\n\n   3  \tx\n\tx\n\n   3  \ty\n\tz\n\n"},
      {.name = "CR LF line ends are read as written",
       .files = {{"d1", "KNSC1.0\r\n3\t1\tf\r\n"}, {"d2", db({db_line(3, 1, "f")})}},
       .args = {"d1", "d2"},
       .out = "d1: 1 entries\nd2: 1 entries\n\n   3  \tf\n\tf\n\n"},
  };
  for (const PairCase& c : cases) check(c);
}

// Each directory pair carries its own total, also where one record of the
// first database is the first file of pairs towards two directories.
//
// Record P/r (origin 1) lies between Q/r and O/r (origin 2) in its group, so
// it links P with Q and P with O.  If the merged totals were kept in the
// shared record, the merge of one directory pair would show up in the other.
TEST(KinpairReport, SharedRecordKeepsTotalsApart) {
  // The amounts that the unshared records add are unequal, 4000 towards Q and 2000 towards O in
  // the first case. If one total leaked into the other, a printed figure would change. The count
  // lines give 4 and 5 for the second database because each shared record has two partners there.
  const PairCase cases[] = {
      {.name = "one shared record, both directory pairs merging with others",
       .files = {{"d1", db({db_line(1000, 1, "P/r"), db_line(2000, 2, "P/y"),
                            db_line(4000, 3, "P/x")})},
                 {"d2", db({db_line(1000, 1, "Q/r"), db_line(1000, 1, "O/r"),
                            db_line(2000, 2, "O/y"), db_line(4000, 3, "Q/x")})}},
       .args = {"d1", "d2"},
       // P-Q: 1000 + 4000; P-O: 1000 + 2000.
       .out = "d1: 3 entries\nd2: 4 entries\n\n   5k0\tP/\n\tQ/\n\n   3k0\tP/\n\tO/\n\n"},
      {.name = "two shared records: wrong in any merge order if totals were shared",
       .files = {{"d1", db({db_line(1000, 1, "P/r1"), db_line(2000, 2, "P/r2"),
                            db_line(4000, 3, "P/x")})},
                 {"d2", db({db_line(1000, 1, "Q/r1"), db_line(1000, 1, "O/r1"),
                            db_line(2000, 2, "Q/r2"), db_line(2000, 2, "O/r2"),
                            db_line(4000, 3, "Q/x")})}},
       .args = {"d1", "d2"},
       // P-Q: 1000 + 2000 + 4000; P-O: 1000 + 2000.
       .out = "d1: 3 entries\nd2: 5 entries\n\n   7k0\tP/\n\tQ/\n\n   3k0\tP/\n\tO/\n\n"},
  };
  for (const PairCase& c : cases) check(c);
}

// Entries of equal totals come in the name order of their first directory,
// then of their second: the end of a name before a separator before '.'
// before every other byte, which is not the byte order.  The records' own
// order (by fingerprint) is neither of the two.
TEST(KinpairReport, EqualTotalsInNameOrder) {
  // By fingerprint the first directories come as a-b, a.b, a/b, a, a, and byte order would put '-'
  // and '.' before '/'. The expected order is a, a, a/b, a.b, a-b, so neither of those could pass
  // by chance. The two entries for a/ are told apart by the second directory, where q/r comes
  // before q.r for the same reason. They stay separate entries because a total belongs to both
  // directories together.
  const PairCase c = {
      .name = "five pairs of 1000 bytes",
      .files = {{"d1", db({db_line(1000, 1, "a-b/f"), db_line(1000, 2, "a.b/f"), db_line(1000, 3, "a/b/f"),
                           db_line(1000, 4, "a/f"), db_line(1000, 5, "a/g")})},
                {"d2", db({db_line(1000, 1, "z/f"), db_line(1000, 2, "z/f"), db_line(1000, 3, "z/f"),
                           db_line(1000, 4, "q.r/f"), db_line(1000, 5, "q/r/g")})}},
      .args = {"d1", "d2"},
      .out = "d1: 5 entries\nd2: 5 entries\n\n"
             "   1k0\ta/\n\tq/r/\n\n"
             "   1k0\ta/\n\tq.r/\n\n"
             "   1k0\ta/b/\n\tz/\n\n"
             "   1k0\ta.b/\n\tz/\n\n"
             "   1k0\ta-b/\n\tz/\n\n"};
  check(c);
}

// kinscan -B writes the databases, kinpair compares them.
TEST(KinpairReport, DatabasesFromKinscan) {
  ScopedTempDir root;
  // Sizes are chosen so that each sum shows which files were matched: 3000 means both, 2000 means
  // only k2. A/only and B/other also have equal sizes, 500 bytes, but different bytes, so they
  // must not add to any total.
  const std::string k1(1000, 'a'), k2(2000, 'b');
  build_tree(root.path(), {{"A/f1", k1},
                           {"A/f2", k2},
                           {"A/only", std::string(500, 'z')},
                           {"B/g1", k1},
                           {"B/g2", k2},
                           {"B/other", std::string(500, 'y')},
                           {"C/sub/h", k2}});
  // The database name is attached to its option letter, so "-bdb1" makes the file db1 that is read
  // back below. The trees are given as relative names, and these are the names that reappear in
  // the report, such as "A/".
  for (const auto& [db_name, tree] :
       {std::pair{"-bdb1", "A"}, std::pair{"-bdb2", "B"}, std::pair{"-bdb3", "C"}}) {
    SCOPED_TRACE(tree);
    // Writing a database must be silent and succeed. These are EXPECTs, so the other databases are
    // still written and compared if one run goes wrong.
    Result r = kinscan({"-B", db_name, tree}, {.cwd = root.path()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // The first two rows hold the same databases in both orders: the total stays 3k0 and only the
  // directories change places. In the last row C holds a copy of k2 alone, one level deeper, which
  // gives 2k0 and the full directory "C/sub/".
  static const struct {
    const char* db1;
    const char* db2;
    const char* out;
  } cases[] = {
      {"db1", "db2", "db1: 3 entries\ndb2: 3 entries\n\n   3k0\tA/\n\tB/\n\n"},
      {"db2", "db1", "db2: 3 entries\ndb1: 3 entries\n\n   3k0\tB/\n\tA/\n\n"},
      {"db1", "db3", "db1: 3 entries\ndb3: 1 entries\n\n   2k0\tA/\n\tC/sub/\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.db1) + " " + c.db2);
    // Runs in the directory where kinscan wrote the databases, and only after all three exist. The
    // counts cover every file recorded, matched or not, so A shows 3 entries although only two of
    // its files have a partner.
    Result r = kinpair({c.db1, c.db2}, {.cwd = root.path()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace kin_test
