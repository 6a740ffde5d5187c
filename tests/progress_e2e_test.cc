// The status line on a terminal: kinscan runs with standard error on a
// pseudo-terminal (in raw mode, so the bytes arrive as written) and standard
// output on a pipe.
//
// A run is made slow, without depending on the speed of the machine, by
// giving kinscan a database that is a named pipe: the test holds it open
// for writing, kinscan opens it, the test holds the pipe for longer than
// the second after which the status line may first show, writes the header
// and closes it.  The pipe's name is removed as soon as kinscan has it
// open (inotify tells), so the database written at the end is an ordinary
// new file.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

constexpr int kHoldMs = 1300;  // how long the database pipe is held open
// Enough files for many chances to draw the status line in a short time.
constexpr int kMany = 2000;

// What a run on a terminal left behind.
struct TtyResult {
  std::string out;          // standard output (a pipe)
  std::string tty;          // everything written to the terminal
  int status = -1;          // exit code, or 128 + signal number
  double first_tty = -1;    // seconds from the start to the first terminal byte
  double elapsed = 0;       // seconds from the start to the end of the run
  std::string trouble = "";  // what went wrong in the runner itself
};

// Runs the built kinscan with `args` in `cwd`, standard error on a fresh
// pseudo-terminal and standard output on a pipe.  Drops to uid/gid 65534
// first when the test runs as root, as the harness's unprivileged runs do.
TtyResult kinscan_on_tty(const std::vector<std::string>& args, const std::string& cwd) {
  TtyResult r;
  Result run = kinscan(args, {.cwd = cwd, .as_unprivileged = true, .err = Sink::terminal, .timeout_ms = 60 * 1000});
  r.out = run.out;
  r.tty = run.err;
  r.status = run.status;
  r.first_tty = run.first_err_s;
  r.elapsed = run.elapsed_s;
  if (run.timed_out) r.trouble = "kinscan still running after 60 s";
  return r;
}

// A named pipe standing in for the database: it gives kinscan the header
// line only after holding the pipe open for kHoldMs.
class SlowDatabase {
 public:
  explicit SlowDatabase(std::string path) : path_(std::move(path)) {
    unlink(path_.c_str());  // the database of an earlier run
    if (mkfifo(path_.c_str(), 0666) != 0 || chmod(path_.c_str(), 0666) != 0) {
      trouble_ = std::string("mkfifo: ") + std::strerror(errno);
      return;
    }
    // A writer from the start, so that kinscan's reading waits for the
    // header; then a watch for kinscan's open.
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    watch_ = inotify_init1(IN_CLOEXEC);
    if (fd_ < 0 || watch_ < 0 || inotify_add_watch(watch_, path_.c_str(), IN_OPEN) < 0) {
      trouble_ = std::string("pipe and watch: ") + std::strerror(errno);
      return;
    }
    feeder_ = std::thread([this] { feed(); });
  }
  ~SlowDatabase() { finish(); }
  // Waits for the feeder; "" when it did its part.
  std::string finish() {
    if (feeder_.joinable()) feeder_.join();
    if (fd_ >= 0) close(fd_);
    if (watch_ >= 0) close(watch_);
    fd_ = watch_ = -1;
    return trouble_;
  }

 private:
  void feed() {
    pollfd p = {watch_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
      trouble_ = "kinscan never opened the database pipe";
      unlink(path_.c_str());
      return;
    }
    unlink(path_.c_str());  // the database kinscan writes at the end is a new file
    usleep(kHoldMs * 1000);
    static const char kHeader[] = "KNSC1.0\n";
    if (write(fd_, kHeader, sizeof kHeader - 1) != sizeof kHeader - 1)
      trouble_ = std::string("write to the database pipe: ") + std::strerror(errno);
    close(fd_);
    fd_ = -1;
  }

  std::string path_;
  std::string trouble_;
  int fd_ = -1;
  int watch_ = -1;
  std::thread feeder_;
};

// Escapes for readable failure messages.
std::string shown(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c == '\r')
      s += "\\r";
    else if (c == '\n')
      s += "\\n";
    else if (c == 033)
      s += "\\e";
    else
      s += static_cast<char>(c);
  }
  return s;
}

