#include "lib/replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/fatal.h"
#include "tests/child.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using kin_test::list_dir;
using kin_test::read_file;
using kin_test::ScopedTempDir;
using kin_test::write_file;

struct stat status_of(const std::string& path) {
  struct stat st = {};
  lstat(path.c_str(), &st);
  return st;
}

// Both kinds of new file: unnamed until placed, and hidden files, as on a
// file system without unnamed ones.
struct Kind {
  const char* name;
  bool unnamed;
};
constexpr Kind kKinds[] = {{"unnamed", true}, {"hidden", false}};

class Replace : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { set_unnamed_files(GetParam().unnamed); }
  void TearDown() override { set_unnamed_files(true); }

  // A staged file beside `path` holding `content`, closed; 0 or the error.
  int stage(staged_file* file, const std::string& path, const std::string& content) {
    if (int err = file->create(path, 0640)) return err;
    if (::write(file->fd(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) return errno;
    return file->close(path);
  }

  ScopedTempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, Replace, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST(DirectoryOf, Cases) {
  static const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"k.db", "."}, {"/k.db", "/"}, {"d/k.db", "d"}, {"/a/b/k.db", "/a/b"}, {"d/", "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(directory_of(c.path), c.directory) << c.path;
}

// What a name leads to, found as the kernel follows it.
TEST(FindTarget, Cases) {
  ScopedTempDir dir;
  write_file(dir / "sub/real.db", "x");
  kin_test::make_dirs(dir / "plain");
  ASSERT_EQ(symlink("real.db", (dir / "sub/rel").c_str()), 0);  // relative to its own directory
  ASSERT_EQ(symlink((dir / "sub/rel").c_str(), (dir / "abs").c_str()), 0);
  ASSERT_EQ(symlink("sub/none.db", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  const struct {
    const char* what;
    std::string name;
    int err;
    target_kind kind;
    std::string path;  // for new_file and regular
  } cases[] = {
      {"a regular file", dir / "sub/real.db", 0, target_kind::kRegular, dir / "sub/real.db"},
      {"nothing yet", dir / "new.db", 0, target_kind::kNewFile, dir / "new.db"},
      {"a chain of links", dir / "abs", 0, target_kind::kRegular, dir / "sub/real.db"},
      {"a link to nothing yet", dir / "dangling", 0, target_kind::kNewFile, dir / "sub/none.db"},
      {"a device", "/dev/null", 0, target_kind::kDirect, ""},
      {"a directory", dir / "plain", EISDIR, target_kind::kDirect, ""},
      {"a link to itself", dir / "loop", ELOOP, target_kind::kDirect, ""},
      {"in a missing directory: to be made, and failing then", dir / "no/such.db", 0, target_kind::kNewFile,
       dir / "no/such.db"},
      {"a file in the way", dir / "sub/real.db/x", ENOTDIR, target_kind::kDirect, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_target t;
    ASSERT_EQ(find_target(c.name.c_str(), &t), c.err);
    if (c.err != 0) continue;
    EXPECT_EQ(t.kind, c.kind);
    if (c.kind != target_kind::kDirect) {
      EXPECT_EQ(t.path, c.path);
    }
  }

  // An open file named through /proc leads to its own name while it has
  // one, and to nothing that can be replaced once it has none.
  int fd = open((dir / "sub/real.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  write_target t;
  ASSERT_EQ(find_target(by_fd.c_str(), &t), 0);
  EXPECT_EQ(t.kind, target_kind::kRegular);
  EXPECT_EQ(t.path, dir / "sub/real.db");
  ASSERT_EQ(unlink((dir / "sub/real.db").c_str()), 0);
  EXPECT_EQ(find_target(by_fd.c_str(), &t), kUnnamed);
  close(fd);
}

TEST_P(Replace, PlacesANewFileOnlyWhereThereIsNone) {
  std::string path = dir_ / "k.db";
  {
    // Until it is closed the new file has no name, or a hidden one; then a
    // hidden one until it is placed.
    staged_file file;
    ASSERT_EQ(file.create(path, 0600), 0);
    EXPECT_EQ(list_dir(dir_.path()).size(), GetParam().unnamed ? 0u : 1u);
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    ASSERT_EQ(file.close(path), 0);
    std::vector<std::string> hidden = list_dir(dir_.path());
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].substr(0, 6), ".k.db.");
    ASSERT_EQ(file.place_new(path), 0);
  }
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"k.db"});

  // A name taken is left to its file, and the new one goes.
  staged_file second;
  ASSERT_EQ(stage(&second, path, "second"), 0);
  EXPECT_EQ(second.place_new(path), EEXIST);
  EXPECT_EQ(read_file(path), "new");
}

// Also where NAME~ already is another name of the old file: it stays so,
// and no second name of the old file is left behind.
TEST_P(Replace, PlaceOverKeepsTheOldFileOneStepBack) {
  std::string path = dir_ / "k.db";
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "NAME~ a hard link of NAME" : "no NAME~");
    write_file(path, "old");
    if (linked) {
      ASSERT_EQ(link(path.c_str(), (path + "~").c_str()), 0);
    }
    struct stat old = status_of(path);
    {
      staged_file file;
      ASSERT_EQ(stage(&file, path, "new"), 0);
      std::string backup = backup_name(path);
      int kept = -1;
      ASSERT_EQ(file.place_over(path, old, &backup, &kept), 0);
      EXPECT_EQ(kept, 0);
    }
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(read_file(path + "~"), "old");
    EXPECT_TRUE(same_inode(status_of(path + "~"), old));
    EXPECT_EQ(status_of(path + "~").st_nlink, 1u);
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"k.db", "k.db~"}));
    if (linked) unlink((path + "~").c_str());
  }

  // Without a backup, an older NAME~ stays as it was.
  struct stat now = status_of(path);
  staged_file file;
  ASSERT_EQ(stage(&file, path, "newer"), 0);
  int kept = -1;
  ASSERT_EQ(file.place_over(path, now, nullptr, &kept), 0);
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(read_file(path), "newer");
  EXPECT_EQ(read_file(path + "~"), "old");
}

