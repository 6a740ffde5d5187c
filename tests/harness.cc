#include "tests/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/scratch.h"

namespace kin_test {
namespace {

constexpr uid_t kUnprivilegedId = 65534;
constexpr int kTimeoutMs = 120 * 1000;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A pipe whose ends close with the object unless taken.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) fail("pipe2");
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* const* argv, const char* const* envp, const char* cwd,
                             int in_fd, int out_fd, int err_fd, bool drop) {
  auto die = [](const char* what) {
    ssize_t unused = write(2, what, std::strlen(what));
    (void)unused;
    _exit(127);
  };
  signal(SIGPIPE, SIG_DFL);  // the parent ignores it; the program must not
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) die("harness: dup2\n");
  if (cwd != nullptr && chdir(cwd) != 0) die("harness: chdir\n");
  if (drop) {
    if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
        setuid(kUnprivilegedId) != 0)
      die("harness: cannot drop privileges\n");
  }
  execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  die("harness: execve failed\n");
  _exit(127);
}

}  // namespace

std::vector<std::string> child_environment() {
  const char* path = std::getenv("PATH");
  std::vector<std::string> vars{"LC_ALL=C",
                                std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
  }
  return vars;
}

std::vector<const char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<const char*> pointers;
  for (const std::string& s : strings) pointers.push_back(s.c_str());
  pointers.push_back(nullptr);
  return pointers;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("run: empty argv");

  // Everything the child needs is prepared before fork.
  std::vector<const char*> c_argv = c_strings(argv);
  std::vector<std::string> env_vars = child_environment();
  for (const std::string& var : options.env) {
    std::string name = var.substr(0, var.find('=') + 1);
    std::erase_if(env_vars, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    env_vars.push_back(var);
  }
  std::vector<const char*> c_envp = c_strings(env_vars);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  bool drop = options.as_unprivileged && running_as_root();

  // A child that exits without reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  Pipe out, err;
  std::optional<Pipe> in;
  int in_fd = -1;
  if (options.input) {
    in.emplace();
    in_fd = in->fd[0];
  } else {
    in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) fail("open /dev/null");
  }

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) exec_child(c_argv.data(), c_envp.data(), cwd, in_fd, out.fd[1], err.fd[1], drop);

  if (in)
    in->close_end(0);
  else
    close(in_fd);
  out.close_end(1);
  err.close_end(1);

  Result result;
  std::string_view to_write = options.input ? std::string_view(*options.input) : "";
  int write_fd = -1;
  if (in) {
    write_fd = in->fd[1];
    fcntl(write_fd, F_SETFL, O_NONBLOCK);
    if (to_write.empty()) in->close_end(1), write_fd = -1;
  }

  // Read both pipes (and feed stdin) until the child has closed them all, so
  // that neither side blocks on a full pipe.
  long long deadline = now_ms() + kTimeoutMs;
  bool killed = false;
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || write_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (write_fd >= 0) fds[n++] = {write_fd, POLLOUT, 0};
    long long left = deadline - now_ms();
    if (left <= 0) {
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int ready = poll(fds, n, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == write_fd) {
        ssize_t w = write(write_fd, to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) to_write = {};  // reader gone
        if (to_write.empty()) {
          in->close_end(1);
          write_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool is_out = fds[i].fd == out.fd[0];
      if (r <= 0) {
        (is_out ? out : err).close_end(0);
        continue;
      }
      (is_out ? result.out : result.err).append(buf, static_cast<size_t>(r));
    }
  }

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  if (killed) result.err += "\n[harness: killed after timeout]\n";
  return result;
}

namespace {

// A copy of a built program in a 0755 directory, removed when the tests end.
class Reachable_Copy {
 public:
  explicit Reachable_Copy(const char* built) : path_(built) {
    if (!running_as_root()) return;
    char dir[] = "/tmp/kin-bin-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    chmod(dir, 0755);
    dir_ = dir;
    std::string copy = dir_ + "/" + std::string(std::strrchr(built, '/') + 1);
    std::string body = read_file(built);
    write_file(copy, body);
    chmod(copy.c_str(), 0755);
    path_ = copy;
  }
  ~Reachable_Copy() {
    if (dir_.empty()) return;
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string dir_;
};

}  // namespace

const std::string& kinscan_path() {
  static const Reachable_Copy copy(KINSCAN_BIN);
  return copy.path();
}

const std::string& kinpair_path() {
  static const Reachable_Copy copy(KINPAIR_BIN);
  return copy.path();
}

Result kinscan(const std::vector<std::string>& args, const Options& options) {
  std::vector<std::string> argv{kinscan_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

Result kinpair(const std::vector<std::string>& args, const Options& options) {
  std::vector<std::string> argv{kinpair_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

void build_tree(const std::string& root, const std::vector<TreeEntry>& entries) {
  make_dirs(root);
  for (const TreeEntry& e : entries) {
    std::string full = root + "/" + e.path;
    if (!e.path.empty() && e.path.back() == '/') {
      make_dirs(full.substr(0, full.size() - 1));
    } else if (!e.symlink.empty()) {
      size_t slash = full.rfind('/');
      make_dirs(full.substr(0, slash));
      if (symlink(e.symlink.c_str(), full.c_str()) != 0) fail("symlink " + full);
    } else {
      write_file(full, e.content);
    }
  }
  // Times and modes last, deepest first: writing into a directory changes
  // its time, and a closed directory cannot be filled any more.
  std::vector<const TreeEntry*> order;
  for (const TreeEntry& e : entries) order.push_back(&e);
  auto depth = [](const TreeEntry* e) {
    std::string_view p = e->path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::count(p.begin(), p.end(), '/');
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const TreeEntry* a, const TreeEntry* b) { return depth(a) > depth(b); });
  for (const TreeEntry* e : order) {
    std::string full = root + "/" + e->path;
    if (e->mtime >= 0) set_mtime(full, e->mtime);
    if (!e->symlink.empty()) continue;
    if (e->mode >= 0 && chmod(full.c_str(), static_cast<mode_t>(e->mode)) != 0) fail("chmod " + full);
  }
}

bool running_as_root() { return geteuid() == 0; }

void give_to_unprivileged(const std::string& path) {
  if (!running_as_root()) return;
  if (lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) fail("lchown " + path);
}

std::uint32_t fingerprint(std::string_view content) {
  std::uint32_t h = 0;
  size_t n = std::min<size_t>(content.size(), 10240);
  for (size_t i = 0; i < n; ++i) {
    h = h * 613u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(content[i])));
  }
  return h == 0 ? 1 : h;
}

std::string db_line(std::uint64_t size, std::uint32_t hash, std::string_view name) {
  char head[64];
  std::snprintf(head, sizeof head, "%llu\t%lo\t", static_cast<unsigned long long>(size),
                static_cast<unsigned long>(hash));
  return head + std::string(name) + "\n";
}

std::string db_line_for(std::string_view content, std::string_view name) {
  return db_line(content.size(), fingerprint(content), name);
}

std::string sorted_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& l : lines) joined += l;
  return joined;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

int file_mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace kin_test
