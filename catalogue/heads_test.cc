#include "catalogue/heads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/child.h"
#include "tests/scratch.h"

namespace kin {
namespace {

// Registers the tree at `root` and returns its records (as pointers into
// _file_list, which then stops growing).
std::vector<File_Info*> registered(const std::string& root) {
  Ext_Array_Discard(&_file_list);
  std::string operand = root;
  char* names[] = {operand.data()};
  Register_All_Directories(1, names);
  std::vector<File_Info*> records;
  for (int i = 0; i < _file_list._ea_first_free; ++i) records.push_back(&_file_list._ea_array[i]);
  return records;
}

struct seen {
  std::string name;
  head_result result;
};

std::vector<seen> heads_of(const std::vector<File_Info*>& records) {
  std::vector<seen> got;
  read_heads(records.data(), records.size(), [&](File_Info* r, const head_result& result) {
    got.push_back(seen{Name_from_Stored_Name(&r->name), result});
  });
  return got;
}

// Each head read later gives the fingerprint the walk took, in the order
// the records were given.
TEST(Heads, AreTheFingerprintsTheWalkWouldTake) {
  kin_test::ScopedTempDir dir;
  const std::string contents[] = {"abc", std::string(1, '\xff'), std::string(20000, 'z') + "tail",
                                  std::string(10240, '\0'), "x"};
  for (size_t k = 0; k < 150; ++k)
    kin_test::write_file(dir / ("d" + std::to_string(k % 7) + "/f" + std::to_string(k)),
                         contents[k % 5] + std::string(k % 3, 'p'));
  std::vector<File_Info*> records = registered(dir.path());
  ASSERT_EQ(records.size(), 150u);
  std::vector<uint32_t> walked;
  for (File_Info* r : records) walked.push_back(r->hash);
  std::vector<seen> got = heads_of(records);
  ASSERT_EQ(got.size(), records.size());
  for (size_t k = 0; k < records.size(); ++k) {
    SCOPED_TRACE(got[k].name);
    EXPECT_EQ(got[k].name, Name_from_Stored_Name(&records[k]->name));
    EXPECT_TRUE(got[k].result.opened);
    EXPECT_EQ(got[k].result.error, 0);
    EXPECT_EQ(got[k].result.hash, walked[k]);
  }
  Ext_Array_Discard(&_file_list);
}

ssize_t failing_pread(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

// A file that went since the walk, one that is another file now, and one
// whose read fails: each is said so, with its error, and the others are
// read as usual.
TEST(Heads, SayWhatCouldNotBeRead) {
  static const struct {
    const char* what;
    bool fail_reads;
    int error;
    bool opened;
  } cases[] = {
      {"removed since the walk", false, ENOENT, false},
      {"another file under the name", false, ESTALE, false},
      {"the read fails", true, EIO, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kin_test::ScopedTempDir dir;
    kin_test::write_file(dir / "t/a", "abc");
    std::vector<File_Info*> records = registered(dir / "t");
    ASSERT_EQ(records.size(), 1u);
    if (c.error == ENOENT) {
      ASSERT_EQ(::unlink((dir / "t/a").c_str()), 0);
    }
    if (c.error == ESTALE) {
      kin_test::write_file(dir / "other", "abc");
      ASSERT_EQ(std::rename((dir / "other").c_str(), (dir / "t/a").c_str()), 0);
    }
    if (c.fail_reads) set_head_pread(failing_pread);
    std::vector<seen> got = heads_of(records);
    set_head_pread(nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result.hash, 0u);
    EXPECT_EQ(got[0].result.error, c.error);
    EXPECT_EQ(got[0].result.opened, c.opened);
    Ext_Array_Discard(&_file_list);
  }
}

// With few descriptors the window is what can be had: every head is still
// read, none is taken for a file that cannot be opened.
TEST(Heads, ReadEveryHeadWithFewDescriptors) {
  kin_test::ScopedTempDir dir;
  for (int k = 0; k < 300; ++k) kin_test::write_file(dir / ("t/f" + std::to_string(k)), "content " + std::to_string(k));
  std::vector<File_Info*> records = registered(dir / "t");
  ASSERT_EQ(records.size(), 300u);
  std::vector<uint32_t> walked;
  for (File_Info* r : records) walked.push_back(r->hash);
  kin_test::Result r = kin_test::run_in_child(
      [&] {
        std::vector<seen> got = heads_of(records);
        for (size_t k = 0; k < records.size(); ++k)
          if (got.size() != records.size() || got[k].result.hash != walked[k]) return 1;
        return 0;
      },
      {.open_files = 12});
  EXPECT_EQ(r.status, 0) << r.err;
  Ext_Array_Discard(&_file_list);
}

int preads = 0;
ssize_t counting_pread(int fd, void* buf, size_t count, off_t offset) {
  ++preads;
  return ::pread(fd, buf, count, offset);
}

// Names of one file, given together or apart, are read once: each record
// gets the file's fingerprint, in the order given.
std::vector<File_Info*> sorted_by_identity(std::vector<File_Info*> records) {
  std::sort(records.begin(), records.end(), [](File_Info* x, File_Info* y) {
    const file_id a = record_identity(x), b = record_identity(y);
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  });
  return records;
}

// In any order given, and in the order of identities, where the names of
// a file come side by side and no table is kept; a record of no known
// identity among them (one of a file of its own) is read on its own and
// leaves the others to the table.
TEST(Heads, NamesOfOneFileAreReadOnce) {
  kin_test::ScopedTempDir dir;
  kin_test::write_file(dir / "t/a", "abc");
  kin_test::write_file(dir / "t/b", "other");
  kin_test::write_file(dir / "t/c", "third");
  kin_test::write_file(dir / "u", "unknown");
  for (const char* name : {"t/a2", "t/a3"}) ASSERT_EQ(::link((dir / "t/a").c_str(), (dir / name).c_str()), 0);
  ASSERT_EQ(::link((dir / "t/c").c_str(), (dir / "t/c2").c_str()), 0);
  const std::vector<File_Info*> walked_records = registered(dir / "t");
  ASSERT_EQ(walked_records.size(), 6u);
  const std::vector<File_Info*> by_identity = sorted_by_identity(walked_records);
  // A record named without an identity, between two names of one file.
  File_Info unknown{Stored_Name_from_String((dir / "u").c_str()), 7, 0,
                    fingerprint(reinterpret_cast<const unsigned char*>("unknown"), 7)};
  std::vector<File_Info*> with_unknown = by_identity;
  for (size_t k = 1; k < with_unknown.size(); ++k) {
    if (same_file(record_identity(with_unknown[k - 1]), record_identity(with_unknown[k]))) {
      with_unknown.insert(with_unknown.begin() + static_cast<long>(k), &unknown);
      break;
    }
  }
  ASSERT_EQ(with_unknown.size(), 7u);
  const struct {
    const char* order;
    const std::vector<File_Info*>* records;
    int reads;
  } cases[] = {
      {"in walk order", &walked_records, 3},
      {"in identity order", &by_identity, 3},
      {"in identity order, a record of no identity among them", &with_unknown, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    const std::vector<File_Info*>& records = *c.records;
    preads = 0;
    set_head_pread(counting_pread);
    std::vector<seen> got = heads_of(records);
    set_head_pread(nullptr);
    EXPECT_EQ(preads, c.reads);
    ASSERT_EQ(got.size(), records.size());
    for (size_t k = 0; k < records.size(); ++k) {
      SCOPED_TRACE(got[k].name);
      EXPECT_EQ(got[k].name, Name_from_Stored_Name(&records[k]->name));
      EXPECT_EQ(got[k].result.hash, records[k]->hash);
    }
  }
  Ext_Array_Discard(&_file_list);
}

}  // namespace
}  // namespace kin
