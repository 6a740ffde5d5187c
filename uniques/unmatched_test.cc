// The steps of kinless's check on records made in memory: which records
// are sides, repeats and copies, what is read and compared, and what is
// listed.  No file is opened: each record carries a made-up identity.
#include "uniques/unmatched_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace kin {
namespace {

// One record to make: its name, side, size, the file it is a name of
// (0: a catalogue's record, with no identity) and its fingerprint (0: not
// read yet).
struct made {
  const char* name;
  int32_t side;
  uint64_t size = 3;
  uint64_t file = 0;
  uint32_t hash = 0;
};

std::vector<File_Info> records_of(const std::vector<made>& plan) {
  std::vector<File_Info> records;
  for (const made& m : plan) {
    struct stat st {};
    st.st_dev = 7;
    st.st_ino = static_cast<ino_t>(m.file);
    Stored_Name name = m.file != 0 ? stored_name_with_identity(m.name, &st) : Stored_Name_from_String(m.name);
    records.push_back(File_Info{name, m.size, m.side, m.hash});
  }
  return records;
}

std::string names(const std::vector<File_Info*>& records) {
  std::string text;
  for (const File_Info* r : records) text += (text.empty() ? "" : " ") + std::string(Name_from_Stored_Name(&r->name));
  return text;
}

// Repeats are the same name of the same file, however often it comes; a
// second name of a file is no repeat; a place's file that is also a tree's
// is marked so.
TEST(UnmatchedSteps, MarkSides) {
  static const struct {
    const char* what;
    std::vector<made> records;
    std::vector<int32_t> sides;
  } cases[] = {
      {"a tree named twice", {{"t/a", kTree, 3, 1}, {"t/a", kTree, 3, 1}}, {kTree, kRepeat}},
      {"a tree named three times",
       {{"t/a", kTree, 3, 1}, {"t/a", kTree, 3, 1}, {"t/a", kTree, 3, 1}},
       {kTree, kRepeat, kRepeat}},
      {"two names of one file", {{"t/a", kTree, 3, 1}, {"t/b", kTree, 3, 1}}, {kTree, kTree}},
      {"the same name of two files", {{"t/a", kTree, 3, 1}, {"t/a", kTree, 3, 2}}, {kTree, kTree}},
      {"a place's file that is a tree's",
       {{"t/a", kTree, 3, 1}, {"p/a", kPlace, 3, 1}, {"p/b", kPlace, 3, 2}},
       {kTree, kPlaceInTree, kPlace}},
      {"records without identity never repeat", {{"t/a", kTree}, {"t/a", kTree}}, {kTree, kTree}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<File_Info> records = records_of(c.records);
    mark_sides(records);
    std::vector<int32_t> sides;
    for (const File_Info& r : records) sides.push_back(r.time);
    EXPECT_EQ(sides, c.sides);
  }
}

// What is read and compared: only sizes where a tree's file meets a file
// that may be its copy; heads where a catalogue has the size or where a
// size has more files than a few; a file alone with its fingerprint is not
// compared.
TEST(UnmatchedSteps, PlanReads) {
  const uint32_t many_a = 11, many_b = 12;
  static const struct {
    const char* what;
    std::vector<made> records;
    bool places_given;
    std::vector<uint64_t> catalogue_sizes;
    const char* heads;
    const char* compared;  // after form_groups
  } cases[] = {
      {"sizes of their own", {{"t/a", kTree, 3, 1}, {"p/b", kPlace, 4, 2}}, true, {}, "", ""},
      {"a tree's file and a place's", {{"t/a", kTree, 3, 1}, {"p/b", kPlace, 3, 2}}, true, {}, "", "t/a p/b"},
      {"two places' files of a size alone", {{"p/a", kPlace, 3, 1}, {"p/b", kPlace, 3, 2}}, true, {}, "", ""},
      {"without places, two tree files", {{"t/a", kTree, 3, 1}, {"t/b", kTree, 3, 2}}, false, {}, "", "t/a t/b"},
      {"without places, two names of one file", {{"t/a", kTree, 3, 1}, {"t/b", kTree, 3, 1}}, false, {}, "", ""},
      {"a place's file that is a tree's is no copy",
       {{"t/a", kTree, 3, 1}, {"p/a", kPlaceInTree, 3, 1}},
       true,
       {},
       "",
       ""},
      {"a size a catalogue has: the tree's heads", {{"t/a", kTree, 3, 1}}, true, {3}, "t/a", ""},
      {"a size a catalogue has, the head read by the walk", {{"t/a", kTree, 3, 1, 7}}, true, {3}, "", ""},
      {"more than a few of a size: heads first",
       {{"t/a", kTree, 5, 1},
        {"t/b", kTree, 5, 2},
        {"p/c", kPlace, 5, 3},
        {"p/d", kPlace, 5, 4},
        {"p/e", kPlace, 5, 5}},
       true,
       {},
       "t/a t/b p/c p/d p/e",
       "t/a t/b p/c p/d p/e"},
      {"a few of a size, heads read but one: by fingerprint, that head read",
       {{"t/a", kTree, 5, 1}, {"t/b", kTree, 5, 2, many_a}, {"p/c", kPlace, 5, 3, many_b}},
       true,
       {},
       "t/a",
       ""},
      {"a few of a size, two heads unread: compared directly",
       {{"t/a", kTree, 5, 1}, {"t/b", kTree, 5, 2}, {"p/c", kPlace, 5, 3, many_b}},
       true,
       {},
       "",
       "t/a t/b p/c"},
      {"more than a few of a size, heads read: groups by fingerprint, a head left",
       {{"t/a", kTree, 5, 1, many_a},
        {"t/b", kTree, 5, 2, many_b},
        {"p/c", kPlace, 5, 3, many_a},
        {"p/d", kPlace, 5, 4, 13},
        {"p/e", kPlace, 5, 5}},
       true,
       {},
       "p/e",
       "t/a p/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<File_Info> records = records_of(c.records);
    sort_by_size(records);
    catalogue_keys catalogues;
    for (uint64_t size : c.catalogue_sizes) catalogues.sizes.insert(size);
    read_plan plan = plan_reads(records, c.places_given, catalogues);
    EXPECT_EQ(names(plan.heads), c.heads);
    form_groups(plan, records.data());
    std::vector<File_Info*> compared;
    for (uint32_t k : plan.compared) compared.push_back(&records[k]);
    EXPECT_EQ(names(compared), c.compared);
  }
}

// A tree's file in a class has a copy when another file of the class may
// be one: a place's file, or without places another tree file; a second
// name of its own file is none.
TEST(UnmatchedSteps, AnswerClass) {
  static const struct {
    const char* what;
    std::vector<made> cls;
    bool places_given;
    std::vector<check_answer> answers;
  } cases[] = {
      {"a tree's file and a place's", {{"t/a", kTree, 3, 1}, {"p/b", kPlace, 3, 2}}, true, {kProven, kUnknown}},
      {"two tree files, no places", {{"t/a", kTree, 3, 1}, {"t/b", kTree, 3, 2}}, false, {kProven, kProven}},
      {"two tree files, places given", {{"t/a", kTree, 3, 1}, {"t/b", kTree, 3, 2}}, true, {kUnknown, kUnknown}},
      {"two names of one file and a copy",
       {{"t/a", kTree, 3, 1}, {"t/b", kTree, 3, 1}, {"t/c", kTree, 3, 2}},
       false,
       {kProven, kProven, kProven}},
      {"two names of one file alone", {{"t/a", kTree, 3, 1}, {"t/b", kTree, 3, 1}}, false, {kUnknown, kUnknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<File_Info> records = records_of(c.cls);
    std::vector<File_Info*> cls;
    for (File_Info& r : records) cls.push_back(&r);
    std::vector<check_answer> answers(records.size(), kUnknown);
    answer_class(cls, c.places_given, records.data(), answers);
    EXPECT_EQ(answers, c.answers);
  }
}

// What is listed and counted for each answer: every name listed, each
// file counted once; with `unverified`, the files whose copies are
// catalogue records only are listed too.  The records listed are those
// moved to the front.
TEST(UnmatchedSteps, ListAnswers) {
  const std::vector<File_Info> given = records_of({{"t/unknown", kTree, 10, 1},
                                                   {"t/unknown-2", kTree, 10, 1},
                                                   {"t/proven", kTree, 20, 2},
                                                   {"t/fingerprint", kTree, 40, 3},
                                                   {"t/failed", kTree, 80, 4},
                                                   {"p/place", kPlace, 160, 5},
                                                   {"t/repeat", kRepeat, 320, 1}});
  const std::vector<check_answer> answers = {kUnknown, kUnknown, kProven, kByFingerprint, kFailed, kUnknown, kUnknown};
  static const struct {
    bool unverified;
    const char* listed;
  } cases[] = {
      {false, "t/unknown 10\nt/unknown-2 10\nt/failed unchecked 80\n"},
      {true, "t/unknown 10\nt/unknown-2 10\nt/fingerprint 40\nt/failed unchecked 80\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unverified ? "unverified listed" : "plain");
    std::vector<File_Info> records = given;
    unmatched_list list;
    check_counts counts;
    const size_t kept = list_answers(records, answers, later_names(records), c.unverified, &list, &counts);
    EXPECT_EQ(kept, list.size());
    std::string listed;
    for (size_t k = 0; k < list.size(); ++k) {
      const unmatched_entry e = list[k];
      listed += std::string(e.name) + (e.unchecked ? " unchecked " : " ") + std::to_string(e.size) + "\n";
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(counts.checked, 3u);
    EXPECT_EQ(counts.checked_bytes, 70u);
    EXPECT_EQ(counts.without_copy, 1u);
    EXPECT_EQ(counts.without_copy_bytes, 10u);
    EXPECT_EQ(counts.by_fingerprint, 1u);
    EXPECT_EQ(counts.unchecked, 1u);
  }
}

// The later names of a file, few or many of a size; records of places
// and records without identity are never later names.
TEST(UnmatchedSteps, LaterNames) {
  static const struct {
    const char* what;
    std::vector<made> records;
    std::vector<bool> later;
  } cases[] = {
      {"two names of one file", {{"t/a", kTree, 3, 1}, {"t/b", kTree, 3, 1}}, {false, true}},
      {"two files", {{"t/a", kTree, 3, 1}, {"t/b", kTree, 3, 2}}, {false, false}},
      {"a place's name of a tree's file", {{"t/a", kTree, 3, 1}, {"p/a", kPlace, 3, 1}}, {false, false}},
      {"no identity", {{"t/a", kTree}, {"t/b", kTree}}, {false, false}},
      {"many of a size",
       {{"t/a", kTree, 3, 1},
        {"t/b", kTree, 3, 2},
        {"t/c", kTree, 3, 1},
        {"t/d", kTree, 3, 3},
        {"t/e", kTree, 3, 2},
        {"t/f", kTree, 3, 4}},
       {false, false, true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<File_Info> records = records_of(c.records);
    EXPECT_EQ(later_names(records), c.later);
  }
}

// Names as text, against the current directory: what the records of a
// catalogue are compared with the trees by.
TEST(UnmatchedSteps, AbsolutePaths) {
  static const struct {
    const char* path;
    const char* absolute;
  } cases[] = {
      {"a/b", "/here/a/b"}, {"./a//b/", "/here/a/b"}, {"/x/./y/../z", "/x/z"},
      {"..", "/"},          {"../../..", "/"},        {"/", "/"},
      {"", "/here"},        {"a/../../b", "/b"},      {"/a/b\\/c", "/a/b\\/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.path, "/here"), c.absolute) << c.path;
  static const struct {
    const char* path;
    const char* dir;
    bool below;
  } below[] = {
      {"/w/LAPTOP/a", "/w/LAPTOP", true}, {"/w/LAPTOP", "/w/LAPTOP", true}, {"/w/LAPTOP2/a", "/w/LAPTOP", false},
      {"/w", "/w/LAPTOP", false},         {"/anything", "/", true},
  };
  for (const auto& c : below) EXPECT_EQ(at_or_below(c.path, c.dir), c.below) << c.path << " in " << c.dir;
}

}  // namespace
}  // namespace kin
