// The operand list and the opens below its operands.
//
// A name below an operand is opened relative to a handle of the operand's
// directory, held from the first open below it (one handle for each of the
// first operands, one shared by the others), by openat2 refusing every
// link, or one directory at a time where the kernel has no openat2.
#include "lib/reopen.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/fname.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

// An operand as its walk names it (one trailing '/' dropped), and whether
// it was a link, which the walk followed.
struct walked_operand {
  std::string walked;
  bool linked;
};

std::vector<walked_operand>& operands() {
  static std::vector<walked_operand> list;
  return list;
}

struct text_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Each walked text and the last operand that has it.
std::unordered_map<std::string, size_t, text_hash, std::equal_to<>>& operand_by_text() {
  static std::unordered_map<std::string, size_t, text_hash, std::equal_to<>> map;
  return map;
}

// Directories of operands, opened by reopen_walked when first needed:
// one for each of the first operands, and one shared by the others, which
// holds the one last used.  As many as a sixteenth of the descriptors a
// process may have, up to 64, so that a low limit leaves the rest of the
// run its own.
constexpr size_t kMostHeldOperandDirs = 64;
unique_fd operand_dirs[kMostHeldOperandDirs + 1];
size_t shared_dir_operand = 0;

size_t held_operand_dirs() {
  static const size_t held = std::min(kMostHeldOperandDirs, open_files_limit() / 16);
  return held;
}

void close_operand_dirs() {
  for (unique_fd& dir : operand_dirs) dir.reset();
}

// The directory of operand k, or -1 with errno.
int operand_dir(size_t k) {
  const size_t held = held_operand_dirs();
  unique_fd& dir = operand_dirs[std::min(k, held)];
  if (k >= held && shared_dir_operand != k) {
    dir.reset();
    shared_dir_operand = k;
  }
  if (dir.get() < 0) dir.reset(open_path(operands()[k].walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return dir.get();
}

bool open_by_steps = false;

long openat2_syscall(int dir_fd, const char* path, struct open_how* how, size_t size) {
  return ::syscall(SYS_openat2, dir_fd, path, how, size);
}
openat2_fn openat2_call = openat2_syscall;

// Opens `rest` below `dir_fd` for reading, one directory at a time, each
// step refusing a link.
int open_steps_without_links(int dir_fd, const char* rest) {
  unique_fd dir;
  int at = dir_fd;
  std::string piece;
  const char* p = rest;
  for (;;) {
    const char* slash = std::strchr(p, '/');
    if (slash == nullptr) return open_for_reading_at(at, p, O_NOFOLLOW);
    piece.assign(p, static_cast<size_t>(slash - p));
    if (!piece.empty()) {
      unique_fd next(::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A link met on the way reads as "not a directory" here; say which.
      if (next.get() < 0 && errno == ENOTDIR) {
        struct stat st;
        if (::fstatat(at, piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
      }
      if (next.get() < 0) return -1;
      dir = std::move(next);
      at = dir.get();
    }
    p = slash + 1;
  }
}

// Opens `rest` below `dir_fd` for reading without following any link on
// the way; -1 with errno (ELOOP for a link).
int open_without_links(int dir_fd, const char* rest) {
  if (!open_by_steps && std::strlen(rest) < PATH_MAX) {
    int fd = open_noatime_first(kReadFlags, [&](int flags) {
      struct open_how how {};
      how.resolve = RESOLVE_NO_SYMLINKS;
      how.flags = static_cast<uint64_t>(flags);
      return static_cast<int>(openat2_call(dir_fd, rest, &how, sizeof how));
    });
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    // A kernel without openat2 (ENOSYS), or a sandbox that forbids it
    // (EPERM, which opening a file for reading never gives otherwise once
    // O_NOATIME is left out): go by steps from now on if that works.
    int stepped = open_steps_without_links(dir_fd, rest);
    if (stepped >= 0 || errno != EPERM) open_by_steps = true;
    return stepped;
  }
  return open_steps_without_links(dir_fd, rest);
}

// The operand whose walk named `name`, the longest when several fit (a
// named directory inside another named one); -1 for none.
long operand_of(const char* name, size_t* prefix) {
  const auto& map = operand_by_text();
  if (map.empty()) return -1;
  std::string_view text(name);
  for (size_t end = text.size();; --end) {
    if (end == text.size() || text[end] == '/') {
      auto it = map.find(text.substr(0, end));
      if (it != map.end()) {
        *prefix = end;
        return static_cast<long>(it->second);
      }
    }
    if (end == 0) return -1;
  }
}

// Checks that `fd` is the file `expected` (when known): the same device
// and inode number.  Takes fd.
int checked(const file_id& expected, int fd) {
  if (fd < 0 || !expected.known) return fd;
  unique_fd held(fd);
  struct stat now;
  if (::fstat(fd, &now) != 0) return -1;
  if (!same_file(file_identity(&now), expected)) {
    errno = ESTALE;
    return -1;
  }
  return held.release();
}

}  // namespace

void walk_operands(int count, char** names, walk_visitor& visitor) {
  close_operand_dirs();
  for (int i = 0; i < count; ++i) {
    struct stat status;
    // Named as the walk names it: only '/' separates names here, so a
    // trailing '\' is part of the operand's own name.
    std::string walked = names[i];
    if (walked.size() > 1 && walked.back() == '/') walked.pop_back();
    if (!walked.empty()) {
      operand_by_text()[walked] = operands().size();
      operands().push_back(walked_operand{walked, lstat(names[i], &status) == 0 && S_ISLNK(status.st_mode)});
    }
    walk_tree(str2Fname(names[i]), visitor);
  }
}

void set_open_by_steps(bool on) { open_by_steps = on; }

void set_openat2(openat2_fn call) { openat2_call = call == nullptr ? openat2_syscall : call; }

int reopen_walked(const char* name, const file_id& expected) {
  size_t prefix = 0;
  long k = operand_of(name, &prefix);
  if (k < 0) return checked(expected, open_for_reading(name, O_NOFOLLOW));
  const walked_operand& op = operands()[static_cast<size_t>(k)];
  if (name[prefix] == '\0') return checked(expected, open_for_reading(name, op.linked ? 0 : O_NOFOLLOW));
  int dir = operand_dir(static_cast<size_t>(k));
  if (dir < 0) return -1;
  return checked(expected, open_without_links(dir, name + prefix + 1));
}

}  // namespace kin
