#include "finder/doubles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "catalogue/content_classes.h"
#include "catalogue/filelist.h"
#include "lib/reopen.h"
#include "lib/shell_quote.h"
#include "lib/storename.h"
#include "tests/child.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using kin_test::ScopedTempDir;
using kin_test::write_file;

// True when both files open and hold the same bytes: the plain comparison
// that the class splitting must agree with.
bool same_content(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

// The report of the pairs as the plain algorithm finds them: each walked
// record with the first later walked record of its group whose content is
// equal (compared directly) and that is another file, unless it is a name
// of the last file of its set of equal files, and with the first later
// database record with its base name; a walked record that repeats an
// earlier one's name and file is left out.  In the name order of the first
// names, then of the second names, then with a walked second before a
// database record.
std::string direct_report() {
  struct Line {
    const File_Info* first;
    const File_Info* second;
    std::string text;
  };
  std::vector<Line> lines;
  File_Info* r = _file_list._ea_array;
  int n = _file_list._ea_first_free;
  auto same_group = [&](int i, int j) { return r[j].hash == r[i].hash && r[j].size == r[i].size; };
  std::vector<bool> repeat(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    for (int k = i - 1; k >= 0 && same_group(i, k); --k) {
      repeat[i] = repeat[i] || (r[k].time != 0 && r[i].time != 0 && std::string(r[k].name.text) == r[i].name.text &&
                                same_file(record_identity(&r[k]), record_identity(&r[i])));
    }
  }
  for (int i = 0; i + 1 < n; ++i) {
    if (r[i].time == 0 || repeat[i]) continue;
    // A name of the last file of its set of equal files starts no line.
    int last = -1;
    for (int j = i; j < n && same_group(i, j); ++j) {
      if (r[j].time != 0 && !repeat[j] && same_content(r[i].name.text, r[j].name.text)) last = j;
    }
    bool found = last >= 0 && same_file(record_identity(&r[i]), record_identity(&r[last]));
    for (int j = i + 1; j < n && same_group(i, j); ++j) {
      if (repeat[j] || same_file(record_identity(&r[i]), record_identity(&r[j]))) continue;
      if (r[j].time == 0) {
        if (std::string(Base_Name(&r[i].name)) == Base_Name(&r[j].name)) {
          lines.push_back({&r[i], &r[j], std::string(r[i].name.text) + " ?= " + r[j].name.text});
          break;
        }
      } else if (!found && same_content(r[i].name.text, r[j].name.text)) {
        const char* rel = r[i].time != r[j].time ? "="
                          : std::string(Base_Name(&r[i].name)) == Base_Name(&r[j].name) ? "==="
                                                                                          : "==";
        lines.push_back({&r[i], &r[j], std::string(r[i].name.text) + " " + rel + " " + r[j].name.text});
        found = true;
      }
    }
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (int c = compare_name_texts(a.first->name.text, b.first->name.text); c != 0) return c < 0;
    if (int c = compare_name_texts(a.second->name.text, b.second->name.text); c != 0) return c < 0;
    return (a.second->time == 0) < (b.second->time == 0);
  });
  std::string report;
  for (const Line& l : lines) report += l.text + "\n";
  return report;
}

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override { Ext_Array_Discard(&_file_list); }
  void TearDown() override {
    Ext_Array_Discard(&_file_list);
    v_flag = 0;
  }
  void add(const std::string& name, uint64_t size, int32_t time, uint32_t hash = 77) {
    *Ext_Array_Add(&_file_list) = File_Info{Stored_Name_from_String(name.c_str()), size, time, hash};
  }
  // A walked record as registration makes it: with the identity of the
  // file now under `name`, when there is one.
  void add_walked(const std::string& name, uint64_t size, int32_t time, uint32_t hash = 77) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return add(name, size, time, hash);
    *Ext_Array_Add(&_file_list) = File_Info{stored_name_with_identity(name.c_str(), &st), size, time, hash};
  }
  std::string report() {
    Sort_File_List();
    testing::internal::CaptureStdout();
    Produce_Doubles();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  void large_groups_match_direct_comparison();
  ScopedTempDir dir_;
};

