#include "lib/read_ahead.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ForEachFile.h"
#include "tests/child.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using kin_test::make_dirs;
using kin_test::ScopedTempDir;
using kin_test::write_file;

std::vector<std::string> events;
std::string declined;  // pre returns 0 for directories whose name ends so

// Skips the test when walks have no ring to read ahead with: then the
// read-ahead walk is the plain walk and comparing them proves nothing.
#define REQUIRE_RING()                                                    \
  do {                                                                    \
    if (!read_ahead::available())                                         \
      GTEST_SKIP() << "no io_uring here (built without liburing, or the " \
                      "kernel refuses it)";                               \
  } while (0)

// Records everything a callback can see, the first bytes of files included.
int record(const Fname* name, const char* error, const struct stat* st) {
  std::string line = Fname2str(name);
  if (error != nullptr) {
    line += " error " + std::string(error);
  } else {
    line += " mode " + std::to_string(st->st_mode) + " size " + std::to_string(st->st_size) + " mtime " +
            std::to_string(st->st_mtime) + " ino " + std::to_string(st->st_ino);
    if (S_ISREG(st->st_mode) && st->st_size > 0) {
      unsigned char buf[kHeadBytes];
      const unsigned char* data = buf;
      long n = read_file_head(name, buf, sizeof buf, &data);
      line += n < 0 ? " unopenable " + std::to_string(errno)
                    : " head " + std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  events.push_back(line);
  return declined.empty() || error != nullptr || !S_ISDIR(st->st_mode) || !line.starts_with(declined) ? 1 : 0;
}

int record_post(const Fname* name, const char* error, const struct stat*) {
  events.push_back("post " + std::string(Fname2str(name)) + (error != nullptr ? " error " + std::string(error) : ""));
  return 0;
}

std::vector<std::string> walk(const std::string& start, bool ahead) {
  events.clear();
  set_walk_read_ahead(ahead);
  ForEachFile(str2Fname(start.c_str()), record, record_post);
  set_walk_read_ahead(true);
  return events;
}

// A tree that spans several windows per directory, with directories in the
// middle of windows, empty files, links, a FIFO, names the walk refuses and
// a file that only some can read.
void build(const ScopedTempDir& dir) {
  for (int i = 0; i < 150; ++i) {
    std::string body(static_cast<size_t>(i * 97 % 20000), static_cast<char>('a' + i % 26));
    write_file(dir / ("top/f" + std::to_string(i)), body);
    if (i % 40 == 7) write_file(dir / ("top/d" + std::to_string(i) + "/g"), "inner " + std::to_string(i));
  }
  write_file(dir / "top/empty", "");
  symlink("f1", (dir / "top/link").c_str());
  symlink("..", (dir / "top/cycle").c_str());
  mkfifo((dir / "top/fifo").c_str(), 0644);
  write_file(dir / "top/bad\xff", "not UTF-8");
  write_file(dir / "top/secret", "hidden");
  chmod((dir / "top/secret").c_str(), 0);
}

// Many small directories, a few levels deep, so that the read-ahead runs
// across directories, into ones it lists ahead and out of them again.
void build_many_directories(const ScopedTempDir& dir) {
  for (int a = 0; a < 12; ++a) {
    std::string top = dir / ("many/a" + std::to_string(a));
    for (int b = 0; b < 8; ++b) {
      std::string mid = top + "/b" + std::to_string(b);
      for (int f = 0; f < (a + b) % 4; ++f) {
        write_file(mid + "/f" + std::to_string(f), std::to_string(a * 100 + b * 10 + f) + std::string(f * 3000, 'x'));
      }
      if (b % 3 == 0) write_file(mid + "/c/deep", "deep " + std::to_string(a * 10 + b));
      if (b == 5) make_dirs(mid + "/empty");
    }
    write_file(top + "/side", "side " + std::to_string(a));
  }
}

// Descriptors open in this process, the ring's own left out.
int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "io_uring") != nullptr) continue;
    ++count;
  }
  closedir(dir);
  return count - 1;  // the listing's own
}

TEST(ReadAhead, WalkSeesWhatThePlainWalkSees) {
  REQUIRE_RING();
  ScopedTempDir dir;
  build(dir);
  std::vector<std::string> plain = walk(dir / "top", false);
  std::vector<std::string> ahead = walk(dir / "top", true);
  ASSERT_GT(plain.size(), 150u);
  EXPECT_EQ(ahead, plain);
}