// A backup that cannot be made leaves the new file in place, says why, and
// no second name of the old file behind.
TEST_P(Replace, BackupThatCannotBeKept) {
  std::string path = dir_ / "k.db";
  write_file(path, "old");
  write_file(dir_ / "k.db~/inside", "a directory in the way");
  staged_file file;
  ASSERT_EQ(stage(&file, path, "new"), 0);
  std::string backup = backup_name(path);
  int kept = 0;
  ASSERT_EQ(file.place_over(path, status_of(path), &backup, &kept), 0);
  EXPECT_EQ(kept, EISDIR);
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"k.db", "k.db~"}));
}

// The old file must still be the one at the name; else nothing moves, and
// the new file goes when dropped.
TEST_P(Replace, PlaceOverRefusesAFileReplacedMeanwhile) {
  std::string path = dir_ / "k.db";
  write_file(path, "old");
  struct stat old = status_of(path);
  const struct {
    const char* what;
    const char* change;  // what happens to the name: "moved", "removed"
  } cases[] = {{"another file moved onto the name", "moved"}, {"the name removed", "removed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      staged_file file;
      ASSERT_EQ(stage(&file, path, "new"), 0);
      if (std::strcmp(c.change, "moved") == 0) {
        write_file(dir_ / "other", "someone else's");
        ASSERT_EQ(rename((dir_ / "other").c_str(), path.c_str()), 0);
      } else {
        ASSERT_EQ(unlink(path.c_str()), 0);
      }
      std::string backup = backup_name(path);
      int kept = 0;
      EXPECT_EQ(file.place_over(path, old, &backup, &kept), kReplaced);
    }
    std::vector<std::string> left;
    if (std::strcmp(c.change, "moved") == 0) {
      EXPECT_EQ(read_file(path), "someone else's");
      left.push_back("k.db");
    }
    EXPECT_EQ(list_dir(dir_.path()), left);
  }
}

// A staged file dropped before it was placed takes its file with it, but
// only while its hidden name still names that file.
TEST_P(Replace, DroppedFileLeavesNothingOfItsOwn) {
  std::string path = dir_ / "k.db";
  {
    staged_file file;
    ASSERT_EQ(file.create(path, 0600), 0);
    ASSERT_EQ(::write(file.fd(), "x", 1), 1);
  }
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{});
  {
    staged_file file;
    ASSERT_EQ(stage(&file, path, "closed"), 0);
    std::vector<std::string> hidden = list_dir(dir_.path());
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].substr(0, 6), ".k.db.");
  }
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{});
  {
    staged_file file;
    ASSERT_EQ(stage(&file, path, "closed"), 0);
    std::string hidden = dir_ / list_dir(dir_.path()).at(0);
    // Someone else's file now has the hidden name.
    write_file(dir_ / "theirs", "theirs");
    ASSERT_EQ(rename((dir_ / "theirs").c_str(), hidden.c_str()), 0);
  }
  std::vector<std::string> left = list_dir(dir_.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(read_file(dir_ / left[0]), "theirs");
}

// Where the directory takes no new file, create says why and leaves nothing.
TEST_P(Replace, CreateFailsWhereTheDirectoryTakesNoFile) {
  write_file(dir_ / "file", "x");
  kin_test::make_dirs(dir_ / "locked");
  ASSERT_EQ(chmod((dir_ / "locked").c_str(), 0555), 0);
  const struct {
    const char* what;
    std::string target;
    int err;
  } cases[] = {
      {"a missing directory", dir_ / "no/such.db", ENOENT},
      {"a file in the way", dir_ / "file/k.db", ENOTDIR},
      {"a directory without write permission", dir_ / "locked/k.db", EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kin_test::Result run = kin_test::run_in_child(
        [&] {
          staged_file file;
          return file.create(c.target, 0600);
        },
        {.as_unprivileged = true});
    EXPECT_EQ(run.status, c.err);
  }
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"file", "locked"}));
  EXPECT_EQ(list_dir(dir_ / "locked"), std::vector<std::string>{});
}

TEST(SignalsHeld, HoldsTheCleanupSignalsForItsScope) {
  sigset_t before;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &before), 0);
  {
    signals_held hold;
    sigset_t now;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &now), 0);
    for (int sig : kCleanupSignals) EXPECT_EQ(sigismember(&now, sig), 1) << strsignal(sig);
  }
  sigset_t after;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig : kCleanupSignals) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << strsignal(sig);
}

}  // namespace
}  // namespace kin