TEST_F(Pairing, ChainOfEqualFilesAndRelations) {
  // x, y, z equal (newest first by the default letters), w differs.
  const std::string same(20000, 's');
  write_file(dir_ / "x", same);
  write_file(dir_ / "y", same);
  write_file(dir_ / "z", same);
  std::string other = same;
  other[15000] = 'o';
  write_file(dir_ / "w", other);
  add(dir_ / "x", same.size(), 30);
  add(dir_ / "y", same.size(), 20);
  add(dir_ / "w", same.size(), 25);
  add(dir_ / "z", same.size(), 10);
  EXPECT_EQ(report(), dir_ / "x" + " = " + (dir_ / "y") + "\n" + (dir_ / "y") + " = " + (dir_ / "z") + "\n");
}

TEST_F(Pairing, VerboseBlocksAndDatabaseMatches) {
  write_file(dir_ / "a/f", "same");
  write_file(dir_ / "b/f", "same");
  add(dir_ / "a/f", 4, 9);
  add(dir_ / "b/f", 4, 9);
  add("f", 4, 0);
  add("g", 4, 0);
  v_flag = 1;
  std::string a = dir_ / "a/f", b = dir_ / "b/f";
  // b/f sorts first in the catalogue (reverse name order at equal time,
  // depth and length); in the report its two pairs come in the name order
  // of their second names.
  EXPECT_EQ(report(), "File " + a + "\nmay be equal to\nfile f\n\n" +
                          "File " + b + "\nis equal to and has the same modification time and base name as\nfile " +
                          a + "\n\n" + "File " + b + "\nmay be equal to\nfile f\n\n");
}

TEST_F(Pairing, MissingFilesAndTimeZeroRecordsAreNeverCompared) {
  write_file(dir_ / "a", "data");
  write_file(dir_ / "b", "data");
  add(dir_ / "a", 4, 5);
  add(dir_ / "gone", 4, 5);
  add(dir_ / "b", 4, 0);  // time 0: matched by base name only
  EXPECT_EQ(report(), "");
}

// The class splitting must give exactly the pairs of the direct algorithm on
// groups of every shape: all equal, all different, mixed classes, equal
// heads with late differences, different lengths on disk, names of one
// file (hard links) and names walked twice.
// With a small memory budget large classes are split in batches, with
// few kept chunks, and members that share a chunk's hash but met no kept
// chunk are read again; the pairs must not change.  Nor when every chunk
// has the same hash: then only the bytes tell the members apart.
TEST_F(Pairing, LargeGroupsMatchDirectComparison) {
  const struct {
    const char* name;
    digest_fn digest;
  } digests[] = {{"XXH3", nullptr}, {"all chunks hash alike", [](const void*, size_t) -> uint64_t { return 42; }}};
  for (const auto& d : digests) {
    set_compare_digest(d.digest);
    for (size_t budget : {size_t{0}, size_t{8} << 10, size_t{40} << 10}) {
      SCOPED_TRACE(std::string(d.name) + ", chunk memory " + std::to_string(budget));
      set_class_memory(budget);
      large_groups_match_direct_comparison();
    }
  }
  set_class_memory(0);
  set_compare_digest(nullptr);
}

