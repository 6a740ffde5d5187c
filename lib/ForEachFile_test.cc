/*
 * Drives the directory walk over small trees built in a scratch directory and compares what the
 * callbacks were told with lists of expected lines. A test builds its tree, calls walk or
 * ForEachFile with callbacks that append text to file-level variables, then checks that text.
 * Sibling entries may arrive in whatever order the kernel lists them, so expectations are given as
 * blocks and matched by in_some_order, or the tree holds one entry per directory and the order is
 * exact. Tests that need fewer rights or a handle limit run the walk in a child process and get
 * the result back as text. Shared state is reset in SetUp or just before a walk, so a new test has
 * to clear what it reads.
 */
#include "lib/ForEachFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/read_ahead.h"
#include "tests/child.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using kin_test::make_dirs;
using kin_test::ScopedTempDir;
using kin_test::write_file;

// Both texts come from strerror at start-up, so the expectations follow the wording of the C
// library in use, as the walk's refusals do.
const std::string kBadBytes = std::strerror(EILSEQ);
const std::string kTooLong = std::strerror(ENAMETOOLONG);

// What the callbacks saw, one line per call: "pre T/d/a f", where T stands
// for the scratch directory and the last word is the type letter or "!"
// and the error text.
std::vector<std::string> events;
// Scratch directory path that describe replaces by "T". While it is empty, paths are recorded
// whole.
std::string prefix;
// What record_pre answers the walk. 0 keeps directories below the start from being entered; SetUp
// puts it back to 1.
int pre_result = 1;

// Error text wins over status, as a callback gets exactly one of the two. Should both be null,
// "(nothing)" is recorded, which matches no expected line. With prefix "/tmp/x", the path
// "/tmp/x/d/a" of a regular file becomes "pre T/d/a f".
std::string describe(const char* kind, const Fname* name, const char* error, const struct stat* status) {
  std::string path = Fname2str(name);
  if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0) path = "T" + path.substr(prefix.size());
  std::string line = std::string(kind) + " " + path + " ";
  if (error != nullptr) return line + "!" + error;
  if (status == nullptr) return line + "(nothing)";
  // The mask leaves just the type bits, so a directory whose permissions a test has removed still
  // shows as "d".
  switch (status->st_mode & S_IFMT) {
    case S_IFREG: return line + "f";
    case S_IFDIR: return line + "d";
    case S_IFLNK: return line + "l";
    default: return line + "o";
  }
}

// The line is stored before the answer is given, so a directory that pre_result keeps closed is
// still on record.
int record_pre(const Fname* name, const char* error, const struct stat* status) {
  events.push_back(describe("pre", name, error, status));
  return pre_result;
}

// The 0 has no effect on the walk: the visitor's left and refused return nothing, so a post
// callback cannot steer it.
int record_post(const Fname* name, const char* error, const struct stat* status) {
  events.push_back(describe("post", name, error, status));
  return 0;
}

// Walks `start` with the callbacks, reading ahead where the ring can.
void walk(const std::string& start, File_Callback pre, File_Callback post, bool ahead = true) {
  // Calls walk_tree with its own visitor because ForEachFile has no parameter for turning the
  // read-ahead off. The visitor lives on the stack and has to outlast the walk, which it does
  // since walk_tree returns when the walk is over.
  callback_visitor visitor(pre, post, ahead);
  walk_tree(str2Fname(start.c_str()), visitor);
}

// True when `got` is head, then the blocks in some order, then tail.
bool in_some_order(const std::vector<std::string>& got, const std::vector<std::string>& head,
                   std::vector<std::vector<std::string>> blocks, const std::vector<std::string>& tail) {
  // next_permutation steps through orders from the smallest upwards and stops after the largest,
  // so without this sort some orders would never be tried. Lines within a block stay together and
  // in order. With no blocks the loop still runs once and compares head plus tail. The work grows
  // as a factorial: the seven blocks of one test below make up to 5040 orders.
  std::sort(blocks.begin(), blocks.end());
  do {
    std::vector<std::string> want = head;
    for (const auto& block : blocks) want.insert(want.end(), block.begin(), block.end());
    want.insert(want.end(), tail.begin(), tail.end());
    if (want == got) return true;
  } while (std::next_permutation(blocks.begin(), blocks.end()));
  return false;
}

// Runs `body` in a child process (tests/child.h), as an unprivileged user
// when `drop` is set, with at most `handles` file handles when that is not
// 0.  Returns what the body returned, or a text saying how the child failed.
std::string in_child(bool drop, int handles, const std::function<std::string()>& body) {
  // What the body stores in global variables stays in the child, so the body must return whatever
  // the test wants to check, and it travels back through stdout.
  kin_test::Result run = kin_test::run_in_child(
      [&] {
        std::string out = body();
        // A short write ends the child with status 4, so cut-off text is reported as a failed
        // child and not compared as if it were the whole result.
        return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 4;
      },
      {.as_unprivileged = drop, .open_files = handles});
  if (run.status != 0) return "child failed: " + std::to_string(run.status) + " " + run.err;
  return run.out;
}

