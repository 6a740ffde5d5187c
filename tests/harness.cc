/*
 * Wraps the three built programs for end-to-end tests and prepares the files those tests compare
 * against. A wrapper puts the program's path in front of the caller's arguments and hands the
 * whole vector to run(), so the options pass through unchanged. As root, that path leads to a
 * temporary copy made on first use and kept until exit. The remaining helpers build file trees and
 * compute expected database lines independently of the programs under test.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Reads errno, so it must directly follow the failed call.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A copy of a built program in a 0755 directory, removed when the tests end.
class reachable_copy {
 public:
  // Without root, or when mkdtemp fails, path_ stays on the built program and dir_ stays empty.
  explicit reachable_copy(const char* built) : path_(built) {
    if (!running_as_root()) return;
    char dir[] = "/tmp/kin-bin-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    // mkdtemp makes the directory 0700, which would keep an unprivileged user from reaching the
    // copy.
    chmod(dir, 0755);
    dir_ = dir;
    std::string copy = dir_ + "/" + std::string(std::strrchr(built, '/') + 1);
    std::string body = read_file(built);
    write_file(copy, body);
    chmod(copy.c_str(), 0755);
    path_ = copy;
  }
  ~reachable_copy() {
    // An empty dir_ means path_ is the built program itself, which must not be deleted.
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
  // The static is built once, on the first call, so the returned reference stays valid until exit.
  static const reachable_copy copy(KINSCAN_BIN);
  return copy.path();
}

const std::string& kinpair_path() {
  static const reachable_copy copy(KINPAIR_BIN);
  return copy.path();
}

const std::string& kinless_path() {
  static const reachable_copy copy(KINLESS_BIN);
  return copy.path();
}

Result kinless(const std::vector<std::string>& args, const Options& options) {
  std::vector<std::string> argv{kinless_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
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

// The address sanitizer wants to come first in a sanitized build; the
// library is not sanitized, so that check is off.
std::vector<std::string> faults(const std::string& rules) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  return {std::string("LD_PRELOAD=") + IO_FAULT_SHIM, "KIN_FAULTS=" + rules, "ASAN_OPTIONS=" + asan_options};
}

bool stopped(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold ')' or spaces, so the search runs
  // from the end. In "12 (a) b) T" the last ')' is at 8 and the state letter at 10.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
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
    } else if (!e.hardlink.empty()) {
      make_dirs(full.substr(0, full.rfind('/')));
      if (link((root + "/" + e.hardlink).c_str(), full.c_str()) != 0) fail("link " + full);
    } else {
      write_file(full, e.content);
    }
  }
  // Times and modes last, deepest first: writing into a directory changes
  // its time, and a closed directory cannot be filled any more.
  std::vector<const TreeEntry*> order;
  for (const TreeEntry& e : entries) order.push_back(&e);
  // Counts slashes without a directory's trailing one: "a/b/" gives 1 and "a/" gives 0, so the
  // inner directory is finished first.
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
    // chmod follows symbolic links and would change the target's mode.
    if (!e->symlink.empty()) continue;
    if (e->mode >= 0 && chmod(full.c_str(), static_cast<mode_t>(e->mode)) != 0) fail("chmod " + full);
  }
}

void give_to_unprivileged(const std::string& path) {
  if (!running_as_root()) return;
  // Changes this one path, or the link itself if it is one; entries below a directory keep their
  // owner.
  if (lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) fail("lchown " + path);
}

std::uint32_t fingerprint(std::string_view content) {
  std::uint32_t h = 0;
  size_t n = std::min<size_t>(content.size(), 10240);
  for (size_t i = 0; i < n; ++i) {
    // Bytes from 0x80 up count as negative: 0xff adds -1, which wraps modulo 2^32. "ab" gives 97 *
    // 613 + 98 = 59559.
    h = h * 613u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(content[i])));
  }
  return h == 0 ? 1 : h;
}

std::string db_line(std::uint64_t size, std::uint32_t hash, std::string_view name) {
  char head[64];
  // With content "ab" and name "x" the line is 2, TAB, 164247, TAB, x: the size is decimal, the
  // hash octal.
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
    // The end lies past the '\n', so each piece keeps its own; a last line without one runs to the
    // end of the text.
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& l : lines) joined += l;
  return joined;
}

int file_mode(const std::string& path) {
  struct stat st;
  // lstat reports on a symbolic link itself, so a dangling link still counts as present.
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace kin_test
