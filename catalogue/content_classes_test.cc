#include "catalogue/content_classes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/storename.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using kin_test::ScopedTempDir;
using kin_test::write_file;

// One member of a case: a file named `label` holding `token` (padded to
// the case's size, the token at its start or at its end), a hard link to
// the member `link_to`, or, with neither, a name with no file behind it.
struct member_plan {
  const char* label;
  const char* token;
  const char* link_to = nullptr;
};

// What a split told, as text: each class as its labels in the order told,
// the classes sorted (their order is none); each unreadable member as
// "label:errno".
struct told {
  std::vector<std::string> classes;
  std::vector<std::string> unreadable;
};

class ContentClasses : public ::testing::Test {
 protected:
  void SetUp() override { Ext_Array_Discard(&_file_list); }
  void TearDown() override {
    Ext_Array_Discard(&_file_list);
    set_compare_pread(nullptr);
  }

  // Makes the members' files and records, with records of other files
  // between them in _file_list.
  void make(const std::vector<member_plan>& members, size_t size, bool token_at_end) {
    Ext_Array_Discard(&_file_list);
    kin_test::remove_tree(dir_.path());
    kin_test::make_dirs(dir_.path());
    for (const member_plan& m : members) {
      const std::string path = dir_ / m.label;
      if (m.link_to != nullptr) {
        EXPECT_EQ(::link((dir_ / m.link_to).c_str(), path.c_str()), 0) << path;
      } else if (m.token != nullptr) {
        std::string padding(size - std::strlen(m.token), '.');
        write_file(path, token_at_end ? padding + m.token : m.token + padding);
      }
      add_record(path, size);
      add_record(dir_ / "not-a-member", size);
    }
  }

  // Splits the members that make() made, opening them through `open`
  // (open_catalogued when none is given).
  told split(member_opener open = nullptr) {
    std::vector<File_Info*> given;
    for (int i = 0; i < _file_list._ea_first_free; i += 2) given.push_back(&_file_list._ea_array[i]);
    told got;
    content_comparer(std::move(open)).split(
        given,
        [&](std::span<File_Info* const> cls) {
          std::string labels;
          for (File_Info* r : cls) labels += (labels.empty() ? "" : " ") + label_of(r);
          got.classes.push_back(labels);
        },
        [&](File_Info* r, int error) { got.unreadable.push_back(label_of(r) + ":" + std::strerror(error)); });
    std::sort(got.classes.begin(), got.classes.end());
    return got;
  }

  // A walked record of the file now at `path` (with its identity), or of
  // no file.
  void add_record(const std::string& path, size_t size) {
    struct stat st;
    Stored_Name name = ::stat(path.c_str(), &st) == 0 ? stored_name_with_identity(path.c_str(), &st)
                                                      : Stored_Name_from_String(path.c_str());
    *Ext_Array_Add(&_file_list) = File_Info{name, size, 5, 77};
  }

  std::string label_of(const File_Info* r) const {
    return std::string(Name_from_Stored_Name(&r->name)).substr(dir_.path().size() + 1);
  }

  ScopedTempDir dir_;
};