void Pairing::large_groups_match_direct_comparison() {
  std::mt19937 rng(2024);
  for (int round = 0; round < 24; ++round) {
    Ext_Array_Discard(&_file_list);
    ScopedTempDir trees;
    int members = 2 + static_cast<int>(rng() % 40);
    int classes = 1 + static_cast<int>(rng() % 6);
    size_t size = round % 3 == 0 ? 1 + rng() % 300 : 1 + rng() % 200000;
    std::vector<std::string> contents;
    for (int c = 0; c < classes; ++c) {
      std::string s(size, '\0');
      for (auto& ch : s) ch = static_cast<char>('a' + rng() % 3);
      // Late differences: every class shares its head with class 0.
      if (c > 0 && !contents.empty()) {
        size_t head = std::min<size_t>(size - 1, rng() % (size + 1));
        std::copy(contents[0].begin(), contents[0].begin() + static_cast<long>(head), s.begin());
        // Some differ only in the middle: the same last bytes too.
        if (rng() % 2 == 0 && size > 4096) std::copy(contents[0].end() - 2048, contents[0].end(), s.end() - 2048);
      }
      contents.push_back(s);
    }
    std::vector<std::string> written;
    for (int m = 0; m < members; ++m) {
      std::string name = trees / ("d" + std::to_string(m % 5) + "/f" + std::to_string(m));
      std::string body = contents[rng() % contents.size()];
      if (rng() % 10 == 0) body += "grown";  // longer on disk than catalogued
      if (rng() % 10 == 0) body.resize(body.size() / 2);  // shrunk
      if (!written.empty() && rng() % 5 == 0) {  // another name of an earlier file
        kin_test::make_dirs(name.substr(0, name.rfind('/')));
        ASSERT_EQ(::link(written[rng() % written.size()].c_str(), name.c_str()), 0) << name;
      } else if (rng() % 15 != 0) {  // else: vanished
        write_file(name, body);
        written.push_back(name);
      }
      const int32_t time = 1 + static_cast<int32_t>(rng() % 3);
      add_walked(name, size, time);
      if (rng() % 8 == 0) add_walked(name, size, time);  // walked twice
      if (rng() % 6 == 0) add("f" + std::to_string(m), size, 0);
    }
    Sort_File_List();
    std::string expected = direct_report();
    ASSERT_EQ(report(), expected) << "round " << round;
  }
}

// Walked records meet the database records of their group by a scan in
// small groups and through an index of base names in large ones: both give
// each walked record the first database record with its base name, among
// records of whole names that share their base names.
TEST_F(Pairing, DatabaseMatchesAreAlikeInSmallAndLargeGroups) {
  static const struct {
    int walked;
    int records;
  } cases[] = {{1, 3}, {1, 900}, {1, 3000}, {4, 9}, {30, 30}, {40, 40}, {3, 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.walked) + " walked, " + std::to_string(c.records) + " database records");
    Ext_Array_Discard(&_file_list);
    for (int k = 0; k < c.walked; ++k)
      add("/walked/w" + std::to_string(k) + "/b" + std::to_string(k % 13), 10, 1 + k % 3, 5);
    for (int j = 0; j < c.records; ++j)
      add("d" + std::to_string(j % 7) + "/b" + std::to_string(j % 17), 10, 0, 5);
    Sort_File_List();
    std::string expected = direct_report();
    EXPECT_NE(expected.find(" ?= "), std::string::npos);
    EXPECT_EQ(report(), expected);
  }
}

// Reads that comparisons make, by requested size.
std::map<size_t, int> reads_by_size;
ssize_t counting_pread(int fd, void* buf, size_t count, off_t offset) {
  ++reads_by_size[count];
  return ::pread(fd, buf, count, offset);
}

// A class that stays together reads ever larger chunks up to the largest,
// and keeps reading at that size to the end however long the files are.
TEST_F(Pairing, LongEqualFilesAreReadInLargestChunks) {
  constexpr off_t kSize = 300LL << 20;  // sparse: all zero bytes
  for (const char* name : {"a", "b"}) {
    write_file(dir_ / name, "");
    ASSERT_EQ(::truncate((dir_ / name).c_str(), kSize), 0);
    add(dir_ / name, kSize, 7, 1);
  }
  reads_by_size.clear();
  set_compare_pread(counting_pread);
  std::string got = report();
  set_compare_pread(nullptr);
  EXPECT_EQ(got, dir_ / "b" + " == " + (dir_ / "a") + "\n");
  constexpr size_t kLargest = 1u << 20;
  int small = 0, total = 0;
  for (const auto& [size, count] : reads_by_size) {
    total += count;
    if (size < kLargest) small += count;
    EXPECT_LE(size, kLargest);
  }
  // Growing from the first chunk takes a few rounds; the end one more.
  EXPECT_LE(small, 2 * 6) << "reads below the largest chunk";
  EXPECT_LE(total, 2 * (300 + 6));
}

