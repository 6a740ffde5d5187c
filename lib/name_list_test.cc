#include "lib/name_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kin {
namespace {

std::vector<std::string> names_of(name_run run) {
  std::vector<std::string> names;
  for (size_t at = 0; at < run.bytes;) {
    listed_name name = run.at(at);
    EXPECT_EQ(name.text[name.length], '\0');
    names.emplace_back(name.text, name.length);
    at = name.next;
  }
  return names;
}

// Names come back whole and in order, whatever their bytes and length up
// to the longest; a list cut back at a name's start ends before it, and
// names copied from another list read as they did there.
TEST(NameList, NamesComeBackAsAdded) {
  const std::vector<std::string> names = {
      "a", "two words", "caf\xe9", "\xff\xfe", std::string(name_list::kLongestName, 'n'), "last"};
  name_list list;
  std::vector<size_t> starts;
  for (const std::string& name : names) {
    starts.push_back(list.bytes());
    list.add(name.data(), name.size());
  }
  EXPECT_EQ(names_of(list.all()), names);

  name_list other;
  other.add("first", 5);
  other.add(list.run(starts[1], starts[4]));
  const std::vector<std::string> copied = {"first", names[1], names[2], names[3]};
  EXPECT_EQ(names_of(other.all()), copied);
  // Offsets within a run are the same as within the list it was taken from.
  name_run tail = other.run(5 + 3, other.bytes());
  EXPECT_EQ(tail.at(starts[2] - starts[1]).text, names[2]);

  list.cut(starts[2]);
  EXPECT_EQ(names_of(list.all()), std::vector<std::string>(names.begin(), names.begin() + 2));
  list.add("again", 5);
  EXPECT_EQ(names_of(list.all()), (std::vector<std::string>{names[0], names[1], "again"}));
}

}  // namespace
}  // namespace kin
