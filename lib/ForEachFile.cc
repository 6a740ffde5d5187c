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
// ones met on the way down.  A level that cannot be found again is
// reported as a directory that cannot be read, and its entries not yet
// visited are left out.
//
// Beside the UTF-16 path handed to the callbacks the walker keeps the same
// path in the bytes the kernel takes.
//
// A listing that fails part-way is reported (the kernel's text, through
// the callback, after the directory's own call) and its directory ends
// with the entries read before the failure.
//
// Reading ahead (lib/read_ahead): the walk tells its read-ahead what it does
// and takes each entry's status and head from it where it has them, and
// enters a directory listed ahead with that listing; it closes no
// directory handle while an open in the ring may name it.  Everything the
// read-ahead does not have, the walk queries and reads by itself.

#include "lib/ForEachFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "lib/fatal.h"
#include "lib/owner_read.h"
#include "lib/read_ahead.h"
#include "lib/storename.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A path must stay below this many UTF-8 bytes to fit the name store.
constexpr size_t kPathLimit = kNameStoreBlock;
constexpr int kMostDirHandles = 256;
constexpr size_t kDentsBytes = 64 * 1024;
constexpr const char* kNotReadable = "directory not readable";

// One directory being enumerated.
struct walk_level {
  unique_fd fd;  // none while closed
  bool lost;     // could not be opened again; its enumeration has ended
  dev_t dev;
  ino_t ino;
  size_t wide_length;  // its path, without the '/' after it
  size_t utf8_length;
  size_t first_name;  // its entries on the name stack
  size_t next_name;
  size_t end_names;
  struct stat status;     // for its post call
  uint32_t next_ordinal;  // of the entry at next_name
};

ssize_t plain_getdents(int fd, void* buffer, size_t size) { return getdents64(fd, buffer, size); }
constinit getdents_fn getdents_call = plain_getdents;

// What open_fname_for_reading may use for the path handed to the running callback.
enum class current_open { kAt, kPath, kRefuse };

// Makes `v` hold at least `n` items and returns its storage.
template <class T>
T* room(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n > 2 * v.size() ? n : 2 * v.size());
  return v.data();
}

bool same_directory(int fd, const walk_level& level) {
  struct stat now;
  return fstat(fd, &now) == 0 && now.st_dev == level.dev && now.st_ino == level.ino;
}

class tree_walk final : private walk_view, private walk_entry {
 public:
  explicit tree_walk(walk_visitor& visitor);
  tree_walk(const tree_walk&) = delete;
  tree_walk& operator=(const tree_walk&) = delete;

  void run(const Fname* start);
  int open_current() const;
  // Lets go of descriptors held by reads ahead; false if none were held.
  bool free_descriptors() { return read_ahead_.free_descriptors(); }
  // What was read ahead for `name`, when it is the name being handed to
  // the visitor's visit at this moment; else null.
  const read_ahead_entry* ahead_for(const Fname* name) const;
  // The path of the entry being visited (also the walk_entry's name).
  const Fname* name() const override { return wide_.data(); }

  tree_walk* outer = nullptr;  // the walk this one runs inside, if any

 private:
  // What the read-ahead sees of the walk.
  size_t depth() const override { return levels_.size(); }
  walk_dir dir(size_t index) const override;
  int spare_handles() const override { return most_handles_ - open_handles_; }
  bool list_below(int dir_fd, const char* name, dir_listing& listing) override;
  head_ahead ahead_for_file(const struct stat& status) override;

  // The entry handed to the visitor.
  const char* path() const override { return utf8_.data(); }
  const struct stat& status() const override { return *status_; }
  int open() const override;
  long read_head(unsigned char* buf, size_t size, const unsigned char** data) const override;
  long open_head(size_t size, const unsigned char** data) const override;
  long check_head(size_t size, const unsigned char** data) const override;
  long ahead_head(size_t size, const unsigned char** data) const override;
  // Tells the visitor of the entry of this status; whether to enter it.
  bool visit(const struct stat& status);

  void report(const char* text, const struct stat* status = nullptr) { visitor_.refused(name(), text, status); }
  // Reports a name that cannot be given to the kernel as it stands (a start
  // name that names no file, or a path as long as the name store's limit);
  // true if so.
  bool unusable(bool valid);
  void enter(unique_fd fd, const struct stat& status, dir_listing* listed);
  // Appends the entries of the directory `fd` to `names`: 0, or the errno
  // of a listing that failed part-way.
  int read_names(int fd, name_list& names);
  void walk_levels();
  void visit_entry(const char* name, size_t length, uint32_t ordinal, const read_ahead_entry* ahead);
  void leave();
  // Closes a level's handle, once no open read ahead names it.
  void close_level(walk_level& level);
  unique_fd open_subdirectory(int dir_fd, const char* name);
  bool close_shallowest();
  void reopen(size_t index, int child_fd);

