#include "lib/read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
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
  callback_visitor visitor(record, record_post, ahead);
  walk_tree(str2Fname(start.c_str()), visitor);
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

// What open_file_head tells of each regular file of a walk: whether it
// opened, or its error; with the ring reading ahead as the rule says, as
// without it.
int open_rule_kind = 0;
head_ahead open_rule(const struct stat*) {
  static const head_ahead kinds[] = {head_ahead::kRead, head_ahead::kOpen, head_ahead::kNone};
  return kinds[open_rule_kind];
}
int record_opens(const Fname* name, const char* error, const struct stat* st) {
  if (error != nullptr || !S_ISREG(st->st_mode) || st->st_size == 0) return 1;
  const unsigned char* data = nullptr;
  long n = open_file_head(name, kHeadBytes, &data);
  std::string line = Fname2str(name);
  if (n >= 0) {
    line += " opened, head " + std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  } else if (n == kHeadOpened) {
    line += " opened";
  } else {
    line += n == kHeadNotOpened ? " not opened: " + std::string(std::strerror(errno)) : " ?";
  }
  events.push_back(line);
  return 1;
}

TEST(ReadAhead, OpenFileHeadAsThePlainWalk) {
  REQUIRE_RING();
  ScopedTempDir dir;
  build(dir);
  kin_test::Result run = kin_test::run_in_child(
      [&] {
        auto opens = [&](bool ahead) {
          events.clear();
          callback_visitor visitor(record_opens, nullptr, ahead, open_rule);
          walk_tree(str2Fname((dir / "top").c_str()), visitor);
          // A head read ahead all the same is as good as an open.
          for (std::string& e : events) {
            size_t at = e.find(" opened, head ");
            if (at != std::string::npos) e.erase(at + 7);
          }
          return events;
        };
        const std::vector<std::string> plain = opens(false);
        bool shut_seen = false;
        for (const std::string& e : plain) shut_seen |= e.find("secret not opened: Permission denied") != std::string::npos;
        if (!shut_seen || plain.size() < 150) return 3;
        for (open_rule_kind = 0; open_rule_kind < 3; ++open_rule_kind) {
          if (opens(true) != plain) return 10 + open_rule_kind;
        }
        return 0;
      },
      {.as_unprivileged = true});
  EXPECT_EQ(run.status, 0) << "3: the plain walk did not see the closed file; 1N: rule N differs; " << run.err;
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


// The read-ahead against a walk made up by the test: the directories of a
// scratch tree, opened for real, with the listings the test gives them.
// The test plays the walker: it takes each entry in turn, says which
// directories it enters with which listing, and leaves them.
class fake_walk final : public walk_view {
 public:
  struct level {
    unique_fd fd;
    name_list names;
    size_t next = 0;
    uint32_t ordinal = 0;
    size_t name_room;
  };

  size_t depth() const override { return levels_.size(); }
  walk_dir dir(size_t index) const override {
    const level& l = levels_[index];
    return walk_dir{l.fd.get(), l.names.all(), l.next, l.ordinal, l.name_room};
  }
  int spare_handles() const override { return spare; }
  head_ahead ahead_for_file(const struct stat&) override { return files_ahead; }
  bool list_below(int dir_fd, const char* name, dir_listing& listing) override {
    listed_below.push_back(name);
    if (listings_fail) return false;
    listing.fd.reset(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (listing.fd.get() < 0) return false;
    for (const std::string& entry : sorted_entries(listing.fd.get())) listing.names.add(entry.data(), entry.size());
    return true;
  }

  // The entries of a directory, in name order (the fake's listing order).
  static std::vector<std::string> sorted_entries(int dir_fd) {
    std::vector<std::string> names;
    DIR* dir = fdopendir(dup(dir_fd));
    while (const struct dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Enters the directory at `path` with `names` as its listing (its own
  // listing, in name order, when none is given), or with `listed`, which
  // the read-ahead gave for it.
  void enter(read_ahead& ahead, const std::string& path, std::vector<std::string> names = {},
             dir_listing* listed = nullptr) {
    // Below the first level, a name takes room from the names below it.
    const size_t room = levels_.empty() ? name_room : levels_.back().name_room - (path.size() - path.rfind('/'));
    level& l = levels_.emplace_back();
    l.name_room = room;
    if (listed != nullptr) {
      l.fd = std::move(listed->fd);
      l.names.add(listed->names.all());
    } else {
      l.fd.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (names.empty()) names = sorted_entries(l.fd.get());
      for (const std::string& name : names) l.names.add(name.data(), name.size());
    }
    ahead.entered(levels_.size() - 1, listed);
  }
  // The next entry of the last directory: its name and what the read-ahead
  // had for it; "" when the directory has no entry left.
  std::string step(read_ahead& ahead, const read_ahead_entry** got) {
    level& l = levels_.back();
    if (l.next >= l.names.bytes()) return "";
    listed_name entry = l.names.all().at(l.next);
    *got = ahead.take(levels_.size() - 1, l.ordinal);
    l.next = entry.next;
    ++l.ordinal;
    last_ordinal = l.ordinal - 1;
    return entry.text;
  }
  void leave(read_ahead& ahead) {
    ahead.settle_opens();
    ahead.leaving(levels_.size() - 1);
    levels_.pop_back();
  }
  // Lets the handle of the directory at `index` go, as the walk does when
  // it runs short of handles.
  void give_up_handle(read_ahead& ahead, size_t index) {
    ahead.settle_opens();
    levels_[index].fd.reset();
  }

  size_t name_room = 10000;  // of the first level
  int spare = 100;
  head_ahead files_ahead = head_ahead::kRead;
  bool listings_fail = false;
  std::vector<std::string> listed_below;  // names list_below was asked for
  uint32_t last_ordinal = 0;

 private:
  std::vector<level> levels_;
};

// What an entry read ahead says, as text: its status and its head, or
// "none" when nothing was read ahead for it.
std::string ahead_text(const read_ahead_entry* e) {
  if (e == nullptr) return "none";
  if (e->stat_error != 0) return std::string("error ") + std::strerror(e->stat_error);
  std::string text = S_ISDIR(e->status.st_mode) ? "dir" : S_ISREG(e->status.st_mode) ? "file" : "other";
  if (e->head_count == kNotRead) return text + " not read";
  if (e->head_count == kOpenedOnly) return text + " opened";
  if (e->head_count < 0) return text + (e->read_failed ? " read " : " open ") + std::strerror(-e->head_count);
  return text + " head " + std::string(reinterpret_cast<const char*>(e->head), static_cast<size_t>(e->head_count));
}

// Every entry of the last directory of `walk`, as "name: what was read
// ahead", until it has none left; directories are neither entered nor
// declined.
std::vector<std::string> rest_of_dir(fake_walk& walk, read_ahead& ahead) {
  std::vector<std::string> lines;
  const read_ahead_entry* got = nullptr;
  for (std::string name; !(name = walk.step(ahead, &got)).empty();) lines.push_back(name + ": " + ahead_text(got));
  return lines;
}

class ReadAheadOfAFakeWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!read_ahead::available()) GTEST_SKIP() << "no io_uring here";
    ahead_.start();
  }
  ScopedTempDir dir_;
  fake_walk walk_;
  read_ahead ahead_{walk_};
};

// Each entry comes with its status queried ahead and, for a regular file
// that is not empty, its first bytes (up to kHeadBytes); names that are
// not there come with the error, and entries past the first window's are
// read ahead as well.
TEST_F(ReadAheadOfAFakeWalk, EntriesComeWithTheirStatusAndHead) {
  const std::string big = std::string(kHeadBytes, 'b') + "tail";
  write_file(dir_ / "a", "alpha");
  write_file(dir_ / "big", big);
  write_file(dir_ / "empty", "");
  kin_test::make_dirs(dir_ / "sub");
  mkfifo((dir_ / "fifo").c_str(), 0644);
  symlink("a", (dir_ / "link").c_str());
  std::vector<std::string> names = {"a", "big", "empty", "fifo", "gone", "link", "sub"};
  std::vector<std::string> expected = {"a: file head alpha",
                                       "big: file head " + big.substr(0, kHeadBytes),
                                       "empty: file not read",
                                       "fifo: other not read",
                                       "gone: error No such file or directory",
                                       "link: other not read",
                                       "sub: dir not read"};
  // Three windows more of files.
  for (size_t k = 0; k < 3 * kReadAheadWindow; ++k) {
    std::string name = "z" + std::to_string(1000 + k);
    write_file(dir_ / name, name);
    names.push_back(name);
    expected.push_back(name + ": file head " + name);
  }
  walk_.enter(ahead_, dir_.path(), names);
  EXPECT_EQ(rest_of_dir(walk_, ahead_), expected);
}

// The walk says what is done ahead for a regular file that is not empty:
// it is read, or only opened (and closed: whether it opens is all that is
// known then, a failed open included), or left alone.
int refuse_open(ring_result what, const char* name, int result) {
  return what == ring_result::kOpen && std::strcmp(name, "shut") == 0 ? -EACCES : result;
}

TEST_F(ReadAheadOfAFakeWalk, TheWalkSaysWhatIsDoneForFiles) {
  static const struct {
    head_ahead files;
    std::vector<std::string> expected;
  } cases[] = {
      {head_ahead::kRead, {"a: file head alpha", "shut: file open Permission denied", "sub: dir not read"}},
      {head_ahead::kOpen, {"a: file opened", "shut: file open Permission denied", "sub: dir not read"}},
      {head_ahead::kNone, {"a: file not read", "shut: file not read", "sub: dir not read"}},
  };
  write_file(dir_ / "a", "alpha");
  write_file(dir_ / "shut", "closed");
  kin_test::make_dirs(dir_ / "sub");
  set_ring_result(refuse_open);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.files));
    fake_walk walk;
    walk.files_ahead = c.files;
    read_ahead ahead(walk);
    ahead.start();
    walk.enter(ahead, dir_.path(), {"a", "shut", "sub"});
    EXPECT_EQ(rest_of_dir(walk, ahead), c.expected);
  }
  set_ring_result(nullptr);
}