// One drawing of the status line: erase, then the text.
const char kStatus[] =
    "\r\x1b\\[Kkinscan: [0-9]+ files catalogued"
    "(?:, [0-9]{1,3}(?: B|\\.[0-9] [kMGTPE]B) of [0-9]{1,3}(?: B|\\.[0-9] [kMGTPE]B) compared \\([0-9]{1,3}%\\))?";
const char kErase[] = "\r\x1b\\[K";

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// kMany files of different content and two equal ones in many/; one file
// that the run cannot read in locked/.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<TreeEntry> tree;
    for (int i = 0; i < kMany; ++i) {
      std::string n = std::to_string(i);
      tree.push_back({.path = "many/f" + n, .content = "file " + n + "\n"});
    }
    tree.push_back({.path = "many/copy_a", .content = "same\n", .mtime = 2000});
    tree.push_back({.path = "many/copy_b", .content = "same\n", .mtime = 1000});
    tree.push_back({.path = "locked/secret", .content = "secret\n"});
    build_tree(root_.path(), tree);
    ASSERT_EQ(chmod((root_ / "locked/secret").c_str(), 0), 0);
    give_to_unprivileged(root_.path());  // the database is written there
  }

  ScopedTempDir root_;
};

const char kReport[] = "many/copy_a = many/copy_b\n";
const char kLocked[] = "could not open file locked/secret\n";

TEST_F(ProgressTest, SlowRunOnTerminalShowsAndErasesTheStatusLine) {
  SlowDatabase db(root_ / "db");
  TtyResult r = kinscan_on_tty({"-bdb", "many"}, root_.path());
  EXPECT_EQ(db.finish(), "");
  ASSERT_EQ(r.trouble, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kReport);
  // Only status lines, each drawn over the one before, and the erase at the
  // end: nothing is left on the terminal.
  EXPECT_TRUE(std::regex_match(r.tty, std::regex(std::string("(?:") + kStatus + ")+" + kErase)))
      << shown(r.tty);
  EXPECT_NE(r.tty.find("kinscan: "), std::string::npos);
  EXPECT_NE(r.tty.find(" files catalogued"), std::string::npos);
  // Not before the first second, and at most ten drawings a second.
  EXPECT_GE(r.first_tty, 1.0) << shown(r.tty);
  int drawn = count_of(r.tty, "kinscan: ");
  EXPECT_LE(drawn, 1 + static_cast<int>(10 * (r.elapsed - 1.0)) + 1) << shown(r.tty);
  EXPECT_EQ(read_file(root_ / "db").substr(0, 8), "KNSC1.0\n");
}

// The share done while comparing reaches 100% at the end, also when a
// group's files differ early and most of their bytes are never read.
TEST_F(ProgressTest, ComparingShowsTheShareDoneUpTo100Percent) {
  const std::string head(10240, 'h');  // one fingerprint for both big files
  std::vector<TreeEntry> dups = {
      {.path = "dups/big_x", .content = head + std::string(289760, 'x')},
      {.path = "dups/big_y", .content = head + std::string(289760, 'y')},
      {.path = "dups/tri_a", .content = std::string(4096, 't'), .mtime = 3000},
      {.path = "dups/tri_b", .content = std::string(4096, 't'), .mtime = 2000},
      {.path = "dups/tri_c", .content = std::string(4096, 't'), .mtime = 1000},
  };
  build_tree(root_.path(), dups);
  give_to_unprivileged(root_ / "dups");
  SlowDatabase db(root_ / "db");
  TtyResult r = kinscan_on_tty({"-bdb", "many", "dups"}, root_.path());
  EXPECT_EQ(db.finish(), "");
  ASSERT_EQ(r.trouble, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("dups/tri_a = dups/tri_b\ndups/tri_b = dups/tri_c\n") + kReport);
  ASSERT_TRUE(std::regex_match(r.tty, std::regex(std::string("(?:") + kStatus + ")+" + kErase))) << shown(r.tty);
  // The groups hold 2 x 300000 + 3 x 4096 + 2 x 5 bytes; the big pair
  // parts after its first chunk, and still counts whole.
  const std::string last = "kinscan: 2007 files catalogued, 612.3 kB of 612.3 kB compared (100%)";
  const std::string end = last + "\r\x1b[K";
  ASSERT_GE(r.tty.size(), end.size());
  EXPECT_EQ(r.tty.substr(r.tty.size() - end.size()), end) << shown(r.tty);
  // Every drawing of the comparing phase has that total, and the share
  // never goes back.
  const std::regex share(", ([^ ]+ k?B) of ([^ ]+ k?B) compared \\(([0-9]+)%\\)");
  int last_percent = -1;
  for (std::sregex_iterator it(r.tty.begin(), r.tty.end(), share), stop; it != stop; ++it) {
    EXPECT_EQ((*it)[2].str(), "612.3 kB");
    int percent = std::stoi((*it)[3].str());
    EXPECT_GE(percent, last_percent) << shown(r.tty);
    last_percent = percent;
  }
  EXPECT_EQ(last_percent, 100);
}

