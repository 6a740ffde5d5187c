/*
 * Runs one child process for a test and reports its output, exit status, timing and peak memory.
 * Child::start prepares streams, environment and limits, forks, and leaves the parent's stream
 * ends in out_, err_ and in_. Child::finish then polls those ends until they close or the deadline
 * passes, and reaps the child. pid_ carries the state between them: it is positive while there is
 * a child to reap and -1 once finish() has taken it, so finish() works once and the destructor
 * kills only a child not yet reaped.
 */
#include "tests/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "lib/unique_fd.h"

namespace kin_test {
namespace {

constexpr uid_t kUnprivilegedId = 65534;

// Reads errno, so call it directly after the failed call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Monotonic, so setting the system clock moves neither the deadline nor the measured times.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One standard stream of a child: `child` becomes its descriptor 0, 1 or
// 2; `parent` (if any) is the end the test keeps.
struct Stream {
  kin::unique_fd child;
  kin::unique_fd parent;
};

void open_pipe(Stream& s, bool child_reads) {
  int p[2];
  // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of a write
  // end would hold back end of file.
  if (pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
  s.child.reset(child_reads ? p[0] : p[1]);
  s.parent.reset(child_reads ? p[1] : p[0]);
}

void open_device(Stream& s, const char* name, int flags) {
  s.child.reset(open(name, flags | O_CLOEXEC));
  if (s.child.get() < 0) fail(std::string("open ") + name);
}

void open_terminal(Stream& s) {
  s.parent.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (s.parent.get() < 0 || grantpt(s.parent.get()) != 0 || unlockpt(s.parent.get()) != 0) fail("pseudo-terminal");
  const char* name = ptsname(s.parent.get());
  if (name == nullptr) fail("ptsname");
  s.child.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios mode;
  if (s.child.get() < 0 || tcgetattr(s.child.get(), &mode) != 0) fail("terminal set-up");
  // With output processing left on, "a\nb" would arrive as "a\r\nb".
  cfmakeraw(&mode);  // the bytes arrive as written
  tcsetattr(s.child.get(), TCSANOW, &mode);
}

void open_sink(Stream& s, Sink sink) {
  switch (sink) {
    case Sink::capture:
      open_pipe(s, false);
      break;
    case Sink::null:
      open_device(s, "/dev/null", O_WRONLY);
      break;
    case Sink::full_device:
      open_device(s, "/dev/full", O_WRONLY);
      break;
    case Sink::closed_pipe:
      open_pipe(s, false);
      s.parent.reset();  // nobody will ever read
      break;
    case Sink::terminal:
      open_terminal(s);
      break;
    case Sink::err_terminal:
      break;  // Child::start shares standard error's
  }
}

// Fills a pipe to the brim; returns the bytes put in.
size_t fill_pipe(int fd) {
  fcntl(fd, F_SETPIPE_SZ, 4096);
  // Nobody reads yet, so a blocking write to the full pipe would hang here; this way it fails and
  // ends the loop.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string block(4096, 'x');
  size_t filled = 0;
  ssize_t n;
  while ((n = write(fd, block.data(), block.size())) > 0) filled += static_cast<size_t>(n);
  fcntl(fd, F_SETFL, 0);  // the child must block, not fail, on its write
  return filled;
}

// In the child, between fork and exec: only async-signal-safe calls (and
// whatever a function body does).
[[noreturn]] void die(const char* what) {
  ssize_t unused = write(2, what, std::strlen(what));
  (void)unused;
  // _exit skips the exit handlers and stdio buffers copied from the test. Status 126 marks failed
  // set-up, 127 a failed exec.
  _exit(126);
}

}  // namespace

std::vector<std::string> child_environment() {
  const char* path = std::getenv("PATH");
  std::vector<std::string> vars{"LC_ALL=C", std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
  }
  return vars;
}

// The pointers are valid only while `strings` lives unchanged.
std::vector<const char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<const char*> pointers;
  for (const std::string& s : strings) pointers.push_back(s.c_str());
  pointers.push_back(nullptr);
  return pointers;
}

bool running_as_root() { return geteuid() == 0; }

Child::Child(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("Child: empty argv");
  start(&argv, nullptr, options);
}

Child::Child(const std::function<int()>& body, const Options& options) { start(nullptr, &body, options); }

// Exactly one of `argv` and `body` is non-null.
void Child::start(const std::vector<std::string>* argv, const std::function<int()>* body, const Options& options) {
  // Everything the child needs is prepared before fork.
  std::vector<const char*> c_argv;
  std::vector<std::string> env_vars;
  std::vector<const char*> c_envp;
  if (argv != nullptr) {
    c_argv = c_strings(*argv);
    env_vars = child_environment();
    for (const std::string& var : options.env) {
      // The name keeps its '=', so "PATH=/x" replaces "PATH=..." but leaves a "PATHX=..." alone.
      std::string name = var.substr(0, var.find('=') + 1);
      std::erase_if(env_vars, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
      env_vars.push_back(var);
    }
    // Taken only after the last change to env_vars, which could move the texts.
    c_envp = c_strings(env_vars);
  }
  const bool search = argv != nullptr && std::strchr(c_argv[0], '/') == nullptr;
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const bool drop = options.as_unprivileged && running_as_root();
  rlimit address_space{};
  getrlimit(RLIMIT_AS, &address_space);
  // Only the soft limit changes; the hard one stays as inherited.
  if (options.address_space != 0) address_space.rlim_cur = static_cast<rlim_t>(options.address_space);
  const rlimit open_files = {static_cast<rlim_t>(options.open_files), static_cast<rlim_t>(options.open_files)};

  // A child that exits without reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  Stream in, out, err;
  if (options.input)
    open_pipe(in, true);
  else
    open_device(in, "/dev/null", O_RDONLY);
  // Standard error comes first because standard output may share its terminal.
  open_sink(err, options.err);
  if (options.out == Sink::err_terminal) {
    if (options.err != Sink::terminal) throw std::invalid_argument("Child: err_terminal needs Sink::terminal");
    out.child.reset(fcntl(err.child.get(), F_DUPFD_CLOEXEC, 0));
    if (out.child.get() < 0) fail("dup of the terminal");
  } else {
    open_sink(out, options.out);
  }
  if (options.stall_err) {
    if (options.err != Sink::capture) throw std::invalid_argument("Child: stall_err needs Sink::capture");
    stalled_ = fill_pipe(err.child.get());
  }

  std::fflush(nullptr);  // nothing buffered is written twice
  // The timeout counts from here, not from the call of finish().
  start_s_ = now_s();
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // An ignored signal stays ignored across exec, and a write to a closed pipe would then return
    // EPIPE instead of ending the child.
    signal(SIGPIPE, SIG_DFL);  // the parent ignores it; the child must not
    // The copies made by dup2 lack close-on-exec, so they survive exec while the originals do not.
    if (dup2(in.child.get(), 0) < 0 || dup2(out.child.get(), 1) < 0 || dup2(err.child.get(), 2) < 0)
      die("child: dup2\n");
    // A function body never execs, so close-on-exec does not help it: with the input pipe's write
    // end still open here, its read of descriptor 0 would never see the end.
    for (const Stream* stream : {&in, &out, &err})
      for (int fd : {stream->child.get(), stream->parent.get()})
        if (fd > 2) close(fd);
    if (cwd != nullptr && chdir(cwd) != 0) die("child: chdir\n");
    if (options.open_files != 0 && setrlimit(RLIMIT_NOFILE, &open_files) != 0) die("child: file handle cap\n");
    if (options.address_space != 0 && setrlimit(RLIMIT_AS, &address_space) != 0) die("child: address space cap\n");
    // Groups go before the user, since after setuid the child may no longer change them.
    if (drop && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0))
      die("child: cannot drop privileges\n");
    if (body != nullptr) {
      // The parent sees only the low 8 bits of this code.
      int code = (*body)();
      std::fflush(stdout);
      _exit(code);
    }
    char* const* args = const_cast<char* const*>(c_argv.data());
    char* const* envp = const_cast<char* const*>(c_envp.data());
    // execvpe searches the PATH of the calling process, not the one in `envp`.
    if (search)
      execvpe(c_argv[0], args, envp);
    else
      execve(c_argv[0], args, envp);
    ssize_t unused = write(2, "child: exec failed\n", 19);
    (void)unused;
    _exit(127);
  }
  out_ = std::move(out.parent);
  err_ = std::move(err.parent);
  in_ = std::move(in.parent);
  if (in_.get() >= 0) {
    input_ = *options.input;
    // A blocking write of a large input could wait on a child that is itself waiting for its
    // output to be read.
    fcntl(in_.get(), F_SETFL, O_NONBLOCK);
    // Closing at once lets the child see end of input before finish() is called.
    if (input_.empty()) in_.reset();
  }
  timeout_ms_ = options.timeout_ms;
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // An exception leaving a destructor would end the test program.
    try {
      finish();
    } catch (...) {
    }
  }
}

