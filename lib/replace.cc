#include "lib/replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "lib/fatal.h"

namespace kin {
namespace {

bool unnamed_files = true;

// ".BASE.XXXXXX" beside `path`, XXXXXX six random letters, the base cut so
// that any file system takes the name.
std::string hidden_name(const std::string& path) {
  size_t cut = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  // With path "/etc/hosts", cut is 5 and the result is "/etc/.hosts.XXXXXX". The last component is
  // at most 1 + 200 + 7 = 208 bytes, below the usual limit of 255.
  std::string name = path.substr(0, cut) + "." + path.substr(cut, 200) + ".XXXXXX";
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    uint64_t v =
        static_cast<uint64_t>(::getpid()) * 2654435761u + ++counter * 40503u + static_cast<uint64_t>(time(nullptr));
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(v >>= 5);
  }
  for (size_t i = 0; i < sizeof bytes; ++i) name[name.size() - 6 + i] = kLetters[bytes[i] % 62];
  return name;
}

// Calls `attempt` with fresh hidden names beside `target`, signals held,
// until it gives anything but EEXIST (the name is taken), at most 101
// times; what it gave last (0 or an error number).
template <class Attempt>
int on_free_hidden_name(const std::string& target, Attempt attempt) {
  for (int tries = 0;; ++tries) {
    std::string temp = hidden_name(target);
    signals_held hold;
    int err = attempt(temp);
    if (err != EEXIST || tries == 100) return err;
  }
}

}  // namespace

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The mask can be read only by setting it, hence the two calls. A mask of 022 gives 0644.
mode_t umask_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::string backup_name(const std::string& path) { return path + "~"; }

// O_NONBLOCK keeps the open itself from waiting, as it would on a FIFO with no peer; it is cleared
// afterwards so later reads and writes block as usual.
int open_without_waiting(const char* path, int flags) {
  int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    int now = ::fcntl(fd, F_GETFL);
    if (now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  return fd;
}

namespace {

// One look at where `name` leads; kLookAgain when the kernel's view and the
// walk of the links disagree, which the name changing between the two
// (another run creating or replacing the file) also gives.
constexpr int kLookAgain = -100;
constexpr int kTargetLooks = 20;

int find_target_once(const char* name, write_target* t) {
  unique_fd reached(::open(name, O_PATH | O_CLOEXEC));
  struct stat kernel;
  if (reached.get() < 0 && errno != ENOENT) return errno;
  if (reached.get() >= 0 && ::fstat(reached.get(), &kernel) != 0) return errno;
  bool exists = reached.get() >= 0;
  if (exists && S_ISDIR(kernel.st_mode)) return EISDIR;
  if (exists && !S_ISREG(kernel.st_mode)) {
    t->kind = target_kind::kDirect;
    t->status = kernel;
    return 0;
  }
  std::string path = name;
  for (int hops = 0;; ++hops) {
    if (::lstat(path.c_str(), &t->status) != 0) {
      if (errno != ENOENT) return errno;
      if (exists) return kLookAgain;
      t->kind = target_kind::kNewFile;
      t->path = path;
      return 0;
    }
    if (!S_ISLNK(t->status.st_mode)) {
      if (!exists || !S_ISREG(t->status.st_mode) || !same_inode(t->status, kernel)) return kLookAgain;
      t->kind = target_kind::kRegular;
      t->path = path;
      return 0;
    }
    if (hops == 40) return ELOOP;
    std::string link(static_cast<size_t>(t->status.st_size > 0 ? t->status.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
      if (n < 0) return errno;
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    if (!link.empty() && link[0] == '/')
      path = link;
    else if (path.find('/') == std::string::npos)
      path = link;
    else
      path = directory_of(path) + "/" + link;
  }
}

}  // namespace

int find_target(const char* name, write_target* t) {
  // A disagreement that lasts is a name that leads to a file the links do
  // not reach (an open file through /proc, deleted or out of reach).
  for (int tries = 0; tries < kTargetLooks; ++tries) {
    int err = find_target_once(name, t);
    if (err != kLookAgain) return err;
  }
  return kUnnamed;
}

signals_held::signals_held() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &old_);
}

// Restoring the saved mask, not unblocking, lets holds nest: the one inside on_free_hidden_name
// ends while place_over's still blocks.
signals_held::~signals_held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

staged_file::~staged_file() {
  fd_.reset();
  drop_name();
}

void set_unnamed_files(bool on) { unnamed_files = on; }

int staged_file::create(const std::string& target, mode_t mode) {
  if (unnamed_files) {
    fd_.reset(::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_.get() >= 0) {
      // It is named later through /proc; without /proc it could not be.
      if (::access(proc_name().c_str(), F_OK) == 0 && ::fstat(fd_.get(), &status_) == 0) return 0;
      // These three errors mean that the file system or kernel lacks O_TMPFILE, so a named file is
      // tried instead; other errors are returned.
      fd_.reset();
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return errno;
    }
  }
  return on_free_hidden_name(target, [this](const std::string& temp) {
    fd_.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd_.get() < 0) return errno;
    int err = ::fstat(fd_.get(), &status_) != 0                               ? errno
              : set_temporary_file(temporary::kStaged, temp.c_str(), status_) ? 0
                                                                              : ENAMETOOLONG;
    if (err != 0) {
      ::unlink(temp.c_str());
      fd_.reset();
      return err;
    }
    temp_ = temp;
    return 0;
  });
}