// Names the walk refuses (its path limit) are not touched ahead, in its
// levels nor in directories listed ahead, where a path is longer by the
// directory's name; the entries after them still are.
TEST_F(ReadAheadOfAFakeWalk, NamesTheWalkRefusesAreLeftAlone) {
  for (const char* name : {"d0/f", "d1/ab", "d1/abc", "d1/x", "ab", "abcdef", "xy"}) write_file(dir_ / name, name);
  walk_.name_room = 6;  // in d1: 3
  walk_.enter(ahead_, dir_.path(), {"d0", "d1", "ab", "abcdef", "xy"});
  const read_ahead_entry* got = nullptr;
  ASSERT_EQ(walk_.step(ahead_, &got), "d0");
  ASSERT_NE(got, nullptr);
  ahead_.listing_for(0, walk_.last_ordinal, got->status, true);
  walk_.enter(ahead_, dir_ / "d0");
  EXPECT_EQ(rest_of_dir(walk_, ahead_), std::vector<std::string>{"f: file head d0/f"});
  walk_.leave(ahead_);
  ASSERT_EQ(walk_.step(ahead_, &got), "d1");
  ASSERT_NE(got, nullptr);
  dir_listing* listing = ahead_.listing_for(0, walk_.last_ordinal, got->status, true);
  ASSERT_NE(listing, nullptr);
  walk_.enter(ahead_, dir_ / "d1", {}, listing);
  std::vector<std::string> expected = {"ab: file head d1/ab", "abc: none", "x: file head d1/x"};
  EXPECT_EQ(rest_of_dir(walk_, ahead_), expected);
  walk_.leave(ahead_);
  expected = {"ab: file head ab", "abcdef: none", "xy: file head xy"};
  EXPECT_EQ(rest_of_dir(walk_, ahead_), expected);
}

