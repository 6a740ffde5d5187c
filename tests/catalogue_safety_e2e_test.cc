// The catalogue file is never lost: not to a read error, not to a file that
// is no catalogue, not to records that cannot be written back, not to a
// second run on the same catalogue, not to a signal or a kill during the
// write.
//
// Hard-to-cause moments are reached through the fault library
// (tests/io_fault_shim.cc) preloaded into kinscan and kinpair: it fails a
// chosen read, or raises a signal in a chosen write, so that each case
// happens at the same point every time.  Runs that must wait for another
// are checked through /proc/locks, which shows a waiting lock request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/memory_limit.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

const std::string kHeader = "KNSC1.0\n";

std::string not_written(const std::string& name, const std::string& why) {
  return ">>>> Data base `" + name + "': not written: " + why + "\n";
}

std::string old_version(const std::string& name) { return ">>>> Data base `" + name + "': old version\n"; }

// A catalogue of base names with `count` records besides the record of x
// (the content "abc"), which comes first.  About 30 bytes a record.
std::string catalogue_with_x(int count) {
  std::string db = kHeader + db_line_for("abc", "x");
  for (int i = 0; i < count; ++i)
    db += db_line(static_cast<uint64_t>(i) + 100, static_cast<uint32_t>(i) + 7, "file" + std::to_string(i));
  return db;
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The flock entries of /proc/locks on inode `ino`: the holder's pid, and
// whether another request waits for it.
struct lock_holder {
  pid_t holder = 0;
  bool waiting = false;
};

lock_holder lock_state(ino_t ino) {
  lock_holder state;
  std::istringstream in(read_file("/proc/locks"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    bool blocked = w.size() > 1 && w[1] == "->";
    size_t at = blocked ? 2 : 1;
    if (w.size() < at + 5 || w[at] != "FLOCK") continue;
    const std::string& id = w[at + 4];  // major:minor:inode
    if (id.substr(id.rfind(':') + 1) != std::to_string(ino)) continue;
    if (blocked)
      state.waiting = true;
    else
      state.holder = static_cast<pid_t>(std::atol(w[at + 3].c_str()));
  }
  return state;
}

// Waits up to a minute for `done`; false when it never came.
template <typename F>
bool wait_for(F done) {
  for (long long end = now_ms() + 60000; now_ms() < end;) {
    if (done()) return true;
    usleep(2000);
  }
  return false;
}

// Whether `dir` takes unnamed files, so that a kill can leave nothing.
bool has_unnamed_files(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ---------------------------------------------------------------------------
// A read error is not the end of the catalogue.

TEST(CatalogueSafety, ReadErrorKeepsTheCatalogue) {
  // More than the reader's 1 MiB window, so that a second read is needed.
  const std::string db = catalogue_with_x(80000);
  ASSERT_GT(db.size(), size_t{1} << 20);
  static const struct {
    const char* name;
    int nth_read;
    const char* out;  // the report: x is read before a second read fails
  } cases[] = {
      {"the first read fails", 1, ""},
      {"the second read fails", 2, "t/x ?= x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"k.db", db}});
    Result r = kinscan({"-bk.db", "t"}, {.cwd = root.path(),
                                         .env = faults("read,k.db," + std::to_string(c.nth_read) + ",EIO")});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, not_written("k.db", "Input/output error"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(root / "k.db") == db) << "the catalogue changed";
    EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"k.db", "t"}));
  }
}

TEST(CatalogueSafety, KinpairNamesTheFileItCannotRead) {
  const std::string db = catalogue_with_x(80000);
  static const struct {
    const char* name;
    const char* rule;
    const char* out;
    const char* err;
  } cases[] = {
      {"first catalogue, first read", "read,a.db,1,EIO", "",
       "kinpair: cannot read a.db: Input/output error\n"},
      {"first catalogue, second read", "read,a.db,2,EIO", "",
       "kinpair: cannot read a.db: Input/output error\n"},
      {"second catalogue", "read,b.db,2,ENOSPC", "a.db: 80001 entries\n",
       "kinpair: cannot read b.db: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"a.db", db}, {"b.db", db}});
    Result r = kinpair({"a.db", "b.db"}, {.cwd = root.path(), .env = faults(c.rule)});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  // Without a fault library: a directory opens but cannot be read.
  ScopedTempDir root;
  build_tree(root.path(), {{"d/"}, {"b.db", kHeader}});
  Result r = kinpair({"d", "b.db"}, {.cwd = root.path()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kinpair: cannot read d: Is a directory\n");
  EXPECT_EQ(r.status, 1);
}

// A catalogue this user may write but not read cannot be merged: it is
// kept rather than replaced by this run's records alone.
TEST(CatalogueSafety, UnreadableCatalogueIsKept) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"k.db", catalogue_with_x(3), -1, 0222}});
  give_to_unprivileged(root.path());
  give_to_unprivileged(root / "k.db");
  Result r = kinscan({"-bk.db", "t"}, {.cwd = root.path(), .as_unprivileged = true});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, not_written("k.db", "Permission denied"));
  EXPECT_EQ(r.status, 1);
  chmod((root / "k.db").c_str(), 0644);
  EXPECT_EQ(read_file(root / "k.db"), catalogue_with_x(3));
}

// ---------------------------------------------------------------------------
// A file that is no catalogue is never replaced.

TEST(CatalogueSafety, OnlyCataloguesAreReplaced) {
  const std::string old_catalogue = "KNSC0.9\n3\t213214106\tx\n";
  const std::string written_b = kHeader + db_line_for("abc", "x");
  const std::string written_B = kHeader + db_line_for("abc", "t/x");
  const struct {
    const char* name;
    std::string content;
    std::string option;
    std::string out;
    std::string err;
    int status;
    std::string after;  // "": unchanged
  } cases[] = {
      {"-b, a text file", "my notes\nmore\n", "-bk.db", "",
       old_version("k.db") + not_written("k.db", "it is not a catalogue"), 1, ""},
      {"-B, a script: before the walk", "#!/bin/sh\necho hi\n", "-Bk.db", "",
       not_written("k.db", "it is not a catalogue"), 1, ""},
      {"-b, a word shorter than the header's first letters", "KNS\n", "-bk.db", "",
       old_version("k.db") + not_written("k.db", "it is not a catalogue"), 1, ""},
      {"-b, zero bytes", std::string(5000, '\0'), "-bk.db", "",
       old_version("k.db") + not_written("k.db", "it is not a catalogue"), 1, ""},
      {"-b, an older catalogue is replaced", old_catalogue, "-bk.db", "", old_version("k.db"), 0, written_b},
      {"-B, an older catalogue is replaced", old_catalogue, "-Bk.db", "", "", 0, written_B},
      {"-b, a longer header word is an older catalogue", "KNSC1.0.1\n", "-bk.db", "", old_version("k.db"), 0,
       written_b},
      {"-b, an empty file is written", "", "-bk.db", "", old_version("k.db"), 0, written_b},
      {"-b, white space only is written", " \n\t\n", "-bk.db", "", old_version("k.db"), 0, written_b},
      {"-B, white space only is written", " \n\t\n", "-Bk.db", "", "", 0, written_B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"k.db", c.content}});
    // A missing operand shows whether the walk happened.
    Result r = kinscan({c.option, "t", "nosuch"}, {.cwd = root.path()});
    bool walked = c.option[1] == 'b' || c.status == 0;
    std::string walk_message = walked ? "could not handle file nosuch: No such file or directory\n" : "";
    std::string err = c.err;
    if (walked) {
      // The old-version message comes when reading, before the walk.
      size_t after_read = c.err.rfind("old version\n") == std::string::npos ? 0 : old_version("k.db").size();
      err.insert(after_read, walk_message);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(root / "k.db"), c.after.empty() ? c.content : c.after);
    // What was replaced stays one step back.
    if (c.after.empty()) {
      EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"k.db", "t"}));
    } else {
      EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"k.db", "k.db~", "t"}));
      EXPECT_EQ(read_file(root / "k.db~"), c.content);
    }
  }
}

