/*
 * Makes, fills, reads and removes the files that tests work on, and caps a process's address
 * space. ScopedTempDir creates its directory on construction, and its destructor hands the path to
 * remove_tree, which runs chmod and rm as child processes. write_file makes missing parents
 * through make_dirs first. Failing to create the scratch directory or to open a file for writing
 * throws, while a file or directory that cannot be opened reads as empty.
 */
#include "tests/scratch.h"
#include "tests/child.h"
#include "tests/memory_limit.h"

#include <sys/resource.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kin_test {
ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kin-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp gives mode 0700, which a child running as another unprivileged user could not enter.
  chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() { remove_tree(path_); }

std::string ScopedTempDir::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    // Each prefix ending at a slash or at the end is made in turn: a/b/c gives a, a/b, then a/b/c.
    // mkdir merely fails on one that exists, so its result is not looked at.
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void write_file(const std::string& path, std::string_view content) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void set_mtime(const std::string& path, long long seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  // A symbolic link gets the time itself, not its target.
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string read_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void remove_tree(const std::string& path) {
  // rm copes with trees deeper than the kernel's path limit; chmod first so
  // that directories made unreadable by a test can be emptied.
  // Called from destructors: a failure leaves the tree behind, nothing else.
  const Options quiet = {.out = Sink::null, .err = Sink::null};
  try {
    run({"chmod", "-R", "u+rwx", path}, quiet);
    run({"rm", "-rf", "--", path}, quiet);
  } catch (...) {
  }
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

void cap_address_space(long headroom_bytes) {
  long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(3);
  std::fclose(statm);
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  // The first field of statm is the current address space in pages: 1000 pages of 4096 bytes and a
  // headroom of 1048576 give 5144576 bytes. Only the soft limit changes.
  limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + headroom_bytes;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
}

}  // namespace kin_test
