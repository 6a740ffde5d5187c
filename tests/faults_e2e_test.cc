// kinscan and kinpair when the world misbehaves: files that change between
// cataloguing and comparison, links, very deep trees and very long names,
// huge sparse files, unreadable entries, a full file system and damaged
// database files (a run killed while it writes its database is in
// catalogue_safety_e2e_test.cc).  Each case
// checks that the run goes on, that the messages are the documented ones
// and that nothing is lost: no report of "equal" for files that are not
// equal when compared, no old database spoiled.
//
// Changing files between cataloguing and comparison, deterministically:
// kinscan is given a last operand that does not exist, so that the first
// thing it writes to standard error, after it has walked every other
// operand and before it reads the heads it left for after the walk and
// compares anything, is the message about that operand.  The test hands it a standard error pipe that is already full;
// the write blocks, the test sees the process waiting in write(2) on
// descriptor 2, changes the files, and then drains the pipe, which lets
// kinscan go on to sort, compare and report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A child kinscan whose standard error is a pipe filled to the brim before
// the start, so that its first message blocks it until finish() begins.
class stalled_run {
 public:
  stalled_run(const std::vector<std::string>& args, const std::string& cwd, bool unprivileged,
              const std::vector<std::string>& env = {})
      : child_(with_kinscan(args), {.cwd = cwd, .as_unprivileged = unprivileged, .env = env, .stall_err = true}) {}

  // Waits until the child blocks writing to its standard error; false
  // after a minute without that.
  bool wait_blocked_on_stderr() {
    char want[64];
    std::snprintf(want, sizeof want, "%d 0x2 ", static_cast<int>(SYS_write));
    std::string proc = "/proc/" + std::to_string(child_.pid()) + "/syscall";
    for (long long end = now_ms() + 60000; now_ms() < end;) {
      std::string now = read_file(proc);
      if (now.rfind(want, 0) == 0) return true;
      if (now.empty()) return false;  // gone
      usleep(2000);
    }
    return false;
  }

  // Reads both pipes to their ends and waits for the child.  The filling
  // put into standard error is checked and taken off again.
  Result finish() {
    Result r = child_.finish();
    const size_t filled = child_.stalled_bytes();
    EXPECT_GE(r.err.size(), filled);
    EXPECT_EQ(r.err.substr(0, filled), std::string(filled, 'x'));
    r.err = r.err.size() >= filled ? r.err.substr(filled) : r.err;
    return r;
  }