// With -B, every obstacle that can be seen before the walk stops the run
// there.
TEST(CatalogueSafety, CatalogueOfWholeNamesIsCheckedBeforeTheWalk) {
  const struct {
    const char* name;
    std::vector<TreeEntry> tree;
    std::string option;
    std::string why;
  } cases[] = {
      {"missing directory", {}, "-Bno/such/dir/k.db", "No such file or directory"},
      {"a file in the way", {{"f", "x"}}, "-Bf/k.db", "Not a directory"},
      {"directory not writable", {{"ro/"}, {"ro/", "", -1, 0555}}, "-Bro/k.db", "Permission denied"},
      {"catalogue not writable", {{"w/k.db", kHeader, -1, 0444}}, "-Bw/k.db", "Permission denied"},
      {"a directory", {{"d/"}}, "-Bd", "Is a directory"},
      {"a link to a directory", {{"d/"}, {"l", "", -1, -1, "d"}}, "-Bl", "Is a directory"},
      {"a pipe not writable", {}, "-Bp", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    std::vector<TreeEntry> tree = c.tree;
    tree.push_back({"t/x", "abc", 1000});
    build_tree(root.path(), tree);
    give_to_unprivileged(root.path());
    if (c.name == std::string("catalogue not writable")) give_to_unprivileged(root / "w");
    if (c.name == std::string("a pipe not writable")) {
      ASSERT_EQ(mkfifo((root / "p").c_str(), 0400), 0);
    }
    Result r = kinscan({c.option, "t", "nosuch"}, {.cwd = root.path(), .as_unprivileged = true});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, not_written(c.option.substr(2), c.why));
    EXPECT_EQ(r.status, 1);
  }
}

TEST(CatalogueSafety, ReadOnlyFileSystemIsSeenBeforeTheWalk) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"ro/"}});
  if (mount("tmpfs", (root / "ro").c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
  Result r = kinscan({"-Bro/k.db", "t", "nosuch"}, {.cwd = root.path()});
  umount2((root / "ro").c_str(), MNT_DETACH);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, not_written("ro/k.db", "Read-only file system"));
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------
// Records that could not be written back keep the catalogue.

TEST(CatalogueSafety, RecordsThatCannotBeWrittenBackKeepTheCatalogue) {
  auto kept = [](int line) { return not_written("k.db", "line " + std::to_string(line) + " is not a record"); };
  const struct {
    const char* name;
    std::string db;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"CR-only line ends: one line, a record whose name ends with CR", "KNSC1.0\r3\t213214106\tx\r4\t5\ty\r", "",
       kept(1), 1},
      {"a base name of white space only", kHeader + db_line_for("abc", "x") + db_line(4, 5, "d/ "), "t/x ?= x\n",
       kept(3), 1},
      {"a name ending in a separator", kHeader + db_line_for("abc", "x") + db_line(4, 5, "d/"), "t/x ?= x\n", kept(3),
       1},
      {"the first of two lines is named, counted as the file has them",
       kHeader + "\n\n" + db_line_for("abc", "x") + "bad\n" + db_line(4, 5, "d/"), "t/x ?= x\n", kept(5), 1},
      {"a CR inside a name is written back", kHeader + db_line_for("abc", "x") + db_line(4, 5, "a\rb"), "t/x ?= x\n",
       "", 0},
      {"a fingerprint 0 is left out by the rules", kHeader + db_line_for("abc", "x") + db_line(4, 0, "z"), "t/x ?= x\n",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"k.db", c.db}});
    Result r = kinscan({"-bk.db", "t"}, {.cwd = root.path()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(read_file(root / "k.db"), c.db);
    }
  }
}

// ---------------------------------------------------------------------------
// An endless first word.

TEST(CatalogueSafety, EndlessFirstWordIsReadNoFurtherThanTheHeader) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"x.db", kHeader}});
  Result s = kinscan({"-b/dev/zero", "t"}, {.cwd = root.path()});
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, old_version("/dev/zero") + not_written("/dev/zero", "it is not a catalogue"));
  EXPECT_EQ(s.status, 1);
  Result p = kinpair({"/dev/zero", "x.db"}, {.cwd = root.path()});
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, old_version("/dev/zero") + "Call is: kinpair database_1 database_2\n");
  EXPECT_EQ(p.status, 1);
}

// ---------------------------------------------------------------------------
// Runs on one catalogue take turns.

const char kWaiting[] = "kinscan: waiting for data base `k.db', in use by another run\n";

// Starts kinscan with `first` in `cwd`, stopped by the fault `rule` while
// it holds the catalogue `db`; then kinscan with `second`, which must wait
// for it; then lets the first go on.  Their results, first and second.
std::pair<Result, Result> second_waits_for_first(const std::string& db, const std::vector<std::string>& first,
                                                 const std::string& rule, const std::vector<std::string>& second,
                                                 const std::string& cwd) {
  auto a = std::async(std::launch::async, [&] { return kinscan(first, {.cwd = cwd, .env = faults(rule)}); });
  pid_t first_pid = 0;
  bool first_stopped = wait_for([&] {
    ino_t ino = inode_of(db);
    first_pid = ino != 0 ? lock_state(ino).holder : 0;
    return first_pid != 0 && stopped(first_pid);
  });
  if (!first_stopped) {
    ADD_FAILURE() << "the first run never stopped in its write";
    return {a.get(), Result{}};
  }
  ino_t held = inode_of(db);
  auto b = std::async(std::launch::async, [&] { return kinscan(second, {.cwd = cwd}); });
  EXPECT_TRUE(wait_for([&] { return lock_state(held).waiting; })) << "the second run did not wait";
  kill(first_pid, SIGCONT);
  Result first_result = a.get();
  return {first_result, b.get()};
}

