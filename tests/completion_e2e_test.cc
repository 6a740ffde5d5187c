// The bash completion of kinscan: the file is sourced in a plain bash (no
// bash-completion package needed), the completion function is called as
// bash calls it, with COMP_WORDS and COMP_CWORD, and COMPREPLY is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// The candidates, one a line, that the completion offers for the last of
// `words` (the command line up to the cursor) in `cwd`.
Result complete(const std::vector<std::string>& words, const std::string& cwd) {
  std::vector<std::string> argv = {
      "/bin/bash", "--norc", "--noprofile", "-c",
      "source \"$0\" && [ \"$(complete -p kinscan)\" = 'complete -F _kinscan kinscan' ] || exit 3\n"
      "COMP_WORDS=(kinscan \"$@\"); COMP_CWORD=$#\n"
      "_kinscan; status=$?\n"
      "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"\n"
      "exit $status",
      KIN_BASH_COMPLETION};
  argv.insert(argv.end(), words.begin(), words.end());
  return run(argv, {.cwd = cwd});
}

TEST(Completion, OffersWhatEachPlaceTakes) {
  ScopedTempDir root;
  build_tree(root.path(), {{.path = "cab/"},
                           {.path = "dir_a/"},
                           {.path = "dir_b/"},
                           {.path = "-x/"},
                           {.path = "cat.db", .content = "KNSC1.0\n"},
                           {.path = "dfile", .content = "x\n"}});
  static const struct {
    std::vector<std::string> words;
    const char* candidates;
  } cases[] = {
      // The sort letters not given yet; none after 'a'.
      {{"-S"}, "-St\n-Sd\n-Sl\n-Sa\n"},
      {{"-v", "-Stl"}, "-Stld\n-Stla\n"},
      {{"-Sta"}, "-Sta\n"},
      // A database name glued to -b or -B; directories lead on.
      {{"-bca"}, "-bcab/\n-bcat.db\n"},
      {{"-l", "-Bcat"}, "-Bcat.db\n"},
      // The options, then the operands: directories only.
      {{"-"}, "-b\n-B\n-l\n-v\n-S\n"},
      {{"-l", "d"}, "dir_a\ndir_b\n"},
      {{""}, "-x\ncab\ndir_a\ndir_b\n"},
      // After the first operand every argument is one, dashes and all.
      {{"dir_a", "-"}, "-x\n"},
      {{"dir_a", "-S"}, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += " [" + w + "]";
    SCOPED_TRACE(line);
    Result r = complete(c.words, root.path());
    EXPECT_EQ(sorted_lines(r.out), sorted_lines(c.candidates));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace kin_test