 private:
  static std::vector<std::string> with_kinscan(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kinscan_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Child child_;
};

// Runs kinscan on `args` plus the missing operand "missing", calls
// `meanwhile` between cataloguing and comparison, and returns the run with
// the message about "missing" checked and taken off standard error.
Result run_with_change(std::vector<std::string> args, const std::string& cwd,
                       const std::function<void()>& meanwhile, bool unprivileged = false,
                       const std::vector<std::string>& env = {}) {
  args.push_back("missing");
  stalled_run child(args, cwd, unprivileged, env);
  bool blocked = child.wait_blocked_on_stderr();
  EXPECT_TRUE(blocked) << "kinscan never wrote its first message";
  if (blocked) meanwhile();
  Result r = child.finish();
  const std::string message = "could not handle file missing: No such file or directory\n";
  EXPECT_EQ(r.err.substr(0, message.size()), message);
  if (r.err.rfind(message, 0) == 0) r.err.erase(0, message.size());
  return r;
}

// Content of `size` bytes: a pattern that repeats, so that files built from
// it share their first 10240 bytes.
std::string pattern(size_t size, char salt = 'a') {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(salt + (i * 7) % 23);
  return s;
}

void append(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

void overwrite(const std::string& path, off_t at, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// ---------------------------------------------------------------------------
// Files that change between cataloguing and comparison.

TEST(Faults, FilesChangingBeforeComparisonAreEqualOnlyIfEqualThen) {
  if (access("/proc/self/syscall", R_OK) != 0) GTEST_SKIP() << "no /proc/PID/syscall to see kinscan wait";
  const std::string body = pattern(30000);
  std::string other_tail = body;
  other_tail[20000] ^= 1;  // same head, same size, different content
  using Change = std::function<void(const ScopedTempDir&)>;
  auto b = [](const ScopedTempDir& d) { return d / "t/b"; };
  const struct Case {
    const char* name;
    Change change;
    const char* out;
    bool three = false;         // t/a, t/b, t/c instead of t/a, t/b
    bool b_differs = false;     // b has another byte beyond the head at first
    bool unprivileged = false;  // run as uid 65534 (when the test is root)
  } cases[] = {
      {"b vanishes", [&](const ScopedTempDir& d) { ASSERT_EQ(unlink(b(d).c_str()), 0); }, ""},
      {"b shrinks by one byte", [&](const ScopedTempDir& d) { ASSERT_EQ(truncate(b(d).c_str(), 29999), 0); },
       ""},
      {"b grows by one byte", [&](const ScopedTempDir& d) { append(b(d), "!"); }, ""},
      {"b changes one byte beyond the head, size kept",
       [&](const ScopedTempDir& d) { overwrite(b(d), 25000, "#"); }, ""},
      {"b is replaced by a directory",
       [&](const ScopedTempDir& d) {
         ASSERT_EQ(unlink(b(d).c_str()), 0);
         ASSERT_EQ(mkdir(b(d).c_str(), 0755), 0);
       },
       ""},
      {"b is replaced by a link to a",
       [&](const ScopedTempDir& d) {
         ASSERT_EQ(unlink(b(d).c_str()), 0);
         ASSERT_EQ(symlink("a", b(d).c_str()), 0);
       },
       ""},
      {"b loses its read permission", [&](const ScopedTempDir& d) { ASSERT_EQ(chmod(b(d).c_str(), 0), 0); },
       "", false, false, true},
      {"a and b grow by the same bytes",
       [&](const ScopedTempDir& d) {
         append(d / "t/a", "more");
         append(b(d), "more");
       },
       "t/a = t/b\n"},
      {"b, different when catalogued, becomes equal to a",
       [&](const ScopedTempDir& d) { write_file(b(d), body); }, "t/a = t/b\n", false, true},
      {"a and b both become empty",
       [&](const ScopedTempDir& d) {
         ASSERT_EQ(truncate((d / "t/a").c_str(), 0), 0);
         ASSERT_EQ(truncate(b(d).c_str(), 0), 0);
       },
       "t/a = t/b\n"},
      {"of three equal files the middle one vanishes",
       [&](const ScopedTempDir& d) { ASSERT_EQ(unlink(b(d).c_str()), 0); }, "t/a = t/c\n", true},
      {"of three equal files the last one grows", [&](const ScopedTempDir& d) { append(d / "t/c", "!"); },
       "t/a = t/b\n", true},
      {"of three equal files all shrink alike",
       [&](const ScopedTempDir& d) {
         for (const char* name : {"t/a", "t/b", "t/c"}) ASSERT_EQ(truncate((d / name).c_str(), 1000), 0);
       },
       "t/a = t/b\nt/b = t/c\n", true},
      {"of three equal files the first one shrinks",
       [&](const ScopedTempDir& d) { ASSERT_EQ(truncate((d / "t/a").c_str(), 100), 0); }, "t/b = t/c\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    // u/first, walked first, is the first file of the size, whose head is
    // read after the walk; so every file of t is read as the walk meets
    // it, before the change (HeadsReadAfterTheWalk has the other case).
    std::vector<TreeEntry> tree{
        {"u/first", pattern(30000, 'q'), 500}, {"t/a", body, 3000}, {"t/b", c.b_differs ? other_tail : body, 2000}};
    if (c.three) tree.push_back({"t/c", body, 1000});
    build_tree(root.path(), tree);
    // Without the change the equal files pair up: the stall itself changes
    // nothing.
    if (&c == &cases[0]) {
      Result plain = run_with_change({"u", "t"}, root.path(), [] {});
      EXPECT_EQ(plain.out, "t/a = t/b\n");
      EXPECT_EQ(plain.err, "");
    }
    Result r = run_with_change(
        {"u", "t"}, root.path(), [&] { c.change(root); }, c.unprivileged);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// A file whose size no file walked before it has is opened as the walk
// meets it, but not read; when a later file meets its size, its head is
// read after the walk.  What it is then decides: a file that went, that
// is another file or a link now, that cannot be opened or read, is said so
// in the words of the walk, after the walk's messages, and is not
// catalogued; one whose head changed is in another group.  A file whose
// size no other file has is never read, and nothing it turns into is said.
TEST(Faults, HeadsReadAfterTheWalk) {
  if (access("/proc/self/syscall", R_OK) != 0) GTEST_SKIP() << "no /proc/PID/syscall to see kinscan wait";
  const std::string body = pattern(30000);
  auto a = [](const ScopedTempDir& d) { return d / "t1/a"; };
  const struct Case {
    const char* name;
    std::function<void(const ScopedTempDir&)> change;
    const char* out;
    const char* err;
    bool unprivileged = false;
    const char* faults = "";
  } cases[] = {
      {"nothing changes", [](const ScopedTempDir&) {}, "t2/b = t1/a\n", ""},
      {"a vanishes", [&](const ScopedTempDir& d) { ASSERT_EQ(unlink(a(d).c_str()), 0); }, "",
       "could not open file t1/a\n"},
      {"a is another file of the same bytes",
       [&](const ScopedTempDir& d) {
         write_file(d / "t1/new", body);
         ASSERT_EQ(rename((d / "t1/new").c_str(), a(d).c_str()), 0);
       },
       "", "could not open file t1/a\n"},
      {"a is a link to b now",
       [&](const ScopedTempDir& d) {
         ASSERT_EQ(unlink(a(d).c_str()), 0);
         ASSERT_EQ(symlink("../t2/b", a(d).c_str()), 0);
       },
       "", "could not open file t1/a\n"},
      {"a loses its read permission", [&](const ScopedTempDir& d) { ASSERT_EQ(chmod(a(d).c_str(), 0), 0); }, "",
       "could not open file t1/a\n", true},
      {"reading a fails", [](const ScopedTempDir&) {}, "", "could not read file t1/a: Input/output error\n", false,
       "pread,t1/a,1,EIO"},
      {"a's head changes, size kept", [&](const ScopedTempDir& d) { overwrite(a(d), 5, "#"); }, "", ""},
      {"c, of a size of its own, vanishes", [&](const ScopedTempDir& d) { ASSERT_EQ(unlink((d / "t2/c").c_str()), 0); },
       "t2/b = t1/a\n", ""},
      {"c loses its read permission", [&](const ScopedTempDir& d) { ASSERT_EQ(chmod((d / "t2/c").c_str(), 0), 0); },
       "t2/b = t1/a\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t1/a", body, 1000}, {"t2/b", body, 2000}, {"t2/c", "of its own size", 3000}});
    if (c.unprivileged) give_to_unprivileged(root.path());
    Result r = run_with_change(
        {"t1", "t2"}, root.path(), [&] { c.change(root); }, c.unprivileged,
        *c.faults != '\0' ? faults(c.faults) : std::vector<std::string>{});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
  }
}

// ---------------------------------------------------------------------------
// Links below an operand are never followed.

TEST(Faults, LinksBelowAnOperandAreNotFollowed) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/a", "abc", 2000},
                           {"t/sub/b", "abc", 1000},
                           {"t/loop", "", -1, -1, "."},
                           {"t/up", "", -1, -1, ".."},
                           {"t/sub/back", "", -1, -1, "../.."},
                           {"t/to_file", "", -1, -1, "a"},
                           {"t/to_dir", "", -1, -1, "sub"},
                           {"t/absolute", "", -1, -1, root / "t/a"},
                           {"t/dangling", "", -1, -1, "nowhere"},
                           {"t/self", "", -1, -1, "self"}});
  Result r = kinscan({"t"}, {.cwd = root.path()});
  EXPECT_EQ(r.out, "t/a = t/sub/b\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // A catalogue of whole names holds the two files and nothing else.
  Result b = kinscan({"-Bk.db", "t"}, {.cwd = root.path()});
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(sorted_lines(read_file(root / "k.db")),
            sorted_lines("KNSC1.0\n" + db_line_for("abc", "t/a") + db_line_for("abc", "t/sub/b")));
}

// A link named as an operand is followed, when catalogued and when
// compared; it is another name of its target, never its copy.
TEST(Faults, LinkedOperandIsFollowed) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/a", "abc", 2000}, {"t/b", "abc", 2000}, {"lnk", "", -1, -1, "t/a"}});
  static const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      // Equal times (the link's target is catalogued), the deeper name first.
      {{"lnk", "t/b"}, "t/b == lnk\n"},
      {{"lnk", "t"}, "t/b == t/a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = kinscan(c.args, {.cwd = root.path()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// ---------------------------------------------------------------------------
// Deep trees and long names.

// Makes `levels` directories named `name`, one in the other, below `dir`,
// relative to open handles so that the path may exceed the kernel's limit,
// and writes `content` as file `file` with time `mtime` at each level that
// `every` divides (level 0 is `dir` itself).
void build_deep(const std::string& dir, int levels, const std::string& name, int every,
                const std::string& file, const std::string& content,
                const std::function<long long(int)>& mtime) {
  make_dirs(dir);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level <= levels; ++level) {
    if (level % every == 0) {
      int f = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      timespec times[2] = {{static_cast<time_t>(mtime(level)), 0}, {static_cast<time_t>(mtime(level)), 0}};
      futimens(f, times);
      close(f);
    }
    if (level == levels) break;
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
  }
  close(fd);
}

// Lowers the soft limit of open files (which child processes inherit) for
// the life of the object.
class handle_limit {
 public:
  explicit handle_limit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lower = old_;
    if (lower.rlim_cur > limit) lower.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~handle_limit() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_;
};

TEST(Faults, TreeThreeThousandLevelsDeep) {
  ScopedTempDir root;
  constexpr int kLevels = 3000, kEvery = 500;
  // Shallower copies are newer, so each level pairs with the next deeper.
  build_deep(root / "t", kLevels, "d", kEvery, "f", "deep content\n",
             [](int level) { return 10000 - level; });
  auto dir = [](int level) {
    std::string p = "t";
    for (int i = 0; i < level; ++i) p += "/d";
    return p;
  };
  ASSERT_GT(dir(kLevels).size(), 4096u);
  // Report lines by the first name: the deeper names come first.
  std::string want;
  for (int level = kLevels - kEvery; level >= 0; level -= kEvery)
    want += dir(level) + "/f = " + dir(level + kEvery) + "/f\n";
  // With far fewer handles than levels: the walk must not hold one open
  // per level.
  Result r;
  {
    handle_limit limit(256);
    r = kinscan({"t"}, {.cwd = root.path()});
  }
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  Result b = kinscan({"-Bdeep.db", "t"}, {.cwd = root.path()});
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(b.status, 0);
  std::string db = "KNSC1.0\n";
  for (int level = 0; level <= kLevels; level += kEvery)
    db += db_line_for("deep content\n", dir(level) + "/f");
  EXPECT_EQ(sorted_lines(read_file(root / "deep.db")), sorted_lines(db));
}

// Makes the directories of `path` (relative to `root`, components of at
// most 255 bytes) with open handles, and returns a handle of the last.
int make_long_dirs(const std::string& root, const std::string& path) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (fd >= 0 && start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string piece = path.substr(start, slash - start);
    mkdirat(fd, piece.c_str(), 0755);
    int next = openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    start = slash + 1;
  }
  return fd;
}

// How a line writes a name of printable ASCII and of bytes above 0x7F that
// form no UTF-8: as it is without such bytes, else quoted for the shell,
// each run of them as $'\ooo...'.
std::string written(const std::string& name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return name;
  std::string out = "'";
  bool escaping = false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      if (escaping) out += "''";
      escaping = false;
      out += c;
      continue;
    }
    if (!escaping) out += "'$'";
    escaping = true;
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", byte);
    out += octal;
  }
  return out + "'";
}