  walk_visitor& visitor_;
  const struct stat* status_ = nullptr;  // of the entry being visited
  mutable owner_read_check owner_read_;
  std::vector<Fname> wide_{std::vector<Fname>(512)};
  size_t wide_length_ = 0;
  std::vector<char> utf8_{std::vector<char>(1024)};
  size_t utf8_length_ = 0;
  // Entry names of all levels, each level's after its parent's.  This and
  // the kernel's buffer are only made when a directory is entered.
  name_list names_;
  std::vector<walk_level> levels_;
  std::unique_ptr<char[]> dents_;
  int open_handles_ = 0;
  int most_handles_;
  size_t first_open_ = 0;  // levels below this index are all closed
  current_open current_ = current_open::kPath;
  int at_fd_ = -1;
  const char* at_name_ = nullptr;
  const read_ahead_entry* ahead_ = nullptr;  // read-ahead of the visited entry
  // After the levels, so that it goes first: its opens in flight may name
  // their handles.
  read_ahead read_ahead_{*this};
};

// The innermost walk running (see ForEachFile.h); each walk keeps the one
// it runs inside.
constinit tree_walk* active_walk = nullptr;

tree_walk::tree_walk(walk_visitor& visitor) : visitor_(visitor) {
  // Keep most of the process's handles free for the callbacks.
  struct rlimit limit;
  most_handles_ = kMostDirHandles;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur / 4 < static_cast<rlim_t>(kMostDirHandles)) {
    most_handles_ = limit.rlim_cur / 4 < 4 ? 4 : static_cast<int>(limit.rlim_cur / 4);
  }
}

walk_dir tree_walk::dir(size_t index) const {
  const walk_level& level = levels_[index];
  // An entry's path is the level's, '/' and its name (see unusable()).
  return walk_dir{level.fd.get(), names_.run(level.first_name, level.end_names), level.next_name - level.first_name,
                  level.next_ordinal, kPathLimit - level.utf8_length - 1};
}

bool tree_walk::list_below(int dir_fd, const char* name, dir_listing& listing) {
  listing.fd.reset(openat(dir_fd, name, kDirFlags | O_NOFOLLOW));
  if (listing.fd.get() < 0) return false;
  listing.error = read_names(listing.fd.get(), listing.names);
  return true;
}

head_ahead tree_walk::ahead_for_file(const struct stat& status) { return visitor_.ahead_for(status); }

int tree_walk::open_current() const {
  switch (current_) {
    case current_open::kAt:
      return open_for_reading_at(at_fd_, at_name_);
    case current_open::kPath:
      return open_for_reading(utf8_.data());
    case current_open::kRefuse:
      break;
  }
  errno = EILSEQ;
  return -1;
}

const read_ahead_entry* tree_walk::ahead_for(const Fname* name) const {
  if (ahead_ == nullptr || name == nullptr) return nullptr;
  for (size_t i = 0; i < wide_length_; ++i) {
    if (name[i] != wide_[i]) return nullptr;
  }
  return name[wide_length_] == 0 ? ahead_ : nullptr;
}

void tree_walk::run(const Fname* start) {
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

  current_ = current_open::kPath;
  // A start name that str2Fname cannot have made names no file.
  if (unusable(exact)) return;
  struct stat status;
  if (stat_path(utf8, &status) != 0) {
    report(std::strerror(errno));
    return;
  }
  visit(status);
  if (S_ISDIR(status.st_mode)) {
    // The start directory is entered whatever the visitor said.
    unique_fd fd(open_path(utf8, kDirFlags));
    if (fd.get() >= 0) {
      if (visitor_.reads_ahead()) read_ahead_.start();
      enter(std::move(fd), status, nullptr);
      walk_levels();  // its post comes when it is left
      return;
    }
    if (out_of_descriptors(errno)) out_of_descriptors_end(Fname2str(name()));
    report(kNotReadable, &status);
  }
  visitor_.left(name(), status);
}

bool tree_walk::unusable(bool valid) {
  if (!valid) {
    current_ = current_open::kRefuse;
    report(std::strerror(EILSEQ));
    return true;
  }
  if (utf8_length_ >= kPathLimit) {
    report(std::strerror(ENAMETOOLONG));
    return true;
  }
  return false;
}

