// One file or two: the rule is summed up in one_file.h.
//
// The storage a local file system lies on is found from its device: a
// partition is its disk at the partition's start, a loop device the file
// (or device) behind it at the loop's offset, any other block device
// itself.  A btrfs file system shows each subvolume on a device of its own
// (major 0), so its storage is that of its first device, with the
// subvolume.  Every other device (tmpfs, a view, major 0) is its own
// storage.
#include "lib/one_file.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lib/unique_fd.h"

namespace kin {
namespace {

int statx_call(int dir_fd, const char* path, int flags, unsigned mask, struct statx* buf) {
  return ::statx(dir_fd, path, flags, mask, buf);
}
int fstatfs_call(int fd, struct statfs* buf) { return ::fstatfs(fd, buf); }
int inotify_init1_call(int flags) { return ::inotify_init1(flags); }
int inotify_add_watch_call(int fd, const char* path, uint32_t mask) { return ::inotify_add_watch(fd, path, mask); }
ssize_t pread_call(int fd, void* buf, size_t count, off_t offset) { return ::pread(fd, buf, count, offset); }

constexpr one_file_calls kKernelCalls = {statx_call, fstatfs_call, inotify_init1_call, inotify_add_watch_call,
                                         pread_call};
one_file_calls calls = kKernelCalls;
std::string sysfs = "/sys";

// Where a device's file system lies.  kOwn: the device is its own storage
// (a = the device); kDisk: a whole disk (a = its device); kFile: a file
// behind a loop device (a, b = that file's device and inode).  `offset` is
// where the file system begins there; `subvolume` the btrfs subvolume.
struct storage_key {
  enum kind_t { kOwn, kDisk, kFile } kind;
  uint64_t a, b, offset, subvolume;
  bool operator==(const storage_key&) const = default;
};

struct device_info {
  bool view;  // a file system that shows other file systems' files
  storage_key storage;
};

std::unordered_map<uint64_t, device_info> devices;

struct pair_hash {
  size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
    return std::hash<uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
  }
};
// Device pairs seen in one mount: their files are two files.
std::unordered_set<std::pair<uint64_t, uint64_t>, pair_hash> two_device_pairs;

std::pair<uint64_t, uint64_t> ordered(uint64_t a, uint64_t b) { return a < b ? std::pair{a, b} : std::pair{b, a}; }

bool is_view(uint64_t type) {
  switch (type) {
    case FUSE_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case ECRYPTFS_SUPER_MAGIC:
    case 0x61756673:  // aufs
      return true;
    default:
      return false;
  }
}

// The first line of a sysfs file, without its line end; false when it
// cannot be read.
bool read_line(const std::string& path, std::string* line) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n < 0) return false;
  line->assign(buf, static_cast<size_t>(n));
  size_t end = line->find('\n');
  if (end != std::string::npos) line->resize(end);
  return true;
}

