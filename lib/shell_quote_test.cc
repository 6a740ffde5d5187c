#include "lib/shell_quote.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/child.h"
#include "tests/scratch.h"

namespace kin {
namespace {

// Names and the lines they are written as.  The quoted forms are those of
// `ls --quoting-style=shell-escape` in a UTF-8 locale.
const struct {
  const char* name;
  const char* line;
} kLines[] = {
    {"photo.jpg", "photo.jpg"},
    {"a b", "a b"},  // a line holds spaces
    {"it's", "it's"},
    {"back\\slash", "back\\slash"},
    {"-rf", "-rf"},
    {"caf\xc3\xa9", "caf\xc3\xa9"},
    {"e\xcc\x81", "e\xcc\x81"},
    {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
    {"a\nb", "'a'$'\\n''b'"},
    {"ret\r", "'ret'$'\\r'"},
    {"tab\there", "'tab'$'\\t''here'"},
    {"\x01x", "''$'\\001''x'"},
    {"\a\b\f\v\x1b", "''$'\\a\\b\\f\\v\\033'"},
    {"x\x7fy", "'x'$'\\177''y'"},
    {"c1\xc2\x85z", "'c1'$'\\302\\205''z'"},  // a C1 control: both bytes
    {"caf\xe9", "'caf'$'\\351'"},             // Latin-1
    {"\xe9t\xe9", "''$'\\351''t'$'\\351'"},
    {"bad\xff", "'bad'$'\\377'"},
    {"x\xc3", "'x'$'\\303'"},                    // a cut sequence
    {"ov\xc0\xaf", "'ov'$'\\300\\257'"},         // an overlong '/'
    {"sur\xed\xa0\x80", "'sur'$'\\355\\240\\200'"},  // an encoded surrogate
    {"\xf4\x90\x80\x80", "''$'\\364\\220\\200\\200'"},  // beyond U+10FFFF
    {"\x80lone", "''$'\\200''lone'"},            // a lone continuation byte
    {"a'\nb", "'a'\\'''$'\\n''b'"},
    {"\n'", "''$'\\n'\\'''"},
    {"it's\nx", "'it'\\''s'$'\\n''x'"},
    {"do$llar\n", "'do$llar'$'\\n'"},
    {"'q'", "\"'q'\""},  // begins with a quote: double quotes where they do
    {"''", "\"''\""},
    {"\"x\"", "'\"x\"'"},
    {"'$x'", "''\\''$x'\\'''"},
};

TEST(ShellQuote, LineForms) {
  for (const auto& c : kLines) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
    EXPECT_EQ(line_form(c.name), c.line);
    EXPECT_EQ(needs_quoting(c.name), std::string(c.name) != c.line);
  }
}

// A quoted line is read back by the shell as the name itself.
TEST(ShellQuote, TheShellReadsTheNameBack) {
  for (const auto& c : kLines) {
    std::string quoted = shell_quoted(c.name);
    SCOPED_TRACE(quoted);
    kin_test::Result r = kin_test::run({"bash", "-c", "printf %s " + quoted});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.name);
  }
}

// The quoted lines are those that ls writes for the same names.
TEST(ShellQuote, AsLsWritesThem) {
  kin_test::ScopedTempDir dir;
  std::vector<std::string> names;
  for (const auto& c : kLines) {
    if (!needs_quoting(c.name)) continue;
    kin_test::write_file(dir / c.name, "");
    names.push_back(c.name);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    kin_test::Result r = kin_test::run({"ls", "-d", "--quoting-style=shell-escape", name},
                                       {.cwd = dir.path(), .env = {"LC_ALL=C.UTF-8"}});
    if (r.status != 0) GTEST_SKIP() << "no ls with shell-escape quoting here: " << r.err;
    EXPECT_EQ(r.out, shell_quoted(name) + "\n");
  }
}

}  // namespace
}  // namespace kin
