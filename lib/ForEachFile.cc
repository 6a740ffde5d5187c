// Depth-first walk without recursion.
//
// A directory is read completely when it is entered: its entry names go
// onto a name stack shared by all levels, so going further down needs
// nothing of the parent but its handle, and the walk's depth costs heap,
// not call stack.  Below the start name every status query and every open
// is relative to the handle of the directory being read, so paths longer
// than the kernel's path limit work and links are never followed.
//
// Only a bounded number of directory handles stays open.  Going deeper
// than that closes the shallowest one; coming back up to a closed level
// reopens it as ".." of the level just left (or by its path when that
// fails), and accepts the handle only when its device and inode are the
// ones met on the way down.  A level that cannot be found again ends
// without a word, as an enumeration that delivers nothing more does.
//
// Beside the UTF-16 path handed to the callbacks the walker keeps the same
// path in UTF-8, as the kernel takes it.
//
// Reading ahead: before the entries of a directory are visited, a window of
// them is queried and the heads of its regular files are read through the
// ring in one go, so that a cold disk serves many reads at once.  The
// visits then take the statuses and heads from the window, in the same
// order and with the same results as queries made one by one.  Only a few
// levels hold a window at a time; deeper ones are walked one by one.

#include "lib/ForEachFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/extarray.h"
#include "lib/prefetch.h"

namespace kin {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A path must stay below this many UTF-8 bytes to fit the name store.
constexpr size_t kPathLimit = 10240;
constexpr int kMostDirHandles = 256;
constexpr size_t kDentsBytes = 64 * 1024;
constexpr const char* kNotReadable = "directory not readable";

// One directory being enumerated.
struct Level {
  int fd;  // -1 while closed
  bool lost;  // could not be opened again; its enumeration has ended
  dev_t dev;
  ino_t ino;
  size_t wide_length;  // its path, without the '/' after it
  size_t utf8_length;
  size_t first_name;  // its entries on the name stack
  size_t next_name;
  size_t end_names;
  struct stat status;  // for its post call
  int window;          // index of its read-ahead window, or -1
  size_t window_next;  // next slot of the window to visit
  size_t window_count; // slots filled
};

// Read-ahead results for up to kPrefetchWindow entries of one level.
struct Window {
  std::unique_ptr<unsigned char[]> heads{new unsigned char[kPrefetchWindow * kHeadBytes]};
  Prefetched_Entry results[kPrefetchWindow];
  int result_of[kPrefetchWindow];  // per slot: index into results, or -1
};

constexpr size_t kMostWindows = 8;
constinit bool read_ahead = true;

// What Open_For_Reading may use for the path handed to the running callback.
enum class Current { kAt, kPath, kRefuse };

// Makes `v` hold at least `n` items and returns its storage.
template <class T>
T* room(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n > 2 * v.size() ? n : 2 * v.size());
  return v.data();
}

bool same_directory(int fd, const Level& level) {
  struct stat now;
  return fstat(fd, &now) == 0 && now.st_dev == level.dev && now.st_ino == level.ino;
}

class Walk {
 public:
  Walk(File_Callback pre, File_Callback post);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void run(const Fname* start);
  const Fname* path() const { return wide_.data(); }
  int open_current() const;
  const Prefetched_Entry* current_ahead() const { return ahead_; }

  Walk* outer = nullptr;  // the walk this one runs inside, if any

 private:
  void report(const char* text) { (pre_ != nullptr ? pre_ : post_)(path(), text, nullptr); }
  // Reports a name that cannot be given to the kernel as it stands (not
  // valid, or its path as long as the name store's limit); true if so.
  bool unusable(bool valid);
  void enter(int fd, const struct stat& status);
  void read_names(int fd);
  void walk_levels();
  void visit_entry(const char* name, size_t length, const Prefetched_Entry* ahead);
  const Prefetched_Entry* next_from_window(Level& level);
  void fill_window(Level& level);
  void leave();
  int open_subdirectory(int dir_fd, const char* name);
  bool close_shallowest();
  void reopen(size_t index, int child_fd);

  File_Callback pre_;
  File_Callback post_;
  std::vector<Fname> wide_{std::vector<Fname>(512)};
  size_t wide_length_ = 0;
  std::vector<char> utf8_{std::vector<char>(1024)};
  size_t utf8_length_ = 0;
  // Entry names of all levels: 2-byte length, bytes, NUL.  This and the
  // kernel's buffer are only made when a directory is entered.
  std::vector<char> names_;
  size_t names_used_ = 0;
  std::vector<Level> levels_;
  std::unique_ptr<char[]> dents_;
  int open_handles_ = 0;
  int most_handles_;
  size_t first_open_ = 0;  // levels below this index are all closed
  Current current_ = Current::kPath;
  int at_fd_ = -1;
  const char* at_name_ = nullptr;
  const Prefetched_Entry* ahead_ = nullptr;  // read-ahead of the visited entry
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<int> free_windows_;
};