TEST(ReadAhead, AcrossDirectoriesAsThePlainWalk) {
  REQUIRE_RING();
  ScopedTempDir dir;
  build_many_directories(dir);
  // Declining directories makes the walk leave the read-ahead's path: all
  // of them (as -l does), some, or none.
  const std::string many = dir / "many";
  for (const std::string& decline : {std::string(), many + "/a3", many + "/a5/b", many + "/a"}) {
    SCOPED_TRACE("declined: " + decline);
    declined = decline;
    std::vector<std::string> plain = walk(many, false);
    std::vector<std::string> ahead = walk(many, true);
    declined.clear();
    ASSERT_GT(plain.size(), 20u);
    EXPECT_EQ(ahead, plain);
  }
}

// Counts the ring's submissions and waits.
int ring_calls = 0;
int count_calls(ring_call call) {
  if (call != ring_call::kSetup) ++ring_calls;
  return 0;
}

TEST(ReadAhead, OneWindowServesManyDirectories) {
  REQUIRE_RING();
  ScopedTempDir dir;
  // 200 directories of two files: a window per directory would wait at
  // least once in each.
  for (int d = 0; d < 200; ++d) {
    for (int f = 0; f < 2; ++f) write_file(dir / ("t/d" + std::to_string(d) + "/f" + std::to_string(f)), "x");
  }
  set_ring_fault(count_calls);
  ring_calls = 0;
  std::vector<std::string> ahead = walk(dir / "t", true);
  int calls = ring_calls;
  set_ring_fault(nullptr);
  EXPECT_EQ(ahead, walk(dir / "t", false));
  EXPECT_GT(calls, 0);
  EXPECT_LT(calls, 40) << "the ring waited " << calls << " times for 400 files in 200 directories";
}

// Fails ring calls from the fail_from-th submission or wait on, up to
// fail_until (exclusive; 0: for ever), or the set-up.
int call_number = 0, fail_from = 0, fail_until = 0;
bool fail_setup = false;
int failing(ring_call call) {
  if (call == ring_call::kSetup) return fail_setup ? -ENOMEM : 0;
  ++call_number;
  bool fail = call_number >= fail_from && (fail_until == 0 || call_number < fail_until);
  return fail ? -EIO : 0;
}

TEST(ReadAhead, RingFailuresLeaveTheWalkAsPlainAndCloseEverything) {
  REQUIRE_RING();
  ScopedTempDir dir;
  build(dir);
  build_many_directories(dir);
  const struct {
    const char* what;
    bool setup;
    int from, until;
  } cases[] = {
      {"no ring to be had", true, 0, 0},
      {"the first submission fails", false, 1, 2},
      {"a later wait fails, the wait for what is in flight works", false, 3, 4},
      {"every call fails from a later one on", false, 3, 0},
      {"every call fails", false, 1, 0},
  };
  for (const std::string& start : {dir / "top", dir / "many"}) {
    std::vector<std::string> plain = walk(start, false);
    for (const auto& c : cases) {
      SCOPED_TRACE(start + ": " + c.what);
      walk(start, true);  // the ring is set up, its descriptor open
      int before = open_descriptors();
      call_number = 0;
      fail_setup = c.setup;
      fail_from = c.from;
      fail_until = c.until;
      set_ring_fault(failing);
      std::vector<std::string> ahead = walk(start, true);
      int calls = call_number;
      set_ring_fault(nullptr);
      EXPECT_EQ(ahead, plain);
      EXPECT_EQ(open_descriptors(), before);
      if (!c.setup) {
        EXPECT_GE(calls, c.from) << "the failure was never reached";
      }
      // A later walk sets a ring up again.
      EXPECT_EQ(walk(start, true), plain);
    }
  }
}

// Which buffer read_file_head served each file from: "ahead" (the walker's)
// or "own" (the caller's), for the name handed in, a copy of it, and the
// name of another file.
std::string other_file;
int note_buffers(const Fname* name, const char* error, const struct stat* st) {
  if (error != nullptr || !S_ISREG(st->st_mode)) return 1;
  std::u16string copy = name;
  std::string other_copy = other_file;
  const Fname* other = str2Fname(other_copy.c_str());
  std::u16string other_name = other;
  std::string line;
  for (const Fname* which :
       {name, static_cast<const Fname*>(copy.c_str()), static_cast<const Fname*>(other_name.c_str())}) {
    unsigned char buf[kHeadBytes];
    const unsigned char* data = buf;
    long n = read_file_head(which, buf, sizeof buf, &data);
    line += (data == buf ? " own " : " ahead ") + std::string(reinterpret_cast<const char*>(data), n < 0 ? 0 : n);
  }
  events.push_back(line);
  return 1;
}

