#include "catalogue/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "catalogue/heads.h"
#include "catalogue/settings.h"
#include "lib/read_ahead.h"
#include "tests/scratch.h"

namespace kin {
namespace {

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
// read: the first file of a size is not opened (only checked to be
// readable, outside the ring), a later one of that size is opened and read, a later name of a file of several names is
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
  registration_options options;
  options.heads_where_sizes_meet = true;
  register_trees(1, names, options);
  set_head_pread(nullptr);
  set_ring_result(nullptr);
  auto sum = [](const std::map<std::string, int>& seen, std::initializer_list<const char*> of) {
    int n = 0;
    for (const char* name : of) n += seen.count(name) ? seen.at(name) : 0;
    return n;
  };
  EXPECT_EQ(sum(ring_seen.opens, {"a", "b"}), 1);
  EXPECT_EQ(sum(ring_seen.reads, {"a", "b"}), 1);
  EXPECT_EQ(sum(ring_seen.opens, {"c"}), 0);
  EXPECT_EQ(sum(ring_seen.reads, {"c"}), 0);
  EXPECT_EQ(sum(ring_seen.opens, {"f", "f2", "f3", "f4", "f5", "g"}), 1);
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