// The test holds the catalogue as a run would, and replaces it while the
// run waits; the run must read the replacement, not the file it waited on.
TEST(CatalogueSafety, RunWaitsForTheCatalogueAndReadsItsReplacement) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"k.db", kHeader + db_line_for("old", "old")}});
  int held = open((root / "k.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ino_t ino = inode_of(root / "k.db");
  auto run = std::async(std::launch::async, [&] { return kinscan({"-bk.db", "t"}, {.cwd = root.path()}); });
  bool waits = wait_for([&] { return lock_state(ino).waiting; });
  EXPECT_TRUE(waits) << "kinscan did not wait for the catalogue";
  // What an earlier run does at its end: a new file renamed over the old.
  write_file(root / "new.db", kHeader + db_line_for("abc", "x") + db_line_for("other", "y"));
  ASSERT_EQ(rename((root / "new.db").c_str(), (root / "k.db").c_str()), 0);
  close(held);
  Result r = run.get();
  EXPECT_EQ(r.out, "t/x ?= x\n");
  EXPECT_EQ(r.err, waits ? kWaiting : "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sorted_lines(read_file(root / "k.db")),
            sorted_lines(kHeader + db_line_for("abc", "x") + db_line_for("other", "y")));
  EXPECT_EQ(read_file(root / "k.db~"), kHeader + db_line_for("abc", "x") + db_line_for("other", "y"));
  EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"k.db", "k.db~", "t"}));
}

// Two real runs: the first is stopped as it writes its new catalogue, the
// second starts then and must wait, and merges what the first wrote.  Also
// when there is no catalogue yet.  The trees are in `root`, the catalogue
// in `dir`.
void two_runs_merge_both_trees(const std::string& root, const std::string& dir) {
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "catalogue exists" : "no catalogue yet");
    std::vector<TreeEntry> tree{
        {"a/p", "abc", 1000}, {"a/s", "zzz", 1000}, {"b/p", "abc", 2000}, {"b/r", "wxyz", 2000}};
    build_tree(root, tree);
    std::string db = dir + "/k.db";
    if (exists) write_file(db, kHeader + db_line_for("old", "old"));
    // A run that finds no catalogue first writes an empty one to hold; its
    // second write is then the new catalogue.
    std::string rule = "write," + dir + "," + (exists ? "1" : "2") + ",SIGSTOP";
    auto [a, b] = second_waits_for_first(db, {"-b" + db, "a"}, rule, {"-b" + db, "b"}, root);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.out, "b/p ?= p\n");
    EXPECT_EQ(b.err, "kinscan: waiting for data base `" + db + "', in use by another run\n");
    EXPECT_EQ(b.status, 0);
    std::string want = kHeader + db_line_for("abc", "p") + db_line_for("zzz", "s") + db_line_for("wxyz", "r");
    if (exists) want += db_line_for("old", "old");
    EXPECT_EQ(sorted_lines(read_file(db)), sorted_lines(want));
    // One step back: what the first run wrote.
    std::string first_wrote = kHeader + db_line_for("abc", "p") + db_line_for("zzz", "s");
    if (exists) first_wrote += db_line_for("old", "old");
    EXPECT_EQ(sorted_lines(read_file(db + "~")), sorted_lines(first_wrote));
    std::vector<std::string> names = list_dir(dir);
    std::erase_if(names, [](const std::string& n) { return n == "a" || n == "b"; });
    EXPECT_EQ(names, (std::vector<std::string>{"k.db", "k.db~"}));
    unlink(db.c_str());
    unlink((db + "~").c_str());
  }
}

TEST(CatalogueSafety, TwoRunsOnOneCatalogueMergeBothTrees) {
  {
    ScopedTempDir root;
    two_runs_merge_both_trees(root.path(), root.path());
  }
  // The empty catalogue that a run held in place of none goes again when
  // the run cannot write the real one.
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}});
  Result r = kinscan({"-bk.db", "t"}, {.cwd = root.path(), .env = faults("rename,k.db,1,EIO")});
  EXPECT_EQ(r.err, not_written("k.db", "Input/output error"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(list_dir(root.path()), std::vector<std::string>{"t"});
}

// A -B run waits for a -b run that holds the catalogue, and then never
// replaces the base names that run wrote; a catalogue still without
// records it replaces.  The -b run is stopped as it writes its catalogue
// (its second write, after the empty one it holds in place of none).
TEST(CatalogueSafety, WholeNamesWaitForARunOfBaseNames) {
  const struct {
    const char* name;
    const char* tree;  // that the -b run walks
    bool replaced;
  } cases[] = {
      {"the -b run writes records: -B then leaves them", "a", false},
      {"the -b run writes none: -B then writes its own", "empty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"a/p", "abc", 1000}, {"a/s", "zzz", 1000}, {"empty/"}, {"b/r", "wxyz", 2000}});
    // Named in full, so that the fault library sees the directory of the
    // new files.
    const std::string db = root / "k.db";
    auto [a, b] = second_waits_for_first(db, {"-b" + db, c.tree}, "write," + root.path() + ",2,SIGSTOP",
                                         {"-B" + db, "b"}, root.path());
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(b.err, "kinscan: waiting for data base `" + db + "', in use by another run\n" +
                         (c.replaced ? "" : not_written(db, "it holds base names (written with -b)")));
    EXPECT_EQ(b.status, c.replaced ? 0 : 1);
    if (c.replaced) {
      EXPECT_EQ(read_file(root / "k.db"), kHeader + db_line_for("wxyz", "b/r"));
      EXPECT_EQ(read_file(root / "k.db~"), kHeader);
      EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"a", "b", "empty", "k.db", "k.db~"}));
    } else {
      EXPECT_EQ(sorted_lines(read_file(root / "k.db")),
                sorted_lines(kHeader + db_line_for("abc", "p") + db_line_for("zzz", "s")));
      EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"a", "b", "empty", "k.db"}));
    }
  }
}