bool read_number(const std::string& path, uint64_t* value) {
  std::string line;
  if (!read_line(path, &line) || line.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(line.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// The storage of block device `dev`, following partitions and loop devices
// (a few levels deep: a loop device on a partition of a loop device).
storage_key block_storage(uint64_t dev, int depth = 0) {
  const storage_key own{storage_key::kDisk, dev, 0, 0, 0};
  if (depth > 8) return own;
  const std::string dir =
      sysfs + "/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  uint64_t start = 0;
  if (read_number(dir + "/start", &start) && ::access((dir + "/partition").c_str(), F_OK) == 0) {
    std::string parent;
    unsigned maj = 0, min = 0;
    if (!read_line(dir + "/../dev", &parent) || std::sscanf(parent.c_str(), "%u:%u", &maj, &min) != 2) return own;
    storage_key key = block_storage(makedev(maj, min), depth + 1);
    key.offset += start * 512;
    return key;
  }
  std::string backing;
  if (!read_line(dir + "/loop/backing_file", &backing)) return own;
  uint64_t offset = 0;
  if (!read_number(dir + "/loop/offset", &offset)) return own;
  struct stat st;
  // A backing file deleted since ("NAME (deleted)") is told by nothing:
  // the loop device stays its own storage.
  if (::stat(backing.c_str(), &st) != 0) return own;
  storage_key key;
  if (S_ISBLK(st.st_mode)) {
    key = block_storage(st.st_rdev, depth + 1);
  } else if (S_ISREG(st.st_mode)) {
    key = storage_key{storage_key::kFile, st.st_dev, st.st_ino, 0, 0};
  } else {
    return own;
  }
  key.offset += offset;
  return key;
}

// A btrfs file system's storage: its first device's, with the subvolume of
// the file open at `fd`.
storage_key btrfs_storage(int fd, uint64_t dev) {
  const storage_key own{storage_key::kOwn, dev, 0, 0, 0};
  struct btrfs_ioctl_fs_info_args fs = {};
  if (::ioctl(fd, BTRFS_IOC_FS_INFO, &fs) != 0) return own;
  struct btrfs_ioctl_ino_lookup_args lookup = {};
  lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0) return own;
  for (uint64_t id = 0; id <= fs.max_id; ++id) {
    struct btrfs_ioctl_dev_info_args info = {};
    info.devid = id;
    if (::ioctl(fd, BTRFS_IOC_DEV_INFO, &info) != 0) continue;
    struct stat st;
    if (::stat(reinterpret_cast<const char*>(info.path), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    storage_key key = block_storage(st.st_rdev);
    key.subvolume = lookup.treeid;
    return key;
  }
  return own;
}

// Learns the device of the file open at `fd` (`dev`, from its status);
// 0, or the errno of a call that failed.
int learn(int fd, uint64_t dev) {
  if (devices.count(dev) != 0) return 0;
  struct statfs fs;
  if (calls.fstatfs(fd, &fs) != 0) return errno;
  const uint64_t type = static_cast<uint64_t>(static_cast<uint32_t>(fs.f_type));
  device_info info{is_view(type), storage_key{storage_key::kOwn, dev, 0, 0, 0}};
  if (!info.view) {
    if (type == BTRFS_SUPER_MAGIC)
      info.storage = btrfs_storage(fd, dev);
    else if (major(dev) != 0)
      info.storage = block_storage(dev);
  }
  devices.emplace(dev, info);
  return 0;
}

// Watches the file open at `watch_fd` and reads a byte through `read_fd`:
// whether the watch saw the read; 0, or the errno of a call that failed.
int probe(int watch_fd, int read_fd, bool* seen) {
  *seen = false;
  unique_fd watcher(calls.inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watcher.get() < 0) return errno;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", watch_fd);
  const int watch = calls.inotify_add_watch(watcher.get(), path, IN_ACCESS);
  if (watch < 0) return errno;
  // A view may serve the byte from its own cached pages, which the file
  // behind it never sees; dropping the first (it is clean) sends the read
  // through.  Only that page: the rest of a large file stays cached.
  // Whether it could is told by the event alone.
  static const long page = ::sysconf(_SC_PAGESIZE);
  (void)::posix_fadvise(read_fd, 0, page > 0 ? page : 4096, POSIX_FADV_DONTNEED);
  char byte;
  ssize_t n;
  do {
    n = calls.pread(read_fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // The read reached the file behind the view before it returned, so its
  // event, if any, is queued by now.
  alignas(struct inotify_event) char events[4096];
  ssize_t got;
  do {
    got = ::read(watcher.get(), events, sizeof events);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN ? 0 : errno;
  for (ssize_t at = 0; at < got;) {
    const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
    if (e->wd == watch && (e->mask & IN_ACCESS) != 0) *seen = true;
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
  }
  return 0;
}

uint64_t device_of(const struct statx& s) { return makedev(s.stx_dev_major, s.stx_dev_minor); }

one_file_answer failed(int error) { return one_file_answer{true, one_file_rule::kFailed, error}; }

}  // namespace

one_file_answer tell_one_file(int fd_a, int fd_b, bool probe_asked) {
  struct statx a, b;
  const unsigned mask = STATX_BASIC_STATS | STATX_MNT_ID;
  if (calls.statx(fd_a, "", AT_EMPTY_PATH, mask, &a) != 0) return failed(errno);
  if (calls.statx(fd_b, "", AT_EMPTY_PATH, mask, &b) != 0) return failed(errno);
  const uint64_t dev_a = device_of(a), dev_b = device_of(b);
  if (dev_a == dev_b) {
    return a.stx_ino == b.stx_ino ? one_file_answer{true, one_file_rule::kSameInode, 0}
                                  : one_file_answer{false, one_file_rule::kOtherInode, 0};
  }
  if ((a.stx_mask & b.stx_mask & STATX_MNT_ID) != 0 && a.stx_mnt_id == b.stx_mnt_id) {
    two_device_pairs.insert(ordered(dev_a, dev_b));
    return one_file_answer{false, one_file_rule::kSameMount, 0};
  }
  if (int e = learn(fd_a, dev_a); e != 0) return failed(e);
  if (int e = learn(fd_b, dev_b); e != 0) return failed(e);
  const device_info& da = devices.at(dev_a);
  const device_info& db = devices.at(dev_b);
  if (da.view || db.view) {
    if (a.stx_ino == b.stx_ino && a.stx_size == b.stx_size && a.stx_ctime.tv_sec == b.stx_ctime.tv_sec &&
        a.stx_ctime.tv_nsec == b.stx_ctime.tv_nsec)
      return one_file_answer{true, one_file_rule::kSameStatus, 0};
    if (!probe_asked) return one_file_answer{false, one_file_rule::kUnprobed, 0};
    // A read through a view reaches the file behind it; a read of a local
    // file reaches no view.  So a view is read while the other is watched.
    bool seen = false;
    if (db.view) {
      if (int e = probe(fd_a, fd_b, &seen); e != 0) return failed(e);
    }
    if (!seen && da.view) {
      if (int e = probe(fd_b, fd_a, &seen); e != 0) return failed(e);
    }
    return seen ? one_file_answer{true, one_file_rule::kProbeSeen, 0}
                : one_file_answer{false, one_file_rule::kProbeUnseen, 0};
  }
  if (da.storage == db.storage && a.stx_ino == b.stx_ino) return one_file_answer{true, one_file_rule::kSameStorage, 0};
  return one_file_answer{false, one_file_rule::kOtherFiles, 0};
}

bool one_file(int fd_a, int fd_b) { return tell_one_file(fd_a, fd_b).one; }

device_pair devices_tell(uint64_t dev_a, uint64_t dev_b) {
  if (dev_a == dev_b) return device_pair::kByInode;
  if (two_device_pairs.count(ordered(dev_a, dev_b)) != 0) return device_pair::kTwoFiles;
  auto a = devices.find(dev_a);
  auto b = devices.find(dev_b);
  if (a == devices.end() || b == devices.end()) return device_pair::kUnknown;
  if (a->second.view || b->second.view) return device_pair::kAskFiles;
  return a->second.storage == b->second.storage ? device_pair::kByInode : device_pair::kTwoFiles;
}

void forget_devices() {
  devices.clear();
  two_device_pairs.clear();
}

void set_one_file_calls(const one_file_calls* c) {
  calls = kKernelCalls;
  if (c == nullptr) return;
  if (c->statx != nullptr) calls.statx = c->statx;
  if (c->fstatfs != nullptr) calls.fstatfs = c->fstatfs;
  if (c->inotify_init1 != nullptr) calls.inotify_init1 = c->inotify_init1;
  if (c->inotify_add_watch != nullptr) calls.inotify_add_watch = c->inotify_add_watch;
  if (c->pread != nullptr) calls.pread = c->pread;
}

void set_one_file_sysfs(const char* root) { sysfs = root != nullptr ? root : "/sys"; }

}  // namespace kin