// A level whose handle the walk gave up is not read ahead in.
TEST_F(ReadAheadOfAFakeWalk, ALevelWithoutItsHandleIsNotReadAhead) {
  for (const char* name : {"a", "b"}) write_file(dir_ / name, name);
  walk_.enter(ahead_, dir_.path(), {"a", "b"});
  walk_.give_up_handle(ahead_, 0);
  std::vector<std::string> expected = {"a: none", "b: none"};
  EXPECT_EQ(rest_of_dir(walk_, ahead_), expected);
}

// Once the walk has entered a directory, the next ones it meets are listed
// ahead (only where it can spare handles and the listing works) and read
// ahead in, and the walk enters them with that listing, unless it declines
// them or the directory is another by then.
TEST_F(ReadAheadOfAFakeWalk, DirectoriesAreListedAheadForTheWalkToEnter) {
  static const struct {
    const char* what;
    int spare;
    bool listings_fail;
    bool enter_second;
    bool replace_second;
    bool listed;  // the walk gets a listing of the second directory
  } cases[] = {
      {"entered with the listing", 100, false, true, false, true},
      {"declined", 100, false, false, false, false},
      {"replaced before the walk got there", 100, false, true, true, false},
      {"too few handles to spare", 2, false, true, false, false},
      {"the listing fails", 100, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir tree;
    write_file(tree / "d0/f", "first");
    write_file(tree / "d1/g", "second g");
    write_file(tree / "d1/h", "second h");
    write_file(tree / "x", "after");
    fake_walk walk;
    walk.spare = c.spare;
    walk.listings_fail = c.listings_fail;
    read_ahead ahead(walk);
    ahead.start();
    walk.enter(ahead, tree.path(), {"d0", "d1", "x"});
    const read_ahead_entry* got = nullptr;
    // d0: entered with a listing of the walk's own.
    ASSERT_EQ(walk.step(ahead, &got), "d0");
    ASSERT_NE(got, nullptr);
    struct stat d0 = got->status;
    EXPECT_EQ(ahead.listing_for(0, walk.last_ordinal, d0, true), nullptr);
    walk.enter(ahead, tree / "d0");
    EXPECT_EQ(rest_of_dir(walk, ahead), std::vector<std::string>{"f: file head first"});
    walk.leave(ahead);
    // d1: read ahead while the walk was in d0.
    ASSERT_EQ(walk.step(ahead, &got), "d1");
    ASSERT_NE(got, nullptr);
    struct stat d1 = got->status;
    if (c.replace_second) {
      ASSERT_EQ(::rename((tree / "d1").c_str(), (tree / "d1.old").c_str()), 0);
      write_file(tree / "d1/g", "second g");
      ASSERT_EQ(::stat((tree / "d1").c_str(), &d1), 0);
    }
    dir_listing* listing = ahead.listing_for(0, walk.last_ordinal, d1, c.enter_second);
    EXPECT_EQ(listing != nullptr, c.listed);
    EXPECT_EQ(walk.listed_below.empty(), c.spare < 3) << "list_below asked for: " << walk.listed_below.size();
    if (c.enter_second) {
      std::vector<std::string> expected = {"g: file head second g", "h: file head second h"};
      if (listing != nullptr) {
        EXPECT_EQ(walk.listed_below, std::vector<std::string>{"d1"});
        walk.enter(ahead, tree / "d1", {}, listing);
      } else {
        walk.enter(ahead, tree / "d1");
        if (c.replace_second) expected = {"g: file head second g"};
      }
      EXPECT_EQ(rest_of_dir(walk, ahead), expected);
      walk.leave(ahead);
    }
    EXPECT_EQ(rest_of_dir(walk, ahead), std::vector<std::string>{"x: file head after"});
  }
}

// Directories are listed ahead only while the walk enters the ones it
// meets: a walk that declines them (as -l declines all) has nothing below
// them touched.
TEST_F(ReadAheadOfAFakeWalk, NothingIsListedAheadWhileTheWalkDeclinesDirectories) {
  for (bool enter : {true, false}) {
    SCOPED_TRACE(enter ? "d0 entered" : "d0 declined");
    ScopedTempDir tree;
    write_file(tree / "d0/f", "f");
    write_file(tree / "d1/g", "g");
    // More files than a window between them: d1 is met after d0's answer.
    std::vector<std::string> names = {"d0"};
    for (size_t k = 0; k < 2 * kReadAheadWindow; ++k) {
      names.push_back("f" + std::to_string(1000 + k));
      write_file(tree / names.back(), names.back());
    }
    names.push_back("d1");
    fake_walk walk;
    read_ahead ahead(walk);
    ahead.start();
    walk.enter(ahead, tree.path(), names);
    const read_ahead_entry* got = nullptr;
    ASSERT_EQ(walk.step(ahead, &got), "d0");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ahead.listing_for(0, walk.last_ordinal, got->status, enter), nullptr);
    if (enter) {
      walk.enter(ahead, tree / "d0");
      EXPECT_EQ(rest_of_dir(walk, ahead), std::vector<std::string>{"f: file head f"});
      walk.leave(ahead);
    }
    for (size_t k = 0; k < 2 * kReadAheadWindow; ++k) {
      ASSERT_EQ(walk.step(ahead, &got), names[k + 1]);
      EXPECT_EQ(ahead_text(got), "file head " + names[k + 1]);
    }
    ASSERT_EQ(walk.step(ahead, &got), "d1");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ahead.listing_for(0, walk.last_ordinal, got->status, enter) != nullptr, enter);
    EXPECT_EQ(walk.listed_below, enter ? std::vector<std::string>{"d1"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kin