// Each class of equal content is told once, its members in the order they
// were given; a member alone with its content is in no class; a member
// that cannot be opened is told as unreadable, not taken for one that
// differs; names of one file are members like any other.
TEST_F(ContentClasses, ClassesInTheOrderGivenAndUnreadableMembersApart) {
  static const struct {
    const char* what;
    size_t size;
    bool token_at_end;
    std::vector<member_plan> members;
    std::vector<std::string> classes;
    std::vector<std::string> unreadable;
  } cases[] = {
      {"two of three equal", 3000, false, {{"a", "X"}, {"b", "Y"}, {"c", "X"}}, {"a c"}, {}},
      {"all different", 3000, false, {{"a", "X"}, {"b", "Y"}, {"c", "Z"}}, {}, {}},
      {"two classes, interleaved",
       3000,
       false,
       {{"a", "X"}, {"b", "Y"}, {"c", "X"}, {"d", "Y"}, {"e", "X"}},
       {"a c e", "b d"},
       {}},
      {"a name with no file is unreadable",
       3000,
       false,
       {{"a", "X"}, {"gone", nullptr}, {"c", "X"}},
       {"a c"},
       {"gone:No such file or directory"}},
      {"two unreadable members are no class",
       3000,
       false,
       {{"gone1", nullptr}, {"gone2", nullptr}},
       {},
       {"gone1:No such file or directory", "gone2:No such file or directory"}},
      {"names of one file share its class", 3000, false, {{"a", "X"}, {"b", "Y"}, {"a2", nullptr, "a"}}, {"a a2"}, {}},
      {"large files that differ at their end",
       300000,
       true,
       {{"a", "X"}, {"b", "X"}, {"c", "Y"}, {"d", "X"}, {"e", "Y"}},
       {"a b d", "c e"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.members, c.size, c.token_at_end);
    told got = split();
    EXPECT_EQ(got.classes, c.classes);
    EXPECT_EQ(got.unreadable, c.unreadable);
  }
}

// Reads of the file with inode `failing_ino` fail with EIO from its
// `reads_before_failing`-th read on.
ino_t failing_ino = 0;
int reads_before_failing = 0;
ssize_t failing_pread(int fd, void* buf, size_t count, off_t offset) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_ino == failing_ino && reads_before_failing-- <= 0) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buf, count, offset);
}

// A member whose read fails, on its first chunk or on a later one, leaves
// its class as unreadable; the others keep theirs.
TEST_F(ContentClasses, AFailedReadMakesTheMemberUnreadable) {
  static const struct {
    const char* what;
    int members;
    int reads_before_failing;
    std::vector<std::string> classes;
  } cases[] = {
      {"of two, the first read", 2, 0, {}},
      {"of two, a later read", 2, 3, {}},
      {"of four, the first read", 4, 0, {"m0 m2 m3"}},
      {"of four, a later read", 4, 3, {"m0 m2 m3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> labels;
    for (int m = 0; m < c.members; ++m) labels.push_back("m" + std::to_string(m));
    std::vector<member_plan> members;
    for (const std::string& label : labels) members.push_back({label.c_str(), "X"});
    // Several chunks a file, and a look at the end first for four members.
    make(members, 3u << 20, false);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "m1").c_str(), &st), 0);
    failing_ino = st.st_ino;
    reads_before_failing = c.reads_before_failing;
    set_compare_pread(failing_pread);
    told got = split();
    set_compare_pread(nullptr);
    EXPECT_EQ(got.classes, c.classes);
    EXPECT_EQ(got.unreadable, std::vector<std::string>{"m1:Input/output error"});
  }
}

// Reads counted by the inode of the file read.
std::map<ino_t, int> reads_by_file;
ssize_t counting_pread(int fd, void* buf, size_t count, off_t offset) {
  struct stat st;
  if (::fstat(fd, &st) == 0) ++reads_by_file[st.st_ino];
  return ::pread(fd, buf, count, offset);
}