// Every line gets a newline, the last one too, which is the form split_lines takes apart again.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// "a\nb" and "a\nb\n" both give two lines: a last piece without a newline is kept, and nothing is
// added after a final newline. Empty text gives no lines, so an empty result compares equal to an
// empty expectation.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0, at;
  while ((at = text.find('\n', from)) != std::string::npos) {
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

// Long runs of one character shortened to "<c*n>", for readable failures.
std::string squeezed(const std::string& text) {
  // Runs of up to 8 stay as they are: nine 'a' and a 'b' become "<a*9>b", eight 'a' are copied. It
  // serves failure messages; comparisons use the full text.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && text[j] == text[i]) ++j;
    if (j - i > 8) {
      out += "<" + std::string(1, text[i]) + "*" + std::to_string(j - i) + ">";
    } else {
      out.append(text, i, j - i);
    }
    i = j;
  }
  return out;
}

// Opens a directory of an absolute path of any length, one name at a time.
int open_directory(const std::string& path) {
  // The kernel limits the length of a path given in one call, not the depth of a directory, so
  // each openat gets a single name. For "/a/b" it opens "/", then "a" (units 1 to 2), then "b"
  // from 3. The first character is skipped unseen, hence the path must be absolute. A name that
  // does not open ends the loop with -1; otherwise the caller closes the result.
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t from = 1;
  while (fd >= 0 && from < path.size()) {
    size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    int next = openat(fd, path.substr(from, to - from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The parent is closed as soon as the child is open, so at most two handles are held however
    // long the path is.
    close(fd);
    fd = next;
    from = to + 1;
  }
  return fd;
}

// Makes a chain of directories below `base`; paths may be longer than the
// kernel's path limit.  Returns the deepest path.
std::string make_chain(const std::string& base, const std::vector<std::string>& names) {
  // Works relative to the handle of the level above, for the reason given at open_directory. A
  // directory that exists already is simply entered, so a second call can add a sibling branch
  // below the same base.
  int fd = open_directory(base);
  std::string path = base;
  for (const auto& name : names) {
    mkdirat(fd, name.c_str(), 0755);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += "/" + name;
  }
  close(fd);
  return path;
}

// Writes the file `name` in the directory `dir`, whatever its path length.
void write_at(const std::string& dir, const std::string& name, const std::string& content) {
  // The directory must exist already. A file of that name is emptied first, otherwise it is
  // created.
  int dir_fd = open_directory(dir);
  int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // The empty branch consumes write's result, as glibc may declare the call so that dropping the
    // result draws a warning.
    if (write(fd, content.data(), content.size()) < 0) {
    }
    close(fd);
  }
  close(dir_fd);
}

// Takes a deep chain of directories named `name` below `base` apart from
// the top, moving the rest of the chain up one level at a time, which is
// much faster than a recursive removal.  The chain may hold files, but
// no other directories.
void remove_chain(const std::string& base, const std::string& name) {
  // The spare name sits beside the top, so each path used here is at most two levels below base
  // and stays short whatever the depth. For a chain d/d/d, the first pass moves d/d to d.next,
  // removes the emptied d and renames d.next to d, leaving d/d. The pass that finds nothing deeper
  // removes the last level and returns.
  const std::string top = base + "/" + name, spare = base + "/" + name + ".next";
  for (;;) {
    bool deeper = rename((top + "/" + name).c_str(), spare.c_str()) == 0;
    // Files go first because rmdir takes empty directories only. "." and ".." are also passed to
    // unlinkat, which without AT_REMOVEDIR refuses directories, and the refusal is ignored.
    if (DIR* dir = opendir(top.c_str())) {
      while (const struct dirent* entry = readdir(dir)) unlinkat(dirfd(dir), entry->d_name, 0);
      closedir(dir);
    }
    // Has to come before the spare is renamed back, as it frees the name that rename needs.
    rmdir(top.c_str());
    if (!deeper || rename(spare.c_str(), top.c_str()) != 0) return;
  }
}

// Fixture with a scratch directory of its own for each test, since googletest builds a new object
// per test.
class Walker : public ::testing::Test {
 protected:
  // The callbacks are plain functions and keep their records in globals, so leftovers of the
  // previous test have to go before this one walks.
  void SetUp() override {
    events.clear();
    prefix = dir_.path();
    pre_result = 1;
  }
  void TearDown() override { prefix.clear(); }
  std::string at(const std::string& name) const { return dir_ / name; }
  void check_failing_listings(bool ahead);
  ScopedTempDir dir_;
};

TEST_F(Walker, NothingForNullOrEmptyStartOrNoCallback) {
  write_file(at("d/a"), "x");
  ForEachFile(nullptr, record_pre, record_post);
  ForEachFile(u"", record_pre, record_post);
  // Goes through walk_tree, not ForEachFile, so it is the visitor itself that has to cope with
  // both callbacks being null.
  walk(at("d"), nullptr, nullptr);
  EXPECT_TRUE(events.empty()) << joined(events);
}

// Whether "a" or "s" comes first is up to the listing, so each is a block. The lines for s/b lie
// inside the block of s, because what is below a directory must fall between its pre and its post.
TEST_F(Walker, CallOrder) {
  write_file(at("d/a"), "x");
  write_file(at("d/s/b"), "y");
  static const struct {
    const char* what;
    File_Callback pre, post;
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::string> tail;
  } cases[] = {
      {"pre and post",
       record_pre,
       record_post,
       {"pre T/d d"},
       {{"pre T/d/a f", "post T/d/a f"}, {"pre T/d/s d", "pre T/d/s/b f", "post T/d/s/b f", "post T/d/s d"}},
       {"post T/d d"}},
      {"pre only", record_pre, nullptr, {"pre T/d d"}, {{"pre T/d/a f"}, {"pre T/d/s d", "pre T/d/s/b f"}}, {}},
      {"post only",
       nullptr,
       record_post,
       {},
       {{"post T/d/a f"}, {"post T/d/s/b f", "post T/d/s d"}},
       {"post T/d d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    walk(at("d"), c.pre, c.post);
    EXPECT_TRUE(in_some_order(events, c.head, c.blocks, c.tail)) << joined(events);
  }
}

// Each directory here has one entry, so the order is certain and plain equality will do. One
// trailing '/' is dropped and one is added before an entry's name: "d//" is told as "d/" and its
// file as "d//x".
TEST_F(Walker, StartNameSeparators) {
  write_file(at("d/x"), "x");
  write_file(at("b\\c/x"), "x");
  write_file(at("e\\/y"), "y");
  static const struct {
    const char* start;
    std::vector<std::string> expected;
  } cases[] = {
      {"d", {"pre T/d d", "pre T/d/x f"}},
      {"d/", {"pre T/d d", "pre T/d/x f"}},
      {"d//", {"pre T/d/ d", "pre T/d//x f"}},
      {"e\\", {"pre T/e\\ d", "pre T/e\\/y f"}},  // a directory whose name ends in '\'
      {"e\\/", {"pre T/e\\ d", "pre T/e\\/y f"}},
      {"b\\c", {"pre T/b\\c d", "pre T/b\\c/x f"}},  // the added separator is always '/'
      {"d/x", {"pre T/d/x f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    events.clear();
    walk(at(c.start), record_pre, nullptr);
    EXPECT_EQ(events, c.expected);
  }
}

TEST_F(Walker, RootKeepsItsSeparator) {
  // Without the prefix, events show real paths, which this test takes apart by position.
  prefix.clear();
  pre_result = 0;  // enter "/" only
  walk("/", record_pre, nullptr);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "pre / d");
  for (size_t i = 1; i < events.size(); ++i) {
    SCOPED_TRACE(events[i]);
    // The start "/" is not shortened to nothing, and the separator is added after it, so an
    // entry's path begins with two slashes, as in "//etc".
    EXPECT_EQ(events[i].compare(0, 6, "pre //"), 0);
    // Cuts the path out from behind "pre " up to the next space: "pre //etc d" gives "//etc". The
    // search from index 2 then skips the two leading slashes, and a further one would mean that
    // something below a subdirectory was told, though pre_result is 0.
    std::string path = events[i].substr(4, events[i].find(' ', 4) - 4);
    EXPECT_EQ(path.find('/', 2), std::string::npos);
  }
}

TEST_F(Walker, StartNameThatIsNoDirectory) {
  write_file(at("file"), "x");
  write_file(at("empty"), "");
  make_dirs(at("d"));
  ASSERT_EQ(symlink("d", at("dirlink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  write_file(at("d/in"), "x");
  // Begins with "!" as describe writes it, so it can be appended to the expected path.
  const std::string missing = "!" + std::string(std::strerror(ENOENT));
  const struct {
    const char* start;
    File_Callback pre, post;
    std::vector<std::string> expected;
  } cases[] = {
      {"file", record_pre, record_post, {"pre T/file f", "post T/file f"}},
      {"empty", record_pre, nullptr, {"pre T/empty f"}},
      {"missing", record_pre, record_post, {"pre T/missing " + missing}},
      {"missing", nullptr, record_post, {"post T/missing " + missing}},
      {"dangling", record_pre, record_post, {"pre T/dangling " + missing}},
      {"file/below", record_pre, nullptr, {"pre T/file/below !" + std::string(std::strerror(ENOTDIR))}},
      // A named link is followed.
      {"dirlink", record_pre, nullptr, {"pre T/dirlink d", "pre T/dirlink/in f"}},
  };
  // A start that cannot be queried yields a single line: the refusal goes to pre, or to post when
  // there is no pre, and no post line follows. A file as the start gets its pre and post like a
  // listed one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    events.clear();
    walk(at(c.start), c.pre, c.post);
    EXPECT_EQ(events, c.expected);
  }
}

TEST_F(Walker, PreResultZeroStillEntersTheStartOnly) {
  write_file(at("d/a"), "x");
  write_file(at("d/s/b"), "y");
  // "s" is still visited and still left, but s/b must not show up. "d" is entered in spite of the
  // 0, being the start.
  pre_result = 0;
  walk(at("d"), record_pre, record_post);
  EXPECT_TRUE(in_some_order(events, {"pre T/d d"}, {{"pre T/d/a f", "post T/d/a f"}, {"pre T/d/s d", "post T/d/s d"}},
                            {"post T/d d"}))
      << joined(events);
}

TEST_F(Walker, UnreadableDirectories) {
  write_file(at("d/u/hidden"), "x");
  write_file(at("d/nx/hidden"), "x");  // listable, not searchable
  // The modes change after the files are in place, as nothing could be created below these
  // directories afterwards without special rights.
  ASSERT_EQ(chmod(at("d/u").c_str(), 0), 0);
  // Read without search permission: the names can be listed, but querying the status of one fails
  // with EACCES. So "nx" is told as a normal directory and "hidden" as a refusal, with no post
  // line of its own.
  ASSERT_EQ(chmod(at("d/nx").c_str(), 0644), 0);
  make_dirs(at("closed"));
  ASSERT_EQ(chmod(at("closed").c_str(), 0), 0);
  const std::string denied = "!" + std::string(std::strerror(EACCES));
  const struct {
    const char* start;
    File_Callback pre, post;
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::string> tail;
  } cases[] = {
      {"d",
       record_pre,
       nullptr,
       {"pre T/d d"},
       {{"pre T/d/u d", "pre T/d/u !directory not readable"}, {"pre T/d/nx d", "pre T/d/nx/hidden " + denied}},
       {}},
      {"d",
       nullptr,
       record_post,
       {},
       {{"post T/d/u !directory not readable", "post T/d/u d"},
        {"post T/d/nx/hidden " + denied, "post T/d/nx d"}},
       {"post T/d d"}},
      {"d",
       record_pre,
       record_post,
       {"pre T/d d"},
       {{"pre T/d/u d", "pre T/d/u !directory not readable", "post T/d/u d"},
        {"pre T/d/nx d", "pre T/d/nx/hidden " + denied, "post T/d/nx d"}},
       {"post T/d d"}},
      {"closed", record_pre, nullptr, {"pre T/closed d", "pre T/closed !directory not readable"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + (c.pre != nullptr ? " pre" : "") + (c.post != nullptr ? " post" : ""));
    // Root passes over permission bits, so the walk runs as an unprivileged user. The events are
    // cleared, filled and joined inside the child, and the parent's vector stays untouched.
    std::string got = in_child(true, 0, [&] {
      events.clear();
      walk(at(c.start), c.pre, c.post);
      return joined(events);
    });
    EXPECT_TRUE(in_some_order(split_lines(got), c.head, c.blocks, c.tail)) << got;
  }
}

// Listings of the directory with inode failing_ino fail with EIO at its
// failing_call-th listing call (1: the first).
ino_t failing_ino = 0;
// Counts the calls for the failing directory alone, and has to be set to 0 before each walk.
int failing_call = 0, listing_calls = 0;
ssize_t failing_getdents(int fd, void* buffer, size_t size) {
  struct stat status;
  // The hook is given a descriptor and no name, so the directory is recognised by its inode. The
  // count comes after the inode test in the && chain, so listings of other directories do not
  // advance it. With failing_call 2, the first call delivers the entries and the second, which
  // would otherwise report the end, fails.
  if (fstat(fd, &status) == 0 && status.st_ino == failing_ino && ++listing_calls == failing_call) {
    errno = EIO;
    return -1;
  }
  return getdents64(fd, buffer, size);
}

// Walks T/d, with its listings failing as the cases say, one by one or
// reading ahead.
void Walker::check_failing_listings(bool ahead) {
  // The same table serves both ways of walking, so reading ahead must give the same events as
  // listing one by one. A failure is told before the entries that were read ahead of it: "T/d/s
  // !..." precedes "T/d/s/b". The directory still gets its post line.
  write_file(at("d/a"), "x");
  write_file(at("d/s/b"), "y");
  const std::string failed = "!" + std::string(std::strerror(EIO));
  static const struct {
    const char* target;
    int call;
    bool pre;
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::string> tail;
  } cases[] = {
      {"d/s",
       1,
       true,
       {"pre T/d d"},
       {{"pre T/d/a f", "post T/d/a f"}, {"pre T/d/s d", "pre T/d/s " + failed, "post T/d/s d"}},
       {"post T/d d"}},
      // What was read before the failure is still walked.
      {"d/s",
       2,
       true,
       {"pre T/d d"},
       {{"pre T/d/a f", "post T/d/a f"},
        {"pre T/d/s d", "pre T/d/s " + failed, "pre T/d/s/b f", "post T/d/s/b f", "post T/d/s d"}},
       {"post T/d d"}},
      {"d", 1, true, {"pre T/d d", "pre T/d " + failed, "post T/d d"}, {}, {}},
      {"d/s", 1, false, {}, {{"post T/d/a f"}, {"post T/d/s " + failed, "post T/d/s d"}}, {"post T/d d"}},
      {"d/s",
       2,
       false,
       {},
       {{"post T/d/a f"}, {"post T/d/s " + failed, "post T/d/s/b f", "post T/d/s d"}},
       {"post T/d d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " call " + std::to_string(c.call) + (c.pre ? " pre" : "") +
                 (ahead ? " read ahead" : ""));
    struct stat target;
    ASSERT_EQ(stat(at(c.target).c_str(), &target), 0);
    // Looked up before the hook is installed, as these three values tell the hook which call to
    // fail.
    failing_ino = target.st_ino;
    failing_call = c.call;
    listing_calls = 0;
    set_getdents_call(failing_getdents);
    events.clear();
    walk(at("d"), c.pre ? record_pre : nullptr, record_post, ahead);
    // The hook is global, so it is taken out right after the walk; left in place, it would sit
    // under the walks of later tests.
    set_getdents_call(nullptr);
    EXPECT_TRUE(in_some_order(events, c.head, c.blocks, c.tail)) << joined(events);
  }
}

TEST_F(Walker, ListingThatFailsIsReportedAndEndsTheDirectory) { check_failing_listings(false); }

TEST_F(Walker, ListingThatFailsWhileReadingAheadAsOneByOne) {
  // Without io_uring the walk would list one by one, and this test would merely repeat the one
  // above.
  if (!read_ahead::available()) GTEST_SKIP() << "no io_uring here (built without liburing, or the kernel refuses it)";
  check_failing_listings(true);
}

TEST_F(Walker, LinksAreNotFollowedBelowTheStart) {
  write_file(at("d/sub/x"), "x");
  // "self" and "up" lead back to a directory being walked, so entering them would repeat the tree
  // over and over. Each link must give one line of type "l" and nothing below it.
  ASSERT_EQ(symlink(".", at("d/self").c_str()), 0);
  ASSERT_EQ(symlink("..", at("d/up").c_str()), 0);
  ASSERT_EQ(symlink("sub", at("d/ln").c_str()), 0);
  ASSERT_EQ(symlink("sub/x", at("d/filelink").c_str()), 0);
  walk(at("d"), record_pre, nullptr);
  EXPECT_TRUE(in_some_order(events, {"pre T/d d"},
                            {{"pre T/d/self l"},
                             {"pre T/d/up l"},
                             {"pre T/d/ln l"},
                             {"pre T/d/filelink l"},
                             {"pre T/d/sub d", "pre T/d/sub/x f"}},
                            {}))
      << joined(events);
}

// Records the call and, for a regular file, what the file holds: read
// through the walker's own name and through a copy of it, which goes by the
// whole name.
int events_with_content(const Fname* name, const char* error, const struct stat* status) {
  // Must run first: the content found below is appended to the line that this call stores.
  record_pre(name, error, status);
  if (error != nullptr || !S_ISREG(status->st_mode)) return 1;
  unsigned char buf[64];
  // read_file_head may point data into the walk's buffers instead of filling buf, so the bytes are
  // read through data, and copied into a string while the callback is still running.
  const unsigned char* data = buf;
  long n = read_file_head(name, buf, sizeof buf, &data);
  std::string head = n < 0 ? "(failed)" : std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  std::u16string copy = name;
  int fd = open_fname_for_reading(copy.c_str());
  char again[64];
  ssize_t m = fd >= 0 ? read(fd, again, sizeof again) : -1;
  if (fd >= 0) close(fd);
  std::string whole = m < 0 ? "(failed)" : std::string(again, static_cast<size_t>(m));
  // Agreement adds nothing, so the expected lines carry the content once. A difference adds words
  // that no expected line has.
  events.back() += " " + head + (whole == head ? "" : " but by its whole name " + whole);
  return 1;
}

// Every entry is walked under the bytes the kernel holds, each reaching its
// own file, whether the bytes are UTF-8 or not.
TEST_F(Walker, EntryNamesAreTheirBytes) {
  // The literal is split because a hex escape takes in all hex digits that follow, and "c" is one.
  write_file(at("d/ab\xFF" "c"), "bad");
  // Looks like its neighbour once the bad byte is shown as '?'. The differing contents reveal a
  // walk that opens one file under the other's name.
  write_file(at("d/ab?c"), "good");
  write_file(at("d/bad\xE9" "dir/inner"), "x");
  // C1 81 carries the bits 00001 000001, which is 0x41 or 'A', in two bytes where UTF-8 allows
  // one. A lenient decoder would confuse it with the file "A" made next. In the same way C0 AF
  // carries 0x2F, the '/'.
  write_file(at("d/\xC1\x81"), "overlong A");
  write_file(at("d/A"), "real A");
  write_file(at("d/\xC0\xAF"), "overlong slash");
  write_file(at("d/\xC3\xA9t\xC3\xA9"), "valid");
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "plain");
    events.clear();
    walk(at("d"), events_with_content, nullptr, ahead);
    EXPECT_TRUE(in_some_order(events, {"pre T/d d"},
                              {{"pre T/d/ab\xFF" "c f bad"},
                               {"pre T/d/ab?c f good"},
                               {"pre T/d/bad\xE9" "dir d", "pre T/d/bad\xE9" "dir/inner f x"},
                               {"pre T/d/\xC1\x81 f overlong A"},
                               {"pre T/d/A f real A"},
                               {"pre T/d/\xC0\xAF f overlong slash"},
                               {"pre T/d/\xC3\xA9t\xC3\xA9 f valid"}},
                              {}))
        << joined(events);

    // So is a start name of such bytes.
    events.clear();
    walk(at("d/bad\xE9" "dir"), events_with_content, nullptr, ahead);
    EXPECT_EQ(joined(events), "pre T/d/bad\xE9" "dir d\npre T/d/bad\xE9" "dir/inner f x\n");
  }
}

// A start name that str2Fname cannot have made names no file, not even the
// one its '?' form names.
TEST_F(Walker, StartNameThatNamesNoFile) {
  write_file(at("d/ab?c/inner"), "x");
  // 0xDC3F is a low surrogate standing alone, which describe prints as '?', so the refused name
  // looks just like the directory made above. Getting the refusal and no line for "inner" shows
  // that this directory was not entered in its place.
  std::u16string start = std::u16string(str2Fname(at("d/ab").c_str())) + u"\xDC3F" + u"c";
  ForEachFile(start.c_str(), events_with_content, nullptr);
  EXPECT_EQ(joined(events), "pre T/d/ab?c !" + kBadBytes + "\n");
}

TEST_F(Walker, PathsOfTheNameStoreLimitAreRefused) {
  // Directories below the scratch directory until an entry name of 100 to
  // 254 bytes makes a path of 10239 bytes.
  std::vector<std::string> chain;
  size_t length = dir_.path().size();
  while (10239 - length - 1 > 254) {
    // Here 10239 - length - 1 is the name length that would still fill the path. With 400 left,
    // the step is 200 and its separator takes one more, leaving 199, and the loop ends. The
    // subtraction of 100 keeps the last step from using up the room needed for the entry's name.
    size_t step = std::min<size_t>(200, 10239 - length - 1 - 100);
    chain.push_back(std::string(step, static_cast<char>('a' + chain.size() % 26)));
    length += 1 + step;
  }
  std::string deep = make_chain(dir_.path(), chain);
  // At most 254, so that a name one byte longer, at most 255, can still be created on common Linux
  // file systems.
  size_t fits = 10239 - deep.size() - 1;  // entry name length for a path of 10239 bytes
  std::string longest(fits, 'z');
  make_chain(deep, {longest});
  // The path of "q" has 10239 + 2 = 10241 bytes, so its directory is walked while the file itself
  // is refused.
  write_at(deep + "/" + longest, "q", "x");
  write_at(deep, std::string(fits + 1, 'x'), "x");
  make_chain(deep, {std::string(fits + 1, 'y')});
  // Must not be told at all: its directory has a path of 10240 bytes, and that refusal covers what
  // is below.
  write_at(deep + "/" + std::string(fits + 1, 'y'), "below", "x");
  ASSERT_EQ((deep + "/" + longest).size(), 10239u);

  walk(deep, record_pre, nullptr);
  std::string d = "T" + deep.substr(dir_.path().size());
  EXPECT_TRUE(in_some_order(events, {"pre " + d + " d"},
                            {{"pre " + d + "/" + longest + " d", "pre " + d + "/" + longest + "/q !" + kTooLong},
                             {"pre " + d + "/" + std::string(fits + 1, 'x') + " !" + kTooLong},
                             {"pre " + d + "/" + std::string(fits + 1, 'y') + " !" + kTooLong}},
                            {}))
      << squeezed(joined(events));

  // A start name of that length is refused the same way.
  events.clear();
  walk(deep + "/" + std::string(fits + 1, 'y'), record_pre, nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "pre " + d + "/" + std::string(fits + 1, 'y') + " !" + kTooLong);
}

TEST_F(Walker, ManyEntriesInOneDirectory) {
  // More than one read of entries from the kernel.
  std::set<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "entry-with-a-rather-long-name-number-" + std::to_string(i);
    // Thirty of the names end in a three-byte and a four-byte UTF-8 character. The second takes
    // two units in UTF-16, so byte length and unit length differ.
    if (i % 100 == 0) name += "-\xE2\x82\xAC\xF0\x9F\x98\x80";
    write_file(at("d/" + name), "");
    expected.insert("pre T/d/" + name + " f");
  }
  walk(at("d"), record_pre, nullptr);
  ASSERT_EQ(events.size(), 3001u);
  EXPECT_EQ(events[0], "pre T/d d");
  std::set<std::string> got(events.begin() + 1, events.end());
  // A set drops duplicates, so 3000 distinct lines out of 3000 events means that no entry was told
  // twice.
  EXPECT_EQ(got.size(), 3000u);
  EXPECT_TRUE(got == expected);
}

// Reads what open_fname_for_reading gives for the name handed in, and for a copy
// of it (which goes by the whole name).
std::string contents_by_walker;

int read_regular_files(const Fname* name, const char* error, const struct stat* status) {
  if (error != nullptr || !S_ISREG(status->st_mode)) return 1;
  // The copy lives at another address than the walk's buffer, and both must lead to the same
  // content. That makes two equal lines per file in contents_by_walker.
  std::u16string copy = name;
  for (const Fname* which : {name, static_cast<const Fname*>(copy.c_str())}) {
    int fd = open_fname_for_reading(which);
    char buffer[64] = {};
    ssize_t got = fd >= 0 ? read(fd, buffer, sizeof buffer - 1) : -1;
    if (fd >= 0) close(fd);
    contents_by_walker += std::string(Fname2str(name)).substr(prefix.size()) + "=" +
                          (got >= 0 ? std::string(buffer, static_cast<size_t>(got)) : "(failed)") + "\n";
  }
  return 1;
}

TEST_F(Walker, OpenFnameForReadingInsideAndOutsideTheWalk) {
  write_file(at("d/a"), "alpha");
  write_file(at("single"), "one");
  contents_by_walker.clear();
  walk(at("d"), read_regular_files, nullptr);
  // Passed as the post callback this time, so the name must open while an entry is being left too.
  walk(at("single"), nullptr, read_regular_files);
  EXPECT_EQ(contents_by_walker, "/d/a=alpha\n/d/a=alpha\n/single=one\n/single=one\n");
  // No walk is running any more, so the name is opened as a whole path, and a missing file has to
  // come back as -1 with its errno.
  int fd = open_fname_for_reading(str2Fname(at("d/a").c_str()));
  ASSERT_GE(fd, 0);
  close(fd);
  errno = 0;
  EXPECT_EQ(open_fname_for_reading(str2Fname(at("d/missing").c_str())), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A walk inside a callback leaves the outer walk intact.
int inner_walk(const Fname* name, const char* error, const struct stat* status) {
  record_pre(name, error, status);
  if (status != nullptr && S_ISREG(status->st_mode)) {
    // The inner walk reports to record_pre and not to this function, so it starts no further walk.
    // When it returns, the outer walk must be the current one again, with its name buffer
    // unharmed, which the open that follows checks.
    ForEachFile(str2Fname((prefix + "/other").c_str()), record_pre, nullptr);
    int fd = open_fname_for_reading(name);
    events.push_back(fd >= 0 ? "outer name still opens" : "outer name lost");
    if (fd >= 0) close(fd);
  }
  return 1;
}

TEST_F(Walker, WalkInsideACallback) {
  write_file(at("d/a"), "x");
  write_file(at("other/b"), "y");
  walk(at("d"), inner_walk, nullptr);
  std::vector<std::string> expected = {"pre T/d d", "pre T/d/a f", "pre T/other d", "pre T/other/b f",
                                       "outer name still opens"};
  EXPECT_EQ(events, expected);
}

// Counts calls, remembers the deepest path and reads the file at the bottom.
struct deep_walk_tally {
  // Filled by deep_pre and deep_post in the child, then turned into text there.
  int pres = 0;
  int posts = 0;
  size_t longest = 0;
  int most_handles = 0;
  std::map<std::string, int> leaves;  // base name of each regular file -> times seen
  std::string bottom;                 // content of "bottom" by the walker's name and by a copy
};
deep_walk_tally deep_walk;

int count_open_handles() {
  int count = 0;
  // F_GETFD fails on a number that is not open, so the comparison adds 1 for each open one. The
  // test allows the child 128 handles, well inside the range scanned.
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

int deep_pre(const Fname* name, const char* error, const struct stat* status) {
  ++deep_walk.pres;
  std::string path = Fname2str(name);
  deep_walk.longest = std::max(deep_walk.longest, path.size());
  if (error != nullptr) {
    // Errors share the map with the file names, so an unexpected one appears in the child's output
    // and spoils the comparison.
    deep_walk.leaves["error: " + std::string(error)]++;
    return 1;
  }
  if (S_ISREG(status->st_mode)) {
    std::string base = path.substr(path.rfind('/') + 1);
    deep_walk.leaves[base]++;
    if (base == "bottom") {
      // Sampled at the deepest file, where a walk that kept a handle for every level would hold
      // the most.
      deep_walk.most_handles = count_open_handles();
      std::u16string copy = name;
      for (const Fname* which : {name, static_cast<const Fname*>(copy.c_str())}) {
        int fd = open_fname_for_reading(which);
        char buffer[16] = {};
        // Reads at most 15 bytes into 16 zeroed ones, so the text is always terminated.
        deep_walk.bottom += fd >= 0 && read(fd, buffer, 15) > 0 ? buffer : "(failed)";
        deep_walk.bottom += ";";
        if (fd >= 0) close(fd);
      }
    }
  }
  return 1;
}

int deep_post(const Fname*, const char*, const struct stat*) {
  ++deep_walk.posts;
  return 0;
}

TEST_F(Walker, ThreeThousandLevelsWithFewHandles) {
  std::vector<std::string> names(3000, "d");
  std::string bottom = make_chain(dir_.path(), names);
  write_at(bottom, "bottom", "deep");
  // Side files at a few levels; they come before or after the way down.
  std::string level = dir_.path();
  // Going back up to these levels, the walk has to carry on with the rest of a listing whose
  // handle it may have closed on the way down.
  for (int depth = 0; depth <= 3000; ++depth) {
    if (depth == 0 || depth == 1 || depth == 2 || depth == 100 || depth == 2999) {
      write_at(level, "side" + std::to_string(depth), "s");
    }
    level += "/d";
  }
  // With 3001 nested directories and 128 handles, keeping each level open is impossible. A peak of
  // up to 64 is printed as "bounded", so the exact number does not matter to the comparison.
  std::string got = in_child(false, 128, [&] {
    deep_walk = deep_walk_tally();
    walk(dir_.path(), deep_pre, deep_post);
    std::string out = std::to_string(deep_walk.pres) + " " + std::to_string(deep_walk.posts) + " " +
                      std::to_string(deep_walk.longest) + " handles " +
                      (deep_walk.most_handles <= 64 ? "bounded" : std::to_string(deep_walk.most_handles)) + " " +
                      deep_walk.bottom + "\n";
    for (const auto& [leaf, times] : deep_walk.leaves) out += leaf + " " + std::to_string(times) + "\n";
    return out;
  });
  // 3007 is the start, 3000 directories, 5 side files and "bottom". The 7 added to the longest
  // path is the length of "/bottom". The leaves come in string order from the map, hence "side100"
  // before "side2".
  std::string expected = "3007 3007 " + std::to_string(bottom.size() + 7) + " handles bounded deep;deep;\n" +
                         "bottom 1\nside0 1\nside1 1\nside100 1\nside2 1\nside2999 1\n";
  EXPECT_EQ(got, expected);

  // The whole long name opens after the walk too.
  std::string path = bottom + "/bottom";
  // Makes sure the path is too long for a plain open, so that the calls below really have to go in
  // steps.
  ASSERT_GT(path.size(), static_cast<size_t>(PATH_MAX));
  int fd = open_for_reading(path.c_str());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(is_Dirname(str2Fname(bottom.c_str())), 1);
  remove_chain(dir_.path(), "d");
}

// Moving directories away while they are being walked: a level whose
// handle was closed and that cannot be found again is reported as a
// directory that cannot be read, once, and the levels above it go on.
std::vector<std::string> seen;
std::string moves_base;
int move_when_at_bottom(const Fname* name, const char* error, const struct stat*) {
  std::string path = Fname2str(name);
  seen.push_back(path.substr(moves_base.size()) + (error != nullptr ? " !" + std::string(error) : ""));
  // The size test keeps the subtraction from wrapping round for a path shorter than "/leaf".
  if (path.size() > 5 && path.compare(path.size() - 5, 5, "/leaf") == 0) {
    std::string a = moves_base + "/A";
    // d2 moves out first, while its old path still holds. Then d1 is renamed and an empty
    // directory takes its name. Afterwards ".." of d2 leads to "elsewhere" and the name "A/d1" to
    // the new directory, so neither way leads back to the d1 that was being walked.
    if (rename((a + "/d1/d2").c_str(), (moves_base + "/elsewhere/d2").c_str()) != 0 ||
        rename((a + "/d1").c_str(), (moves_base + "/gone").c_str()) != 0 || mkdir((a + "/d1").c_str(), 0755) != 0) {
      seen.push_back("(could not move)");
    }
    seen.push_back("(moved)");
  }
  return 1;
}

TEST_F(Walker, LevelsMovedAwayWhileClosed) {
  std::vector<std::string> chain = {"d2"};
  for (int i = 3; i <= 20; ++i) chain.push_back("d" + std::to_string(i));
  make_dirs(at("A/d1"));
  make_dirs(at("elsewhere"));
  std::string bottom = make_chain(at("A/d1"), chain);
  write_file(bottom + "/leaf", "x");
  for (const char* f : {"A/g1", "A/g2", "A/g3", "A/d1/f1", "A/d1/f2", "A/d1/f3", "A/d1/f4"}) write_file(at(f), "x");
  moves_base = dir_.path();
  // Twenty levels below "A" under a limit of 32 handles; the test counts on d1 being closed by the
  // time "leaf" is reached. The moves are real and change the scratch tree, so this walk can run
  // once per tree.
  std::string got = in_child(false, 32, [&] {
    seen.clear();
    ForEachFile(str2Fname(at("A").c_str()), move_when_at_bottom, nullptr);
    return joined(seen);
  });
  std::vector<std::string> lines = split_lines(got);
  auto moved = std::find(lines.begin(), lines.end(), "(moved)");
  ASSERT_NE(moved, lines.end()) << got;
  // Multisets keep repeats, so an entry told twice is noticed. The split at "(moved)" separates
  // what was told on the way down from what came after the move.
  std::multiset<std::string> after(moved + 1, lines.end());
  std::multiset<std::string> before(lines.begin(), moved);
  for (const char* f : {"/A/g1", "/A/g2", "/A/g3"}) {
    // The level of "A" was not moved, so each of its files must be told exactly once, on whichever
    // side of the way down the listing put it.
    EXPECT_EQ(before.count(f) + after.count(f), 1u) << f << "\n" << got;
  }
  for (const char* f : {"/A/d1/f1", "/A/d1/f2", "/A/d1/f3", "/A/d1/f4"}) {
    // Files of d1 listed before d2 were told on the way down. The others cannot be reached any
    // more and must be neither told nor taken from the new d1.
    EXPECT_EQ(after.count(f), 0u) << f << "\n" << got;
    EXPECT_LE(before.count(f), 1u) << f << "\n" << got;
  }
  std::vector<std::string> reports;
  for (const auto& line : lines)
    if (line.find('!') != std::string::npos) reports.push_back(line);
  // One refusal in the whole run: the lost level is reported once, not per entry, and the levels
  // d2 to d20 leave without any.
  EXPECT_EQ(reports, std::vector<std::string>{"/A/d1 !directory not readable"}) << got;
  EXPECT_EQ(after.count("/A/d1 !directory not readable"), 1u) << got;
}

TEST(WalkerPredicates, Names) {
  static const struct {
    const Fname* name;
    int admin;
  } cases[] = {
      {u".", 1}, {u"..", 1}, {u"...", 0}, {u"", 0}, {u".a", 0}, {u"a.", 0}, {u"./", 0}, {nullptr, 0},
  };
  // The comparison is with the whole name, so "./" and "..." do not count, and null gives 0.
  for (const auto& c : cases) {
    EXPECT_EQ(is_Admin_Dirname(c.name), c.admin) << (c.name != nullptr ? Fname2str(c.name) : "(null)");
  }
  ScopedTempDir dir;
  write_file(dir / "file", "x");
  ASSERT_EQ(symlink(".", (dir / "link").c_str()), 0);
  static const struct {
    const char* name;
    int is_dir;
  } dir_cases[] = {{"", 1}, {"file", 0}, {"link", 1}, {"missing", 0}};
  for (const auto& c : dir_cases) {
    // "link" points to "." and counts as a directory, so the query follows links. The empty name
    // stands for the scratch directory itself.
    EXPECT_EQ(is_Dirname(str2Fname((dir / c.name).c_str())), c.is_dir) << c.name;
    struct stat status;
    // Checks the table's own premise: stat succeeds for the directories and for "file", and fails
    // for "missing", which therefore has no status to hand to is_dirstat.
    ASSERT_EQ(stat((dir / c.name).c_str(), &status) == 0, c.is_dir || c.name == std::string("file")) << c.name;
    if (c.name != std::string("missing")) {
      EXPECT_EQ(is_dirstat(&status), c.is_dir) << c.name;
    }
  }
  EXPECT_EQ(is_Dirname(nullptr), 0);
  EXPECT_EQ(is_dirstat(nullptr), 0);
}

}  // namespace
}  // namespace kin
