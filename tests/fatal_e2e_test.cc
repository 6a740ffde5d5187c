// The ends of a run that cannot go on as planned: memory that runs out
// anywhere (the standard library's allocations too), and a standard output
// that cannot take the report (a reader that went away, a full device).
//
// Out of memory is forced for real: the program runs with its address space
// capped.  Where exactly it runs out depends on the build and the C
// library, so each case sweeps the cap upward in small steps from the
// lowest at which the program starts at all, to the first cap at which the
// run completes, and checks every run on the way: a documented message and
// status 1, or a complete run; never an abort, never a temporary file left
// behind, never an old database spoiled.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/memory_limit.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// Runs argv (argv[0] a path) in `cwd` with standard output as `out` and the
// address space capped at `address_space` bytes (0: no cap).
Result run_program(const std::vector<std::string>& argv, const std::string& cwd, Sink out, rlim_t address_space) {
  return run(argv, {.cwd = cwd, .out = out, .address_space = static_cast<long long>(address_space)});
}

std::vector<std::string> with_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Every message a run may end with when memory runs out.
[[maybe_unused]] const std::set<std::string>& out_of_memory_messages() {
  static const std::set<std::string> messages = [] {
    std::set<std::string> m;
    for (const char* what : {"working memory", "file info list", "file name", "file name buffer", "my file_pair array",
                             "comparison buffers", "read-ahead buffers"})
      m.insert(std::string("Out of memory while allocating ") + what + "\n");
    return m;
  }();
  return messages;
}

constexpr rlim_t kStep = 32 << 10;

// The lowest cap (to kStep) at which `program` gets as far as its usage
// text: below it the program does not even start.
[[maybe_unused]] rlim_t lowest_working_cap(const std::string& program, const std::vector<std::string>& bad_args,
                                           const std::string& usage_start, int usage_status = 1) {
  rlim_t low = 1 << 20, high = 256 << 20;  // fails at low, works at high
  auto starts = [&](rlim_t cap) {
    Result r = run_program(with_program(program, bad_args), "/", Sink::capture, cap);
    return r.status == usage_status && r.err.rfind(usage_start, 0) == 0;
  };
  if (!starts(high)) return 0;
  while (high - low > kStep) {
    rlim_t mid = (low + high) / 2;
    (starts(mid) ? high : low) = mid;
  }
  return high;
}

// What a sweep saw.
struct Sweep {
  int working_memory = 0;  // runs out of the standard library's memory
  int after_report = 0;    // runs out of memory after the whole report
  bool completed = false;  // the last run completed
};

// Runs `args` in `dir` under caps from `start` upward until a run ends as
// a complete one does, with `done_status` (at most 64 MiB above `start`).
// Before each run `prepare` restores the files in `dir`; after it, `dir`
// must hold exactly `names` (and `kept`, the old database one step back,
// after the complete run) and `check` looks at the run; a run that runs
// out of memory ends with `fatal_status`.
template <class Prepare, class Check>
Sweep sweep_caps(const std::string& program, const std::vector<std::string>& args, const std::string& dir, rlim_t start,
                 const std::string& full_report, const std::vector<std::string>& names, const std::string& kept,
                 Prepare prepare, Check check, int done_status = 0, int fatal_status = 1,
                 const std::string& full_err = "") {
  Sweep s;
  for (rlim_t cap = start; cap < start + (64 << 20); cap += kStep) {
    prepare();
    Result r = run_program(with_program(program, args), dir, Sink::capture, cap);
    SCOPED_TRACE("address space capped at " + std::to_string(cap) + " bytes");
    std::vector<std::string> left = names;
    if (r.status == done_status && !kept.empty()) {
      left.push_back(kept);
      std::sort(left.begin(), left.end());
    }
    EXPECT_EQ(list_dir(dir), left) << "a file was left behind";
    check(r);
    if (r.status == done_status && out_of_memory_messages().count(r.err) == 0) {
      EXPECT_EQ(r.err, full_err);
      EXPECT_EQ(r.out, full_report);
      s.completed = true;
      break;
    }
    EXPECT_EQ(r.status, fatal_status) << r.err;
    EXPECT_EQ(out_of_memory_messages().count(r.err), 1u) << "stderr: " << r.err;
    // What went out before the end is a part of the report.
    EXPECT_EQ(full_report.compare(0, r.out.size(), r.out), 0) << r.out;
    if (r.status != fatal_status) break;  // one abort says enough
    if (r.err == "Out of memory while allocating working memory\n") ++s.working_memory;
    if (!full_report.empty() && r.out == full_report) ++s.after_report;
  }
  return s;
}