constinit Walk* active_walk = nullptr;

// UTF-8 for Open_For_Reading of names that are not the walker's.
constinit char* open_name = nullptr;
constinit size_t open_name_capacity = 0;

Walk::Walk(File_Callback pre, File_Callback post) : pre_(pre), post_(post) {
  // Keep most of the process's handles free for the callbacks.
  struct rlimit limit;
  most_handles_ = kMostDirHandles;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur / 4 < static_cast<rlim_t>(kMostDirHandles)) {
    most_handles_ = limit.rlim_cur / 4 < 4 ? 4 : static_cast<int>(limit.rlim_cur / 4);
  }
}

Walk::~Walk() {
  for (const Level& level : levels_) {
    if (level.fd >= 0) close(level.fd);
  }
}

int Walk::open_current() const {
  switch (current_) {
    case Current::kAt:
      return open_for_reading_at(at_fd_, at_name_);
    case Current::kPath:
      return open_for_reading(utf8_.data());
    case Current::kRefuse:
      break;
  }
  errno = EILSEQ;
  return -1;
}

void Walk::run(const Fname* start) {
  size_t units = 0;
  while (start[units] != 0) ++units;
  // Only '/' separates names on this system: a trailing '\' is part of the
  // directory's own name and stays.
  if (units > 1 && start[units - 1] == u'/') --units;
  Fname* wide = room(wide_, units + 2);
  std::memcpy(wide, start, units * sizeof(Fname));
  wide[units] = 0;
  wide_length_ = units;
  char* utf8 = room(utf8_, 3 * units + 2);
  bool exact = true;
  utf8_length_ = fname_to_utf8(wide, utf8, &exact);

  current_ = Current::kPath;
  // A lone surrogate names no file on this system.
  if (unusable(exact)) return;
  struct stat status;
  if (stat_path(utf8, &status) != 0) {
    report(std::strerror(errno));
    return;
  }
  if (pre_ != nullptr) pre_(path(), nullptr, &status);
  if (S_ISDIR(status.st_mode)) {
    // The start directory is entered whatever pre said.
    int fd = open_path(utf8, kDirFlags);
    if (fd >= 0) {
      enter(fd, status);
      walk_levels();  // its post comes when it is left
      return;
    }
    report(kNotReadable);
  }
  if (post_ != nullptr) post_(path(), nullptr, &status);
}

bool Walk::unusable(bool valid) {
  if (!valid) {
    current_ = Current::kRefuse;
    report(std::strerror(EILSEQ));
    return true;
  }
  if (utf8_length_ >= kPathLimit) {
    report(std::strerror(ENAMETOOLONG));
    return true;
  }
  return false;
}

void Walk::enter(int fd, const struct stat& status) {
  Level level;
  level.fd = fd;
  level.lost = false;
  level.dev = status.st_dev;
  level.ino = status.st_ino;
  level.wide_length = wide_length_;
  level.utf8_length = utf8_length_;
  level.first_name = names_used_;
  read_names(fd);
  level.next_name = level.first_name;
  level.end_names = names_used_;
  level.status = status;
  level.window = -1;
  level.window_next = 0;
  level.window_count = 0;
  levels_.push_back(level);
  ++open_handles_;
  room(wide_, wide_length_ + 2)[wide_length_] = u'/';
  room(utf8_, utf8_length_ + 2)[utf8_length_] = '/';
}

void Walk::read_names(int fd) {
  if (dents_ == nullptr) dents_.reset(new char[kDentsBytes]);
  for (;;) {
    ssize_t got = getdents64(fd, dents_.get(), kDentsBytes);
    if (got <= 0) return;  // the end, or a failure: either ends the directory
    for (ssize_t offset = 0; offset < got;) {
      const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(dents_.get() + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      size_t length = std::strlen(name);
      if (length > UINT16_MAX) continue;  // no file system makes such names
      char* slot = room(names_, names_used_ + length + 3) + names_used_;
      uint16_t stored = static_cast<uint16_t>(length);
      std::memcpy(slot, &stored, 2);
      std::memcpy(slot + 2, name, length + 1);
      names_used_ += length + 3;
    }
  }
}

void Walk::walk_levels() {
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next_name >= level.end_names) {
      leave();
      continue;
    }
    const Prefetched_Entry* ahead = read_ahead ? next_from_window(level) : nullptr;
    const char* entry = names_.data() + level.next_name;
    uint16_t length;
    std::memcpy(&length, entry, 2);
    level.next_name += length + 3u;
    visit_entry(entry + 2, length, ahead);
  }
}

