/*
 * Checks the two name conversions against tables and seeded random texts, then stats and opens
 * real files by the names they give. Table results are compared as hex text, so a failure shows
 * the bytes or units that differ. The conversions return module buffers that the next call of the
 * same conversion overwrites, so a result needed for longer is first copied into a string. The
 * file tests create what they need in a fixture directory and check errno along with results, up
 * to paths beyond PATH_MAX and the count of descriptors left open after them.
 */
#include "lib/fname.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/unique_fd.h"
#include "tests/child.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using kin_test::ScopedTempDir;
using kin_test::write_file;

// C3 A9 becomes "C3 A9", with a space before every byte but the first. The loop variable is
// unsigned so that a byte of 0x80 or above is not sign-extended into FFFFFFC3 when it is passed to
// snprintf.
std::string hex(const std::string& bytes) {
  std::string out;
  char part[8];
  for (unsigned char b : bytes) {
    std::snprintf(part, sizeof part, "%s%02X", out.empty() ? "" : " ", b);
    out += part;
  }
  return out;
}

// Four digits a unit, so U+00E9 shows as "00E9". A plain char pointer converts only to std::string
// and so picks the overload above, which then stops at the first NUL.
std::string hex(const std::u16string& units) {
  std::string out;
  char part[8];
  for (char16_t u : units) {
    std::snprintf(part, sizeof part, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(u));
    out += part;
  }
  return out;
}

// F_GETFD fails on a number that is not open, so the sum counts the open descriptors below 4096.
// The total depends on what the process inherited; only the difference between two calls means
// something.
int open_fd_count() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

