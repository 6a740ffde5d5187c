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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"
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
      {"CR-only line ends: one line, a record whose name ends with CR", "KNSC1.0\r3\t213214106\tx\r4\t5\ty\r",
       "", kept(1), 1},
      {"a base name of white space only", kHeader + db_line_for("abc", "x") + db_line(4, 5, "d/ "),
       "t/x ?= x\n", kept(3), 1},
      {"a name ending in a separator", kHeader + db_line_for("abc", "x") + db_line(4, 5, "d/"), "t/x ?= x\n",
       kept(3), 1},
      {"the first of two lines is named, counted as the file has them",
       kHeader + "\n\n" + db_line_for("abc", "x") + "bad\n" + db_line(4, 5, "d/"), "t/x ?= x\n", kept(5), 1},
      {"a CR inside a name is written back", kHeader + db_line_for("abc", "x") + db_line(4, 5, "a\rb"),
       "t/x ?= x\n", "", 0},
      {"a fingerprint 0 is left out by the rules", kHeader + db_line_for("abc", "x") + db_line(4, 0, "z"),
       "t/x ?= x\n", "", 0},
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
// when there is no catalogue yet.
TEST(CatalogueSafety, TwoRunsOnOneCatalogueMergeBothTrees) {
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "catalogue exists" : "no catalogue yet");
    ScopedTempDir root;
    std::vector<TreeEntry> tree{
        {"a/p", "abc", 1000}, {"a/s", "zzz", 1000}, {"b/p", "abc", 2000}, {"b/r", "wxyz", 2000}};
    if (exists) tree.push_back({"k.db", kHeader + db_line_for("old", "old")});
    build_tree(root.path(), tree);
    // A run that finds no catalogue first writes an empty one to hold; its
    // second write is then the new catalogue.
    std::string db = root / "k.db";
    std::string rule = "write," + root.path() + "," + (exists ? "1" : "2") + ",SIGSTOP";
    auto first = std::async(std::launch::async, [&] {
      return kinscan({"-b" + db, "a"}, {.cwd = root.path(), .env = faults(rule)});
    });
    pid_t first_pid = 0;
    bool first_stopped = wait_for([&] {
      ino_t ino = inode_of(root / "k.db");
      first_pid = ino != 0 ? lock_state(ino).holder : 0;
      return first_pid != 0 && stopped(first_pid);
    });
    ASSERT_TRUE(first_stopped) << "the first run never stopped in its write";
    ino_t held = inode_of(root / "k.db");
    auto second = std::async(std::launch::async, [&] {
      return kinscan({"-b" + db, "b"}, {.cwd = root.path()});
    });
    EXPECT_TRUE(wait_for([&] { return lock_state(held).waiting; })) << "the second run did not wait";
    kill(first_pid, SIGCONT);
    Result a = first.get();
    Result b = second.get();
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.out, "b/p ?= p\n");
    EXPECT_EQ(b.err, "kinscan: waiting for data base `" + db + "', in use by another run\n");
    EXPECT_EQ(b.status, 0);
    std::string want = kHeader + db_line_for("abc", "p") + db_line_for("zzz", "s") + db_line_for("wxyz", "r");
    if (exists) want += db_line_for("old", "old");
    EXPECT_EQ(sorted_lines(read_file(root / "k.db")), sorted_lines(want));
    // One step back: what the first run wrote.
    std::string first_wrote = kHeader + db_line_for("abc", "p") + db_line_for("zzz", "s");
    if (exists) first_wrote += db_line_for("old", "old");
    EXPECT_EQ(sorted_lines(read_file(root / "k.db~")), sorted_lines(first_wrote));
    EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"a", "b", "k.db", "k.db~"}));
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

TEST(CatalogueSafety, OnlyRunsOnTheSameCatalogueWait) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/x", "abc", 1000}, {"k.db", kHeader}, {"other.db", kHeader}});
  int held = open((root / "k.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Another catalogue, existing or new, is not held up.
  for (const char* option : {"-bother.db", "-Bother.db", "-bnew.db", "-Bnew2.db"}) {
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

}  // namespace
}  // namespace kin_test