TEST(CatalogueSafety, OnlyRunsOnTheSameCatalogueWait) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"k.db", kHeader}, {"other.db", kHeader}, {"other2.db", kHeader}});
  int held = open((root / "k.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Another catalogue, existing or new, is not held up.
  for (const char* option : {"-bother.db", "-Bother2.db", "-bnew.db", "-Bnew2.db"}) {
    SCOPED_TRACE(option);
    Result r = kinscan({option, "t"}, {.cwd = root.path()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // A catalogue of whole names waits before it replaces the held one.
  ino_t ino = inode_of(root / "k.db");
  auto run = std::async(std::launch::async, [&] { return kinscan({"-Bk.db", "t"}, {.cwd = root.path()}); });
  bool waits = wait_for([&] { return lock_state(ino).waiting; });
  EXPECT_TRUE(waits) << "kinscan -B did not wait for the catalogue";
  EXPECT_EQ(read_file(root / "k.db"), kHeader);
  close(held);
  Result r = run.get();
  EXPECT_EQ(r.err, waits ? kWaiting : "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(root / "k.db"), kHeader + db_line_for("abc", "t/x"));
}

// ---------------------------------------------------------------------------
// Signals and kills during the write.

TEST(CatalogueSafety, SignalDuringTheWriteLeavesOnlyTheOldCatalogue) {
  const std::string old_db = kHeader + db_line_for("old", "old");
  const std::string new_db = kHeader + db_line_for("abc", "x") + db_line_for("old", "old");
  // The second rule makes the writer use a hidden file beside the old one,
  // as on a file system without unnamed files.
  const struct {
    const char* name;
    int sig;
    const char* sig_name;
    const char* call;  // the first write to the new file, its sync or its rename
    bool hidden_file;
    bool replaced = false;  // the signal waits for the rename to be done
  } cases[] = {
      {"SIGINT in the first write", SIGINT, "SIGINT", "write", false},
      {"SIGINT in the first write to a hidden file", SIGINT, "SIGINT", "write", true},
      {"SIGTERM in the first write to a hidden file", SIGTERM, "SIGTERM", "write", true},
      {"SIGHUP in the first write to a hidden file", SIGHUP, "SIGHUP", "write", true},
      {"SIGTERM in the sync of a hidden file", SIGTERM, "SIGTERM", "fsync", true},
      {"SIGKILL in the first write", SIGKILL, "SIGKILL", "write", false},
      {"SIGINT in the rename", SIGINT, "SIGINT", "rename", false, true},
      {"SIGHUP in the rename of a hidden file", SIGHUP, "SIGHUP", "rename", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/k.db", old_db, -1, 0640}});
    if (!c.hidden_file && !has_unnamed_files(root / "w")) {
      std::printf("skipped: %s: no unnamed files on this file system\n", c.name);
      continue;
    }
    // Every file the run opens for writing is in w.
    std::string rules = std::string(c.call) + "," + root / "w" + ",1," + c.sig_name;
    if (c.hidden_file) rules += ";tmpfile,,1,EOPNOTSUPP";
    Result r = kinscan({"-b" + root / "w/k.db", "t"}, {.cwd = root.path(), .env = faults(rules)});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_EQ(read_file(root / "w/k.db"), c.replaced ? new_db : old_db);
    if (c.replaced) {
      EXPECT_EQ(read_file(root / "w/k.db~"), old_db);
      EXPECT_EQ(list_dir(root / "w"), (std::vector<std::string>{"k.db", "k.db~"}));
    } else {
      EXPECT_EQ(list_dir(root / "w"), std::vector<std::string>{"k.db"});
    }
  }
  // A run started with SIGHUP ignored (nohup) keeps ignoring it.
  {
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/k.db", old_db}});
    signal(SIGHUP, SIG_IGN);
    Result r = kinscan({"-b" + root / "w/k.db", "t"},
                       {.cwd = root.path(), .env = faults("write," + root / "w" + ",1,SIGHUP")});
    signal(SIGHUP, SIG_DFL);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(root / "w/k.db"), new_db);
  }
  // Without a signal, both ways write the catalogue with the old file's
  // permission bits.
  for (bool hidden_file : {false, true}) {
    SCOPED_TRACE(hidden_file ? "hidden file" : "unnamed file");
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/k.db", old_db, -1, 0640}});
    Result r = kinscan({"-bw/k.db", "t"},
                       {.cwd = root.path(), .env = faults(hidden_file ? "tmpfile,,1,EOPNOTSUPP" : "")});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(root / "w/k.db"), new_db);
    EXPECT_EQ(file_mode(root / "w/k.db"), 0640);
    EXPECT_EQ(read_file(root / "w/k.db~"), old_db);
    EXPECT_EQ(file_mode(root / "w/k.db~"), 0640);
    EXPECT_EQ(list_dir(root / "w"), (std::vector<std::string>{"k.db", "k.db~"}));
  }
}

// A hidden name that another file took meanwhile is given up for a fresh
// one: where the new file is made under it, and where an unnamed file is
// linked to it before the rename.
TEST(CatalogueSafety, TakenHiddenNameIsReplacedByAnother) {
  const std::string old_db = kHeader + db_line_for("old", "old");
  const std::string new_db = kHeader + db_line_for("abc", "x") + db_line_for("old", "old");
  const std::string taken = ",/.k.db.,1," + std::to_string(EEXIST);
  const struct {
    const char* name;
    std::string rules;
    bool unnamed_file;
  } cases[] = {
      {"a hidden file's first name is taken", "tmpfile,,1,EOPNOTSUPP;open" + taken, false},
      {"the first name for an unnamed file is taken", "link" + taken, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/k.db", old_db}});
    if (c.unnamed_file && !has_unnamed_files(root / "w")) {
      std::printf("skipped: %s: no unnamed files on this file system\n", c.name);
      continue;
    }
    Result r = kinscan({"-bw/k.db", "t"}, {.cwd = root.path(), .env = faults(c.rules)});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(root / "w/k.db"), new_db);
    EXPECT_EQ(list_dir(root / "w"), (std::vector<std::string>{"k.db", "k.db~"}));
  }
}

// A run killed part-way through writing a large catalogue leaves the old
// one whole and, where the file system has unnamed files, nothing else.
TEST(CatalogueSafety, KilledWhileWritingALargeCatalogue) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/"}, {"empty.db", kHeader}});
  if (!has_unnamed_files(root / "w")) GTEST_SKIP() << "no unnamed files on this file system";
  // A million records in a catalogue of the kind -b writes.
  std::string old_db = kHeader;
  old_db.reserve(32u << 20);
  for (int i = 0; i < 1000000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%d\t%o\tfile%07d\n", i + 1, static_cast<unsigned>(i + 7), i);
    old_db += line;
  }
  write_file(root / "w/k.db", old_db);
  // Killed in its ninth write of 1 MiB, of the about 26 it is to make.
  Result r = kinscan({"-b" + root / "w/k.db", "t"},
                     {.cwd = root.path(), .env = faults("write," + root / "w" + ",9,SIGKILL")});
  ASSERT_EQ(r.status, 128 + SIGKILL);
  EXPECT_TRUE(read_file(root / "w/k.db") == old_db) << "the old catalogue changed";
  EXPECT_EQ(list_dir(root / "w"), std::vector<std::string>{"k.db"});
  Result p = kinpair({"w/k.db", "empty.db"}, {.cwd = root.path()});
  EXPECT_EQ(p.out, "w/k.db: 1000000 entries\nempty.db: 0 entries\n\n");
  EXPECT_EQ(p.status, 0);
}

// ---------------------------------------------------------------------------
// A slip costs no catalogue: the one replaced stays one step back.

// A catalogue of `count` records, each of its own content, named
// `dir` + "card" + a number: base names where `dir` is empty.
std::string history(int count, const std::string& dir = "") {
  std::string db = kHeader;
  for (int i = 0; i < count; ++i)
    db += db_line(static_cast<uint64_t>(i) + 100, static_cast<uint32_t>(i) + 7, dir + "card" + std::to_string(i));
  return db;
}

TEST(CatalogueSlips, TheReplacedCatalogueStaysOneStepBack) {
  const std::string base_names = history(149);
  const std::string whole_names = history(149, "photos/");
  const struct {
    const char* name;
    std::vector<std::string> args;  // in the scratch directory
    const char* db;                 // the catalogue replaced
    const std::string& hist;        // what it held
    std::string now;                // what it holds afterwards
  } cases[] = {
      {"-B over a catalogue of whole names", {"-Bhist.db", "t"}, "hist.db", whole_names,
       kHeader + db_line_for("abc", "t/x")},
      {"a space after -B writes kinscan.db", {"-B", "hist.db", "t"}, "kinscan.db", whole_names, ""},
      {"-b", {"-bhist.db", "t"}, "hist.db", base_names, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& hist = c.hist;
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {c.db, hist, -1, 0640}});
    // The space made the catalogue meant an operand.
    if (std::string(c.db) != "hist.db") write_file(root / "hist.db", hist);
    Result r = kinscan(c.args, {.cwd = root.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (!c.now.empty()) {
      EXPECT_EQ(read_file(root / c.db), c.now);
    }
    EXPECT_TRUE(read_file(root / (std::string(c.db) + "~")) == hist) << "the old catalogue is not one step back";
    EXPECT_EQ(file_mode(root / (std::string(c.db) + "~")), 0640);
    EXPECT_EQ(file_mode(root / c.db), 0640);
    // The way back.
    ASSERT_EQ(rename((root / (std::string(c.db) + "~")).c_str(), (root / c.db).c_str()), 0);
    EXPECT_TRUE(read_file(root / c.db) == hist);
  }
}

// NAME~ that already is another name of NAME (a hard link) stays the old
// catalogue, and nothing hidden is left beside it.
TEST(CatalogueSlips, StepBackThatIsAlreadyANameOfTheCatalogue) {
  const struct {
    const char* name;
    const char* option;
    std::string old;
    std::string now;
    const char* rules;
  } cases[] = {
      {"-b", "-bk.db", kHeader + db_line_for("old", "old"),
       kHeader + db_line_for("abc", "x") + db_line_for("old", "old"), ""},
      {"-b through a hidden file", "-bk.db", kHeader + db_line_for("old", "old"),
       kHeader + db_line_for("abc", "x") + db_line_for("old", "old"), "tmpfile,,1,EOPNOTSUPP"},
      {"-B", "-Bk.db", kHeader + db_line_for("old", "d/old"), kHeader + db_line_for("abc", "t/x"), ""},
      {"-B through hidden files", "-Bk.db", kHeader + db_line_for("old", "d/old"), kHeader + db_line_for("abc", "t/x"),
       "tmpfile,,1,EOPNOTSUPP;tmpfile,,1,EOPNOTSUPP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"k.db", c.old}, {.path = "k.db~", .hardlink = "k.db"}});
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      Result r = kinscan({c.option, "t"}, {.cwd = root.path(), .env = faults(c.rules)});
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(root / "k.db"), c.now);
      EXPECT_EQ(read_file(root / "k.db~"), run == 1 ? c.old : c.now);
      EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"k.db", "k.db~", "t"}));
      // Again with the step back a name of the catalogue.
      ASSERT_EQ(unlink((root / "k.db~").c_str()), 0);
      ASSERT_EQ(link((root / "k.db").c_str(), (root / "k.db~").c_str()), 0);
    }
  }
}