// Reads by descriptor, with a way to make them deliver less than asked
// (as an interrupted read of a regular file may) or fail once with EINTR.
std::map<int, int> reads_by_fd;
size_t read_cap = 0;  // 0: no cap
bool interrupt_next = false;
ssize_t shaped_pread(int fd, void* buf, size_t count, off_t offset) {
  ++reads_by_fd[fd];
  if (interrupt_next) {
    interrupt_next = false;
    errno = EINTR;
    return -1;
  }
  return ::pread(fd, buf, read_cap == 0 ? count : std::min(count, read_cap), offset);
}

// A small file is read in one call: a short count at the size the walk
// recorded is its end, and the first round reads whole small files without
// a look at their end first.  A short count before that size is not the
// end: the file is read on until a read returns nothing, so a file that
// shrank or a read cut short is still told apart.
TEST_F(Pairing, SmallFilesTakeOneReadEach) {
  const std::string body(3000, 'q');
  const struct {
    const char* what;
    int members;
    const char* last_body;  // null: the same as the others
    size_t cap;
    bool interrupt;
    int reads;  // calls in all
    bool all_paired;
  } cases[] = {
      {"two equal files", 2, nullptr, 0, false, 2, true},
      {"four equal files", 4, nullptr, 0, false, 4, true},
      {"one of three shrank", 3, "qqq", 0, false, 4, false},
      {"reads cut short", 2, nullptr, 1000, false, 6, true},
      {"a read interrupted", 2, nullptr, 0, true, 3, true},
  };
  for (const auto& c : cases) {
    Ext_Array_Discard(&_file_list);
    ScopedTempDir tree;
    std::vector<std::string> names;
    for (int m = 0; m < c.members; ++m) {
      names.push_back(tree / ("d" + std::to_string(m) + "/f"));
      write_file(names.back(), m + 1 == c.members && c.last_body != nullptr ? c.last_body : body);
      add(names.back(), body.size(), 5);
    }
    reads_by_fd.clear();
    read_cap = c.cap;
    interrupt_next = c.interrupt;
    set_compare_pread(shaped_pread);
    std::string got = report();
    set_compare_pread(nullptr);
    read_cap = 0;
    int reads = 0;
    for (const auto& [fd, count] : reads_by_fd) reads += count;
    EXPECT_EQ(reads, c.reads) << c.what;
    int pairs = static_cast<int>(std::count(got.begin(), got.end(), '\n'));
    EXPECT_EQ(pairs, c.all_paired ? c.members - 1 : c.members - 2) << c.what << ":\n" << got;
  }
}

// The report is in the name order of the first records, whatever bytes the
// names hold where they first differ: separators and dots (which sort
// before other bytes), bytes above 127 (which sort as negative values),
// names that end early and names that share their first bytes past those
// that the sort looks at first.
TEST_F(Pairing, ReportIsInNameOrder) {
  std::mt19937 rng(7);
  const std::string alphabet = std::string("/\\.az09-") + "\xc3\xa9\x80\xff";
  std::vector<std::string> firsts;
  for (int k = 0; k < 400; ++k) {
    std::string name = "/common/prefix/";
    if (k % 4 == 0) name += "same-head-of-twelve";
    size_t len = rng() % 14;
    for (size_t i = 0; i < len; ++i) name += alphabet[rng() % alphabet.size()];
    name += "/b" + std::to_string(k);
    firsts.push_back(name);
    // A walked record and a database record of its base name: paired
    // without reading any file.
    add(name, 10, 3, 1000 + static_cast<uint32_t>(k));
    add("b" + std::to_string(k), 10, 0, 1000 + static_cast<uint32_t>(k));
  }
  std::sort(firsts.begin(), firsts.end(),
            [](const std::string& a, const std::string& b) { return compare_name_texts(a.c_str(), b.c_str()) < 0; });
  std::string expected;
  // (Names with bytes outside UTF-8 are written quoted.)
  for (const std::string& name : firsts) expected += line_form(name) + " ?= " + name.substr(name.rfind('/') + 1) + "\n";
  EXPECT_EQ(report(), expected);
}