void tree_walk::enter(unique_fd fd, const struct stat& status, dir_listing* listed) {
  walk_level level;
  level.fd = std::move(fd);
  level.lost = false;
  level.dev = status.st_dev;
  level.ino = status.st_ino;
  level.wide_length = wide_length_;
  level.utf8_length = utf8_length_;
  level.first_name = names_.bytes();
  int error;
  if (listed != nullptr) {
    names_.add(listed->names.all());
    error = listed->error;
  } else {
    error = read_names(level.fd.get(), names_);
  }
  level.next_name = level.first_name;
  level.end_names = names_.bytes();
  level.status = status;
  level.next_ordinal = 0;
  levels_.push_back(std::move(level));
  ++open_handles_;
  read_ahead_.entered(levels_.size() - 1, listed);
  // A listing cut short by an error is reported, never taken for the end.
  if (error != 0) report(std::strerror(error), &status);
  room(wide_, wide_length_ + 2)[wide_length_] = u'/';
  room(utf8_, utf8_length_ + 2)[utf8_length_] = '/';
}

int tree_walk::read_names(int fd, name_list& names) {
  if (dents_ == nullptr) dents_.reset(new char[kDentsBytes]);
  for (;;) {
    ssize_t got = getdents_call(fd, dents_.get(), kDentsBytes);
    if (got == 0) return 0;
    if (got < 0) return errno;
    for (ssize_t offset = 0; offset < got;) {
      const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(dents_.get() + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      size_t length = std::strlen(name);
      if (length > name_list::kLongestName) continue;  // no file system makes such names
      names.add(name, length);
    }
  }
}

void tree_walk::walk_levels() {
  while (!levels_.empty()) {
    walk_level& level = levels_.back();
    if (level.next_name >= level.end_names) {
      leave();
      continue;
    }
    const listed_name entry = names_.all().at(level.next_name);
    const read_ahead_entry* ahead = read_ahead_.take(levels_.size() - 1, level.next_ordinal);
    level.next_name = entry.next;
    uint32_t ordinal = level.next_ordinal++;
    visit_entry(entry.text, entry.length, ordinal, ahead);
  }
}

void tree_walk::visit_entry(const char* name, size_t length, uint32_t ordinal, const read_ahead_entry* ahead) {
  const size_t index = levels_.size() - 1;
  const walk_level& dir = levels_[index];
  const int dir_fd = dir.fd.get();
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

  current_ = current_open::kAt;
  at_fd_ = dir_fd;
  at_name_ = name;
  // The entry's bytes are the kernel's own, whatever they are.
  if (unusable(true)) return;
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
  const bool descend = visit(status);
  ahead_ = nullptr;
  dir_listing* listed = read_ahead_.listing_for(index, ordinal, status, descend);
  if (S_ISDIR(status.st_mode) && descend) {
    if (listed != nullptr) {
      enter(std::move(listed->fd), status, listed);
      return;
    }
    unique_fd fd = open_subdirectory(dir_fd, name);
    if (fd.get() >= 0) {
      enter(std::move(fd), status, nullptr);  // may move the name stack: `name` is done with
      return;
    }
    current_ = current_open::kAt;
    // Without descriptors the rest of the walk would be lost as well.
    if (out_of_descriptors(errno)) out_of_descriptors_end(Fname2str(this->name()));
    report(kNotReadable, &status);
  }
  visitor_.left(this->name(), status);
}

void tree_walk::leave() {
  size_t index = levels_.size() - 1;
  walk_level& level = levels_[index];
  if (index > 0 && levels_[index - 1].fd.get() < 0 && !levels_[index - 1].lost) reopen(index - 1, level.fd.get());
  if (level.fd.get() >= 0) close_level(level);
  wide_length_ = level.wide_length;
  wide_[wide_length_] = 0;
  utf8_length_ = level.utf8_length;
  utf8_[utf8_length_] = '\0';
  names_.cut(level.first_name);
  struct stat status = level.status;
  read_ahead_.leaving(index);
  levels_.pop_back();
  current_ = current_open::kPath;
  visitor_.left(name(), status);
}

void tree_walk::close_level(walk_level& level) {
  read_ahead_.settle_opens();
  level.fd.reset();
  --open_handles_;
}

unique_fd tree_walk::open_subdirectory(int dir_fd, const char* name) {
  if (open_handles_ + read_ahead_.listed_handles() >= most_handles_) close_shallowest();
  for (;;) {
    unique_fd fd(openat(dir_fd, name, kDirFlags | O_NOFOLLOW));
    if (fd.get() >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    if (!free_descriptors() && !close_shallowest() && !read_ahead_.give_up_listed()) return fd;
  }
}

bool tree_walk::close_shallowest() {
  size_t top = levels_.size() - 1;  // the one being read stays open
  for (size_t i = first_open_; i < top; ++i) {
    if (levels_[i].fd.get() >= 0) {
      close_level(levels_[i]);
      first_open_ = i + 1;
      return true;
    }
  }
  return false;
}

void tree_walk::reopen(size_t index, int child_fd) {
  walk_level& level = levels_[index];
  unique_fd fd(child_fd >= 0 ? openat(child_fd, "..", kDirFlags) : -1);
  if (fd.get() >= 0 && !same_directory(fd.get(), level)) fd.reset();
  if (fd.get() < 0) {
    // The level below was moved away: try the level's own path.
    char* utf8 = utf8_.data();
    char kept = utf8[level.utf8_length];
    utf8[level.utf8_length] = '\0';
    fd.reset(open_path(utf8, kDirFlags));
    utf8[level.utf8_length] = kept;
    if (fd.get() >= 0 && !same_directory(fd.get(), level)) fd.reset();
  }
  if (fd.get() < 0) {
    level.lost = true;
    level.next_name = level.end_names;
    // Said with the level's own path: it is cut there for the call.
    Fname kept_wide = wide_[level.wide_length];
    char kept_utf8 = utf8_[level.utf8_length];
    wide_[level.wide_length] = 0;
    utf8_[level.utf8_length] = '\0';
    current_ = current_open::kPath;
    report(kNotReadable, &level.status);
    wide_[level.wide_length] = kept_wide;
    utf8_[level.utf8_length] = kept_utf8;
    return;
  }
  level.fd = std::move(fd);
  ++open_handles_;
  if (index < first_open_) first_open_ = index;
}

// What was read ahead for the entry being visited, when it holds its head
// or its failed open or read; else null.
const read_ahead_entry* head_read_ahead(const read_ahead_entry* ahead) {
  return ahead != nullptr && ahead->head_count != kNotRead ? ahead : nullptr;
}

long head_of(const read_ahead_entry* ahead, size_t size, const unsigned char** data) {
  *data = ahead->head;
  return static_cast<size_t>(ahead->head_count) < size ? ahead->head_count : static_cast<long>(size);
}

// Opens through `open` (-1 with errno); where descriptors ran out, the
// files that the read-ahead of `walk` and of the walks around it hold
// open are let go first, and without any to let go the run ends.
template <class Open>
int open_with_room(tree_walk* walk, const Fname* name, Open open) {
  int fd = open();
  // Files that the read-ahead holds open must not cost an open its file.
  for (tree_walk* w = walk; fd < 0 && out_of_descriptors(errno) && w != nullptr; w = w->outer) {
    if (w->free_descriptors()) fd = open();
  }
  if (fd < 0 && out_of_descriptors(errno)) out_of_descriptors_end(Fname2str(name));
  return fd;
}

// read_file_head, with what was read ahead (or null) and the open to make
// without it.
template <class Open>
long read_head_with(const read_ahead_entry* ahead, unsigned char* buf, size_t size, const unsigned char** data,
                    Open open) {
  if (ahead != nullptr && ahead->head_count != kOpenedOnly) {
    if (ahead->head_count >= 0) return head_of(ahead, size, data);
    errno = -ahead->head_count;
    return ahead->read_failed ? kHeadNotRead : kHeadNotOpened;
  }
  unique_fd fd(open());
  if (fd.get() < 0) return kHeadNotOpened;
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, size);
  } while (n < 0 && errno == EINTR);
  *data = buf;
  return n < 0 ? kHeadNotRead : n;
}