// -B typed for -b, even twice, costs no catalogue of base names: the run
// stops before its walk (the missing operand is never looked at) and
// leaves the file as it was.  Any record with a separator makes the
// catalogue one of whole names, which -B replaces.
TEST(CatalogueSlips, WholeNamesNeverReplaceBaseNames) {
  const std::string refused = not_written("photos.db", "it holds base names (written with -b)");
  const std::string walked = "could not handle file missing: No such file or directory\n";
  const std::string fresh = kHeader + db_line_for("abc", "inbox/x");
  const struct {
    const char* name;
    std::string db;
    bool replaced;
  } cases[] = {
      {"a catalogue of base names", history(300), false},
      {"base names, a CR LF line end", kHeader + "3\t7\tcard\r\n", false},
      {"base names up to a line that is not a record, whole names after it",
       history(3) + "no record\n" + db_line(5, 5, "d/e"), false},
      {"a backslash is a separator", history(3) + db_line(5, 5, "d\\e"), true},
      {"one record with a separator, at the end", history(300) + db_line(5, 5, "photos/e"), true},
      {"no records", kHeader, true},
      {"no records, a line that is not one", kHeader + "no record\n", true},
      {"another version of the catalogue", "KNSC0.9\n3\t7\tcard\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"inbox/x", "abc", 1000}, {"photos.db", c.db}});
    for (int slip = 1; slip <= (c.replaced ? 1 : 2); ++slip) {
      Result r = kinscan({"-Bphotos.db", "inbox", "missing"}, {.cwd = root.path()});
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.replaced ? walked : refused);
      EXPECT_EQ(r.status, c.replaced ? 0 : 1);
    }
    if (c.replaced) {
      EXPECT_EQ(read_file(root / "photos.db"), fresh);
      EXPECT_TRUE(read_file(root / "photos.db~") == c.db);
      EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"inbox", "photos.db", "photos.db~"}));
    } else {
      EXPECT_TRUE(read_file(root / "photos.db") == c.db) << "the catalogue of base names changed";
      EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"inbox", "photos.db"}));
    }
  }
}