// The same runs with standard error on a pipe: byte for byte the messages,
// no status line.  The cases run side by side, each on a database of its
// own, so that their held seconds overlap.
TEST_F(ProgressTest, PipedRunsHaveNoStatusLine) {
  static const struct {
    const char* db;
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {"db", {"-bdb", "many"}, ""},
      {"db2", {"-bdb2", "many", "locked"}, kLocked},
  };
  std::vector<std::unique_ptr<SlowDatabase>> dbs;
  std::vector<std::future<Result>> runs;
  for (const auto& c : cases) {
    dbs.push_back(std::make_unique<SlowDatabase>(root_ / c.db));
    runs.push_back(std::async(std::launch::async, [this, &args = c.args] {
      return kinscan(args, {.cwd = root_.path(), .as_unprivileged = true});
    }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args.back());
    Result r = runs[i].get();
    EXPECT_EQ(dbs[i]->finish(), "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, cases[i].err);
  }
}

// A message always starts a line of its own: after the erase when a status
// line is showing, at the very start when none was drawn.
TEST_F(ProgressTest, MessagesOnTerminalStartAtTheLineStart) {
  {
    SCOPED_TRACE("slow run: the status line shows before the message");
    SlowDatabase db(root_ / "db");
    TtyResult r = kinscan_on_tty({"-bdb", "many", "locked"}, root_.path());
    EXPECT_EQ(db.finish(), "");
    ASSERT_EQ(r.trouble, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    const std::string status = std::string("(?:") + kStatus + ")";
    // Drawn, erased, the message; perhaps drawn again, and erased at the end.
    const std::string want = status + "+" + kErase + "could not open file locked/secret\n" + "(?:" + status +
                             "+" + kErase + ")?";
    EXPECT_TRUE(std::regex_match(r.tty, std::regex(want))) << shown(r.tty);
  }
  {
    SCOPED_TRACE("quick run: no status line, the message alone");
    TtyResult r = kinscan_on_tty({"many", "locked"}, root_.path());
    ASSERT_EQ(r.trouble, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.tty, kLocked) << shown(r.tty);
  }
}

// With the report on the same terminal, the status line is gone before the
// report's first byte, also when the report is longer than the output
// buffer and goes out before the run ends.
TEST_F(ProgressTest, ReportOnTheTerminalFollowsTheErase) {
  std::vector<TreeEntry> tree;
  std::string report = kReport;
  for (int i = 0; i < 1000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "pairs/a_long_name_for_a_long_report_%04d", i);
    tree.push_back({.path = std::string(name) + "_a", .content = "pair " + std::to_string(i), .mtime = 2000});
    tree.push_back({.path = std::string(name) + "_b", .content = "pair " + std::to_string(i), .mtime = 1000});
    report += std::string(name) + "_a = " + name + "_b\n";
  }
  ASSERT_GT(report.size(), size_t{1} << 16);  // more than kinscan buffers
  build_tree(root_.path(), tree);
  give_to_unprivileged(root_ / "pairs");
  SlowDatabase db(root_ / "db");
  Result r = kinscan({"-bdb", "many", "pairs"}, {.cwd = root_.path(),
                                                 .as_unprivileged = true,
                                                 .out = Sink::err_terminal,
                                                 .err = Sink::terminal,
                                                 .timeout_ms = 60 * 1000});
  EXPECT_EQ(db.finish(), "");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  const std::string tail = std::string("\r\x1b[K") + report;
  ASSERT_GT(r.err.size(), tail.size()) << shown(r.err);
  const std::string status = r.err.substr(0, r.err.size() - tail.size());
  EXPECT_TRUE(std::regex_match(status, std::regex(std::string("(?:") + kStatus + ")+"))) << shown(status);
  EXPECT_TRUE(r.err.compare(status.size(), tail.size(), tail) == 0) << shown(r.err.substr(status.size(), 400));
}

// Runs `argv`, whose fault rules in `options` stop it in its walk, holds
// it stopped until the first second of its status line is over and lets
// it finish into *r; false when it never stopped.
bool run_held_past_a_second(const std::vector<std::string>& argv, const Options& options, Result* r) {
  Child child(argv, options);
  bool held = false;
  for (int i = 0; i < 30000 && !(held = stopped(child.pid())); ++i) usleep(2000);
  if (!held) return false;
  usleep(1200 * 1000);
  kill(child.pid(), SIGCONT);
  *r = child.finish();
  return true;
}

// A catalogue-only run (-B) compares nothing; its status line too is
// erased before the database is written, so that a message of the writer
// starts a line of its own.  The walk is held between its operands (the
// fault library stops kinscan as it opens the second) until the first
// second is over, so that the line shows while the rest is catalogued.
TEST_F(ProgressTest, CatalogueOnlyRunErasesTheLineBeforeWriting) {
  write_file(root_ / "db", "KNSC1.0\n");
  for (int i = 0; i < 100; ++i) write_file(root_ / ("more/g" + std::to_string(i)), "more " + std::to_string(i));
  Options options = {.cwd = root_.path(),
                     .env = faults("open,more,1,SIGSTOP;rename,db,1,EIO"),
                     .err = Sink::terminal,
                     .timeout_ms = 60 * 1000};
  Result r;
  ASSERT_TRUE(run_held_past_a_second({kinscan_path(), "-Bdb", "many", "more"}, options, &r))
      << "kinscan never stopped in its walk";
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string status = std::string("(?:") + kStatus + ")";
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(status + "+" + kErase + ">>>> Data base `db': not written: Input/output error\n")))
      << shown(r.err);
  EXPECT_EQ(read_file(root_ / "db"), "KNSC1.0\n");
}

