/*
 * Drives the reader, the writer, the check before a run and the lock of the catalogue database
 * through real files, mostly in scratch directories. Tests fill the global _file_list with add()
 * or by reading a file, have it written, and compare the bytes on disk, the text on standard error
 * and the list left in memory. The writer takes its orders from the globals b_flag, B_flag and
 * data_base_name, which the fixture saves and restores. Reading and adding both append, so loops
 * over cases discard the list before each round.
 */
#include "catalogue/database.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/filelist.h"
#include "catalogue/settings.h"
#include "lib/extarray.h"
#include "lib/storename.h"
#include "tests/child.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using namespace std::string_literals;
using kin_test::read_file;
using kin_test::ScopedTempDir;
using kin_test::write_file;

// A File_Info in plain values, to be listed in tables and compared with ==. The time defaults to 0
// because that is what the reader stores, so an expected record from a file needs three fields,
// while a time other than 0 stands for a file met on a walk.
struct Rec {
  std::string name;
  uint64_t size;
  uint32_t hash;
  int32_t time = 0;
  bool operator==(const Rec&) const = default;
};

// GoogleTest finds this operator and prints records through it, so a failed comparison shows names
// and numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{\"" << r.name << "\", " << r.size << ", " << r.hash << ", t" << r.time << "}";
}

// Appends a record as if the file had been found and fingerprinted; nothing has to exist on disk
// under that name.
void add(const Rec& r) {
  File_Info* p = Ext_Array_Add(&_file_list);
  p->name = Stored_Name_from_String(r.name.c_str());
  p->size = r.size;
  p->time = r.time;
  p->hash = r.hash;
}

// Copies the list out in its order. The order matters to the tests, since the writer's dropping of
// repeats depends on which records are neighbours.
std::vector<Rec> catalogue() {
  std::vector<Rec> out;
  for (int i = 0; i < _file_list._ea_first_free; ++i) {
    const File_Info& p = _file_list._ea_array[i];
    out.push_back({p.name.text, p.size, p.hash, p.time});
  }
  return out;
}

std::vector<std::string> entries(const std::string& dir) { return kin_test::list_dir(dir); }

// An empty catalogue and the run settings of each test, restored after it.
class Database : public ::testing::Test {
 protected:
  // The list is a global of the process, so records left by an earlier test would otherwise show
  // up in this one's results.
  void SetUp() override { Ext_Array_Discard(&_file_list); }
  void TearDown() override {
    Ext_Array_Discard(&_file_list);
    b_flag = saved_b_;
    B_flag = saved_B_;
    data_base_name = saved_name_;
  }

  // Writes `content` as a database file and reads it.
  int read(std::string_view content, std::string* err = nullptr) {
    // Each call overwrites the same in.db. A test may read it several times, because
    // Read_Data_Base starts a fresh note for a path it has read before.
    std::string path = dir_ / "in.db";
    write_file(path, content);
    testing::internal::CaptureStderr();
    int result = Read_Data_Base(path.c_str());
    std::string captured = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = captured;
    return result;
  }

  // Writes the catalogue to `path` with the given name kind.
  int write(const std::string& path, int whole_names, std::string* err = nullptr) {
    b_flag = 1;
    B_flag = whole_names;
    // The global keeps a pointer into the caller's string and no copy. It holds for the call
    // below; a test that later calls the writer or the check itself has to set the name again.
    data_base_name = path.c_str();
    testing::internal::CaptureStderr();
    int result = Write_Data_Base();
    std::string captured = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = captured;
    return result;
  }

  ScopedTempDir dir_;

 private:
  // Taken when the fixture object is built, before SetUp and the test body, so these are the
  // values from before the test changed them.
  int saved_b_ = b_flag;
  int saved_B_ = B_flag;
  const char* saved_name_ = data_base_name;
};

// ------------------------------------------------------------------ reader