// A run that writes nothing changes neither the catalogue nor its older
// step back; a second replacement replaces the older step.
TEST(CatalogueSlips, AFailedRunLeavesBothAsTheyWere) {
  const std::string older = kHeader + db_line_for("older", "d/older");
  const std::string old = kHeader + db_line_for("old", "d/old");
  const std::string fresh = kHeader + db_line_for("abc", "t/x");
  // Through hidden files, so that the first link made is the step back.
  // (-B makes one before the walk, to see that the directory takes it.)
  const std::string hidden = "tmpfile,,1,EOPNOTSUPP;tmpfile,,1,EOPNOTSUPP;";
  const struct {
    const char* name;
    std::string rules;  // "W" stands for the directory of the catalogue
    std::string why;
    bool written;
  } cases[] = {
      {"the new file cannot be written", "write,W,1,ENOSPC", "No space left on device", false},
      {"the rename fails", "rename,k.db,1,EIO", "Input/output error", false},
      {"the rename of a hidden file fails", hidden + "rename,k.db,1,EIO", "Input/output error", false},
      {"the step back cannot be linked", hidden + "link,k.db,1,EIO", "Input/output error", true},
      {"the step back cannot be renamed", hidden + "rename,k.db~,1,EIO", "Input/output error", true},
      {"nothing fails", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/k.db", old}, {"w/k.db~", older}});
    std::string rules = c.rules;
    if (size_t w = rules.find(",W,"); w != std::string::npos) rules.replace(w + 1, 1, root / "w");
    std::string db = root / "w/k.db";
    Result r = kinscan({"-B" + db, "t"}, {.cwd = root.path(), .env = faults(rules)});
    if (c.why.empty()) {
      EXPECT_EQ(r.err, "");
    } else if (c.written) {
      // Only the step back could not be made: the new catalogue is in place.
      EXPECT_EQ(r.err,
                ">>>> Data base `" + db + "': written, but the old one not kept as `" + db + "~': " + c.why + "\n");
    } else {
      EXPECT_EQ(r.err, not_written(db, c.why));
    }
    EXPECT_EQ(r.status, c.written ? 0 : 1);
    EXPECT_EQ(read_file(db), c.written ? fresh : old);
    EXPECT_EQ(read_file(db + "~"), c.why.empty() ? old : older);
    EXPECT_EQ(list_dir(root / "w"), (std::vector<std::string>{"k.db", "k.db~"}));
  }
}

// ---------------------------------------------------------------------------
// -b never turns whole names into base names.

TEST(CatalogueSlips, CatalogueOfWholeNamesIsCheckedButNotRewritten) {
  ScopedTempDir root;
  const std::string disk = kHeader + db_line_for("abc", "/disk/photos/x") + db_line_for("other", "/disk/y");
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"t/z", "new", 1000}, {"disk.db", disk}});
  Result r = kinscan({"-bdisk.db", "t"}, {.cwd = root.path()});
  EXPECT_EQ(r.out, "t/x ?= /disk/photos/x\n");
  EXPECT_EQ(r.err, not_written("disk.db", "it holds whole names (written with -B)"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(root / "disk.db"), disk);
  EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"disk.db", "t"}));
}

// ---------------------------------------------------------------------------
// The run's own placeholder is no file of the user's.

TEST(CatalogueSlips, ThePlaceholderIsNotCatalogued) {
  ScopedTempDir root;
  build_tree(root.path(), {{"f", "abc", 1000}});
  Result r = kinscan({"-b"}, {.cwd = root.path()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(root / "kinscan.db"), kHeader + db_line_for("abc", "f"));
  EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"f", "kinscan.db"}));
  // A catalogue that was there is the user's, and is catalogued.
  r = kinscan({"-b"}, {.cwd = root.path()});
  EXPECT_EQ(r.out, "./f ?= f\n");
  EXPECT_EQ(
      sorted_lines(read_file(root / "kinscan.db")),
      sorted_lines(kHeader + db_line_for("abc", "f") + db_line_for(kHeader + db_line_for("abc", "f"), "kinscan.db")));
}

// ---------------------------------------------------------------------------
// A catalogue in a shared directory touches no one else's file.

// fs.protected_symlinks set for the life of the object, then restored.
class protected_symlinks {
 public:
  protected_symlinks() {
    old_ = read_file(kPath);
    FILE* f = std::fopen(kPath, "w");
    on_ = f != nullptr && std::fputs("1\n", f) >= 0 && std::fclose(f) == 0 && read_file(kPath) == "1\n";
    if (f == nullptr) error_ = std::strerror(errno);
  }
  ~protected_symlinks() {
    if (FILE* f = std::fopen(kPath, "w")) {
      std::fputs(old_.c_str(), f);
      std::fclose(f);
    }
  }
  bool on() const { return on_; }
  const std::string& error() const { return error_; }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/protected_symlinks";
  std::string old_;
  bool on_ = false;
  std::string error_ = "cannot set it";
};

TEST(CatalogueSlips, LinksInAStickyDirectoryOnlyAsTheKernelFollowsThem) {
  if (!running_as_root()) GTEST_SKIP() << "planting the link as another user needs root";
  protected_symlinks setting;
  if (!setting.on()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here: " << setting.error();
  const std::string own = kHeader + db_line_for("mine", "mine");
  const struct {
    const char* name;
    const char* option;
    const char* target;  // in the scratch directory
    bool target_exists;
    std::string target_content;
  } cases[] = {
      {"-B, a link to root's catalogue", "-B", "own.db", true, own},
      {"-B, a link to an empty file", "-B", "empty", true, ""},
      {"-B, a link to a file that does not exist", "-B", "none.db", false, ""},
      {"-b, a link to root's catalogue", "-b", "own.db", true, own},
      {"-b, a link to a file that does not exist", "-b", "none.db", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"sticky/"}});
    ASSERT_EQ(chmod((root / "sticky").c_str(), 01777), 0);
    if (c.target_exists) write_file(root / c.target, c.target_content);
    std::string target = root / c.target, link = root / "sticky/k.db";
    Result planted =
        run_in_child([&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }, {.as_unprivileged = true});
    ASSERT_EQ(planted.status, 0);
    std::string db = root / "sticky/k.db";
    Result r = kinscan({c.option + db, "t", "nosuch"}, {.cwd = root.path()});
    // With -B the run ends before the walk.
    std::string walked = c.option[1] == 'b' ? "could not handle file nosuch: No such file or directory\n" : "";
    EXPECT_EQ(r.err, walked + not_written(db, "Permission denied"));
    EXPECT_EQ(r.status, 1);
    if (c.target_exists) {
      EXPECT_EQ(read_file(target), c.target_content);
    }
    EXPECT_EQ(file_mode(target), c.target_exists ? 0644 : -1);
    std::vector<std::string> names{"sticky", "t"};
    if (c.target_exists) names.insert(names.begin(), c.target);
    EXPECT_EQ(list_dir(root.path()), names);
  }
}