// kinless keeps the same status line, under its own name, while it walks
// and compares, and erases it before its count line.  The walk is held as
// it opens the place (the fault library stops kinless there) until the
// first second is over.
TEST_F(ProgressTest, KinlessShowsTheLineAndErasesItBeforeItsCount) {
  for (int i = 0; i < 100; ++i) write_file(root_ / ("more/g" + std::to_string(i)), "file " + std::to_string(i) + "\n");
  Options options = {.cwd = root_.path(),
                     .env = faults("open,more,1,SIGSTOP"),
                     .err = Sink::terminal,
                     .timeout_ms = 60 * 1000};
  Result r;
  ASSERT_TRUE(run_held_past_a_second({kinless_path(), "many", "--in", "more"}, options, &r))
      << "kinless never stopped in its walk";
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  // Of the many files, the first hundred have a copy in more/.
  EXPECT_EQ(count_of(r.out, "\n"), kMany + 2 - 100);
  const std::string status =
      "(?:\r\x1b\\[Kkinless: [0-9]+ files walked"
      "(?:, [0-9]{1,3}(?: B|\\.[0-9] [kMGTPE]B) of [0-9]{1,3}(?: B|\\.[0-9] [kMGTPE]B) compared "
      "\\([0-9]{1,3}%\\))?)";
  EXPECT_TRUE(std::regex_match(r.err, std::regex(status + "+" + kErase + "kinless: files checked: [^\n]*\n")))
      << shown(r.err);
}

}  // namespace
}  // namespace kin_test