TEST(ReadAhead, TheNameOrACopyOfItGetsTheBytesReadAhead) {
  REQUIRE_RING();
  ScopedTempDir dir;
  write_file(dir / "t/a", "A");
  write_file(dir / "t/s/b", "B");
  write_file(dir / "other", "O");
  other_file = dir / "other";
  events.clear();
  ForEachFile(str2Fname((dir / "t").c_str()), note_buffers, nullptr);
  std::sort(events.begin(), events.end());
  std::vector<std::string> expected = {" ahead A ahead A own O", " ahead B ahead B own O"};
  EXPECT_EQ(events, expected);
}

TEST(ReadAhead, UnreadableFilesAlikeForAnUnprivilegedUser) {
  REQUIRE_RING();
  ScopedTempDir dir;
  build(dir);
  kin_test::Result run = kin_test::run_in_child(
      [&] {
        std::vector<std::string> plain = walk(dir / "top", false);
        std::vector<std::string> ahead = walk(dir / "top", true);
        bool saw_unopenable = false;
        for (const auto& e : plain)
          saw_unopenable |= e.find("secret") != std::string::npos && e.find("unopenable") != std::string::npos;
        return plain == ahead ? (saw_unopenable ? 0 : 2) : 1;
      },
      {.as_unprivileged = true});
  EXPECT_EQ(run.status, 0) << "1: the walks differ; 2: the unreadable file was opened; " << run.err;
}

// How many files of the tree at `start` had their heads served from the
// read-ahead.
int served_ahead = 0;
int count_served_ahead(const Fname* name, const char* error, const struct stat* st) {
  if (error != nullptr || !S_ISREG(st->st_mode) || st->st_size == 0) return 1;
  unsigned char buf[kHeadBytes];
  const unsigned char* data = buf;
  if (read_file_head(name, buf, sizeof buf, &data) > 0 && data != buf) ++served_ahead;
  return 1;
}
int heads_read_ahead(const std::string& start) {
  served_ahead = 0;
  ForEachFile(str2Fname(start.c_str()), count_served_ahead, nullptr);
  return served_ahead;
}

// A forked child shares the memory of its parent's ring: it must read
// ahead on a ring of its own, and leave the parent's working.  Both run
// in children of the test, so that a ring that hangs fails the test.
TEST(ReadAhead, AForkedChildReadsAheadOnARingOfItsOwn) {
  REQUIRE_RING();
  ScopedTempDir dir;
  build_many_directories(dir);
  const std::string many = dir / "many";
  const std::vector<std::string> plain = walk(many, false);
  kin_test::Result run = kin_test::run_in_child(
      [&] {
        const int ahead = heads_read_ahead(many);  // this process's ring is set up
        if (ahead == 0) return 1;
        kin_test::Result child = kin_test::run_in_child([&] {
          if (walk(many, true) != plain) return 1;
          return heads_read_ahead(many) == ahead ? 0 : 2;
        }, {.timeout_ms = 10 * 1000});
        if (child.status != 0) return 10 + child.status;
        if (walk(many, true) != plain) return 3;
        return heads_read_ahead(many) == ahead ? 0 : 4;
      },
      {.timeout_ms = 30 * 1000});
  EXPECT_EQ(run.status, 0) << "1: nothing was read ahead; 11: the child's walk differs; 12: the child read "
                              "fewer heads ahead; 3, 4: so for the parent after the child; "
                           << run.err;
}

// With few descriptors to spare, the files held open by reads in flight
// must not make a visit's own open fail.
TEST(ReadAhead, FewDescriptorsAsThePlainWalk) {
  REQUIRE_RING();
  ScopedTempDir dir;
  build(dir);
  build_many_directories(dir);
  for (int handles : {24, 40, 80}) {
    SCOPED_TRACE("descriptors: " + std::to_string(handles));
    kin_test::Result run = kin_test::run_in_child(
        [&] {
          bool same = true;
          for (const std::string& start : {dir / "top", dir / "many"}) same &= walk(start, false) == walk(start, true);
          return same ? 0 : 1;
        },
        {.open_files = handles});
    EXPECT_EQ(run.status, 0) << "1: the walks differ; " << run.err;
  }
}

}  // namespace
}  // namespace kin