// A FIFO with no reader fails at once; one with a reader, and standard
// output, take the catalogue.
TEST(CatalogueSlips, FifoWithoutReaderFailsAtOnce) {
  const std::string enxio = std::strerror(ENXIO);
  static const struct {
    const char* option;
    bool old_version;  // -b reads the pipe first, and finds nothing
  } cases[] = {{"-Bp", false}, {"-bp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}});
    ASSERT_EQ(mkfifo((root / "p").c_str(), 0600), 0);
    Result r = kinscan({c.option, "t"}, {.cwd = root.path(), .timeout_ms = 20000});
    EXPECT_FALSE(r.timed_out) << "kinscan waited for a reader";
    EXPECT_EQ(r.err, (c.old_version ? old_version("p") : "") + not_written("p", enxio));
    EXPECT_EQ(r.status, 1);
  }
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}});
  ASSERT_EQ(mkfifo((root / "p").c_str(), 0600), 0);
  int reader = open((root / "p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Result r = kinscan({"-Bp", "t"}, {.cwd = root.path(), .timeout_ms = 20000});
  std::string got(256, '\0');
  ssize_t n = read(reader, got.data(), got.size());
  close(reader);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(got, kHeader + db_line_for("abc", "t/x"));
  r = kinscan({"-B/dev/stdout", "t"}, {.cwd = root.path(), .timeout_ms = 20000});
  EXPECT_EQ(r.out, kHeader + db_line_for("abc", "t/x"));
  EXPECT_EQ(r.status, 0);
}

// Standard input redirected from the catalogue: the file is replaced by
// its own name, never written in place.
TEST(CatalogueSlips, StandardInputOfARegularFileIsReplacedSafely) {
  const std::string old = catalogue_with_x(3);
  static const struct {
    const char* rule;
    int status;
  } cases[] = {{"", 0}, {"write,/w,1,ENOSPC", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.rule == '\0' ? "the write goes through" : "a full disk");
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/k.db", old}});
    ino_t before = inode_of(root / "w/k.db");
    Result r = run({"/bin/sh", "-c", "exec \"$0\" -b/dev/stdin t < w/k.db", kinscan_path()},
                   {.cwd = root.path(), .env = faults(c.rule)});
    EXPECT_EQ(r.out, "t/x ?= x\n");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(inode_of(root / "w/k.db"), before);
      EXPECT_EQ(read_file(root / "w/k.db~"), old);
      EXPECT_EQ(list_dir(root / "w"), (std::vector<std::string>{"k.db", "k.db~"}));
    } else {
      EXPECT_EQ(r.err, not_written("/dev/stdin", "No space left on device"));
      EXPECT_TRUE(read_file(root / "w/k.db") == old) << "the catalogue changed";
      EXPECT_EQ(list_dir(root / "w"), std::vector<std::string>{"k.db"});
    }
  }
}

// ---------------------------------------------------------------------------
// Cleanup removes only what is the run's own.

// A -b run without a catalogue, stopped as it writes the real one (its
// second write: the placeholder's header was the first); while it stands
// a catalogue of the user's may be moved onto the placeholder's name.
TEST(CatalogueSlips, InterruptRemovesOnlyTheRunsOwnFiles) {
  const std::string users = kHeader + db_line_for("library", "library");
  const struct {
    const char* name;
    bool hidden_file;
    bool moved_in;
  } cases[] = {
      {"nothing moved: the placeholder goes", false, false},
      {"a catalogue moved onto the placeholder stays", false, true},
      {"hidden file: both the placeholder and the hidden file go", true, false},
      {"hidden file: a catalogue moved onto the placeholder stays", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/"}, {"library.db", users}});
    std::string rules = "write," + root / "w" + ",2,SIGSTOP";
    if (c.hidden_file) rules += ";tmpfile,,1,EOPNOTSUPP;tmpfile,,1,EOPNOTSUPP";
    Child run({kinscan_path(), "-b" + root / "w/k.db", "t"}, {.cwd = root.path(), .env = faults(rules)});
    ASSERT_TRUE(wait_for([&] { return stopped(run.pid()); })) << "the run never stopped in its write";
    if (c.moved_in) {
      ASSERT_EQ(rename((root / "library.db").c_str(), (root / "w/k.db").c_str()), 0);
    }
    kill(run.pid(), SIGINT);
    kill(run.pid(), SIGCONT);
    Result r = run.finish();
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.err, "");
    if (c.moved_in) {
      EXPECT_EQ(read_file(root / "w/k.db"), users);
      EXPECT_EQ(list_dir(root / "w"), std::vector<std::string>{"k.db"});
    } else {
      EXPECT_EQ(list_dir(root / "w"), std::vector<std::string>{});
    }
  }
}

// ---------------------------------------------------------------------------
// The file written is the file locked and read.

// The run is stopped as it writes its new catalogue; meanwhile its name is
// made to lead elsewhere.  Also where no lock can be had at all.
TEST(CatalogueSlips, ACatalogueReplacedDuringTheRunIsNotOverwritten) {
  const std::string old = kHeader + db_line_for("old", "old");
  const std::string other = history(100);
  const struct {
    const char* name;
    const char* change;  // what is put at w/k.db
    bool no_locks;
    std::string why;
  } cases[] = {
      {"turned into a link to another catalogue", "link", false, "it was replaced by another file during the run"},
      {"another catalogue moved over it", "move", false, "it was replaced by another file during the run"},
      {"a directory put there", "dir", false, "it was replaced by another file during the run"},
      {"a FIFO put there", "fifo", false, "it was replaced by another file during the run"},
      {"no locks: another run's catalogue in its place", "move", true,
       "it was replaced by another file during the run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"w/k.db", old}, {"w/other.db", other}});
    std::string rules = "write," + root / "w" + ",1,SIGSTOP";
    if (c.no_locks) rules += ";flock,k.db,1,ENOLCK;flock,k.db,1,ENOLCK";
    Child run({kinscan_path(), "-b" + root / "w/k.db", "t"},
              {.cwd = root.path(), .env = faults(rules), .timeout_ms = 20000});
    ASSERT_TRUE(wait_for([&] { return stopped(run.pid()); })) << "the run never stopped in its write";
    std::string db = root / "w/k.db";
    ASSERT_EQ(unlink(db.c_str()), 0);
    std::string change = c.change;
    int made = change == "link"   ? symlink("other.db", db.c_str())
               : change == "move" ? link((root / "w/other.db").c_str(), db.c_str())
               : change == "dir"  ? mkdir(db.c_str(), 0755)
                                  : mkfifo(db.c_str(), 0600);
    ASSERT_EQ(made, 0);
    kill(run.pid(), SIGCONT);
    Result r = run.finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, not_written(db, c.why));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(root / "w/other.db") == other) << "the other catalogue was overwritten";
  }
}

// ---------------------------------------------------------------------------
// Limits of the run.

