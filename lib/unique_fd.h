// The one owner of a file descriptor: whatever holds a descriptor past the
// statement that opened it holds it in a unique_fd, so that no path out
// (an early return, a failure half-way) leaks it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kin {

// Owns one descriptor and closes it when it goes.  Move-only.  A negative
// value (-1 for none, AT_FDCWD for the working directory) is held but never
// closed.  Closing on the way out keeps errno, so a failure's errno survives
// the clean-up of the descriptors around it.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  // Hands the descriptor over; it is no longer closed here.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (errno kept) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Closes now and holds none; the result of close() (a failed close, as
  // of a full disk over NFS, is the caller's to report).  -1 with EBADF
  // when none is held.
  int close() {
    if (fd_ < 0) {
      errno = EBADF;
      return -1;
    }
    return ::close(release());
  }

 private:
  int fd_ = -1;
};

// How many descriptors the process may hold open (its soft limit), 1024
// where that cannot be read: what the holders that keep many open at once
// take their share of.
inline size_t open_files_limit() {
  struct rlimit rl;
  return ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<size_t>(rl.rlim_cur) : 1024;
}

}  // namespace kin