[[maybe_unused]] std::string record_lines(int count, const char* size_hash, const char* prefix) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(size_hash) + prefix + std::to_string(i) + "\n";
  return text;
}

class FatalEndTest : public ::testing::Test {};

// kinscan -b with a database of many records that share one size and
// fingerprint.  Writing such a run back takes an index of 16 bytes a
// record besides the output buffer; with 60000 records (the catalogue
// minimised from 65536 slots of 32 bytes after the walk) that is more than
// the reading took, so some caps run out while the new database is being
// written beside the old one.
TEST_F(FatalEndTest, KinscanOutOfMemoryEndsWithTheMessageAndLeavesNothing) {
#ifdef KIN_ADDRESS_SANITIZER
  GTEST_SKIP() << "address-space cap conflicts with the address sanitizer";
#else
  ScopedTempDir root;
  build_tree(
      root.path(),
      {{.path = "t/a", .content = "same"}, {.path = "t/b", .content = "same"}, {.path = "t/c", .content = "other"}});
  // One run of records whose names do not occur in the tree.
  const std::string old_db = "KNSC1.0\n" + record_lines(60000, "7\t1234\t", "r");
  rlim_t start = lowest_working_cap(kinscan_path(), {"-x"}, "kinscan usage error: bad option\n");
  ASSERT_NE(start, 0u) << "kinscan does not start even with 256 MiB";

  // The uncapped run gives the report and the database to expect.
  write_file(root / "k.db", old_db);
  Result full = kinscan({"-bk.db", "t"}, {.cwd = root.path()});
  ASSERT_EQ(full.status, 0) << full.err;
  const std::string new_db = read_file(root / "k.db");
  ASSERT_NE(new_db, old_db);
  std::remove((root / "k.db~").c_str());

  Sweep b = sweep_caps(
      kinscan_path(), {"-bk.db", "t"}, root.path(), start, full.out, {"k.db", "t"}, "k.db~",
      [&] {
        write_file(root / "k.db", old_db);
        std::remove((root / "k.db~").c_str());
      },
      [&](const Result& r) {
        EXPECT_TRUE(read_file(root / "k.db") == (r.status == 0 ? new_db : old_db)) << "database spoiled";
      });
  EXPECT_TRUE(b.completed);
  EXPECT_GT(b.working_memory, 0) << "no run ran out of the standard library's memory";
  EXPECT_GT(b.after_report, 0) << "no run ran out of memory while writing the database";

  // -B writes a database of whole names over one of whole names; the old
  // one stays until then.
  const std::string old_whole_db = "KNSC1.0\n" + record_lines(60000, "7\t1234\t", "d/r");
  std::remove((root / "k.db~").c_str());
  write_file(root / "w.db", "KNSC1.0\n");
  ASSERT_EQ(kinscan({"-Bw.db", "t"}, {.cwd = root.path()}).status, 0);
  const std::string whole_db = read_file(root / "w.db");
  std::remove((root / "w.db~").c_str());
  Sweep big_b = sweep_caps(
      kinscan_path(), {"-Bw.db", "t"}, root.path(), start, "", {"k.db", "t", "w.db"}, "w.db~",
      [&] {
        write_file(root / "w.db", old_whole_db);
        std::remove((root / "w.db~").c_str());
      },
      [&](const Result& r) {
        EXPECT_TRUE(read_file(root / "w.db") == (r.status == 0 ? whole_db : old_whole_db)) << "database spoiled";
      });
  EXPECT_TRUE(big_b.completed);
  EXPECT_GT(big_b.working_memory, 0);
#endif
}

