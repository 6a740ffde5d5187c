// The child-process helper's streams, limits and timeout, and a function run
// in a forked child, as the unit tests use it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/child.h"
#include "tests/memory_limit.h"

namespace kin_test {
namespace {

// A function body: writes `text` to descriptor `fd` and returns the errno
// of a failed write, or 0.
int write_or_errno(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
}

TEST(Child, WhereTheStreamsGo) {
  static const struct {
    const char* what;
    Sink out;
    Sink err;
    std::string want_out;
    std::string want_err;
    int status;
  } cases[] = {
      {"both captured", Sink::capture, Sink::capture, "o", "", 0},
      {"output to /dev/null", Sink::null, Sink::capture, "", "", 0},
      {"output to /dev/full", Sink::full_device, Sink::capture, "", "", ENOSPC},
      {"output to a pipe nobody reads", Sink::closed_pipe, Sink::capture, "", "", 128 + SIGPIPE},
      {"error to a terminal", Sink::capture, Sink::terminal, "o", "", 0},
      {"output to the error's terminal", Sink::err_terminal, Sink::terminal, "", "o", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = run_in_child([] { return write_or_errno(1, "o"); }, {.out = c.out, .err = c.err});
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.status, c.status);
  }
  // Only the terminal answers isatty; its bytes arrive as written (raw).
  Result tty = run_in_child([] { return isatty(2) ? write_or_errno(2, "a\nb") : 1; }, {.err = Sink::terminal});
  EXPECT_EQ(tty.status, 0);
  EXPECT_EQ(tty.err, "a\nb");
  EXPECT_GE(tty.first_err_s, 0);
  // On one terminal the two streams keep the order of the writes.
  Result shared = run_in_child(
      [] { return isatty(1) && write_or_errno(2, "a") == 0 && write_or_errno(1, "b") == 0 ? write_or_errno(2, "c") : 1; },
      {.out = Sink::err_terminal, .err = Sink::terminal});
  EXPECT_EQ(shared.status, 0);
  EXPECT_EQ(shared.out, "");
  EXPECT_EQ(shared.err, "abc");
  Result pipe = run_in_child([] { return isatty(2) ? 1 : 0; });
  EXPECT_EQ(pipe.status, 0);
  EXPECT_LT(pipe.first_err_s, 0);
}

TEST(Child, InputWorkingDirectoryAndOutputOfAFunction) {
  Result r = run_in_child(
      [] {
        std::string in;
        char buf[4096];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(n));  // ends: no writer left
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return 1;
        std::printf("%s|%s", in.c_str(), cwd);  // buffered: flushed at the end
        return 0;
      },
      {.cwd = "/", .input = "typed"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "typed|/");
  // A child that never reads its input does not hang the test or kill it.
  Result unread = run({"/bin/true"}, {.input = std::string(1 << 20, 'x')});
  EXPECT_EQ(unread.status, 0);
}

TEST(Child, LimitsAndTimeout) {
  // With at most 8 file handles, the ninth open fails.
  Result files = run_in_child(
      [] {
        for (int i = 0; i < 64; ++i)
          if (open("/dev/null", O_RDONLY) < 0) return errno == EMFILE && i >= 3 && i < 8 ? 0 : 1;
        return 2;
      },
      {.open_files = 8});
  EXPECT_EQ(files.status, 0);
#ifndef KIN_ADDRESS_SANITIZER
  // A capped address space refuses a large allocation.
  // NOLINTNEXTLINE(clang-analyzer-unix.Malloc): the child exits holding what it got
  Result memory = run_in_child([] { return std::malloc(512 << 20) == nullptr ? 0 : 1; }, {.address_space = 256 << 20});
  EXPECT_EQ(memory.status, 0);
#endif
  Result slow = run({"/bin/sleep", "10"}, {.timeout_ms = 200});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.status, 128 + SIGKILL);
  EXPECT_LT(slow.elapsed_s, 5);
  EXPECT_EQ(slow.err, "\n[harness: killed after timeout]\n");
}

// The peak resident memory of a child that touches 96 MiB counts them; a
// small program's does not.
TEST(Child, PeakMemory) {
  constexpr size_t kBytes = 96u << 20;
  Result big = run_in_child([] {
    std::vector<char> touched(kBytes, 1);
    return touched[kBytes / 2] == 1 ? 0 : 1;
  });
  EXPECT_EQ(big.status, 0);
  EXPECT_GE(big.peak_kib, static_cast<long>(kBytes >> 10));
  Result small = run({"/bin/true"});
  EXPECT_EQ(small.status, 0);
  EXPECT_GT(small.peak_kib, 0);
  EXPECT_LT(small.peak_kib, big.peak_kib);
}

TEST(Child, StalledErrorBlocksTheFirstWrite) {
  Child child([] { return write_or_errno(2, "m"); }, {.stall_err = true});
  EXPECT_GT(child.stalled_bytes(), 0u);
  usleep(100 * 1000);
  // Still blocked in its write: it has not exited.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0);
  Result r = child.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(child.stalled_bytes(), 'x') + "m");
}

}  // namespace
}  // namespace kin_test