TEST_F(Database, ReaderCases) {
  // The two sides of the name limit: 10239 bytes and the closing NUL fill a block of 10240, and
  // one byte more ends the reading.
  const std::string n10239(10239, 'n');
  const std::string n10240(10240, 'n');
  static const std::string kOld = "old version";  // marks the old-version message
  // The result is 1 once the header matched and no read failed, even if a bad line then stops the
  // reading; the records before it stay. Two cases follow from skipping white space between
  // fields. In "1\t78\tn" the octal number ends at 8, nothing is skipped, and the name is "8\tn"
  // with fingerprint 7. In "3\t5\t\n4\t6\tb" the TAB and the line end are both skipped after the
  // 5, so the whole next line becomes the name.
  const struct {
    const char* what;
    std::string content;
    int result;
    bool old_version;
    std::vector<Rec> records;
  } cases[] = {
      {"empty file", "", 0, true, {}},
      {"only white space", " \n\t\r\n", 0, true, {}},
      {"header with a further character", "KNSC1.0x\n1\t1\ta\n", 0, true, {}},
      {"first five characters of the header", "KNSC1\n1\t1\ta\n", 0, true, {}},
      {"other word", "KNSC1.1\n", 0, true, {}},
      {"binary garbage", "\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe\n"s, 0, true, {}},
      {"header only, no line end", "KNSC1.0", 1, false, {}},
      {"header only", "KNSC1.0\n", 1, false, {}},
      {"white space before the header", " \n\t KNSC1.0\n1\t1\ta\n", 1, false, {{"a", 1, 1}}},
      {"header word cut at a NUL byte", "KNSC1.0\0junk\n1\t1\ta\n"s, 1, false, {{"a", 1, 1}}},
      {"header then a word without digit", "KNSC1.0\nabc\t1\tx\n1\t1\ta\n", 1, false, {}},
      {"header then garbage", "KNSC1.0\n\xff\xfe\0\x01\n"s, 1, false, {}},
      {"written example", "KNSC1.0\n3\t213214106\tx\n", 1, false, {{"x", 3, 36509766}}},
      {"record on the header line", "KNSC1.0 3\t7\tx\n", 1, false, {{"x", 3, 7}}},
      {"last line without line end", "KNSC1.0\n1\t2\ta\n3\t4\tlast", 1, false, {{"a", 1, 2}, {"last", 3, 4}}},
      {"leading spaces lost, inner TABs and trailing space kept", "KNSC1.0\n5\t7\t   a\tb c \n", 1, false,
       {{"a\tb c ", 5, 7}}},
      {"any white space between fields and records", "KNSC1.0\n 5 \n 7 \n\n name\n\n\n\v6\f1 z", 1, false,
       {{"name", 5, 7}, {"z", 6, 1}}},
      {"no name: the next line becomes the name", "KNSC1.0\n3\t5\t\n4\t6\tb\n", 1, false, {{"4\t6\tb", 3, 5}}},
      {"no name at the end of the file", "KNSC1.0\n1\t1\ta\n3\t5\t \n", 1, false, {{"a", 1, 1}}},
      {"only a size at the end", "KNSC1.0\n1\t1\ta\n3", 1, false, {{"a", 1, 1}}},
      {"reading stops at a line without digits, earlier records stay",
       "KNSC1.0\n1\t1\ta\nx\t2\tb\n3\t3\tc\n", 1, false, {{"a", 1, 1}}},
      {"no sign before the size", "KNSC1.0\n+1\t1\ta\n", 1, false, {}},
      {"no minus before the size", "KNSC1.0\n-1\t1\ta\n", 1, false, {}},
      {"no hexadecimal digit in the fingerprint", "KNSC1.0\n1\tf\ta\n", 1, false, {}},
      {"the octal number ends at 8", "KNSC1.0\n1\t78\tn\n", 1, false, {{"8\tn", 1, 7}}},
      {"CR LF line ends", "KNSC1.0\r\n1\t1\ta\r\n2\t2\tb c\r\n\r\n3\t3\td", 1, false,
       {{"a", 1, 1}, {"b c", 2, 2}, {"d", 3, 3}}},
      {"only one CR is dropped", "KNSC1.0\n1\t1\ta\r\r\n", 1, false, {{"a\r", 1, 1}}},
      {"CR without line end stays", "KNSC1.0\n1\t1\ta\r", 1, false, {{"a\r", 1, 1}}},
      {"NUL byte cuts a name", "KNSC1.0\n1\t1\tab\0cd\n2\t2\te\n"s, 1, false, {{"ab", 1, 1}, {"e", 2, 2}}},
      {"name of 10239 bytes", "KNSC1.0\n1\t1\t" + n10239 + "\n2\t2\tb\n", 1, false,
       {{n10239, 1, 1}, {"b", 2, 2}}},
      {"name of 10239 bytes and CR LF", "KNSC1.0\n1\t1\t" + n10239 + "\r\n2\t2\tb\n", 1, false,
       {{n10239, 1, 1}, {"b", 2, 2}}},
      {"name of 10239 bytes at the end", "KNSC1.0\n1\t1\t" + n10239, 1, false, {{n10239, 1, 1}}},
      {"name of 10240 bytes ends the reading", "KNSC1.0\n1\t1\ta\n2\t2\t" + n10240 + "\n3\t3\tc\n", 1, false,
       {{"a", 1, 1}}},
      {"name of 10240 bytes at the end", "KNSC1.0\n1\t1\ta\n2\t2\t" + n10240, 1, false, {{"a", 1, 1}}},
      {"much longer name ends the reading", "KNSC1.0\n1\t1\ta\n2\t2\t" + std::string(100000, 'm') + "\n3\t3\tc\n",
       1, false, {{"a", 1, 1}}},
      {"largest size", "KNSC1.0\n18446744073709551615\t1\ta\n", 1, false, {{"a", UINT64_MAX, 1}}},
      {"size above 64 bits", "KNSC1.0\n1\t1\ta\n18446744073709551616\t1\tb\n3\t3\tc\n", 1, false,
       {{"a", 1, 1}}},
      {"leading zeros", "KNSC1.0\n000000000000000000000000042\t0000000000000017\ta\n", 1, false,
       {{"a", 42, 15}}},
      {"largest fingerprint", "KNSC1.0\n1\t37777777777\ta\n", 1, false, {{"a", 1, UINT32_MAX}}},
      {"fingerprint above 32 bits", "KNSC1.0\n1\t1\ta\n2\t40000000000\tb\n3\t3\tc\n", 1, false,
       {{"a", 1, 1}}},
      {"fingerprint 0 is read", "KNSC1.0\n1\t0\tzero\n", 1, false, {{"zero", 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ext_Array_Discard(&_file_list);
    std::string err;
    EXPECT_EQ(read(c.content, &err), c.result);
    std::string path = dir_ / "in.db";
    // The whole of standard error is compared, so a bad record must not cause a message: the
    // reader stops there silently and leaves the line number to the write-back.
    EXPECT_EQ(err, c.old_version ? ">>>> Data base `" + path + "': old version\n" : "");
    EXPECT_EQ(catalogue(), c.records);
  }
}

TEST_F(Database, ReaderAppendsToTheCatalogue) {
  // The time 1234 marks this record as one not from a file. It must come first and unchanged after
  // both readings, with the records read behind it at time 0.
  add({"walked", 9, 9, 1234});
  ASSERT_EQ(read("KNSC1.0\n1\t1\ta\n"), 1);
  ASSERT_EQ(read("KNSC1.0\n2\t2\tb\n"), 1);
  EXPECT_EQ(catalogue(), (std::vector<Rec>{{"walked", 9, 9, 1234}, {"a", 1, 1}, {"b", 2, 2}}));
  // Stored like any other name: length and depth are set.
  EXPECT_EQ(read("KNSC1.0\n1\t1\tD:\\data/x/y.bin\n"), 1);
  const File_Info& last = _file_list._ea_array[_file_list._ea_first_free - 1];
  // "D:\data/x/y.bin" has 15 bytes, and its depth of 3 matches one backslash and two slashes: both
  // kinds of separator count.
  EXPECT_EQ(last.name.length, 15);
  EXPECT_EQ(last.name.depth, 3);
}

TEST_F(Database, ReaderWithoutFile) {
  std::string missing = dir_ / "missing.db";
  testing::internal::CaptureStderr();
  // A missing database is the normal first run, so the reader gives 0 and says nothing about it.
  EXPECT_EQ(Read_Data_Base(missing.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A directory opens but cannot be read.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Read_Data_Base(dir_.path().c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(_file_list._ea_first_free, 0);
}

// The reader sees the file through a window of 1 MiB: every field of a
// record, and a CR before its line end, may be cut by the window's edge.
TEST_F(Database, ReaderAcrossWindowEdges) {
  // Both numbers have their greatest length, 20 and 11 digits, so there are many places to cut
  // them. With two TABs, a name of 6 bytes and CR LF the record is 41 bytes long.
  const std::string record = "18446744073709551615\t37777777777\tab c\td\r\n";
  const size_t window = size_t{1} << 20;
  const std::string header = "KNSC1.0\n";
  // Runs from 0, where the record starts the second window, to 41, where its line end is the last
  // byte of the first. Each cut between two bytes of the record lies between these.
  for (size_t before = 0; before <= record.size(); ++before) {
    SCOPED_TRACE("record starts " + std::to_string(before) + " bytes before the edge");
    Ext_Array_Discard(&_file_list);
    // Header and filler together are window - before bytes long. The filler is line ends because
    // the scanner skips them as white space before a record, so they move the record without
    // adding one.
    std::string content = header + std::string(window - header.size() - before, '\n') + record + "1\t1\tz\n";
    ASSERT_EQ(read(content), 1);
    EXPECT_EQ(catalogue(), (std::vector<Rec>{{"ab c\td", UINT64_MAX, UINT32_MAX}, {"z", 1, 1}}));
  }
  // A name of the largest length across the edge, and one too long.
  for (size_t len : {size_t{10239}, size_t{10240}}) {
    SCOPED_TRACE("name of " + std::to_string(len) + " bytes");
    Ext_Array_Discard(&_file_list);
    std::string name(len, 'q');
    // The record starts 5000 bytes before the edge. Its numbers take 4 bytes, so 4996 bytes of the
    // name lie in the first window and name() has to join them with the rest from the second. The
    // CR comes on top: 10239 bytes and a CR are 10240 and still fit, while 10240 and a CR are
    // refused before they are copied.
    std::string content = header + std::string(window - header.size() - 5000, '\n') + "1\t1\t" + name + "\r\n2\t2\tz";
    // Gives 1 for the long name too: the header was good, and a record that does not fit ends the
    // reading without making it a failure.
    ASSERT_EQ(read(content), 1);
    if (len == 10239)
      EXPECT_EQ(catalogue(), (std::vector<Rec>{{name, 1, 1}, {"z", 2, 2}}));
    else
      EXPECT_EQ(catalogue(), (std::vector<Rec>{}));
  }
}

// A read that fails is no end of the file: the reader says so and gives 0;
// an endless first word is read no further than the header.
TEST_F(Database, ReaderErrorsAndEndlessWords) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Read_Data_Base(dir_.path().c_str()), 0);  // a directory opens, its read fails
  EXPECT_EQ(read_data_base_error(), EISDIR);
  // The first 1 MiB holds only NUL bytes, which are not white space. header() takes 8 of them,
  // finds no catalogue letters and stops, so the reading ends although the device does not.
  EXPECT_EQ(Read_Data_Base("/dev/zero"), 0);
  EXPECT_EQ(read_data_base_error(), 0);
  // Both calls above were captured together, yet there is one line: a failed read prints nothing
  // here and is told through read_data_base_error().
  EXPECT_EQ(testing::internal::GetCapturedStderr(), ">>>> Data base `/dev/zero': old version\n");
  EXPECT_EQ(read("KNSC1.0\n1\t1\ta\n"), 1);
  // Each reading clears the error number first, so an earlier failure does not cling to a good
  // file.
  EXPECT_EQ(read_data_base_error(), 0);
  EXPECT_EQ(catalogue(), (std::vector<Rec>{{"a", 1, 1}}));
}

// ------------------------------------------------------------------ writer

TEST_F(Database, WritesExactBytes) {
  // Sizes are written in decimal and fingerprints in octal: the last record has size 10 and
  // fingerprint 8, and both come out as "10". The base name starts after the last separator of
  // either kind, so "a\b/c" gives "c". The times differ but appear in neither output.
  const std::vector<Rec> records = {
      {"dir/x", 3, 36509766, 5}, {"y", UINT64_MAX, UINT32_MAX, 5}, {"a\\b/c", 1, 1, 0}, {"./d/é e", 10, 8}};
  const struct {
    int whole_names;
    const char* expected;
  } cases[] = {
      {0, "KNSC1.0\n3\t213214106\tx\n18446744073709551615\t37777777777\ty\n1\t1\tc\n10\t10\té e\n"},
      {1, "KNSC1.0\n3\t213214106\tdir/x\n18446744073709551615\t37777777777\ty\n1\t1\ta\\b/c\n10\t10\t./d/é e\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole_names ? "whole names" : "base names");
    Ext_Array_Discard(&_file_list);
    for (const Rec& r : records) add(r);
    // A new catalogue each time: whole names never replace base names.
    std::string path = dir_ / (c.whole_names ? "whole.db" : "base.db");
    std::string err;
    EXPECT_EQ(write(path, c.whole_names, &err), 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(path), c.expected);
  }
}

TEST_F(Database, EmptyCatalogueAndNoDatabase) {
  std::string path = dir_ / "out.db";
  EXPECT_EQ(write(path, 0), 1);
  // An empty list still gives a file with the header line, which the next run can read as a
  // catalogue without records.
  EXPECT_EQ(read_file(path), "KNSC1.0\n");

  add({"a", 1, 1});
  std::string other = dir_ / "other.db";
  // With b_flag at 0 there is nothing to write: the result is 1 all the same, and the last check
  // shows that other.db was not made.
  b_flag = 0;
  data_base_name = other.c_str();
  EXPECT_EQ(Write_Data_Base(), 1);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"out.db"});
}

TEST_F(Database, RoundTrip) {
  // The fingerprints differ between neighbours, so no record is dropped as a repeat. The times of
  // 7 are there to be lost: the file has no field for them, and the expected records have time 0.
  const std::vector<Rec> records = {
      {"./a b/c\td ", 1, 1, 7},   {"d/é", UINT64_MAX, UINT32_MAX, 7}, {"x", 12, 34, 7},
      {"p\\q/r.txt", 5, 0777, 7}, {"z/z/z", 5, 0776, 0},
  };
  const struct {
    int whole_names;
    std::vector<Rec> expected;
  } cases[] = {
      {1, {{"./a b/c\td ", 1, 1}, {"d/é", UINT64_MAX, UINT32_MAX}, {"x", 12, 34}, {"p\\q/r.txt", 5, 0777},
           {"z/z/z", 5, 0776}}},
      {0, {{"c\td ", 1, 1}, {"é", UINT64_MAX, UINT32_MAX}, {"x", 12, 34}, {"r.txt", 5, 0777}, {"z", 5, 0776}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole_names ? "whole names" : "base names");
    Ext_Array_Discard(&_file_list);
    for (const Rec& r : records) add(r);
    std::string path = dir_ / (c.whole_names ? "whole.db" : "base.db");
    ASSERT_EQ(write(path, c.whole_names), 1);
    // Emptied between writing and reading, or the records read would be appended to those written.
    Ext_Array_Discard(&_file_list);
    ASSERT_EQ(Read_Data_Base(path.c_str()), 1);
    EXPECT_EQ(catalogue(), c.expected);
  }
}

// Many records: the output buffer is written out several times.
TEST_F(Database, RoundTripOfManyRecords) {
  std::vector<Rec> expected;
  for (uint32_t i = 0; i < 100000; ++i) {
    // The fingerprint is i + 1 because a record with 0 would not be written, and as it differs for
    // each record none is a repeat of another. A line is about 38 bytes long, so the file comes to
    // some 3.8 MB.
    Rec r{"dir" + std::to_string(i % 7) + "/file " + std::to_string(i), uint64_t{i} * 2654435761u + 1, i + 1};
    add(r);
    expected.push_back({r.name, r.size, r.hash});
  }
  std::string path = dir_ / "many.db";
  ASSERT_EQ(write(path, 1), 1);
  Ext_Array_Discard(&_file_list);
  ASSERT_EQ(Read_Data_Base(path.c_str()), 1);
  EXPECT_EQ(catalogue(), expected);
}

TEST_F(Database, SuppressionOfRepeatedBaseNames) {
  // After a record is written, the writer looks ahead through the neighbours of equal size and
  // fingerprint and sets the fingerprint of those with the same text to 0. In the first case A
  // clears the third record and passes both B's. B then looks ahead, meets that 0 at once and
  // stops, so the second B keeps its 5 and is written too.
  const struct {
    const char* what;
    int whole_names;
    std::vector<Rec> records;
    const char* lines;  // after the header
    // The fingerprints in memory after the write, in list order. A 0 where the record had another
    // value is a repeat that was dropped; the rest must be untouched.
    std::vector<uint32_t> hashes_after;
  } cases[] = {
      {"A, B, A, B: the look-ahead of B stops at the suppressed A", 0,
       {{"d1/A", 9, 5, 1}, {"d2/B", 9, 5, 1}, {"d3/A", 9, 5, 1}, {"d4/B", 9, 5, 1}},
       "9\t5\tA\n9\t5\tB\n9\t5\tB\n", {5, 5, 0, 5}},
      {"two walked f, a database f and a walked g", 0,
       {{"a/f", 9, 5, 3}, {"c/g", 9, 5, 2}, {"b/f", 9, 5, 1}, {"f", 9, 5, 0}},
       "9\t5\tf\n9\t5\tg\n", {5, 5, 0, 0}},
      {"a different size ends the group", 0, {{"a/f", 9, 5, 1}, {"b/f", 10, 5, 1}, {"c/f", 10, 5, 1}},
       "9\t5\tf\n10\t5\tf\n", {5, 5, 0}},
      {"a different fingerprint ends the group", 0, {{"a/f", 9, 5, 1}, {"b/f", 9, 6, 1}},
       "9\t5\tf\n9\t6\tf\n", {5, 6}},
      {"equal records that are not neighbours", 0, {{"a/f", 9, 5, 1}, {"x", 9, 6, 1}, {"b/f", 9, 5, 1}},
       "9\t5\tf\n9\t6\tx\n9\t5\tf\n", {5, 6, 5}},
      {"fingerprint 0 is never written and ends a look-ahead", 0,
       {{"z", 9, 0, 0}, {"a/f", 9, 5, 1}, {"b/f", 9, 0, 0}, {"c/f", 9, 5, 1}}, "9\t5\tf\n9\t5\tf\n",
       {0, 5, 0, 5}},
      {"whole names: names with separators suppress nothing", 1, {{"a/f", 9, 5, 1}, {"b/f", 9, 5, 1}},
       "9\t5\ta/f\n9\t5\tb/f\n", {5, 5}},
      {"whole names: a bare name drops no other file, only its own repeat", 1,
       {{"d/f", 9, 5, 1}, {"f", 9, 5, 1}, {"e/f", 9, 5, 1}, {"f", 9, 5, 1}, {"g\\f", 9, 5, 1}},
       "9\t5\td/f\n9\t5\tf\n9\t5\te/f\n9\t5\tg\\f\n", {5, 5, 5, 0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ext_Array_Discard(&_file_list);
    for (const Rec& r : c.records) add(r);
    // A new catalogue each time: whole names never replace base names.
    std::string path = dir_ / "s.db";
    unlink(path.c_str());
    ASSERT_EQ(write(path, c.whole_names), 1);
    EXPECT_EQ(read_file(path), std::string("KNSC1.0\n") + c.lines);
    std::vector<uint32_t> hashes;
    for (const Rec& r : catalogue()) hashes.push_back(r.hash);
    EXPECT_EQ(hashes, c.hashes_after);
  }
}

// The suppression done record by record as described, to check the indexed
// form that large groups take.
std::string reference_write(std::vector<Rec>* recs, int whole_names) {
  // Cuts after the last separator of either kind, so "q/r/a" gives "a" and "y\c" gives "c"; a name
  // without one is its own base name.
  auto base = [](const std::string& s) {
    size_t p = s.find_last_of("/\\");
    return p == std::string::npos ? s : s.substr(p + 1);
  };
  std::string out = "KNSC1.0\n";
  for (size_t k = 0; k < recs->size(); ++k) {
    Rec& p = (*recs)[k];
    // A record cleared by an earlier one, or 0 from the start, is neither written nor looks ahead
    // for others.
    if (p.hash == 0) continue;
    std::string text = whole_names ? p.name : base(p.name);
    out += std::to_string(p.size) + "\t";
    char oct[16];
    std::snprintf(oct, sizeof oct, "%o", p.hash);
    out += std::string(oct) + "\t" + text + "\n";
    // Stops at the first neighbour with another size or fingerprint, and one already cleared to 0
    // counts as such. It changes *recs, so that the caller can compare the list in memory as well
    // as the file's bytes.
    for (size_t j = k + 1; j < recs->size() && (*recs)[j].hash == p.hash && (*recs)[j].size == p.size; ++j)
      if ((whole_names ? (*recs)[j].name : base((*recs)[j].name)) == text) (*recs)[j].hash = 0;
  }
  return out;
}

TEST_F(Database, SuppressionInLargeGroupsMatchesTheRecordByRecordForm) {
  static const char* const kNames[] = {"a", "b", "c", "x/a", "y/a", "x/b", "y\\c", "x/d", "d", "q/r/a"};
  // A fixed seed gives the same rounds on each run, so a failing round can be repeated by its
  // number.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    int whole_names = round % 2;
    int count = 1 + static_cast<int>(rng() % 400);
    // Gives 2 to 10, the size of kNames at most. With 2 the list holds just "a" and "b", nearly
    // all of them repeats; with 10, several names share a base name under different directories.
    int names = 2 + static_cast<int>(rng() % 9);  // few names give many repeats
    std::vector<Rec> recs;
    for (int i = 0; i < count; ++i) {
      uint32_t r = rng();
      // Most records get fingerprint 5. About one in 97 gets 0 and one in 61 gets 6, and the rarer
      // size 8 works the same way: they break the list into groups that are still long.
      uint32_t hash = r % 97 == 0 ? 0 : (r % 61 == 0 ? 6 : 5);
      uint64_t size = r % 83 == 0 ? 8 : 7;
      recs.push_back({kNames[rng() % names], size, hash, 1});
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(count) + " records");
    Ext_Array_Discard(&_file_list);
    for (const Rec& r : recs) add(r);
    // Comes after the records were added, because it clears the repeats in recs. The list got the
    // original fingerprints, and the writer has to clear the same ones by itself.
    std::string expected = reference_write(&recs, whole_names);
    // A new catalogue each time: whole names never replace base names.
    std::string path = dir_ / "large.db";
    unlink(path.c_str());
    ASSERT_EQ(write(path, whole_names), 1);
    ASSERT_EQ(read_file(path), expected);
    ASSERT_EQ(catalogue(), recs);
  }
}

TEST_F(Database, NamesThatCannotBeReadBackAreLeftOut) {
  // Trouble is judged on the text that would be written. As base names, "a\nb/f" is fine because
  // the line end goes with the directory, and "y\rz" is fine because its CR is not last. In the
  // first case "a\nb" is left out and clears nothing, so its repeat "d/a\nb" gets a message of its
  // own, while both q's are kept as whole names.
  const struct {
    const char* what;
    int whole_names;
    std::vector<Rec> records;
    const char* lines;
    const char* err;
  } cases[] = {
      {"whole names with line ends; a left-out record suppresses nothing", 1,
       {{"a\nb", 9, 5, 1}, {"q", 9, 5, 1}, {"d/a\nb", 9, 5, 1}, {"e/q", 9, 5, 1}, {"x\r", 3, 3, 1}, {"ok", 4, 4, 1}},
       "9\t5\tq\n9\t5\te/q\n4\t4\tok\n",
       "file name with line end not written to data base: 'a'$'\\n''b'\n"
       "file name with line end not written to data base: 'd/a'$'\\n''b'\n"
       "file name with line end not written to data base: 'x'$'\\r'\n"},
      {"base names: only the text written counts", 0,
       {{"a\nb/f", 9, 5, 1}, {"c/x\r", 9, 6, 1}, {"c/y\rz", 9, 7, 1}, {"d/ok", 9, 8, 1}},
       "9\t5\tf\n9\t7\ty\rz\n9\t10\tok\n", "file name with line end not written to data base: 'c/x'$'\\r'\n"},
      {"names of white space only", 0, {{"d/ ", 1, 1, 1}, {"e/\t\v", 2, 2, 1}, {"f/ x", 3, 3, 1}},
       "3\t3\t x\n",
       "file name of white space only not written to data base: d/ \n"
       "file name of white space only not written to data base: 'e/'$'\\t\\v'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ext_Array_Discard(&_file_list);
    for (const Rec& r : c.records) add(r);
    std::string path = dir_ / "le.db";
    std::string err;
    // Leaving a name out is no failure: the result is 1 and the other records are written. The
    // message is the one sign that something is missing.
    ASSERT_EQ(write(path, c.whole_names, &err), 1);
    EXPECT_EQ(read_file(path), std::string("KNSC1.0\n") + c.lines);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(Database, FingerprintZeroFromADatabaseIsNotWrittenBack) {
  // The reader takes the record with fingerprint 0 into the list, so it is the writer that has to
  // leave it out.
  ASSERT_EQ(read("KNSC1.0\n1\t0\tzero\n2\t3\tthree\n"), 1);
  std::string path = dir_ / "out.db";
  ASSERT_EQ(write(path, 0), 1);
  EXPECT_EQ(read_file(path), "KNSC1.0\n2\t3\tthree\n");
}

// ------------------------------------------------------ replacing the file

mode_t mode_of(const std::string& path) {
  struct stat st;
  // lstat, not stat, so a symbolic link reports itself and the link tests can see that it is still
  // one. A missing file gives 0, which matches no expected mode.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(Database, ReplacesARegularFileKeepingItsMode) {
  add({"d/a", 1, 1});
  std::string path = dir_ / "cat.db";
  write_file(path, "KNSC1.0\n9\t9\told\n");
  // Set explicitly, because the mode of a freshly written file depends on the umask. 0640 also
  // differs from what a common umask of 022 would give a new file.
  chmod(path.c_str(), 0640);
  ASSERT_EQ(write(path, 0), 1);
  EXPECT_EQ(read_file(path), "KNSC1.0\n1\t1\ta\n");
  EXPECT_EQ(mode_of(path), S_IFREG | 0640);
  // The old file stays one step back, as it was.
  EXPECT_EQ(read_file(path + "~"), "KNSC1.0\n9\t9\told\n");
  EXPECT_EQ(mode_of(path + "~"), S_IFREG | 0640);
  // The whole directory is compared, so a temporary file left over from the replacement would
  // show.
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"cat.db", "cat.db~"}));
}

TEST_F(Database, NewFileTakesTheUmask) {
  add({"d/a", 1, 1});
  std::string path = dir_ / "new.db";
  // A new file asks for 0666, and the mask 027 takes away the group's write bit and all bits of
  // others: 0640. The mask belongs to the process, so it is put back before the first check that
  // could leave the test.
  mode_t old_mask = umask(027);
  int result = write(path, 0);
  umask(old_mask);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(mode_of(path), S_IFREG | 0640);
  EXPECT_EQ(read_file(path), "KNSC1.0\n1\t1\ta\n");
  // A relative name goes into the current directory.
  std::string cwd(4096, '\0');
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  result = write("rel.db", 1);
  // Back to the old directory before the result is judged. A failure that ended the test earlier
  // would leave the process inside a directory that the fixture removes.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(read_file(dir_ / "rel.db"), "KNSC1.0\n1\t1\td/a\n");
  // No file with "~" here: neither name had an old file to keep.
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"new.db", "rel.db"}));
}

TEST_F(Database, KeepsTheOwnerWhenRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  add({"d/a", 1, 1});
  std::string path = dir_ / "owned.db";
  write_file(path, "KNSC1.0\n");
  // The replacement is a new file made by root, so the owner has to be carried over on purpose.
  // 65534 is a user other than root, which makes a forgotten chown visible.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(write(path, 0), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(Database, SymbolicLinksAreFollowedToTheFile) {
  add({"d/a", 1, 1});
  kin_test::make_dirs(dir_ / "sub");
  std::string real = dir_ / "sub/real.db";
  write_file(real, "KNSC1.0\n");
  chmod(real.c_str(), 0600);
  ASSERT_EQ(symlink("real.db", (dir_ / "sub/rel").c_str()), 0);  // relative to its directory
  // Makes a chain of two links, first by absolute and then by relative path. The second has to be
  // resolved from sub, where the link lies, not from the current directory.
  ASSERT_EQ(symlink((dir_ / "sub/rel").c_str(), (dir_ / "abs").c_str()), 0);
  ASSERT_EQ(symlink("sub/none.db", (dir_ / "dangling").c_str()), 0);

  ASSERT_EQ(write(dir_ / "abs", 0), 1);
  // Renaming over the name as given would have put a regular file where the link was. The links
  // must survive, and the file at the end of the chain is the one replaced.
  EXPECT_TRUE(S_ISLNK(mode_of(dir_ / "abs")));
  EXPECT_TRUE(S_ISLNK(mode_of(dir_ / "sub/rel")));
  EXPECT_EQ(mode_of(real), S_IFREG | 0600);
  EXPECT_EQ(read_file(real), "KNSC1.0\n1\t1\ta\n");

  ASSERT_EQ(write(dir_ / "dangling", 1), 1);
  EXPECT_TRUE(S_ISLNK(mode_of(dir_ / "dangling")));
  EXPECT_EQ(read_file(dir_ / "sub/none.db"), "KNSC1.0\n1\t1\td/a\n");
  // The old file is kept beside the real one, not beside the link. none.db has no such copy, since
  // the dangling link led to nothing.
  EXPECT_EQ(entries(dir_ / "sub"), (std::vector<std::string>{"none.db", "real.db", "real.db~", "rel"}));
  EXPECT_EQ(read_file(real + "~"), "KNSC1.0\n");

  // A link to itself has no end, so the search for the file must give up with ELOOP and not hang.
  ASSERT_EQ(symlink("loop", (dir_ / "loop").c_str()), 0);
  std::string err;
  EXPECT_EQ(write(dir_ / "loop", 1, &err), 0);
  EXPECT_EQ(err, ">>>> Data base `" + (dir_ / "loop") + "': not written: " + std::strerror(ELOOP) + "\n");
}

TEST_F(Database, DevicesPipesAndOpenFilesAreWrittenDirectly) {
  add({"d/a", 1, 1});
  ASSERT_EQ(write("/dev/null", 0), 1);
  // Still a character device: a rename over the name would have put a regular file in its place,
  // for root at least.
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));

  // A FIFO with a reader is written; one without fails at once.
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string err;
  // Opening a FIFO for writing would wait until a reader comes. With O_NONBLOCK the kernel answers
  // ENXIO instead, and that is the error expected here.
  EXPECT_EQ(write(fifo, 0, &err), 0);
  EXPECT_EQ(err, ">>>> Data base `" + fifo + "': not written: " + std::strerror(ENXIO) + "\n");
  // O_NONBLOCK lets the reading end open before there is a writer; without it this thread would
  // wait here for good.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string received;
  // Reads on a second thread while the write runs, and ends when the writer has closed the FIFO
  // and read() gives 0. The limit of 10 seconds in poll() keeps a write that sends nothing from
  // hanging the test. received is looked at after join(), when the thread is done with it.
  std::thread drain([&] {
    char buf[256];
    pollfd p = {reader, POLLIN, 0};
    for (ssize_t n; poll(&p, 1, 10000) > 0 && (n = ::read(reader, buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  int result = write(fifo, 0);
  drain.join();
  close(reader);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(received, "KNSC1.0\n1\t1\ta\n");
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));

  // A regular file open in this process, named through /proc (as
  // /dev/stdin names standard input), is replaced by its own name, never
  // written in place.
  std::string file = dir_ / "open.db";
  // Longer than the new catalogue, so a write in place without cutting the file would leave a
  // visible tail of the old text.
  const std::string old = "KNSC1.0\n9\t9\tlonger old content\n";
  write_file(file, old);
  int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before;
  ASSERT_EQ(fstat(fd, &before), 0);
  result = write("/proc/self/fd/" + std::to_string(fd), 1);
  EXPECT_EQ(result, 1);
  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // Another inode number under the same name proves that a new file was put there and the old one
  // was not overwritten.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(file), "KNSC1.0\n1\t1\td/a\n");
  EXPECT_EQ(read_file(file + "~"), old);
  // One without a name any more is not written.
  ASSERT_EQ(unlink(file.c_str()), 0);
  std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(write(by_fd, 1, &err), 0);
  EXPECT_EQ(err, ">>>> Data base `" + by_fd + "': not written: it is an open file without a name to replace\n");
  close(fd);
}

TEST_F(Database, FailuresThatNeedNoPrivileges) {
  add({"d/a", 1, 1});
  kin_test::make_dirs(dir_ / "plain");
  write_file(dir_ / "file", "x");
  const struct {
    const char* what;
    std::string name;
    int err;
  } cases[] = {
      {"directory missing", dir_ / "no/such/x.db", ENOENT},
      {"name of a directory", dir_ / "plain", EISDIR},
      {"a file in the way", dir_ / "file/x.db", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(write(c.name, 0, &err), 0);
    EXPECT_EQ(err, ">>>> Data base `" + c.name + "': not written: " + std::strerror(c.err) + "\n");
  }
  // Neither the missing directories nor any temporary file was made on the way to the failure.
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"file", "plain"}));
  EXPECT_EQ(entries(dir_ / "plain"), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir_ / "file"), "x");
}

