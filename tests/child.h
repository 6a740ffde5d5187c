// Child processes for the tests: a program to exec, or a function to run in
// a forked copy of the test, with its standard streams, environment,
// working directory, user and limits chosen by the test.  Linked into both
// test binaries.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/unique_fd.h"

namespace kin_test {

// What a child process left behind.
struct Result {
  std::string out;          // everything it wrote to standard output (Sink::capture)
  std::string err;          // everything it wrote to standard error (Sink::capture, Sink::terminal)
  int status = -1;          // exit code, or 128 + signal number
  bool timed_out = false;   // killed after Options::timeout_ms
  double first_err_s = -1;  // seconds from the start to its first byte on standard error
  double elapsed_s = 0;     // seconds from the start to its end
  long peak_kib = 0;        // its peak resident memory in KiB, as the kernel counts it
};

// Where standard output or standard error of a child goes.
enum class Sink {
  capture,      // a pipe read to its end while the child runs
  null,         // /dev/null
  closed_pipe,  // a pipe nobody reads: writes fail with EPIPE (or SIGPIPE)
  full_device,  // /dev/full: writes fail with ENOSPC
  terminal,     // a fresh pseudo-terminal in raw mode, read like `capture`
  // Standard output only: standard error's terminal (Options::err must be
  // Sink::terminal), so that both streams arrive in Result::err in the
  // order written.
  err_terminal,
};

struct Options {
  std::string cwd = "";                   // working directory; "" keeps the test's
  std::optional<std::string> input = {};  // standard input; none reads /dev/null
  // When the test runs as root, the child drops to uid/gid 65534 with no
  // supplementary groups before exec; otherwise it runs as the test user,
  // to whom files with no permission bits are already closed.
  bool as_unprivileged = false;
  // "NAME=VALUE" entries put into the child's environment, each in place of
  // an entry of that name (programs only: a function keeps the test's).
  std::vector<std::string> env = {};
  Sink out = Sink::capture;
  Sink err = Sink::capture;
  long long address_space = 0;  // cap on the child's address space in bytes; 0: none
  int open_files = 0;           // cap on the child's file handles; 0: none
  // With Sink::capture for standard error: the pipe is made small and
  // filled to the brim before the start, so that the child's first write to
  // it blocks until finish() reads.  The filling comes first in Result::err.
  bool stall_err = false;
  int timeout_ms = 120 * 1000;  // then the child is killed
};

// The child's whole environment: LC_ALL=C and the test's PATH, and the
// sanitizer settings (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS) where the
// test has them, which the programs do not read.
std::vector<std::string> child_environment();

// Pointers to the texts of `strings`, followed by a null pointer, for execve.
std::vector<const char*> c_strings(const std::vector<std::string>& strings);

// True when the test runs as root, so that unprivileged runs change user.
bool running_as_root();

// One child process, started by the constructor and reaped by finish() (or,
// killed first, by the destructor).  Failures to set it up throw.
class Child {
 public:
  // Runs argv[0] (a path; a name without '/' is searched in PATH) with argv
  // and child_environment() plus options.env.
  Child(const std::vector<std::string>& argv, const Options& options = {});
  // Runs `body` in a forked copy of the test; its result is the exit code.
  Child(const std::function<int()>& body, const Options& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // How many bytes Options::stall_err put into standard error.
  size_t stalled_bytes() const { return stalled_; }

  // Feeds standard input, reads the captured streams to their ends and
  // waits for the child; one still running after the timeout is killed.
  Result finish();

 private:
  void start(const std::vector<std::string>* argv, const std::function<int()>* body, const Options& options);

  pid_t pid_ = -1;
  kin::unique_fd out_, err_, in_;  // the parent's ends
  std::string input_;
  size_t stalled_ = 0;
  int timeout_ms_ = 0;
  double start_s_ = 0;
};

// Child(argv, options).finish().
Result run(const std::vector<std::string>& argv, const Options& options = {});
// Child(body, options).finish().
Result run_in_child(const std::function<int()>& body, const Options& options = {});

}  // namespace kin_test
