#include "catalogue/filelist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "catalogue/heads.h"
#include "catalogue/settings.h"
#include "lib/read_ahead.h"
#include "tests/scratch.h"

namespace kin {
namespace {

TEST(Fingerprint, WorkedValues) {
  static const struct {
    std::string bytes;
    uint32_t expected;
  } cases[] = {
      {"abc", 36509766u},
      {std::string(1, '\xff'), 4294967295u},
      {std::string(1, '\0'), 1u},
      {std::string(10240, '\0'), 1u},
      {"", 1u},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(fingerprint(p, c.bytes.size()), c.expected) << "bytes of length " << c.bytes.size();
    EXPECT_EQ(fingerprint_serial(p, c.bytes.size()), c.expected) << "bytes of length " << c.bytes.size();
  }
}

// The dot product must equal the byte loop for every length it can meet.
TEST(Fingerprint, DotProductEqualsByteLoopForEveryLength) {
  std::mt19937 rng(613);
  std::vector<unsigned char> buf(kFingerprintBytes);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  for (size_t n = 0; n <= kFingerprintBytes; ++n) {
    // A fresh random start for each length keeps the cases independent.
    size_t at = rng() % 64;
    std::vector<unsigned char> data(buf.begin() + static_cast<long>(std::min(at, kFingerprintBytes - n)),
                                    buf.begin() + static_cast<long>(std::min(at, kFingerprintBytes - n) + n));
    ASSERT_EQ(fingerprint(data.data(), n), fingerprint_serial(data.data(), n)) << "length " << n;
  }
}

TEST(Fingerprint, OnlyTheFirstBytesCount) {
  std::vector<unsigned char> a(kFingerprintBytes + 100, 'x');
  std::vector<unsigned char> b = a;
  b[kFingerprintBytes + 5] = 'y';
  EXPECT_EQ(fingerprint(a.data(), kFingerprintBytes), fingerprint(b.data(), kFingerprintBytes));
}

struct record_fields {
  uint32_t hash;
  uint64_t size;
  int32_t time;
  const char* name;
  uint32_t tag = 0;  // a walked file's identity; 0 with time 0: a database record
};

File_Info make(const record_fields& s) {
  File_Info r{Stored_Name_from_String(s.name), s.size, s.time, s.hash};
  r.name.tag = s.tag;
  return r;
}

class CatalogueOrder : public ::testing::Test {
 protected:
  void TearDown() override { sort_preference = "tdla"; }
};

TEST_F(CatalogueOrder, RulesInTurn) {
  static const struct {
    const char* letters;
    record_fields a, b;
    int expected;
    const char* why;
  } cases[] = {
      {"tdla", {1, 100, 5, "a"}, {4294967295u, 1, 5, "b"}, -1, "fingerprint as unsigned decides first"},
      {"tdla", {7, 2, 5, "a"}, {7, 1, 5, "b"}, 1, "then the size, smaller first"},
      {"tdla", {7, 1, 0, "z"}, {7, 1, 5, "a"}, 1, "a database record goes after a walked one"},
      {"tdla", {7, 1, 5, "a"}, {7, 1, 0, "z"}, -1, "a walked record goes before a database one"},
      {"t", {7, 1, 0, "a"}, {7, 1, 0, "b"}, 1, "two database records: reverse name order"},
      {"tdla", {7, 1, 9, "a"}, {7, 1, 5, "b"}, -1, "t: newer first"},
      {"tdla", {7, 1, 5, "x/y/a"}, {7, 1, 5, "x/b"}, -1, "d at equal time: deeper first"},
      {"tdla", {7, 1, 5, "x/aa"}, {7, 1, 5, "x/b"}, -1, "l at equal depth: longer first"},
      {"tdla", {7, 1, 5, "x/a"}, {7, 1, 5, "x/b"}, 1, "a: reverse name order"},
      {"", {7, 1, 5, "a"}, {7, 1, 9, "b"}, 1, "no letters: reverse name order, time ignored"},
      {"at", {7, 1, 5, "b"}, {7, 1, 9, "a"}, -1, "'a' ends the walk before 't'"},
      {"xyz", {7, 1, 5, "b"}, {7, 1, 9, "a"}, -1, "unknown letters skipped"},
      {"T", {7, 1, 5, "b"}, {7, 1, 9, "a"}, -1, "capital letters skipped"},
      {"l", {7, 1, 5, "ab"}, {7, 1, 5, "ac"}, 1, "equal lengths fall to reverse name order"},
      {"tdla", {7, 1, -5, "a"}, {7, 1, 5, "b"}, 1, "times compare as signed numbers"},
      {"tdla", {7, 1, 5, "a/b"}, {7, 1, 5, "a/b"}, 0, "the same name compares equal"},
      {"tdla", {7, 1, 0, "a", 9}, {7, 1, 0, "z"}, -1, "a walked record of time 0 goes before a database one"},
      {"tdla", {7, 1, 0, "a", 9}, {7, 1, 5, "b", 3}, 1, "a walked record of time 0 is older than one of 5"},
      {"tdla", {7, 1, 0, "x/y/a", 9}, {7, 1, 0, "x/b", 3}, -1, "equal walked times 0: deeper first"},
  };
  for (const auto& c : cases) {
    sort_preference = c.letters;
    File_Info a = make(c.a);
    File_Info b = make(c.b);
    EXPECT_EQ(file_info_compare(&a, &b), c.expected) << c.why;
    EXPECT_EQ(file_info_compare(&b, &a), -c.expected) << c.why << " (swapped)";
  }
}

// std::sort needs a strict weak order: check antisymmetry and transitivity
// on random triples drawn from a small space so that ties are common.
TEST_F(CatalogueOrder, IsAStrictWeakOrder) {
  static const char* names[] = {"a", "b", "a/b", "a.b", "a\\b", "x/y/z", "ab", "é", "./a", ""};
  static const char* letter_sets[] = {"tdla", "", "l", "dt", "at", "q"};
  std::mt19937 rng(1);
  auto random_record = [&] {
    return make({static_cast<uint32_t>(rng() % 2), rng() % 2, static_cast<int32_t>(rng() % 3),
                 names[rng() % (sizeof names / sizeof *names)]});
  };
  for (const char* letters : letter_sets) {
    sort_preference = letters;
    for (int k = 0; k < 3000; ++k) {
      File_Info a = random_record(), b = random_record(), c = random_record();
      int ab = file_info_compare(&a, &b), bc = file_info_compare(&b, &c), ac = file_info_compare(&a, &c);
      ASSERT_EQ(ab, -file_info_compare(&b, &a)) << letters;
      if (ab < 0 && bc < 0) {
        ASSERT_LT(ac, 0) << letters;
      }
      if (ab == 0 && bc == 0) {
        ASSERT_EQ(ac, 0) << letters;
      }
    }
  }
}

TEST_F(CatalogueOrder, SortGroupsByFingerprintAndSize) {
  Ext_Array_Discard(&_file_list);
  const record_fields specs[] = {
      {9, 1, 5, "d1"}, {3, 2, 5, "c"}, {3, 1, 0, "db"}, {3, 1, 7, "new"}, {3, 1, 2, "old"}, {9, 1, 5, "d2"},
  };
  for (const auto& s : specs) *Ext_Array_Add(&_file_list) = make(s);
  sort_preference = "tdla";
  Sort_File_List();
  std::vector<std::string> got;
  for (int i = 0; i < _file_list._ea_first_free; ++i) got.push_back(_file_list._ea_array[i].name.text);
  EXPECT_EQ(got, (std::vector<std::string>{"new", "old", "db", "c", "d2", "d1"}));
  Ext_Array_Discard(&_file_list);
}

// Registration marks every walked record with its file's identity, so that
// a file dated 1970-01-01 00:00:00 is no database record.
TEST(Registration, RecordsTheIdentityOfEveryFile) {
  kin_test::ScopedTempDir dir;
  kin_test::write_file(dir / "old", "data");
  kin_test::set_mtime(dir / "old", 0);
  kin_test::write_file(dir / "new", "data");
  Ext_Array_Discard(&_file_list);
  std::string operand = dir.path();
  char* names[] = {operand.data()};
  Register_All_Directories(1, names);
  ASSERT_EQ(_file_list._ea_first_free, 2);
  for (int i = 0; i < 2; ++i) {
    const File_Info& r = _file_list._ea_array[i];
    struct stat st;
    ASSERT_EQ(::lstat(r.name.text, &st), 0);
    EXPECT_EQ(r.time, static_cast<int32_t>(st.st_mtime)) << r.name.text;
    file_id kept = record_identity(&r);
    EXPECT_TRUE(kept.known) << r.name.text;
    EXPECT_EQ(kept.dev, static_cast<uint64_t>(st.st_dev)) << r.name.text;
    EXPECT_EQ(kept.ino, static_cast<uint64_t>(st.st_ino)) << r.name.text;
    EXPECT_NE(r.name.tag, 0u) << r.name.text;
    EXPECT_FALSE(is_database_record(&r)) << r.name.text;
  }
  Ext_Array_Discard(&_file_list);
}

// The identity goes into the record and comes back whole, whatever the
// numbers: devices that need the wide form (0, all ones in 32 bits, above
// 32 bits), inode numbers of every length up to 64 bits.  The name and
// the names stored around it are untouched.
TEST(Registration, IdentitiesComeBackWhole) {
  static const struct {
    uint64_t dev, ino;
  } cases[] = {
      {1, 0},
      {0x801, 2},
      {0x801, 127},
      {0x801, 128},
      {0xfe00, 10953337},
      {0xfffffffe, 0xffffffffull},
      {0, 5},
      {0xffffffff, 5},
      {0x100000000ull, 1ull << 40},
      {~0ull, ~0ull},
      {0x12345678, 0x8000000000000000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dev) + ":" + std::to_string(c.ino));
    struct stat st {};
    st.st_dev = static_cast<dev_t>(c.dev);
    st.st_ino = static_cast<ino_t>(c.ino);
    Stored_Name before = Stored_Name_from_String("before");
    File_Info r{stored_name_with_identity("d/name", &st), 1, 1, 1};
    Stored_Name after = Stored_Name_from_String("after");
    file_id id = record_identity(&r);
    EXPECT_TRUE(id.known);
    EXPECT_EQ(id.dev, c.dev);
    EXPECT_EQ(id.ino, c.ino);
    EXPECT_NE(r.name.tag, 0u);
    EXPECT_STREQ(r.name.text, "d/name");
    EXPECT_EQ(r.name.length, 6);
    EXPECT_EQ(r.name.depth, 1);
    EXPECT_STREQ(before.text, "before");
    EXPECT_STREQ(after.text, "after");
    EXPECT_TRUE(same_file(id, file_identity(&st)));
  }
  File_Info database{Stored_Name_from_String("d/name"), 1, 0, 1};
  EXPECT_FALSE(record_identity(&database).known);
  EXPECT_FALSE(same_file(record_identity(&database), record_identity(&database)));
}

// A name of the longest length still takes its identity along, also when
// it fills a block.
TEST(Registration, LongestNameKeepsItsIdentity) {
  struct stat st {};
  st.st_dev = 0;  // the wide form: the longest tail
  st.st_ino = ~0ull;
  std::string longest(10239, 'n');
  File_Info r{stored_name_with_identity(longest.c_str(), &st), 1, 1, 1};
  File_Info next{stored_name_with_identity("x", &st), 1, 1, 1};
  EXPECT_EQ(std::string(r.name.text), longest);
  EXPECT_EQ(record_identity(&r).ino, ~0ull);
  EXPECT_EQ(record_identity(&r).dev, 0u);
  EXPECT_EQ(record_identity(&next).ino, ~0ull);
  EXPECT_STREQ(next.name.text, "x");
}

// The comparison opens only the file the walk catalogued: the device and
// inode number must both be the ones registered, all their bits.  An inode
// number that differs in a bit of each half differs.
TEST(Registration, OpeningChecksTheWholeIdentity) {
  kin_test::ScopedTempDir dir;
  const std::string path = dir / "f";
  kin_test::write_file(path, "data");
  struct stat real;
  ASSERT_EQ(::stat(path.c_str(), &real), 0);
  static const struct {
    const char* what;
    uint64_t ino_flip;
    uint64_t dev_flip;
    bool opens;
  } cases[] = {
      {"the file registered", 0, 0, true},
      {"another inode number, a bit of each half", 0x100000001ull, 0, false},
      {"another inode number, a high bit", 1ull << 40, 0, false},
      {"another device", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ext_Array_Discard(&_file_list);
    struct stat registered = real;
    registered.st_ino ^= static_cast<ino_t>(c.ino_flip);
    registered.st_dev ^= static_cast<dev_t>(c.dev_flip);
    register_file(str2Fname(path.c_str()), nullptr, &registered);
    ASSERT_EQ(_file_list._ea_first_free, 1);
    errno = 0;
    int fd = open_catalogued(&_file_list._ea_array[0]);
    if (c.opens) {
      EXPECT_GE(fd, 0) << std::strerror(errno);
    } else {
      EXPECT_LT(fd, 0);
      EXPECT_EQ(errno, ESTALE);
    }
    if (fd >= 0) ::close(fd);
  }
  Ext_Array_Discard(&_file_list);
}

// What the ring delivers for a file's open and read, and what registration
// makes of it: a failed read is reported with its error and nothing is
// registered, as for a file that does not open; a read cut short by a
// signal is made again by the visit.
std::string failing_name;
ring_result failing_call;
int failing_result;
int fail_one(ring_result what, const char* name, int result) {
  return what == failing_call && failing_name == name ? failing_result : result;
}

TEST(Registration, FailedReadsAheadAreNotRegistered) {
  if (!read_ahead::available()) GTEST_SKIP() << "no io_uring here";
  kin_test::ScopedTempDir dir;
  kin_test::write_file(dir / "t/bad", "abc");
  kin_test::write_file(dir / "t/good", "abc");
  static const struct {
    const char* what;
    const char* name;  // the entry whose result is changed
    ring_result call;
    int result;
    const char* err;  // T stands for the tree
    int records;
  } cases[] = {
      {"the read fails", "bad", ring_result::kRead, -EIO, "could not read file T/bad: Input/output error\n", 1},
      {"the read is refused", "bad", ring_result::kRead, -EISDIR, "could not read file T/bad: Is a directory\n", 1},
      {"the open fails", "bad", ring_result::kOpen, -EACCES, "could not open file T/bad\n", 1},
      {"the read is interrupted", "bad", ring_result::kRead, -EINTR, "", 2},
      {"nothing fails", "", ring_result::kRead, -EIO, "", 2},
  };
  const std::string tree = dir / "t";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ext_Array_Discard(&_file_list);
    failing_name = c.name;
    failing_call = c.call;
    failing_result = c.result;
    set_ring_result(fail_one);
    char* names[] = {const_cast<char*>(tree.c_str())};
    testing::internal::CaptureStderr();
    Register_All_Directories(1, names);
    std::string err = testing::internal::GetCapturedStderr();
    set_ring_result(nullptr);
    for (size_t at; (at = err.find(tree)) != std::string::npos;) err.replace(at, tree.size(), "T");
    EXPECT_EQ(err, c.err);
    ASSERT_EQ(_file_list._ea_first_free, c.records);
    for (int i = 0; i < c.records; ++i) {
      EXPECT_EQ(_file_list._ea_array[i].hash, 36509766u) << _file_list._ea_array[i].name.text;
    }
  }
  Ext_Array_Discard(&_file_list);
}

// What the ring does for each file when only the heads a pair may need are
// read: the first file of a size is opened and not read, a later one of
// that size is opened and read, a later name of a file of several names is
// left alone; the heads left unread of sizes met are read after the walk,
// each file once.  Every record ends with the fingerprint of its bytes, or
// 0 where its size is its own.
struct ring_counts {
  std::map<std::string, int> opens, reads;
};
ring_counts ring_seen;
int count_ring(ring_result what, const char* name, int result) {
  ++(what == ring_result::kOpen ? ring_seen.opens : ring_seen.reads)[name];
  return result;
}
int late_reads = 0;
ssize_t counting_pread(int fd, void* buf, size_t count, off_t offset) {
  ++late_reads;
  return ::pread(fd, buf, count, offset);
}

TEST(Registration, TheRingReadsOnlyWhereSizesMeet) {
  if (!read_ahead::available()) GTEST_SKIP() << "no io_uring here";
  kin_test::ScopedTempDir dir;
  for (const auto& [name, content] : std::vector<std::pair<const char*, const char*>>{
           {"a", "abc"}, {"b", "abd"}, {"c", "of its own size"}, {"f", "same"}, {"g", "same"}})
    kin_test::write_file(dir / ("t/" + std::string(name)), content);
  for (const char* link : {"f2", "f3", "f4", "f5"})
    ASSERT_EQ(::link((dir / "t/f").c_str(), (dir / ("t/" + std::string(link))).c_str()), 0);
  const std::string tree = dir / "t";
  char* names[] = {const_cast<char*>(tree.c_str())};
  Ext_Array_Discard(&_file_list);
  ring_seen = {};
  late_reads = 0;
  set_ring_result(count_ring);
  set_head_pread(counting_pread);
  set_heads_where_sizes_meet(true);
  Register_All_Directories(1, names);
  set_heads_where_sizes_meet(false);
  set_head_pread(nullptr);
  set_ring_result(nullptr);
  auto sum = [](const std::map<std::string, int>& seen, std::initializer_list<const char*> of) {
    int n = 0;
    for (const char* name : of) n += seen.count(name) ? seen.at(name) : 0;
    return n;
  };
  EXPECT_EQ(sum(ring_seen.opens, {"a", "b"}), 2);
  EXPECT_EQ(sum(ring_seen.reads, {"a", "b"}), 1);
  EXPECT_EQ(sum(ring_seen.opens, {"c"}), 1);
  EXPECT_EQ(sum(ring_seen.reads, {"c"}), 0);
  EXPECT_EQ(sum(ring_seen.opens, {"f", "f2", "f3", "f4", "f5", "g"}), 2);
  EXPECT_EQ(sum(ring_seen.reads, {"f", "f2", "f3", "f4", "f5", "g"}), 1);
  EXPECT_EQ(late_reads, 2) << "one of a and b, one of f and g";
  ASSERT_EQ(_file_list._ea_first_free, 9);
  for (int i = 0; i < _file_list._ea_first_free; ++i) {
    const File_Info& r = _file_list._ea_array[i];
    std::string content = kin_test::read_file(r.name.text);
    uint32_t expected = r.name.text == dir / "t/c" ? 0 : fingerprint(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    EXPECT_EQ(r.hash, expected) << r.name.text;
  }
  Ext_Array_Discard(&_file_list);
}

}  // namespace
}  // namespace kin