int staged_file::close(const std::string& target) {
  if (temp_.empty()) {
    int err = on_free_hidden_name(target, [this](const std::string& temp) {
      // Recorded before the link exists, and cleared if linking fails, since on EEXIST the name
      // belongs to another file. The descriptor must still be open here, as the link is made
      // through its /proc entry.
      if (!set_temporary_file(temporary::kStaged, temp.c_str(), status_)) return ENAMETOOLONG;
      if (::linkat(AT_FDCWD, proc_name().c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = temp;
        return 0;
      }
      int failed = errno;
      clear_temporary_file(temporary::kStaged);
      return failed;
    });
    if (err != 0) return err;
  }
  return fd_.close() == 0 ? 0 : errno;
}

int staged_file::place_new(const std::string& path) {
  signals_held hold;
  // Unlike rename, link fails with EEXIST if something has appeared at path. On failure temp_
  // stays set, so the destructor still removes the hidden file.
  if (::link(temp_.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temp_.c_str());
  placed();
  return 0;
}

int staged_file::place_over(const std::string& path, const struct stat& old, const std::string* backup, int* kept) {
  std::string aside;  // a second hidden name of the old file, while it has one
  signals_held hold;
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) return errno == ENOENT ? kReplaced : errno;
  if (!same_inode(now, old)) return kReplaced;
  *kept = 0;
  if (backup != nullptr) {
    *kept = on_free_hidden_name(path, [&](const std::string& temp) {
      if (::link(path.c_str(), temp.c_str()) != 0) return errno;
      aside = temp;
      return 0;
    });
  }
  if (::rename(temp_.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (!aside.empty()) ::unlink(aside.c_str());
    return err;
  }
  placed();
  if (aside.empty()) return 0;
  if (::rename(aside.c_str(), backup->c_str()) != 0) {
    *kept = errno;
    ::unlink(aside.c_str());
    return 0;
  }
  // Where the step back already was a name of the old file, the rename
  // did nothing and left the second name as it was.
  if (::lstat(aside.c_str(), &now) == 0 && same_inode(now, old)) ::unlink(aside.c_str());
  return 0;
}

std::string staged_file::proc_name() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

void staged_file::placed() {
  clear_temporary_file(temporary::kStaged);
  temp_.clear();
}

void staged_file::drop_name() {
  if (temp_.empty()) return;
  signals_held hold;
  struct stat now;
  // The inode check spares a different file that has since taken the hidden name.
  if (::lstat(temp_.c_str(), &now) == 0 && same_inode(now, status_)) ::unlink(temp_.c_str());
  placed();
}

// A rename or link survives a crash reliably only after its directory is synced. This is best
// effort: failures are ignored.
void sync_directory(const std::string& path) {
  unique_fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

}  // namespace kin