// Names of one file are read once, through the first of them given (or
// the next, where that one no longer leads to the file); a class that is
// down to one file needs no further read, and one of one file's names
// alone none at all.  In a class of several files, a further name of a
// file that now leads to another file, or to none, is unreadable.
TEST_F(ContentClasses, NamesOfOneFileAreReadOnce) {
  static const struct {
    const char* what;
    std::vector<member_plan> members;
    const char* replace;  // a member whose name is then given to another file of the same bytes
    const char* remove;   // a member whose name is then removed
    std::vector<std::string> classes;
    std::vector<std::string> unreadable;
    std::map<std::string, int> reads;  // by a member naming the file
  } cases[] = {
      {"five names of one file alone: no read",
       {{"a", "X"}, {"a2", nullptr, "a"}, {"a3", nullptr, "a"}, {"a4", nullptr, "a"}, {"a5", nullptr, "a"}},
       nullptr,
       nullptr,
       {"a a2 a3 a4 a5"},
       {},
       {}},
      {"five names of one file and a copy",
       {{"a", "X"}, {"a2", nullptr, "a"}, {"a3", nullptr, "a"}, {"b", "X"}, {"a4", nullptr, "a"}},
       nullptr,
       nullptr,
       {"a a2 a3 b a4"},
       {},
       {{"a", 1}, {"b", 1}}},
      {"three names of one file and another file",
       {{"a", "X"}, {"a2", nullptr, "a"}, {"b", "Y"}, {"a3", nullptr, "a"}},
       nullptr,
       nullptr,
       {"a a2 a3"},
       {},
       {{"a", 1}, {"b", 1}}},
      {"a further name now another file's",
       {{"a", "X"}, {"b", "X"}, {"a2", nullptr, "a"}},
       "a2",
       nullptr,
       {"a b"},
       {"a2:Stale file handle"},
       {{"a", 1}, {"b", 1}}},
      {"the first name gone: the next one reads",
       {{"a", "X"}, {"a2", nullptr, "a"}, {"a3", nullptr, "a"}, {"b", "X"}},
       nullptr,
       "a",
       {"a2 a3 b"},
       {"a:No such file or directory"},
       {{"a2", 1}, {"b", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.members, 3000, false);
    if (c.replace != nullptr) {
      write_file(dir_ / "new", "X" + std::string(2999, '.'));
      ASSERT_EQ(::rename((dir_ / "new").c_str(), (dir_ / c.replace).c_str()), 0);
    }
    if (c.remove != nullptr) {
      ASSERT_EQ(::unlink((dir_ / c.remove).c_str()), 0);
    }
    std::map<ino_t, std::string> member_of;
    for (const member_plan& m : c.members) {
      struct stat st;
      if (::stat((dir_ / m.label).c_str(), &st) == 0 && member_of.count(st.st_ino) == 0) member_of[st.st_ino] = m.label;
    }
    reads_by_file.clear();
    set_compare_pread(counting_pread);
    told got = split();
    set_compare_pread(nullptr);
    EXPECT_EQ(got.classes, c.classes);
    EXPECT_EQ(got.unreadable, c.unreadable);
    std::map<std::string, int> reads;
    for (const auto& [ino, n] : reads_by_file) reads[member_of.count(ino) ? member_of[ino] : "another file"] += n;
    EXPECT_EQ(reads, c.reads);
  }
}

// The opens a split asks of its opener, by member; the opener opens as
// open_catalogued does, but fails for the member named `refused`.
std::map<std::string, int> opens_by_member;
std::string refused_member;
size_t dir_length = 0;
int watched_open(const File_Info* r) {
  const std::string label = std::string(Name_from_Stored_Name(&r->name)).substr(dir_length + 1);
  ++opens_by_member[label];
  if (label == refused_member) {
    errno = EACCES;
    return -1;
  }
  return open_catalogued(r);
}

// A split opens its members through the opener it is given, once each
// while their descriptors are held, and a member whose open fails is
// unreadable with the opener's error, as when its own open fails.
TEST_F(ContentClasses, MembersAreOpenedThroughTheOpenerGiven) {
  static const struct {
    const char* what;
    const char* refused;
    std::vector<std::string> classes;
    std::vector<std::string> unreadable;
  } cases[] = {
      {"every open given", "", {"a b c"}, {}},
      {"one refused", "b", {"a c"}, {"b:Permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make({{"a", "X"}, {"b", "X"}, {"c", "X"}, {"d", "Y"}}, 3u << 20, false);
    dir_length = dir_.path().size();
    opens_by_member.clear();
    refused_member = c.refused;
    told got = split(watched_open);
    EXPECT_EQ(got.classes, c.classes);
    EXPECT_EQ(got.unreadable, c.unreadable);
    const std::map<std::string, int> once = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}};
    EXPECT_EQ(opens_by_member, once);
  }
}

}  // namespace
}  // namespace kin