// The cases of the conversion table, plus the corners next to them.  Every
// byte outside UTF-8 becomes one escape unit, 0xDC00 + byte, and every text
// comes back from Fname2str as it was.
TEST(Str2Fname, ConversionTable) {
  // A hex escape takes every hex digit that follows it, so literals are split where a letter such
  // as b, c or d comes next: "\xFFb" would be one escape. In E4 B8 41 the lead asks for three
  // bytes and 41 does not continue it, so E4 gives DCE4, B8 on its own gives DCB8, and 41 stays a
  // plain letter.
  static const struct {
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"\x61\x62\x63", u"\x0061\x0062\x0063"},
      {"\xC3\xA9", u"\x00E9"},
      {"\xE2\x82\xAC", u"\x20AC"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"\xED\xA0\x80\x78", u"\xDCED\xDCA0\xDC80\x0078"},            // a surrogate's value
      {"\xF4\x90\x80\x80\x7A", u"\xDCF4\xDC90\xDC80\xDC80\x007A"},  // beyond U+10FFFF
      {"\xC0\x80\x78", u"\xDCC0\xDC80\x0078"},                      // overlong 0
      {"\x80\x61", u"\xDC80\x0061"},                                // lone continuation
      {"\x80\x80\x80\x61", u"\xDC80\xDC80\xDC80\x0061"},
      {"\xE4\xB8\x41", u"\xDCE4\xDCB8\x0041"},                    // cut before ASCII
      {"\xE4\xB8\xE4\xB8\xAD\x7A", u"\xDCE4\xDCB8\x4E2D\x007A"},  // cut before a whole one
      {"\xF8\x41", u"\xDCF8\x0041"},
      {"\xE4", u"\xDCE4"},  // cut by the NUL
      // Around the table.
      {"", u""},
      {"\x7F", u"\x007F"},
      {"caf\xE9.jpg", u"caf\xDCE9.jpg"},  // Latin-1
      {"a\xFF" "b", u"a\xDCFF" "b"},
      {"a?b", u"a?b"},
      {"\xFE\xFF", u"\xDCFE\xDCFF"},
      {"\xC1\x81", u"\xDCC1\xDC81"},  // overlong 'A'
      {"\xC0\xAF", u"\xDCC0\xDCAF"},  // overlong '/'
      {"\xE0\x9F\xBF", u"\xDCE0\xDC9F\xDCBF"},
      {"\xF0\x8F\xBF\xBF", u"\xDCF0\xDC8F\xDCBF\xDCBF"},
      {"\xE0\x80\x80\xF0\x80\x80\x80", u"\xDCE0\xDC80\xDC80\xDCF0\xDC80\xDC80\xDC80"},
      {"\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},  // the UTF-8 of an escape unit is no escape
      {"\xC2\x80", u"\x0080"},
      {"\xDF\xBF", u"\x07FF"},
      {"\xE0\xA0\x80", u"\x0800"},
      {"\xEF\xBF\xBF", u"\xFFFF"},
      {"\xED\x9F\xBF", u"\xD7FF"},
      {"\xED\xBF\xBF" "b", u"\xDCED\xDCBF\xDCBF" "b"},  // last surrogate value
      {"\xEE\x80\x80", u"\xE000"},
      {"\xF0\x90\x80\x80", u"\xD800\xDC00"},
      {"\xF5\x80\x80\x80", u"\xDCF5\xDC80\xDC80\xDC80"},
      {"\xF7\xBF\xBF\xBF" "c", u"\xDCF7\xDCBF\xDCBF\xDCBF" "c"},
      {"\xE4\xB8", u"\xDCE4\xDCB8"},
      {"\xF0\x9F\x98", u"\xDCF0\xDC9F\xDC98"},
      {"a\xBF" "b", u"a\xDCBF" "b"},
      {"\xFF\xFF\xC3\xA9" "d", u"\xDCFF\xDCFF\x00E9" "d"},
      {"\xC3\xA9\xA9", u"\x00E9\xDCA9"},
      {"\xC3\xA9\xC3\xA9", u"\x00E9\x00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bytes " + hex(c.bytes));
    const Fname* got = str2Fname(c.bytes.c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(hex(std::u16string(got)), hex(c.units));
    // The filler makes the check of own[units] prove that the 0 unit was written. One unit per
    // byte plus the end is enough, since even a four-byte sequence gives only two units.
    std::vector<Fname> own(c.bytes.size() + 1, 0x5555);
    size_t units = utf8_to_fname(c.bytes.c_str(), own.data());
    EXPECT_EQ(hex(std::u16string(own.data(), units)), hex(c.units));
    EXPECT_EQ(own[units], 0);
    bool exact = false;
    // The worst case is three bytes a unit. A surrogate pair takes four bytes for its two units,
    // which is less.
    std::vector<char> back(3 * units + 1);
    fname_to_utf8(own.data(), back.data(), &exact);
    EXPECT_EQ(hex(back.data()), hex(c.bytes));
    EXPECT_TRUE(exact);
  }
  EXPECT_EQ(str2Fname(nullptr), nullptr);
}

TEST(Fname2str, ConversionTable) {
  // The odd rows follow from how surrogates are consumed. A lone high one costs itself only, so
  // D83D D83D DE00 gives '?' and then the whole pair. A lone low one swallows all surrogates after
  // it, so DE00 D83D DE00 0061 gives just "?a". D83D DC80 is read as a pair before DC80 can count
  // as an escape: 0x10000 + (0x3D << 10) + 0x80 is U+1F480, or F0 9F 92 80.
  static const struct {
    std::u16string units;
    std::string bytes;
    bool exact;  // str2Fname of the bytes gives the units back
  } cases[] = {
      {u"\x00E9", "\xC3\xA9", true},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80", true},
      {u"\xD83D\x0061", "?\x61", false},
      {u"\xD83D", "?", false},
      {u"\xD83D\xD83D\xDE00", "?\xF0\x9F\x98\x80", false},
      {u"\xDE00\x0061", "?\x61", false},
      {u"\xDE00\xD83D\xDE00\x0061", "?\x61", false},
      // Around the table.
      {u"", "", true},
      {u"abc", "abc", true},
      {u"\x007F\x0080", "\x7F\xC2\x80", true},
      {u"\x07FF\x0800", "\xDF\xBF\xE0\xA0\x80", true},
      {u"\xD7FF\xE000\xFFFF", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true},
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", true},
      {u"\xDC00\xDC00\xDC00", "?", false},  // one run of lone low surrogates
      {u"\xDC00" "b\xDC00", "?b?", false},
      // Escape units give their bytes.
      {u"caf\xDCE9", "caf\xE9", true},
      {u"\xDC80\xDCFF", "\x80\xFF", true},
      {u"\xDCE4\xDCB8" "A", "\xE4\xB8" "A", true},
      {u"\x00E9\xDCA9", "\xC3\xA9\xA9", true},
      {u"\xDCC3\x00A9", "\xC3\xC2\xA9", true},
      {u"\xD83D\xDC80", "\xF0\x9F\x92\x80", true},  // a pair, not an escape
      // Lone low surrogates next to the escapes are none.
      {u"\xDC7F" "a", "?a", false},
      {u"\xDD00" "a", "?a", false},
      {u"\xDE00\xDCFF" "a", "?a", false},  // the run takes escapes along
      {u"\xDCFF\xDE00" "a", "\xFF?a", false},
      // Escaped bytes that read as UTF-8 are no name str2Fname makes.
      {u"\xDCC3\xDCA9", "\xC3\xA9", false},
      {u"x\xDCE4\xDCB8\xDCAD" "y", "x\xE4\xB8\xAD" "y", false},
      {u"\xDCFF\xDCF0\xDC9F\xDC98\xDC80", "\xFF\xF0\x9F\x98\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("units " + hex(c.units));
    const char* got = Fname2str(c.units.c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(hex(got), hex(c.bytes));
    std::vector<char> own(3 * c.units.size() + 1, 'Z');
    // Starts as the opposite of what is expected, so a conversion that left it unset would fail.
    bool exact = !c.exact;
    size_t bytes = fname_to_utf8(c.units.c_str(), own.data(), &exact);
    EXPECT_EQ(hex(std::string(own.data(), bytes)), hex(c.bytes));
    EXPECT_EQ(own[bytes], '\0');
    EXPECT_EQ(exact, c.exact);
    // Ties the flag to its meaning: the bytes must convert back to the same units exactly in the
    // rows marked true.
    EXPECT_EQ(std::u16string(str2Fname(own.data())) == c.units, c.exact);
  }
  EXPECT_EQ(Fname2str(nullptr), nullptr);
}

// Encodes code points as UTF-8 the standard way.
std::string utf8_of(const std::vector<char32_t>& points) {
  // Takes the points as they are, without a check for surrogates or values beyond U+10FFFF; the
  // caller keeps those out.
  std::string out;
  for (char32_t c : points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(Conversions, ValidUtf8SurvivesBothWays) {
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 20000; ++round) {
    // From 0 to 11 points, so the empty text comes up too.
    std::vector<char32_t> points(rng() % 12);
    for (char32_t& c : points) {
      // Mostly short forms, all planes, surrogates excluded.
      switch (rng() % 4) {
        // Starts at 1, because a NUL would end the text early in the conversion and the comparison
        // would fail.
        case 0: c = 1 + rng() % 0x7F; break;
        case 1: c = 0x80 + rng() % (0x800 - 0x80); break;
        // Draws from a range shortened by the 0x800 surrogates, 0x800 to 0xF7FF, then moves
        // everything from 0xD800 up past them. So 0xD800 becomes 0xE000 and 0xF7FF becomes 0xFFFF,
        // and no surrogate comes out.
        case 2: c = 0x800 + rng() % (0x10000 - 0x800 - 0x800); if (c >= 0xD800) c += 0x800; break;
        default: c = 0x10000 + rng() % (0x110000 - 0x10000); break;
      }
    }
    std::string text = utf8_of(points);
    SCOPED_TRACE("bytes " + hex(text));
    std::u16string wide = str2Fname(text.c_str());
    std::u16string standard;
    for (char32_t c : points) {
      if (c < 0x10000) {
        standard += static_cast<char16_t>(c);
      } else {
        // For U+1F600 the rest after 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and
        // its lower ten, 0x200, give DE00.
        standard += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        standard += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      }
    }
    // An ASSERT ends the test at the first bad round instead of reporting thousands of them.
    ASSERT_EQ(hex(wide), hex(standard));
    ASSERT_EQ(std::string(Fname2str(wide.c_str())), text);
  }
}

// Every byte string without NUL comes back from both conversions as it was,
// and Fname2str calls the trip exact.
TEST(Conversions, EveryTextSurvivesBothWays) {
  // Mostly the bytes on both sides of the limits in sequence_length, such as C1 and C2, 8F and 90,
  // 9F and A0, F4 and F5. Uniformly random bytes would seldom form a valid or nearly valid
  // sequence.
  static const unsigned char interesting[] = {
      'a', '?', '/', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xAF, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xDF, 0xE0,
      0xE1, 0xE4, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};
  std::mt19937 rng(7);
  for (int round = 0; round < 200000; ++round) {
    // Up to seven bytes leave room for a four-byte sequence with broken ones around it.
    std::string text(1 + rng() % 7, '\0');
    for (char& b : text) {
      // About a third of the bytes are drawn from 1 to 255, the rest from the list. Neither source
      // holds 0, which would cut the text short.
      b = static_cast<char>(rng() % 3 == 0 ? 1 + rng() % 255 : interesting[rng() % sizeof interesting]);
    }
    std::u16string wide = str2Fname(text.c_str());
    std::vector<char> back(3 * wide.size() + 1);
    bool exact = false;
    fname_to_utf8(wide.c_str(), back.data(), &exact);
    ASSERT_EQ(hex(back.data()), hex(text));
    ASSERT_TRUE(exact) << "bytes " << hex(text);
  }
}

TEST(Conversions, LongestStoredNameConvertsWhole) {
  // 10239 bytes mixing every sequence length.
  std::string text;
  static const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  // The pieces are 1, 2, 3 and 4 bytes long. The loop stops once fewer than 4 bytes are free, so
  // no sequence is cut: it ends at 10236 bytes, and three 'z' fill the rest.
  for (int i = 0; text.size() + 4 <= 10239; ++i) text += pieces[i % 4];
  text.append(10239 - text.size(), 'z');
  ASSERT_EQ(text.size(), 10239u);
  std::u16string wide = str2Fname(text.c_str());
  // With its 0 unit the name is larger than the 300 items a buffer starts with, so the conversion
  // has to work in a grown one.
  EXPECT_GT(wide.size(), 299u);
  EXPECT_EQ(std::string(Fname2str(wide.c_str())), text);

  // Units that need three bytes each.
  std::u16string euros(10239, u'\x20AC');
  std::string narrow = Fname2str(euros.c_str());
  // Each unit takes the full three bytes, so the text and its NUL fill all of the 3 * units + 1
  // bytes that Fname2str asks for.
  EXPECT_EQ(narrow.size(), 3u * 10239);
  EXPECT_EQ(std::u16string(str2Fname(narrow.c_str())), euros);

  // Bytes outside UTF-8, one unit each.
  std::string bad;
  // Joined in this order the pieces form no valid sequence across their borders: E9 meets FF, and
  // B8 meets C0. The count of one unit per byte below depends on that, so a new piece must not
  // complete its neighbour.
  static const char* odd[] = {"\xE9", "\xFF", "\x80", "\xE4\xB8", "\xC0\xAF"};
  for (int i = 0; bad.size() + 2 <= 10239; ++i) bad += odd[i % 5];
  bad.append(10239 - bad.size(), '\xFE');
  std::u16string escaped = str2Fname(bad.c_str());
  EXPECT_EQ(escaped.size(), 10239u);
  EXPECT_EQ(std::string(Fname2str(escaped.c_str())), bad);
}

// The framework builds a new fixture object for each test, so each has its own dir_ and file names
// can repeat between tests.
class FileAccess : public ::testing::Test {
 protected:
  // Returns a temporary string, so at("f").c_str() lasts only to the end of the full expression.
  // That is enough for str2Fname, which copies the text into its own buffer.
  std::string at(const char* name) const { return dir_ / name; }
  ScopedTempDir dir_;
};

TEST_F(FileAccess, ResultsStayUntilTheSameConversionRunsAgain) {
  write_file(at("f"), "x");
  const Fname* wide = str2Fname(at("f").c_str());
  // The reference to compare with later: `wide` itself points into the buffer whose contents are
  // being tested.
  std::u16string wide_copy = wide;
  const char* narrow = Fname2str(u"other name");
  struct stat status;
  ASSERT_EQ(Stat(wide, &status), 0);
  FILE* stream = Fopen(wide, "rb");
  ASSERT_NE(stream, nullptr);
  std::fclose(stream);
  EXPECT_EQ(std::u16string(wide), wide_copy);
  EXPECT_STREQ(narrow, "other name");
  // And the two conversions do not share a buffer.
  Fname2str(u"yet another name that is longer than the first");
  EXPECT_EQ(std::u16string(wide), wide_copy);
  // Overwrites what `wide` points at, and a text long enough to grow the buffer could move it too.
  // From here on only wide_copy is used.
  str2Fname("a different text, longer than the first one");
  EXPECT_STREQ(Fname2str(wide_copy.c_str()), at("f").c_str());
}

TEST_F(FileAccess, StatFollowsLinks) {
  write_file(at("file"), "12345");
  kin_test::make_dirs(at("dir"));
  // A relative link target is resolved from the directory of the link, so "file" means the one
  // written above, whatever the working directory is.
  ASSERT_EQ(symlink("file", at("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  static const struct {
    const char* name;
    int expected_errno;  // 0: success
    mode_t type;
  } cases[] = {
      {"file", 0, S_IFREG},
      {"dir", 0, S_IFDIR},
      {"link", 0, S_IFREG},
      {"dangling", ENOENT, 0},
      {"missing", ENOENT, 0},
      {"file/below", ENOTDIR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat status;
    // Cleared so that an error left by an earlier case cannot pass for this one's.
    errno = 0;
    int result = Stat(str2Fname(at(c.name).c_str()), &status);
    if (c.expected_errno == 0) {
      ASSERT_EQ(result, 0) << std::strerror(errno);
      EXPECT_EQ(status.st_mode & S_IFMT, c.type);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, c.expected_errno);
    }
  }
  struct stat status;
  EXPECT_EQ(Stat(str2Fname(at("link").c_str()), &status), 0);
  // The length of "12345". The link's own size would be 4, the length of its target "file", so
  // this tells the two apart.
  EXPECT_EQ(status.st_size, 5);
}

// A name holding escape units reaches the file of those bytes and no other;
// a name str2Fname cannot have made reaches none, not even its look-alike.
TEST_F(FileAccess, EachNameReachesOnlyItsOwnFile) {
  // The decoy for lone surrogates: they convert to '?', so without the exactness check in
  // kernel_form a + D800 would open this file. The file named with C3 A9 plays the same part for
  // the escapes DCC3 DCA9.
  write_file(at("a?"), "question mark");
  write_file(at("a\xFF"), "byte FF");
  write_file(at("a\xC3\xA9"), "e acute");
  write_file(at("a\xE4\xB8"), "cut");
  static const struct {
    std::u16string tail;  // after "a"
    const char* content;  // null: names no file (EILSEQ)
  } cases[] = {
      {u"?", "question mark"},
      {u"\xDCFF", "byte FF"},
      {u"\x00E9", "e acute"},
      {u"\xDCE4\xDCB8", "cut"},
      {u"\xD800", nullptr},        // a lone high surrogate
      {u"\xDC3F", nullptr},        // a low surrogate that is no escape
      {u"\xDCC3\xDCA9", nullptr},  // escapes of bytes that read as UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("a + units " + hex(c.tail));
    // The tail is added after the conversion, because str2Fname cannot produce the last three
    // tails from any bytes.
    std::u16string name = std::u16string(str2Fname(at("a").c_str())) + c.tail;
    errno = 0;
    unique_fd fd(open_for_reading(name.c_str()));
    // Saved at once, before later calls can change errno.
    const int open_errno = errno;
    if (c.content == nullptr) {
      EXPECT_EQ(fd.get(), -1);
      EXPECT_EQ(open_errno, EILSEQ);
    } else {
      // Zeroed and read one byte short, so the content always ends with a NUL for the string
      // comparison.
      char bytes[32] = {};
      EXPECT_EQ(::read(fd.get(), bytes, sizeof bytes - 1), static_cast<ssize_t>(std::strlen(c.content)));
      EXPECT_STREQ(bytes, c.content);
    }
    struct stat status;
    errno = 0;
    int result = Stat(name.c_str(), &status);
    FILE* stream = Fopen(name.c_str(), "rb");
    if (c.content == nullptr) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(stream, nullptr);
      // This is the errno of Fopen, which ran after Stat.
      EXPECT_EQ(errno, EILSEQ);
      continue;
    }
    ASSERT_EQ(result, 0) << std::strerror(errno);
    EXPECT_EQ(status.st_size, static_cast<off_t>(std::strlen(c.content)));
    ASSERT_NE(stream, nullptr);
    char buffer[32] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer - 1, stream), std::strlen(c.content));
    EXPECT_STREQ(buffer, c.content);
    std::fclose(stream);
  }
}

// The modes take two routes: "rb" goes through open_for_reading and fdopen, while "wb" and "r+" go
// to std::fopen, as they write.
TEST_F(FileAccess, FopenModes) {
  write_file(at("in"), "content");
  // The name is the current str2Fname result; Fopen must not lose it.
  FILE* in = Fopen(str2Fname(at("in").c_str()), "rb");
  ASSERT_NE(in, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, in), 7u);
  EXPECT_STREQ(buffer, "content");
  EXPECT_EQ(std::fwrite("x", 1, 1, in), 0u);  // read-only
  std::fclose(in);

  FILE* out = Fopen(str2Fname(at("out").c_str()), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("written", out);
  std::fclose(out);
  EXPECT_EQ(kin_test::read_file(at("out")), "written");

  // "r+" keeps the old content and starts at its beginning, so only the first letter changes. A
  // mode that truncated would leave just "W".
  FILE* update = Fopen(str2Fname(at("out").c_str()), "r+");
  ASSERT_NE(update, nullptr);
  std::fputs("W", update);
  std::fclose(update);
  EXPECT_EQ(kin_test::read_file(at("out")), "Written");

  errno = 0;
  EXPECT_EQ(Fopen(str2Fname(at("missing").c_str()), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileAccess, ReadingFlags) {
  write_file(at("f"), "x");
  int fd = open_for_reading(at("f").c_str());
  ASSERT_GE(fd, 0);
  int flags = fcntl(fd, F_GETFL);
  // O_RDONLY is 0 and cannot be tested as a bit, so the access mode is masked out and compared.
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  // Close-on-exec belongs to the descriptor, not to the open file, so F_GETFL does not show it.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Root is not refused O_NOATIME, so the first of the two opens must have succeeded and the flag
  // must still be set.
  if (geteuid() == 0) {
    EXPECT_NE(flags & O_NOATIME, 0);
  }
  close(fd);

  // A FIFO without a writer neither blocks nor fails.
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  // O_NONBLOCK in kReadFlags makes this return; without it the open would wait for a writer and
  // the test would hang.
  fd = open_for_reading(at("fifo").c_str());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);

  errno = 0;
  EXPECT_EQ(open_for_reading(at("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// O_NOATIME is refused on a file of another owner; the open must go on
// without it.
TEST_F(FileAccess, ReadsFilesOfOtherOwners) {
  std::string path;
  // Root can create a file of its own and read it from the unprivileged child. Any other user
  // needs an existing file that belongs to someone else, and the test is skipped where /etc/passwd
  // is not one.
  if (geteuid() == 0) {
    write_file(at("root-owned"), "x");
    path = at("root-owned");
  } else {
    struct stat status;
    if (stat("/etc/passwd", &status) != 0 || status.st_uid == geteuid()) GTEST_SKIP() << "no file of another owner";
    path = "/etc/passwd";
  }
  kin_test::Result run = kin_test::run_in_child(
      [&] {
        int fd = open_for_reading(path.c_str());
        if (fd < 0) return 3;
        FILE* stream = Fopen(str2Fname(path.c_str()), "rb");
        return stream != nullptr && std::fgetc(stream) != EOF ? 0 : 4;
      },
      {.as_unprivileged = true});
  EXPECT_EQ(run.status, 0) << "3: open failed, 4: Fopen failed; " << run.err;
}

// The open is tried again without O_NOATIME only where the kernel refused
// it (EPERM), and only once.
TEST(OpenNoatimeFirst, RetriesWithoutItOnlyWhenRefused) {
  // A scripted open stands in for the kernel, so refusals can be tested as any user. The
  // descriptors 5 and 6 are mere numbers that are neither opened nor closed.
  const struct {
    const char* what;
    std::vector<int> answers;  // what each try gives: a descriptor, or -errno
    std::vector<int> flags;    // the flags of each try
    int result;
    int err;
  } cases[] = {
      {"opened at once", {5}, {O_RDONLY | O_NOATIME}, 5, 0},
      {"refused for O_NOATIME", {-EPERM, 6}, {O_RDONLY | O_NOATIME, O_RDONLY}, 6, 0},
      {"refused both times", {-EPERM, -EPERM}, {O_RDONLY | O_NOATIME, O_RDONLY}, -1, EPERM},
      {"another error", {-EACCES}, {O_RDONLY | O_NOATIME}, -1, EACCES},
      {"missing", {-ENOENT}, {O_RDONLY | O_NOATIME}, -1, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> tried;
    int fd = open_noatime_first(O_RDONLY, [&](int flags) {
      // The number of tries so far picks the answer, so the flags are recorded after it. One try
      // too many makes at() throw, which fails the test.
      int answer = c.answers.at(tried.size());
      tried.push_back(flags);
      if (answer >= 0) return answer;
      errno = -answer;
      return -1;
    });
    EXPECT_EQ(fd, c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(tried, c.flags);
  }
  // The asynchronous opens ask the same question of a completion.
  EXPECT_TRUE(noatime_refused(kReadFlags | O_NOATIME, EPERM));
  // Without O_NOATIME in the flags EPERM has another cause, and a second open would repeat the
  // first.
  EXPECT_FALSE(noatime_refused(kReadFlags, EPERM));
  EXPECT_FALSE(noatime_refused(kReadFlags | O_NOATIME, EACCES));
}

TEST_F(FileAccess, PathsLongerThanThePathLimit) {
  // A chain of directories with 200-byte names, deeper than PATH_MAX.
  std::string deep = dir_.path();
  std::string component(200, 'c');
  int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each level adds 201 bytes. The directories are made relative to the handle of their parent,
  // since the kernel would refuse the whole path once it reached PATH_MAX.
  while (deep.size() < 6000) {
    ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
    int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + component;
  }
  int file = openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "deep", 4), 4);
  close(file);
  close(fd);
  std::string path = deep + "/file";
  // Guards the test itself: a shorter path would skip the piecewise opening and prove nothing.
  ASSERT_GT(path.size(), static_cast<size_t>(PATH_MAX));

  // Counted after the setup has closed its own descriptors and before the first piecewise open.
  int before = open_fd_count();
  struct stat status;
  ASSERT_EQ(Stat(str2Fname(path.c_str()), &status), 0) << std::strerror(errno);
  EXPECT_EQ(status.st_size, 4);
  ASSERT_EQ(stat_path((deep + "/").c_str(), &status), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // Many slashes in a row at a split point.
  std::string slashes = std::string(PATH_MAX + 10, '/') + path.substr(1);
  // The first piece is PATH_MAX - 1 slashes, which opens the root. The slashes left over must then
  // be skipped, or the next piece would start with one and no longer be relative to that handle.
  EXPECT_EQ(stat_path(slashes.c_str(), &status), 0) << std::strerror(errno);

  int reader = open_for_reading(path.c_str());
  ASSERT_GE(reader, 0) << std::strerror(errno);
  char buffer[8] = {};
  EXPECT_EQ(read(reader, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "deep");
  close(reader);
  FILE* stream = Fopen(str2Fname(path.c_str()), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::fgetc(stream), 'd');
  std::fclose(stream);

  // The errors arise at different points. The first two come from the last piece, with a handle
  // already open. The run of x has no '/' to split at, so the search gives up with ENAMETOOLONG.
  // In the last case the leading piece itself names a missing directory.
  const struct {
    std::string path;
    int expected_errno;
  } failures[] = {
      {deep + "/missing", ENOENT},
      {deep + "/file/below", ENOTDIR},
      {dir_.path() + "/" + std::string(PATH_MAX + 1, 'x'), ENAMETOOLONG},  // no piece fits
      {dir_.path() + "/nowhere/" + std::string(PATH_MAX, '/') + "x", ENOENT},
  };
  for (const auto& f : failures) {
    // Only the end of the path, as the whole would put thousands of characters into each message.
    SCOPED_TRACE(f.path.substr(f.path.size() - 20));
    errno = 0;
    EXPECT_EQ(stat_path(f.path.c_str(), &status), -1);
    EXPECT_EQ(errno, f.expected_errno);
    errno = 0;
    EXPECT_EQ(open_for_reading(f.path.c_str()), -1);
    EXPECT_EQ(errno, f.expected_errno);
  }
  // No handle of the piecewise opens is left behind.
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
}  // namespace kin