// t/ then components of 200 bytes, then one shorter, so that the file names
// below reach exactly 10239 and 10240 bytes: the limit counts bytes, also
// for names of bytes outside UTF-8 (`high` 0x80 turns each letter into one).
void check_longest_names(char high) {
  constexpr size_t kLongest = 10239;
  constexpr size_t kBase = 100;
  auto run = [high](size_t n, int letter) { return std::string(n, static_cast<char>(letter | high)); };
  std::string dir = "t";
  while (dir.size() + 201 + 1 + kBase + 1 <= kLongest) dir += "/" + run(200, 'a' + dir.size() % 26);
  dir += "/" + run(kLongest - dir.size() - 1 - 1 - kBase, 'z');
  std::string fits = dir + "/" + run(kBase, 'f');
  std::string too_long = dir + "/" + run(kBase + 1, 'g');
  std::string dir_too_long = dir + "/" + run(kBase + 1, 'h');
  ASSERT_EQ(fits.size(), kLongest);
  ASSERT_EQ(too_long.size(), kLongest + 1);

  ScopedTempDir root;
  int fd = make_long_dirs(root.path(), dir);
  ASSERT_GE(fd, 0);
  for (const auto& [name, content] :
       {std::pair{run(kBase, 'f'), "abc"}, std::pair{run(kBase + 1, 'g'), "abc"}}) {
    int f = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, content, 3), 3);
    timespec times[2] = {{2000, 0}, {2000, 0}};
    futimens(f, times);
    close(f);
  }
  ASSERT_EQ(mkdirat(fd, run(kBase + 1, 'h').c_str(), 0755), 0);
  int below = openat(fd, run(kBase + 1, 'h').c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int f = openat(below, "x", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(write(f, "abc", 3), 3);
  close(f);
  close(below);
  close(fd);
  build_tree(root.path(), {{"t/copy", "abc", 1000}});

  const std::string messages = "could not handle file " + written(too_long) + ": File name too long\n" +
                               "could not handle file " + written(dir_too_long) + ": File name too long\n";
  Result r = kinscan({"t"}, {.cwd = root.path()});
  EXPECT_EQ(r.out, written(fits) + " = t/copy\n");
  EXPECT_EQ(sorted_lines(r.err), sorted_lines(messages));
  EXPECT_EQ(r.status, 0);

  // The longest name goes into a database of whole names and comes back.
  Result b = kinscan({"-Blong.db", "t"}, {.cwd = root.path()});
  EXPECT_EQ(sorted_lines(b.err), sorted_lines(messages));
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(sorted_lines(read_file(root / "long.db")),
            sorted_lines("KNSC1.0\n" + db_line_for("abc", fits) + db_line_for("abc", "t/copy")));
  write_file(root / "empty.db", "KNSC1.0\n");
  Result p = kinpair({"long.db", "empty.db"}, {.cwd = root.path()});
  EXPECT_EQ(p.out, "long.db: 2 entries\nempty.db: 0 entries\n\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.status, 0);
}

TEST(Faults, NamesOfTheLongestLengthAndOneMore) {
  {
    SCOPED_TRACE("ASCII names");
    check_longest_names(0);
  }
  SCOPED_TRACE("names of bytes outside UTF-8");
  check_longest_names('\x80');
}

// ---------------------------------------------------------------------------
// Sparse files of 5 GiB.

// A small tmpfs at `dir`, unmounted with the object.
class small_filesystem {
 public:
  explicit small_filesystem(const std::string& dir) : dir_(dir) {
    make_dirs(dir);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~small_filesystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Sizes and offsets past 4 GiB.  The comparing reads the two equal files
// whole, 10 GiB of holes: on a tmpfs (mounted when the test runs as root)
// at memory speed, on a disk's file system at seconds a gigabyte.
TEST(Faults, SparseFilesOfFiveGibibytes) {
  constexpr off_t kSize = off_t{5} << 30;
  ScopedTempDir root;
  std::optional<small_filesystem> fs;
  if (running_as_root()) fs.emplace(root / "t");
  make_dirs(root / "t");
  struct File {
    const char* name;
    const char* tail;
    long long mtime;
  };
  const File files[] = {{"a", "tail", 3000}, {"b", "tail", 2000}, {"c", "TAIL", 1000}};
  for (const File& file : files) {
    std::string path = root / ("t/" + std::string(file.name));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, file.tail, 4, kSize - 4), 4);
    close(fd);
    set_mtime(path, file.mtime);
  }
  Result r = kinscan({"t"}, {.cwd = root.path()});
  EXPECT_EQ(r.out, "t/a = t/b\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  Result b = kinscan({"-Bsparse.db", "t"}, {.cwd = root.path()});
  EXPECT_EQ(b.status, 0);
  std::string head = "head" + std::string(10240 - 4, '\0');
  std::string db = "KNSC1.0\n";
  for (const File& file : files)
    db += db_line(static_cast<uint64_t>(kSize), fingerprint(head), std::string("t/") + file.name);
  EXPECT_EQ(sorted_lines(read_file(root / "sparse.db")), sorted_lines(db));
}

// ---------------------------------------------------------------------------
// Entries an unprivileged run cannot read.

TEST(Faults, UnreadableFilesAndDirectories) {
  ScopedTempDir root;
  build_tree(root.path(), {{"t/a", "abc", 2000},
                           {"t/z/b", "abc", 1000},
                           {"t/closed", "abc", 3000, 0},
                           {"t/nolist/f", "abc", 3000},
                           {"t/nolist/", "", -1, 0},
                           {"t/listonly/f", "abc", 3000},
                           {"t/listonly/", "", -1, 0444},
                           {"t/passonly/f", "abc", 3000},
                           {"t/passonly/", "", -1, 0111}});
  Result r = kinscan({"t", "t/passonly/f"}, {.cwd = root.path(), .as_unprivileged = true});
  // A directory that may be entered but not listed still lets a named file
  // through: that file is catalogued and compared.
  EXPECT_EQ(r.out, "t/a = t/z/b\nt/passonly/f = t/a\n");
  EXPECT_EQ(sorted_lines(r.err), sorted_lines("could not open file t/closed\n"
                                              "could not handle file t/nolist: directory not readable\n"
                                              "could not handle file t/listonly/f: Permission denied\n"
                                              "could not handle file t/passonly: directory not readable\n"));
  EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// Files whose first bytes cannot be read (a failing disk).

// Plain reads, so that the fault library sees them (it cannot see a ring's).
std::vector<std::string> failing_reads(const std::string& rules) {
  std::vector<std::string> env = faults(rules);
  env.push_back("KIN_FAULTS_NO_URING=1");
  return env;
}

// A file whose read fails is reported with the error and catalogued
// nowhere: not compared, not written to a catalogue, so that kinpair never
// pairs two such files.  The run goes on and ends with status 0.
TEST(Faults, FilesThatCannotBeReadAreNotCatalogued) {
  ScopedTempDir root;
  build_tree(root.path(), {{"d/a", "abc", 2000},
                           {"d/b", "abc", 1000},
                           {"d/bad", "abc", 3000},
                           {"e/worse", "abc", 3000},
                           {"e/bad2", "xyz", 3000}});
  const std::string read_error = "could not read file d/bad: Input/output error\n";
  const std::string fail_bad = "read,bad,1,EIO";

  Result r = kinscan({"d"}, {.cwd = root.path(), .env = failing_reads(fail_bad)});
  EXPECT_EQ(r.out, "d/a = d/b\n");
  EXPECT_EQ(r.err, read_error);
  EXPECT_EQ(r.status, 0);

  r = kinscan({"-Bk.db", "d"}, {.cwd = root.path(), .env = failing_reads(fail_bad)});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, read_error);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sorted_lines(read_file(root / "k.db")),
            sorted_lines("KNSC1.0\n" + db_line_for("abc", "d/a") + db_line_for("abc", "d/b")));

  // Two catalogues whose only files could not be read share nothing.
  r = kinscan({"-Bone.db", "d/bad"}, {.cwd = root.path(), .env = failing_reads(fail_bad)});
  EXPECT_EQ(r.err, read_error);
  r = kinscan({"-Btwo.db", "e"}, {.cwd = root.path(), .env = failing_reads("read,worse,1,EIO;read,bad2,1,EIO")});
  EXPECT_EQ(sorted_lines(r.err), sorted_lines("could not read file e/worse: Input/output error\n"
                                              "could not read file e/bad2: Input/output error\n"));
  EXPECT_EQ(read_file(root / "one.db"), "KNSC1.0\n");
  EXPECT_EQ(read_file(root / "two.db"), "KNSC1.0\n");
  r = kinpair({"one.db", "two.db"}, {.cwd = root.path()});
  EXPECT_EQ(r.out, "one.db: 0 entries\ntwo.db: 0 entries\n\n");
  EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// The database on a full file system.

TEST(Faults, DataBaseOnAFullFilesystem) {
  if (!running_as_root()) GTEST_SKIP() << "mounting the small file system needs root";
  ScopedTempDir root;
  small_filesystem fs(root / "fs");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount tmpfs: " << fs.error();
  // 600 files with names of 200 bytes make a database of about 130 KB.
  std::vector<TreeEntry> tree{{"t/x", "same", 2000}, {"t/y", "same", 1000}};
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d", i);
    tree.push_back({"t/" + std::string(196, 'n') + name, "content " + std::string(name), 1000});
  }
  build_tree(root.path(), tree);
  // A catalogue of the kind each writes.
  static const struct {
    const char* option;
    const char* out;
    const char* old;
  } cases[] = {
      {"-bfs/k.db", "t/x = t/y\n", "old"},  // the report still comes
      {"-Bfs/k.db", "", "d/old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string old_db = "KNSC1.0\n" + db_line_for("old", c.old);
    write_file(root / "fs/k.db", old_db);
    Result r = kinscan({c.option, "t"}, {.cwd = root.path()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, ">>>> Data base `fs/k.db': not written: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(root / "fs/k.db"), old_db);
    EXPECT_EQ(list_dir(root / "fs"), std::vector<std::string>{"k.db"});
  }
}

// ---------------------------------------------------------------------------
// Damaged database files.

TEST(Faults, DamagedDataBases) {
  const std::string header = "KNSC1.0\n";
  const std::string x = db_line_for("abc", "x");
  const std::string y = db_line_for("wxyz", "y");
  static const char kOld[] = ">>>> Data base `bad.db': old version\n";
  static const char kUsage[] = "Call is: kinpair database_1 database_2\n";
  // A database read only in part is kept as it is: rewriting it would lose
  // the records after the line that stopped the reading (each case's third).
  static const char kKept[] = ">>>> Data base `bad.db': not written: line 3 is not a record\n";
  static const char kNoCatalogue[] =
      ">>>> Data base `bad.db': old version\n>>>> Data base `bad.db': not written: it is not a catalogue\n";
  const struct {
    const char* name;
    std::string db;  // "" with missing: no file at all
    bool missing;
    int count;        // records kinpair reads; -1: a database of the wrong kind
    const char* err;  // kinscan -b
  } cases[] = {
      {"CR LF line ends", "KNSC1.0\r\n3\t213214106\tx\r\n4\t1\ty\r\n", false, 2, ""},
      {"a name of 10239 bytes", header + x + db_line(5, 5, std::string(10239, 'n')) + y, false, 3, ""},
      {"a name of 10240 bytes stops the reading", header + x + db_line(5, 5, std::string(10240, 'n')) + y,
       false, 1, kKept},
      {"a name of 20000 bytes stops the reading", header + x + db_line(5, 5, std::string(20000, 'n')) + y,
       false, 1, kKept},
      {"the largest size", header + x + "18446744073709551615\t1\tbig\n" + y, false, 3, ""},
      {"a size beyond 64 bits stops the reading", header + x + "18446744073709551616\t1\tbig\n" + y, false, 1,
       kKept},
      {"a fingerprint beyond 32 bits stops the reading", header + x + "1\t40000000000\tbig\n" + y, false, 1,
       kKept},
      {"binary garbage after the header", header + x + std::string("\x01\xff\x00\x80 garbage\n", 13) + y,
       false, 1, kKept},
      {"binary garbage for a file",
       std::string("\x7f"
                   "ELF\x02\x01\x01\x00\x00\xff\xfe",
                   11),
       false, -1, kNoCatalogue},
      {"an empty file", "", false, -1, kOld},
      {"a missing file", "", true, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    build_tree(root.path(), {{"t/x", "abc", 1000}, {"ok.db", header}});
    if (!c.missing) write_file(root / "bad.db", c.db);

    Result p = kinpair({"bad.db", "ok.db"}, {.cwd = root.path()});
    if (c.count >= 0) {
      EXPECT_EQ(p.out, "bad.db: " + std::to_string(c.count) + " entries\nok.db: 0 entries\n\n");
      EXPECT_EQ(p.err, "");
      EXPECT_EQ(p.status, 0);
    } else {
      EXPECT_EQ(p.out, "");
      EXPECT_EQ(p.err, std::string(c.missing ? "" : kOld) + kUsage);
      EXPECT_EQ(p.status, 1);
    }

    // kinscan reads what it can and goes on; the database record of x, if
    // it was read, matches the walked x.
    Result s = kinscan({"-bbad.db", "t"}, {.cwd = root.path()});
    EXPECT_EQ(s.out, c.count > 0 ? "t/x ?= x\n" : "");
    EXPECT_EQ(s.err, c.err);
    bool kept = std::string(c.err).find("not written") != std::string::npos;
    EXPECT_EQ(s.status, kept ? 1 : 0);
    if (kept) {
      EXPECT_EQ(read_file(root / "bad.db"), c.db);
    }
  }
}

}  // namespace
}  // namespace kin_test