const Prefetched_Entry* Walk::next_from_window(Level& level) {
  if (level.window_next == level.window_count) fill_window(level);
  if (level.window < 0 || level.window_next == level.window_count) return nullptr;
  const Window& w = *windows_[static_cast<size_t>(level.window)];
  int result = w.result_of[level.window_next++];
  return result < 0 ? nullptr : &w.results[result];
}

void Walk::fill_window(Level& level) {
  level.window_next = level.window_count = 0;
  if (level.window < 0) {
    if (!free_windows_.empty()) {
      level.window = free_windows_.back();
      free_windows_.pop_back();
    } else if (windows_.size() < kMostWindows && Prefetch_Available()) {
      windows_.push_back(std::make_unique<Window>());
      level.window = static_cast<int>(windows_.size() - 1);
    } else {
      return;  // this level is walked one by one
    }
  }
  Window& w = *windows_[static_cast<size_t>(level.window)];
  const char* names[kPrefetchWindow];
  size_t queried = 0;
  size_t at = level.next_name;
  size_t slots = 0;
  for (; slots < kPrefetchWindow && at < level.end_names; ++slots) {
    const char* entry = names_.data() + at;
    uint16_t length;
    std::memcpy(&length, entry, 2);
    at += length + 3u;
    // Names that the visit refuses are not touched ahead either.
    bool usable = level.utf8_length + 1 + length < kPathLimit && round_trips(entry + 2, length);
    w.result_of[slots] = usable ? static_cast<int>(queried) : -1;
    if (usable) names[queried++] = entry + 2;
  }
  level.window_count = slots;
  if (queried == 0) return;
  if (!Prefetch_Window(level.fd, names, queried, w.heads.get(), w.results)) {
    read_ahead = false;  // the ring failed: walk one by one from here on
    for (size_t k = 0; k < slots; ++k) w.result_of[k] = -1;
  }
}

void Walk::visit_entry(const char* name, size_t length, const Prefetched_Entry* ahead) {
  const Level& dir = levels_.back();
  const int dir_fd = dir.fd;
  size_t wide_base = dir.wide_length + 1;  // after the '/'
  size_t utf8_base = dir.utf8_length + 1;

  Fname* wide = room(wide_, wide_base + length + 1) + wide_base;
  bool ascii = true;
  for (size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x80) {
      ascii = false;
      break;
    }
    wide[i] = byte;
  }
  if (ascii) {
    wide[length] = 0;
    wide_length_ = wide_base + length;
  } else {
    wide_length_ = wide_base + utf8_to_fname(name, wide);
  }
  std::memcpy(room(utf8_, utf8_base + length + 1) + utf8_base, name, length + 1);
  utf8_length_ = utf8_base + length;

  current_ = Current::kAt;
  at_fd_ = dir_fd;
  at_name_ = name;
  // A name that is not UTF-8 has a UTF-16 form that names some other file,
  // or none: never touch it.
  if (unusable(ascii || round_trips(name, length))) return;
  struct stat status;
  if (ahead != nullptr) {
    if (ahead->stat_error != 0) {
      report(std::strerror(ahead->stat_error));
      return;
    }
    status = ahead->status;
  } else if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    report(std::strerror(errno));
    return;
  }
  ahead_ = ahead;
  int descend = pre_ != nullptr ? pre_(path(), nullptr, &status) : 1;
  ahead_ = nullptr;
  if (S_ISDIR(status.st_mode) && descend != 0) {
    int fd = open_subdirectory(dir_fd, name);
    if (fd >= 0) {
      enter(fd, status);  // may move the name stack: `name` is done with
      return;
    }
    current_ = Current::kAt;
    report(kNotReadable);
  }
  if (post_ != nullptr) post_(path(), nullptr, &status);
}