TEST(CatalogueSlips, FileSizeLimitIsAWriteError) {
  const std::string old = catalogue_with_x(100);  // more than one 512-byte block
  const struct {
    const char* name;
    bool exists;
    const char* rules;
  } cases[] = {
      {"a catalogue to replace", true, ""},
      {"a catalogue to replace, through a hidden file", true, "tmpfile,,1,EOPNOTSUPP"},
      {"no catalogue yet", false, ""},
      {"no catalogue yet, through hidden files", false, "tmpfile,,1,EOPNOTSUPP;tmpfile,,1,EOPNOTSUPP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    std::vector<TreeEntry> tree{{"t/x", "abc", 1000}, {"w/"}};
    if (c.exists) tree.push_back({"w/k.db", old});
    build_tree(root.path(), tree);
    // Records of their own, so that a new catalogue is larger than a block.
    for (int i = 0; i < 40; ++i) write_file(root / ("t/file" + std::to_string(i)), "content " + std::to_string(i));
    Result r = run({"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" -bw/k.db t", kinscan_path()},
                   {.cwd = root.path(), .env = faults(c.rules)});
    EXPECT_EQ(r.err, not_written("w/k.db", "File too large"));
    EXPECT_EQ(r.status, 1);
    if (c.exists) {
      EXPECT_TRUE(read_file(root / "w/k.db") == old);
      EXPECT_EQ(list_dir(root / "w"), std::vector<std::string>{"k.db"});
    } else {
      EXPECT_EQ(list_dir(root / "w"), std::vector<std::string>{});
    }
  }
}

// Under a descriptor limit a run is complete or ends with the message and
// status 1: never a part of the report and of the catalogue as if whole.
TEST(CatalogueSlips, DescriptorLimitEndsTheRunOrLetsItComplete) {
#ifdef KIN_ADDRESS_SANITIZER
  // Their runtime makes pipes of its own to check memory, and without
  // descriptors reports objects as broken that are not.
  GTEST_SKIP() << "a descriptor cap conflicts with the sanitizers";
#endif
  ScopedTempDir root;
  std::vector<TreeEntry> tree;
  for (int i = 0; i < 301; ++i) {
    std::string content = "content " + std::to_string(i);
    tree.push_back({"t/a/f" + std::to_string(i), content, 1000});
    tree.push_back({"t/b/f" + std::to_string(i), content, 1000});
  }
  tree.push_back({"k.db", catalogue_with_x(3)});
  build_tree(root.path(), tree);
  Result full = kinscan({"t"}, {.cwd = root.path()});
  ASSERT_EQ(full.status, 0);
  bool ended = false, completed = false;
  for (int cap = 4; cap <= 64 && !completed; ++cap) {
    SCOPED_TRACE("at most " + std::to_string(cap) + " descriptors");
    Result r = kinscan({"-bk.db", "t"}, {.cwd = root.path(), .open_files = cap});
    // Below some cap the program cannot even load its libraries.
    if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) continue;
    if (r.status == 0) {
      completed = true;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, full.out) << "a part of the report";
      continue;
    }
    ended = true;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Out of file descriptors while opening t", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(root / "k.db") == catalogue_with_x(3)) << "the catalogue changed";
    EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"k.db", "t"}));
  }
  EXPECT_TRUE(ended) << "no limit was low enough to end the run";
  EXPECT_TRUE(completed) << "no limit let the run complete";
}

// A FUSE mount (bindfs) of a directory, both made for it, unmounted when
// the object goes.  Where it cannot be mounted it says why on standard
// output, for the test's log.
class bind_mount {
 public:
  bind_mount(const std::string& from, const std::string& to) : to_(to) {
    make_dirs(from);
    make_dirs(to);
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = std::string("no /dev/fuse: ") + std::strerror(errno);
    } else {
      Result r = run({"bindfs", from, to}, {.timeout_ms = 20000});
      mounted_ = r.status == 0;
      if (!mounted_) why_ = "bindfs: " + (r.err.empty() ? "exit status " + std::to_string(r.status) : r.err);
    }
    if (!mounted_) std::printf("skipped: no FUSE mount here: %s\n", why_.c_str());
  }
  ~bind_mount() {
    if (mounted_) umount2(to_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string to_;
  bool mounted_ = false;
  std::string why_;
};

// On FUSE a hard link is another file to the kernel's locks: the run that
// makes the placeholder must still hold it, and the other wait.
TEST(CatalogueSlips, TwoRunsTakeTurnsOnAFuseMount) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  ScopedTempDir root;
  bind_mount fuse(root / "under", root / "mnt");
  if (!fuse.mounted()) GTEST_SKIP() << fuse.why();
  two_runs_merge_both_trees(root.path(), root / "mnt");
}

// Six runs at once on a catalogue that is not there yet, six rounds, on a
// FUSE mount: each run finds its name while the others make and replace
// it, and every run's records must be in the catalogue after every round.
TEST(CatalogueSlips, SixRunsAtOnceOnANewCatalogueOnAFuseMountKeepEveryRecord) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  constexpr int kRuns = 6, kRounds = 6, kFiles = 40, kTrials = 10;
  ScopedTempDir root;
  bind_mount fuse(root / "under", root / "mnt");
  if (!fuse.mounted()) GTEST_SKIP() << fuse.why();
  const std::string dir = root / "mnt";
  std::vector<TreeEntry> tree;
  std::string all = kHeader;
  std::vector<std::string> may_be_equal(kRuns);  // each run's report from the second round on
  for (int i = 0; i < kRuns; ++i) {
    for (int j = 0; j < kFiles; ++j) {
      std::string base = "f" + std::to_string(i) + "_" + std::to_string(j);
      std::string content = "run " + std::to_string(i) + " file " + std::to_string(j);
      tree.push_back({"t" + std::to_string(i) + "/" + base, content, 1000});
      all += db_line_for(content, base);
      may_be_equal[i] += "t" + std::to_string(i) + "/" + base + " ?= " + base + "\n";
    }
  }
  build_tree(dir, tree);
  const std::string waiting = "kinscan: waiting for data base `k.db', in use by another run\n";
  for (int trial = 0; trial < kTrials; ++trial) {
    unlink((dir + "/k.db").c_str());
    unlink((dir + "/k.db~").c_str());
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", round " + std::to_string(round));
      std::vector<std::unique_ptr<Child>> runs;
      for (int i = 0; i < kRuns; ++i)
        runs.push_back(std::make_unique<Child>(
            std::vector<std::string>{kinscan_path(), "-bk.db", "t" + std::to_string(i)}, Options{.cwd = dir}));
      for (int i = 0; i < kRuns; ++i) {
        Result r = runs[i]->finish();
        EXPECT_EQ(sorted_lines(r.out), round == 0 ? "" : sorted_lines(may_be_equal[i])) << "run " << i;
        EXPECT_TRUE(r.err == "" || r.err == waiting) << "run " << i << ": " << r.err;
        EXPECT_EQ(r.status, 0) << "run " << i;
      }
      ASSERT_EQ(sorted_lines(read_file(dir + "/k.db")), sorted_lines(all));
      std::vector<std::string> names = list_dir(dir);
      std::erase_if(names, [](const std::string& n) { return n[0] == 't'; });
      ASSERT_EQ(names, (std::vector<std::string>{"k.db", "k.db~"}));
    }
  }
}

}  // namespace
}  // namespace kin_test
