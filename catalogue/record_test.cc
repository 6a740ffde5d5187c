#include "catalogue/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "catalogue/registration.h"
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

// The identity goes into the record and comes back whole, whatever the
// numbers: devices that need the wide form (0, all ones in 32 bits, above
// 32 bits), inode numbers of every length up to 64 bits.  The name and
// the names stored around it are untouched.
TEST(Record, IdentitiesComeBackWhole) {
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
TEST(Record, LongestNameKeepsItsIdentity) {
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
TEST(Record, OpeningChecksTheWholeIdentity) {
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

}  // namespace
}  // namespace kin
