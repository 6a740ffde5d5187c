/*
 * Checks the catalogue's line syntax on its own, without the global file list. read_first_word is
 * run on small files written to a scratch directory, trouble_of on texts in memory, and
 * line_output on a real descriptor whose file is then compared byte for byte.
 */
#include "catalogue/database_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/unique_fd.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using namespace std::string_literals;

// The first word, and with it for a catalogue of this version which names
// its records hold, read to the first whole name or the first line that is
// not a record; other versions are not read further.
TEST(DatabaseFormat, FirstWord) {
  using word_kind = line_scanner::word_kind;
  constexpr names_kind kNone = names_kind::kNoRecords;
  // A case that names no names_kind expects kNoRecords, which is also what the variable holds
  // before the call, so files without the header pass if read_first_word leaves it alone.
  const struct {
    const char* what;
    std::string content;
    word_kind word;
    names_kind names = kNone;
  } cases[] = {
      {"empty", "", word_kind::kNone},
      {"white space only", " \n\t\r\n", word_kind::kNone},
      {"the header", "KNSC1.0\n1\t1\ta\n", word_kind::kHeader, names_kind::kBaseNames},
      {"the header after white space", "\n \tKNSC1.0", word_kind::kHeader},
      {"the header cut by a NUL byte", "KNSC1.0\0junk\n"s, word_kind::kHeader},
      {"the header with a further character", "KNSC1.0x\n", word_kind::kOtherCatalogue},
      {"another version", "KNSC0.9\n1\t1\ta/b\n", word_kind::kOtherCatalogue},
      {"the four letters alone", "KNSC\n", word_kind::kOtherCatalogue},
      {"fewer letters", "KNS\n", word_kind::kNoCatalogue},
      {"a text file", "my notes\n", word_kind::kNoCatalogue},
      {"zero bytes", std::string(20, '\0'), word_kind::kNoCatalogue},
      {"base names, CR LF", "KNSC1.0\r\n1\t1\ta\r\n2\t2\tb c\r\n", word_kind::kHeader, names_kind::kBaseNames},
      {"a slash, last", "KNSC1.0\n1\t1\ta\n2\t2\td/b\n", word_kind::kHeader, names_kind::kWholeNames},
      {"a backslash", "KNSC1.0\n2\t2\td\\b\n1\t1\ta\n", word_kind::kHeader, names_kind::kWholeNames},
      {"a slash after a line that is no record", "KNSC1.0\n1\t1\ta\nx\n2\t2\td/b\n", word_kind::kHeader,
       names_kind::kBaseNames},
      {"no record before such a line", "KNSC1.0\nx\n2\t2\td/b\n", word_kind::kHeader},
  };
  kin_test::ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kin_test::write_file(dir / "db", c.content);
    // Each content is classified without and with the names question, and the word must come out
    // the same. The file is opened anew for each, because the first reading has moved the
    // descriptor's offset.
    for (bool with_names : {false, true}) {
      unique_fd fd(::open((dir / "db").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(fd.get(), 0);
      line_scanner::word_kind word = word_kind::kNone;
      names_kind names = kNone;
      ASSERT_EQ(read_first_word(fd.get(), &word, with_names ? &names : nullptr), 0);
      EXPECT_EQ(word, c.word);
      if (with_names) {
        EXPECT_EQ(names, c.names);
      }
    }
  }
  // A failed read is an error, not an empty file.
  unique_fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  line_scanner::word_kind word;
  // Linux lets a directory be opened for reading, but read() on it fails with EISDIR, which gives
  // a read error without special rights or a broken disk.
  EXPECT_EQ(read_first_word(directory.get(), &word), EISDIR);
}

TEST(DatabaseFormat, TextsALineCannotCarry) {
  const struct {
    std::string text;
    text_trouble trouble;
  } cases[] = {
      {"a", text_trouble::kNone},      {" a ", text_trouble::kNone},      {"a\tb", text_trouble::kNone},
      {"a\rb", text_trouble::kNone},   {"a\nb", text_trouble::kLineEnd}, {"ab\r", text_trouble::kLineEnd},
      {"\r", text_trouble::kLineEnd}, {"", text_trouble::kBlank},        {" \t\v\f", text_trouble::kBlank},
  };
  for (const auto& c : cases) {
    // The length is passed apart from the pointer, so the empty text is a real case: trouble_of
    // must not look at the byte before it.
    EXPECT_EQ(trouble_of(c.text.data(), c.text.size()), c.trouble) << '"' << c.text << '"';
  }
}

TEST(DatabaseFormat, HeaderAndRecordLines) {
  kin_test::ScopedTempDir dir;
  unique_fd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  line_output out(fd.get());
  out.header();
  out.record(3, 36509766, "x", 1);
  // The longest numbers: 20 decimal digits, 11 octal digits and two TABs are the 33 bytes that
  // record() reserves before it formats.
  out.record(UINT64_MAX, UINT32_MAX, "a b", 3);
  // A hash of 0 still has to give one digit, or the reader would find no octal field.
  out.record(1, 0, "z", 1);
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(kin_test::read_file(dir / "out"),
            "KNSC1.0\n3\t213214106\tx\n18446744073709551615\t37777777777\ta b\n1\t0\tz\n");
}

}  // namespace
}  // namespace kin