Result Child::finish() {
  Result result;
  if (pid_ <= 0) throw std::logic_error("Child::finish: no child");
  // Read both streams (and feed standard input) until the child has closed
  // them all, so that neither side blocks on a full pipe.  A terminal
  // reports EIO once no process holds its other side.
  std::string_view to_write = input_;
  const double deadline = start_s_ + timeout_ms_ / 1000.0;
  // A descendant that inherited a stream keeps this loop going after the child itself has exited.
  while (out_.get() >= 0 || err_.get() >= 0 || in_.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_.get() >= 0) fds[n++] = {out_.get(), POLLIN, 0};
    if (err_.get() >= 0) fds[n++] = {err_.get(), POLLIN, 0};
    if (in_.get() >= 0) fds[n++] = {in_.get(), POLLOUT, 0};
    double left = deadline - now_s();
    if (left <= 0) {
      kill(pid_, SIGKILL);
      result.timed_out = true;
      break;
    }
    // Adding 1 rounds up: with 0.4 ms left, poll waits 1 ms instead of spinning on a zero timeout.
    int ready = poll(fds, n, static_cast<int>(left * 1000) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill(pid_, SIGKILL);
      fail("poll");
    }
    for (int i = 0; i < n; ++i) {
      // Hang-ups and errors count too; the read or write below then finds out which it was.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_.get()) {
        ssize_t w = write(in_.get(), to_write.data(), to_write.size());
        // A pipe may take only part: after 65536 of 1048576 bytes, 983040 wait for the next round.
        if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
        // EPIPE arrives as an error here because start() ignores SIGPIPE.
        if (w < 0 && errno != EAGAIN && errno != EINTR) to_write = {};  // reader gone
        if (to_write.empty()) in_.reset();
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const bool is_out = fds[i].fd == out_.get();
      if (r <= 0) {
        (is_out ? out_ : err_).reset();
        continue;
      }
      // This is the time the bytes were read, not written, and stall_err's filling counts as the
      // first.
      if (!is_out && result.first_err_s < 0) result.first_err_s = now_s() - start_s_;
      (is_out ? result.out : result.err).append(buf, static_cast<size_t>(r));
    }
  }
  out_.reset();
  err_.reset();
  in_.reset();

  int wstatus = 0;
  struct rusage usage {};
  pid_t pid = pid_;
  // Cleared before waiting, so that if wait4 fails the destructor does not signal a process number
  // that may be in use again.
  pid_ = -1;
  // wait4 gives the usage of this child, where getrusage would mix in the test's earlier children.
  while (wait4(pid, &wstatus, 0, &usage) < 0) {
    if (errno != EINTR) fail("wait4");
  }
  result.elapsed_s = now_s() - start_s_;
  result.peak_kib = usage.ru_maxrss;
  // A child killed by SIGKILL (9) gets 128 + 9 = 137.
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  if (result.timed_out) result.err += "\n[harness: killed after timeout]\n";
  return result;
}

// The temporary lives until finish() returns; if finish() throws before reaping, its destructor
// kills the child.
Result run(const std::vector<std::string>& argv, const Options& options) { return Child(argv, options).finish(); }

Result run_in_child(const std::function<int()>& body, const Options& options) { return Child(body, options).finish(); }

}  // namespace kin_test