// Two catalogues whose every record pairs with one of the other in a
// directory pair of its own: the pairing's table of directory pairs takes
// the standard library's memory.
TEST_F(FatalEndTest, KinpairOutOfMemoryEndsWithTheMessage) {
#ifdef KIN_ADDRESS_SANITIZER
  GTEST_SKIP() << "address-space cap conflicts with the address sanitizer";
#else
  ScopedTempDir root;
  std::string one = "KNSC1.0\n", two = "KNSC1.0\n";
  for (int i = 0; i < 20000; ++i) {
    std::string record = std::to_string(100 + i) + "\t" + std::to_string(1000 + i) + "\t";
    one += record + "/a" + std::to_string(i) + "/f\n";
    two += record + "/b" + std::to_string(i) + "/f\n";
  }
  write_file(root / "one.db", one);
  write_file(root / "two.db", two);
  rlim_t start = lowest_working_cap(kinpair_path(), {}, "Call is: kinpair database_1 database_2\n");
  ASSERT_NE(start, 0u) << "kinpair does not start even with 256 MiB";
  Result full = kinpair({"one.db", "two.db"}, {.cwd = root.path()});
  ASSERT_EQ(full.status, 0) << full.err;

  Sweep s = sweep_caps(
      kinpair_path(), {"one.db", "two.db"}, root.path(), start, full.out, {"one.db", "two.db"}, "", [] {},
      [](const Result&) {});
  EXPECT_TRUE(s.completed);
  EXPECT_GT(s.working_memory, 0) << "no run ran out of the standard library's memory";
#endif
}

// kinless on a tree whose files all need comparing: every run that runs
// out of memory ends with its message and the status of trouble, 2, never
// with a short listing that would pass for the answer.
TEST_F(FatalEndTest, KinlessOutOfMemoryEndsAsTrouble) {
#ifdef KIN_ADDRESS_SANITIZER
  GTEST_SKIP() << "address-space cap conflicts with the address sanitizer";
#else
  ScopedTempDir root;
  std::vector<TreeEntry> tree;
  for (int i = 0; i < 20000; ++i) {
    std::string content = "content " + std::to_string(i % 15000);
    tree.push_back({.path = "t/d" + std::to_string(i % 100) + "/f" + std::to_string(i), .content = content});
  }
  build_tree(root.path(), tree);
  rlim_t start = lowest_working_cap(kinless_path(), {}, "kinless: no TREE to check\n", 2);
  ASSERT_NE(start, 0u) << "kinless does not start even with 256 MiB";
  Result full = kinless({"t"}, {.cwd = root.path()});
  ASSERT_EQ(full.status, 1) << full.err;
  Sweep s = sweep_caps(
      kinless_path(), {"t"}, root.path(), start, full.out, {"t"}, "", [] {}, [](const Result&) {}, 1, 2, full.err);
  EXPECT_TRUE(s.completed);
#endif
}

// A standard output that takes nothing fails the report, not the run: the
// database is still written, the reason is told (but for a closed pipe),
// and the status is 1.
TEST_F(FatalEndTest, ReportThatCannotBeWrittenStillWritesTheDatabase) {
  ScopedTempDir root;
  // More report than one buffer of standard output, so that the first write
  // comes while pairs are still being printed.
  std::vector<TreeEntry> tree;
  for (int i = 0; i < 4000; ++i) {
    std::string content = "content " + std::to_string(i);
    tree.push_back({.path = "t/a" + std::to_string(i), .content = content});
    tree.push_back({.path = "t/b" + std::to_string(i), .content = content});
  }
  build_tree(root.path(), tree);
  Result good = kinscan({"-bk.db", "t"}, {.cwd = root.path()});
  ASSERT_EQ(good.status, 0) << good.err;
  ASSERT_GT(good.out.size(), 65536u);
  const std::string db = read_file(root / "k.db");
  write_file(root / "one.db", "KNSC1.0\n" + db_line(5, 77, "/x/f") + db_line(5, 77, "/y/f"));

  // A reader gone needs no word; any other failure is told.
  static const struct {
    const char* what;
    Sink out;
    const char* why;
  } outputs[] = {{"a pipe nobody reads", Sink::closed_pipe, ""},
                 {"/dev/full", Sink::full_device, "report not written: No space left on device\n"}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.what);
    std::remove((root / "k.db").c_str());
    Result r = run_program(with_program(kinscan_path(), {"-bk.db", "t"}), root.path(), o.out, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, *o.why == '\0' ? "" : std::string("kinscan: ") + o.why);
    EXPECT_TRUE(read_file(root / "k.db") == db) << "not the database of a run with a working output";
    EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"k.db", "one.db", "t"}));

    r = run_program(with_program(kinpair_path(), {"one.db", "one.db"}), root.path(), o.out, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, *o.why == '\0' ? "" : std::string("kinpair: ") + o.why);
  }
}

}  // namespace
}  // namespace kin_test