void Walk::leave() {
  size_t index = levels_.size() - 1;
  Level& level = levels_[index];
  if (index > 0 && levels_[index - 1].fd < 0 && !levels_[index - 1].lost) reopen(index - 1, level.fd);
  if (level.fd >= 0) {
    close(level.fd);
    --open_handles_;
  }
  wide_length_ = level.wide_length;
  wide_[wide_length_] = 0;
  utf8_length_ = level.utf8_length;
  utf8_[utf8_length_] = '\0';
  names_used_ = level.first_name;
  struct stat status = level.status;
  if (level.window >= 0) free_windows_.push_back(level.window);
  levels_.pop_back();
  if (post_ != nullptr) {
    current_ = Current::kPath;
    post_(path(), nullptr, &status);
  }
}

int Walk::open_subdirectory(int dir_fd, const char* name) {
  if (open_handles_ >= most_handles_) close_shallowest();
  for (;;) {
    int fd = openat(dir_fd, name, kDirFlags | O_NOFOLLOW);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !close_shallowest()) return fd;
  }
}

bool Walk::close_shallowest() {
  size_t top = levels_.size() - 1;  // the one being read stays open
  for (size_t i = first_open_; i < top; ++i) {
    if (levels_[i].fd >= 0) {
      close(levels_[i].fd);
      levels_[i].fd = -1;
      --open_handles_;
      first_open_ = i + 1;
      return true;
    }
  }
  return false;
}

void Walk::reopen(size_t index, int child_fd) {
  Level& level = levels_[index];
  int fd = child_fd >= 0 ? openat(child_fd, "..", kDirFlags) : -1;
  if (fd >= 0 && !same_directory(fd, level)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // The level below was moved away: try the level's own path.
    char* utf8 = utf8_.data();
    char kept = utf8[level.utf8_length];
    utf8[level.utf8_length] = '\0';
    fd = open_path(utf8, kDirFlags);
    utf8[level.utf8_length] = kept;
    if (fd >= 0 && !same_directory(fd, level)) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    level.lost = true;
    level.next_name = level.end_names;
    return;
  }
  level.fd = fd;
  ++open_handles_;
  if (index < first_open_) first_open_ = index;
}

}  // namespace

void ForEachFile(const Fname* start, File_Callback pre, File_Callback post) {
  if (start == nullptr || start[0] == 0 || (pre == nullptr && post == nullptr)) return;
  Walk walk(pre, post);
  walk.outer = active_walk;
  active_walk = &walk;
  walk.run(start);
  active_walk = walk.outer;
}

int is_dirstat(const struct stat* status) {
  return status != nullptr && (status->st_mode & 0xF000) == 0x4000 ? 1 : 0;
}

int is_Dirname(const Fname* name) {
  struct stat status;
  return name != nullptr && Stat(name, &status) == 0 && is_dirstat(&status) ? 1 : 0;
}

int is_Admin_Dirname(const Fname* name) {
  if (name == nullptr || name[0] != u'.') return 0;
  return name[1] == 0 || (name[1] == u'.' && name[2] == 0) ? 1 : 0;
}

void set_walk_read_ahead(bool on) { read_ahead = on; }

long Read_Head(const Fname* name, unsigned char* buf, size_t size, const unsigned char** data) {
  Walk* walk = active_walk;
  const Prefetched_Entry* ahead = walk != nullptr && name == walk->path() ? walk->current_ahead() : nullptr;
  if (ahead != nullptr && ahead->head_count != kNotRead) {
    if (ahead->head_count < 0) {
      errno = -ahead->head_count;
      return -1;
    }
    *data = ahead->head;
    return static_cast<size_t>(ahead->head_count) < size ? ahead->head_count : static_cast<long>(size);
  }
  int fd = Open_For_Reading(name);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, size);
  ::close(fd);
  *data = buf;
  return n < 0 ? 0 : n;
}

int Open_For_Reading(const Fname* name) {
  Walk* walk = active_walk;
  if (walk != nullptr && name == walk->path()) return walk->open_current();
  if (name == nullptr) {
    errno = EFAULT;
    return -1;
  }
  size_t units = 0;
  while (name[units] != 0) ++units;
  if (3 * units + 1 > open_name_capacity) {
    size_t want = 3 * units + 1 < 1024 ? 1024 : 3 * units + 1;
    void* grown = std::realloc(open_name, want);
    if (grown == nullptr) ext_array_detail::out_of_memory("file name buffer");
    open_name = static_cast<char*>(grown);
    open_name_capacity = want;
  }
  bool exact = true;
  fname_to_utf8(name, open_name, &exact);
  if (!exact) {
    errno = EILSEQ;
    return -1;
  }
  return open_for_reading(open_name);
}

}  // namespace kin
