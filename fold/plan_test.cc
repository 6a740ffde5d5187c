/*
 * Checks the plan text and hidden file names by round trips and refusals. Entries go through
 * format_entry into one text that parse_plan must turn back into equal entries, once with line
 * ends and once with NUL ends. Malformed plans must fail with an exact message, so a change of
 * wording in the parser has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fold/fold.h"
#include "lib/shell_quote.h"

namespace kin {
namespace {

// Every name comes back from its entry as it went in, in either form.
TEST(FoldPlan, EntriesReadBackAsWritten) {
  // The names hold bytes that clash with the line form: its tab separator, its line end, quotes, a
  // backslash, control bytes and a lone 0xE9, which is not valid UTF-8.
  const std::string names[] = {
      "t/plain",      "t/with space",    "t/tab\there",   "t/line\nend", "t/'quote",  "t/\"dq",
      "-t/--dash",    "t/cr\r",          "t/\x01\x7f",    "t/caf\xe9",   "t/it's $x", "'",
      "t/\xc2\x85nel", "t/back\\slash'", "t/a'b\nc'd",
  };
  for (bool null_ended : {false, true}) {
    std::string text;
    std::vector<plan_entry> want;
    for (const std::string& n : names) {
      // Both fields carry the awkward bytes, since the kept name is built from the same text.
      plan_entry e{fold_mode::kLink, n, "kept/" + n};
      want.push_back(e);
      text += format_entry(e, null_ended);
    }
    std::vector<plan_entry> got;
    std::string error;
    ASSERT_TRUE(parse_plan(text, null_ended, &got, &error)) << error;
    EXPECT_EQ(got, want) << (null_ended ? "-0" : "lines");
  }
}

TEST(FoldPlan, WhatIsNoPlanIsRefused) {
  const struct {
    // A std::string with an explicit length keeps embedded NULs; a plain literal would stop at the
    // first, leaving "remove" of the 9 bytes.
    std::string text;
    bool null_ended;
    std::string error;
  } cases[] = {
      {"remove\ta\tb", false, "line 1 has no line end"},
      {"remove a b\n", false, "line 1 is not an action and two names, separated by tabs"},
      {"move\ta\tb\n", false, "line 1 is not an action and two names, separated by tabs"},
      {"remove\ta\tb\tc\n", false, "line 1 is not an action and two names, separated by tabs"},
      {"remove\ta\tb\nremove\t'unclosed\tb\n", false, "line 2 is not an action and two names, separated by tabs"},
      {"remove\t\tb\n", false, "line 1 is not an action and two names, separated by tabs"},
      {"remove\t'a'x\tb\n", false, "line 1 is not an action and two names, separated by tabs"},
      {std::string("remove\0a\0", 9), true, "the fields do not come in threes (action, file changed, kept file)"},
      {std::string("remove\0a\0b", 10), true, "the last field has no NUL at its end"},
      {std::string("clone\0\0b\0", 9), true, "entry 1 is not an action and two names"},
  };
  for (const auto& c : cases) {
    std::vector<plan_entry> got;
    std::string error;
    EXPECT_FALSE(parse_plan(c.text, c.null_ended, &got, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(FoldPlan, HiddenNames) {
  char kind = 0;
  std::string base;
  EXPECT_EQ(hidden_name('r', "photo.jpg"), ".kinfold.r.photo.jpg");
  ASSERT_TRUE(parse_hidden_name(".kinfold.l.-x\n", &kind, &base));
  EXPECT_EQ(kind, 'l');
  EXPECT_EQ(base, "-x\n");
  // Refused in turn: the kind x, an empty base name, and a missing leading dot.
  EXPECT_FALSE(parse_hidden_name(".kinfold.x.a", &kind, &base));
  EXPECT_FALSE(parse_hidden_name(".kinfold.r.", &kind, &base));
  EXPECT_FALSE(parse_hidden_name("kinfold.r.a", &kind, &base));
  // A name too long for the hidden form is refused, not cut.
  EXPECT_EQ(hidden_name('r', std::string(250, 'n')), "");
  // The prefix ".kinfold.r." takes 11 bytes, so 244 + 11 = 255 just fits, while 250 + 11 = 261
  // does not.
  EXPECT_EQ(hidden_name('r', std::string(244, 'n')).size(), 255u);
}

}  // namespace
}  // namespace kin