// Runs Write_Data_Base in a child process after `prepare` (as uid and gid
// 65534 when the tests run as root, so that permission bits count).
kin_test::Result write_in_child(const std::function<void()>& prepare) {
  // The settings and the list are prepared in the parent before this call. The status is what
  // Write_Data_Base returned, so 1 means written and 0 means refused, and limits or signal
  // settings made by `prepare` end with the child.
  return kin_test::run_in_child(
      [&] {
        prepare();
        return Write_Data_Base();
      },
      {.as_unprivileged = true});
}

TEST_F(Database, FailureLeavesTheOldFileWhole) {
  // Lines of about 19 bytes make more than 30 KB, far past the limit of 4096 bytes in the third
  // case, so that write has to break off in the middle.
  for (int i = 0; i < 2000; ++i) add({"d/file" + std::to_string(i), 1000u + i, 7u + i});
  const std::string old = "KNSC1.0\n5\t5\told\n";
  // In the first case the directory is writable, so a rename over the file would succeed; it is
  // the file's own 0444 that must stop the write. In the second the file may be written but no new
  // file can be made beside it.
  const struct {
    const char* what;
    mode_t dir_mode;
    mode_t file_mode;
    rlim_t file_limit;  // RLIM_INFINITY: none
    int err;
  } cases[] = {
      {"file not writable", 0777, 0444, RLIM_INFINITY, EACCES},
      {"directory not writable", 0555, 0666, RLIM_INFINITY, EACCES},
      {"writing fails part-way", 0777, 0666, 4096, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir scratch;
    std::string dir = scratch / "d";
    std::string path = dir + "/cat.db";
    write_file(path, old);
    chmod(path.c_str(), c.file_mode);
    chmod(dir.c_str(), c.dir_mode);
    b_flag = 1;
    B_flag = 0;
    data_base_name = path.c_str();
    rlim_t limit = c.file_limit;
    kin_test::Result run = write_in_child([limit] {
      if (limit != RLIM_INFINITY) {
        // By default SIGXFSZ ends the process when a file grows past the limit. Ignored, it lets
        // write() return EFBIG, which the writer can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
      }
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, ">>>> Data base `" + path + "': not written: " + std::strerror(c.err) + "\n");
    // Content, mode and directory listing are all checked: a failure must leave no shortened file,
    // no changed bits, no temporary file and no "~" copy.
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(mode_of(path), S_IFREG | c.file_mode);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"cat.db"});
  }
  // The same child without an obstacle succeeds, so the cases above fail
  // for the reason given.
  ScopedTempDir scratch;
  std::string path = scratch / "d/cat.db";
  write_file(path, old);
  chmod(path.c_str(), 0666);
  chmod((scratch / "d").c_str(), 0777);
  data_base_name = path.c_str();
  kin_test::Result run = write_in_child([] {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  // The second record has fingerprint 8, written as octal 10. The 30 bytes are the header line,
  // the whole first record and the start of the second.
  EXPECT_EQ(read_file(path).substr(0, 30), "KNSC1.0\n1000\t7\tfile0\n1001\t10\tf");
}

// What reading found, and what the file holds, keep a database that is not
// a catalogue or that would lose records.
TEST_F(Database, KeepsWhatItMustNotReplace) {
  const std::string kNotCatalogue = "it is not a catalogue";
  auto not_record = [](int line) { return "line " + std::to_string(line) + " is not a record"; };
  const struct {
    const char* what;
    std::string content;
    bool read_first;
    int whole_names;
    std::string why;  // "": written
  } cases[] = {
      {"a text file", "my notes\n", false, 1, kNotCatalogue},
      {"a text file, read first", "my notes\n", true, 0, kNotCatalogue},
      {"zero bytes", std::string(20, '\0'), false, 1, kNotCatalogue},
      {"an older catalogue", "KNSC0.9\n1\t1\tq\n", false, 0, ""},
      {"an older catalogue, read first", "KNSC0.9\n1\t1\tq\n", true, 0, ""},
      {"an empty file", "", false, 0, ""},
      {"white space only", "\n \t\n", true, 0, ""},
      {"a name ending in CR", "KNSC1.0\n1\t1\tab\r", true, 1, not_record(2)},
      {"a blank base name, written as base names", "KNSC1.0\n1\t1\ta/ \n", true, 0, not_record(2)},
      {"a blank base name, written as whole names", "KNSC1.0\n1\t1\ta/ \n", true, 1, ""},
      {"an empty base name", "KNSC1.0\n1\t1\ta\\\n", true, 0, not_record(2)},
      {"an empty name", "KNSC1.0\n1\t1\t\0x\n"s, true, 1, not_record(2)},
      {"a blank base name with fingerprint 0 is never written", "KNSC1.0\n1\t0\ta/ \n", true, 0, ""},
      {"a line that is not a record", "KNSC1.0\n1\t1\tz\nbad\n", true, 0, not_record(3)},
      {"the first of two such lines is named", "KNSC1.0\n\n1\t1\ta/\n1\t1\tz\nbad\n", true, 0, not_record(3)},
      {"a catalogue of whole names, read first", "KNSC1.0\n1\t1\ta/z\n", true, 0,
       "it holds whole names (written with -B)"},
      {"a catalogue of whole names, not read", "KNSC1.0\n1\t1\ta/z\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ext_Array_Discard(&_file_list);
    std::string path = dir_ / "keep.db";
    write_file(path, c.content);
    if (c.read_first) {
      testing::internal::CaptureStderr();
      Read_Data_Base(path.c_str());
      testing::internal::GetCapturedStderr();
    }
    // One more record than the file gave, so there is something new to write in each case, also
    // where nothing was read.
    add({"d/new", 5, 5, 1});
    std::string err;
    EXPECT_EQ(write(path, c.whole_names, &err), c.why.empty() ? 1 : 0);
    if (c.why.empty()) {
      EXPECT_EQ(err, "");
      // An older, empty or blank file becomes a catalogue of the present version, so it is enough
      // to look at the 8 bytes of the header line.
      EXPECT_EQ(read_file(path).substr(0, 8), "KNSC1.0\n");
    } else {
      EXPECT_EQ(err, ">>>> Data base `" + path + "': not written: " + c.why + "\n");
      EXPECT_EQ(read_file(path), c.content);
    }
    std::vector<std::string> left{"keep.db"};
    // The copy with "~" appears just where a file was replaced; a refusal must not make one.
    if (c.why.empty()) left.push_back("keep.db~");
    EXPECT_EQ(entries(dir_.path()), left);
    unlink(path.c_str());
    unlink((path + "~").c_str());
  }
}

TEST_F(Database, CheckBeforeTheWalk) {
  write_file(dir_ / "cat.db", "KNSC1.0\n");
  write_file(dir_ / "notes", "notes\n");
  write_file(dir_ / "empty", "");
  const struct {
    const char* what;
    std::string name;
    std::string why;  // "": 1
  } cases[] = {
      {"a catalogue", dir_ / "cat.db", ""},
      {"a new file", dir_ / "new.db", ""},
      {"an empty file", dir_ / "empty", ""},
      {"a device", "/dev/null", ""},
      {"no catalogue", dir_ / "notes", "it is not a catalogue"},
      {"missing directory", dir_ / "no/such/x.db", std::strerror(ENOENT)},
      {"a file in the way", dir_ / "notes/x.db", std::strerror(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Asks for whole names. cat.db passes because it has no records at all; one holding base names
    // would be refused.
    b_flag = B_flag = 1;
    data_base_name = c.name.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_data_base(), c.why.empty() ? 1 : 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.why.empty() ? "" : ">>>> Data base `" + c.name + "': not written: " + c.why + "\n");
  }
  // The check leaves nothing behind.
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"cat.db", "empty", "notes"}));
}

// Without a database yet, the run holds an empty catalogue in its place
// until it writes the real one.
TEST_F(Database, LockHoldsANewCatalogue) {
  std::string path = dir_ / "new.db";
  b_flag = 1;
  B_flag = 0;
  data_base_name = path.c_str();
  lock_data_base();
  EXPECT_EQ(read_file(path), "KNSC1.0\n");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"new.db"});
  // A lock taken with flock belongs to the opened file, not to the process. This second open
  // therefore stands for another run, and its attempt must fail while the test itself holds the
  // lock.
  int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  add({"d/a", 1, 1});
  // The file found now is the placeholder this run holds, so it may be replaced, and the lock goes
  // with the write.
  ASSERT_EQ(write(path, 0), 1);
  EXPECT_EQ(read_file(path), "KNSC1.0\n1\t1\ta\n");
  close(other);
  // Given up after the write.
  other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Opened again by name, because the earlier descriptor still refers to the placeholder that the
  // new file replaced. The lock must be free on the file that has the name now.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  // There is no new.db~: the placeholder held nothing of the user's, so no copy of it is kept.
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"new.db"});
}

}  // namespace
}  // namespace kin