// open_file_head, likewise.
template <class Open>
long open_head_with(const read_ahead_entry* ahead, size_t size, const unsigned char** data, Open open) {
  if (ahead != nullptr) {
    if (ahead->head_count >= 0) return head_of(ahead, size, data);
    if (ahead->head_count == kOpenedOnly || ahead->read_failed) return kHeadOpened;
    errno = -ahead->head_count;
    return kHeadNotOpened;
  }
  unique_fd fd(open());
  return fd.get() < 0 ? kHeadNotOpened : kHeadOpened;
}

bool tree_walk::visit(const struct stat& status) {
  status_ = &status;
  const bool descend = visitor_.visit(*this);
  status_ = nullptr;
  return descend;
}

int tree_walk::open() const {
  tree_walk* self = const_cast<tree_walk*>(this);
  return open_with_room(self, name(), [self] { return self->open_current(); });
}

long tree_walk::read_head(unsigned char* buf, size_t size, const unsigned char** data) const {
  return read_head_with(head_read_ahead(ahead_), buf, size, data, [this] { return open(); });
}

long tree_walk::open_head(size_t size, const unsigned char** data) const {
  return open_head_with(head_read_ahead(ahead_), size, data, [this] { return open(); });
}

long tree_walk::ahead_head(size_t size, const unsigned char** data) const {
  const read_ahead_entry* ahead = head_read_ahead(ahead_);
  return ahead != nullptr && ahead->head_count >= 0 ? head_of(ahead, size, data) : kHeadNotRead;
}