// Registers the walk of `operand`, runs `change` on the tree, and reports.
std::string report_after(const std::string& operand, const std::function<void()>& change) {
  Ext_Array_Discard(&_file_list);
  char* names[] = {const_cast<char*>(operand.c_str())};
  Register_All_Directories(1, names);
  change();
  Sort_File_List();
  testing::internal::CaptureStdout();
  Produce_Doubles();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Between the walk and the comparison a name may come to lead elsewhere:
// through a link put in at any level below the operand, or to another file.
// Such a record pairs with nothing, for the comparison would not read the
// file catalogued (x/f reached through a link to y is y/f, its own twin).
// A link named as the operand is followed, before and after the walk.
TEST_F(Pairing, ComparesOnlyTheFilesCatalogued) {
  auto sh = [](const std::string& command) {
    kin_test::Result r = kin_test::run({"/bin/sh", "-c", command});
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
  };
  const std::string r = dir_ / "r";
  const struct {
    const char* what;
    const char* operand;  // below the scratch directory
    const char* change;   // shell command run in r after the walk
    bool paired;
  } cases[] = {
      {"nothing changed", "r", "true", true},
      {"directory swapped for a link to its twin's", "r", "mv x x.old && ln -s y x", false},
      {"directory swapped for a link to itself", "r", "mv x x.old && ln -s x.old x", false},
      {"file swapped for an equal copy", "r", "mv x/f x/f.old && cp y/f x/f", false},
      {"file swapped for a link to its twin", "r", "rm x/f && ln -s ../y/f x/f", false},
      {"directory swapped for an equal copy", "r", "mv x x.old && cp -a x.old x", false},
      {"linked operand, nothing changed", "rl", "true", true},
      {"linked operand, directory swapped for a link", "rl", "mv x x.old && ln -s y x", false},
      {"linked operand, operand moved on to a copy", "rl", "cd .. && cp -a r r2 && ln -sfn r2 rl", false},
  };
  // openat2 as the kernel has it, one directory at a time, and openat2
  // missing or forbidden (which must lead to the steps).
  openat2_fn missing = [](int, const char*, struct open_how*, size_t) -> long {
    errno = ENOSYS;
    return -1;
  };
  openat2_fn forbidden = [](int, const char*, struct open_how*, size_t) -> long {
    errno = EPERM;
    return -1;
  };
  const struct {
    const char* name;
    bool by_steps;
    openat2_fn call;
  } modes[] = {{"openat2", false, nullptr},
               {"by steps", true, nullptr},
               {"no openat2", false, missing},
               {"openat2 forbidden", false, forbidden}};
  for (const auto& mode : modes) {
    set_open_by_steps(mode.by_steps);
    set_openat2(mode.call);
    for (const auto& c : cases) {
      sh("rm -rf " + dir_.path() + "/* && mkdir -p " + r + "/x " + r + "/y && echo same >" + r +
         "/x/f && echo same >" + r + "/y/f && touch -d @1000 " + r + "/x/f " + r + "/y/f && ln -s r " +
         (dir_ / "rl"));
      std::string op = dir_ / c.operand;
      std::string got = report_after(op, [&] { sh("cd " + r + " && " + c.change); });
      std::string expected = c.paired ? op + "/y/f === " + op + "/x/f\n" : "";
      EXPECT_EQ(got, expected) << c.what << ", " << mode.name;
    }
  }
  set_open_by_steps(false);
  set_openat2(nullptr);
}

// A walked file of time 0 (1970-01-01 00:00:00) is compared and paired as
// walked; database records of its group still follow the walked ones.
TEST_F(Pairing, WalkedFilesOfTimeZeroAreCompared) {
  for (const char* name : {"d/a", "e/a", "f/z"}) {
    write_file(dir_ / name, "epoch");
    kin_test::set_mtime(dir_ / name, 0);
  }
  std::string got = report_after(dir_.path(), [&] {
    *Ext_Array_Add(&_file_list) = File_Info{Stored_Name_from_String("a"), 5, 0,
                                            fingerprint(reinterpret_cast<const unsigned char*>("epoch"), 5)};
  });
  std::string d = dir_ / "d", e = dir_ / "e", f = dir_ / "f";
  // Reverse name order at equal time, depth and length: f/z, e/a, d/a.
  EXPECT_EQ(got, d + "/a ?= a\n" + e + "/a === " + d + "/a\n" + e + "/a ?= a\n" + f + "/z == " + e + "/a\n");
}

}  // namespace
}  // namespace kin
