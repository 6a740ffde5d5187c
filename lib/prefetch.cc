#include "lib/prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef KIN_HAVE_URING
#include <liburing.h>
#endif

namespace kin {

#ifdef KIN_HAVE_URING
namespace {

constinit struct io_uring ring = {};
constinit int ring_state = 0;  // 0 untried, 1 ready, -1 unavailable
constinit pid_t ring_pid = 0;   // a forked child gets no copy of the ring's memory

constexpr int kNoOpen = -2147483647 - 1;  // no open was submitted
constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Submits what is queued and collects `count` completions into results[]
// by their user data.  False when the ring fails.
bool complete(unsigned count, int* results) {
  if (count == 0) return true;
  int rc;
  do {
    rc = io_uring_submit_and_wait(&ring, count);
  } while (rc == -EINTR);
  if (rc < 0) return false;
  for (unsigned done = 0; done < count;) {
    struct io_uring_cqe* cqe;
    rc = io_uring_wait_cqe(&ring, &cqe);
    if (rc == -EINTR) continue;
    if (rc < 0) return false;
    results[io_uring_cqe_get_data64(cqe)] = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    ++done;
  }
  return true;
}

}  // namespace

bool Prefetch_Available() {
  pid_t self = getpid();
  if (ring_state == 0 || ring_pid != self) {
    ring = {};
    ring_state = io_uring_queue_init(2 * kPrefetchWindow, &ring, 0) == 0 ? 1 : -1;
    ring_pid = self;
  }
  return ring_state == 1;
}

bool Prefetch_Window(int dirfd, const char* const* names, size_t n, unsigned char* heads,
                     Prefetched_Entry* out) {
  if (!Prefetch_Available() || n > kPrefetchWindow) return false;
  int res[kPrefetchWindow];
  int fds[kPrefetchWindow];

  // Status of every entry, here and now: on a warm cache a direct query
  // costs less than a trip through the ring.
  for (size_t i = 0; i < n; ++i)
    res[i] = fstatat(dirfd, names[i], &out[i].status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;

  // Open the regular non-empty files; the access time is left alone where
  // the kernel allows it.
  unsigned opens = 0;
  for (size_t i = 0; i < n; ++i) {
    out[i].head = heads + i * kHeadBytes;
    out[i].head_count = kNotRead;
    fds[i] = -1;
    if (res[i] < 0) {
      out[i].stat_error = -res[i];
      continue;
    }
    out[i].stat_error = 0;
    if (!S_ISREG(out[i].status.st_mode) || out[i].status.st_size <= 0) continue;
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_openat(sqe, dirfd, names[i], kOpenFlags | O_NOATIME, 0);
    io_uring_sqe_set_data64(sqe, i);
    ++opens;
  }
  for (size_t i = 0; i < n; ++i) res[i] = kNoOpen;
  if (!complete(opens, res)) return false;
  unsigned retries = 0;
  for (size_t i = 0; i < n; ++i) {
    if (res[i] == -EPERM) {  // not the owner: open without O_NOATIME
      struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      io_uring_prep_openat(sqe, dirfd, names[i], kOpenFlags, 0);
      io_uring_sqe_set_data64(sqe, i);
      ++retries;
    }
  }
  if (!complete(retries, res)) return false;

  // One read from the start of each opened file.
  unsigned reads = 0;
  for (size_t i = 0; i < n; ++i) {
    if (res[i] == kNoOpen) continue;
    if (res[i] < 0) {
      out[i].head_count = res[i];
      continue;
    }
    fds[i] = res[i];
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_read(sqe, fds[i], out[i].head, kHeadBytes, 0);
    io_uring_sqe_set_data64(sqe, i);
    ++reads;
  }
  int read_res[kPrefetchWindow];
  bool ok = complete(reads, read_res);
  for (size_t i = 0; i < n; ++i) {
    if (fds[i] < 0) continue;
    if (ok) out[i].head_count = read_res[i] < 0 ? 0 : read_res[i];
    ::close(fds[i]);
  }
  return ok;
}

#else

bool Prefetch_Available() { return false; }
bool Prefetch_Window(int, const char* const*, size_t, unsigned char*, Prefetched_Entry*) { return false; }

#endif

}  // namespace kin