long tree_walk::check_head(size_t size, const unsigned char** data) const {
  if (const read_ahead_entry* ahead = head_read_ahead(ahead_))
    return open_head_with(ahead, size, data, [] { return -1; });
  // The caller's own file that its owner may read, where nothing but the
  // modes decides, needs no call.
  if (current_ != current_open::kRefuse && owner_read_.readable(*status_, utf8_.data())) return kHeadOpened;
  int checked = -1;
  switch (current_) {
    case current_open::kAt:
      checked = ::faccessat(at_fd_, at_name_, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
      break;
    case current_open::kPath:
      checked = ::faccessat(AT_FDCWD, utf8_.data(), R_OK, AT_EACCESS);
      break;
    case current_open::kRefuse:
      errno = EILSEQ;
      break;
  }
  return checked == 0 ? kHeadOpened : kHeadNotOpened;
}

}  // namespace

void walk_tree(const Fname* start, walk_visitor& visitor) {
  if (start == nullptr || start[0] == 0) return;
  tree_walk walk(visitor);
  walk.outer = active_walk;
  active_walk = &walk;
  walk.run(start);
  active_walk = walk.outer;
}

bool callback_visitor::visit(const walk_entry& entry) {
  return pre_ == nullptr || pre_(entry.name(), nullptr, &entry.status()) != 0;
}

void callback_visitor::refused(const Fname* name, const char* reason, const struct stat*) {
  (pre_ != nullptr ? pre_ : post_)(name, reason, nullptr);
}

void callback_visitor::left(const Fname* name, const struct stat& status) {
  if (post_ != nullptr) post_(name, nullptr, &status);
}

head_ahead callback_visitor::ahead_for(const struct stat& status) {
  return rule_ != nullptr ? rule_(&status) : head_ahead::kRead;
}

void ForEachFile(const Fname* start, File_Callback pre, File_Callback post) {
  if (pre == nullptr && post == nullptr) return;
  callback_visitor visitor(pre, post);
  walk_tree(start, visitor);
}

int is_dirstat(const struct stat* status) { return status != nullptr && (status->st_mode & 0xF000) == 0x4000 ? 1 : 0; }

int is_Dirname(const Fname* name) {
  struct stat status;
  return name != nullptr && Stat(name, &status) == 0 && is_dirstat(&status) ? 1 : 0;
}

int is_Admin_Dirname(const Fname* name) {
  if (name == nullptr || name[0] != u'.') return 0;
  return name[1] == 0 || (name[1] == u'.' && name[2] == 0) ? 1 : 0;
}

void set_getdents_call(getdents_fn call) { getdents_call = call != nullptr ? call : plain_getdents; }

namespace {

// What the walk read ahead for `name`, if it is the name being handed to
// its visitor's visit: its head, or its failed open or read; null when
// nothing of that was read ahead.
const read_ahead_entry* head_ahead_for(const Fname* name) {
  tree_walk* walk = active_walk;
  return head_read_ahead(walk != nullptr ? walk->ahead_for(name) : nullptr);
}

}  // namespace

long read_file_head(const Fname* name, unsigned char* buf, size_t size, const unsigned char** data) {
  return read_head_with(head_ahead_for(name), buf, size, data, [name] { return open_fname_for_reading(name); });
}

long open_file_head(const Fname* name, size_t size, const unsigned char** data) {
  return open_head_with(head_ahead_for(name), size, data, [name] { return open_fname_for_reading(name); });
}

int open_fname_for_reading(const Fname* name) {
  tree_walk* walk = active_walk;
  return open_with_room(walk, name, [walk, name] {
    if (walk != nullptr && name == walk->name()) return walk->open_current();
    return open_for_reading(name);
  });
}

}  // namespace kin
