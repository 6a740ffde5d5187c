// Overlapped head reads for a window of directory entries, on one thread
// through io_uring.  The walker still hands entries
// to its callbacks one by one and in order; only the waiting is overlapped.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace kin {

inline constexpr size_t kHeadBytes = 10240;
inline constexpr int kNotRead = -100000;  // head_count: nothing was read ahead

struct Prefetched_Entry {
  int stat_error;     // 0, or the errno of the failed status query
  struct stat status; // valid when stat_error is 0
  int head_count;     // bytes read from the start, -errno when the open failed,
                      // kNotRead when the file was not read ahead
  unsigned char* head;
};

// True when the kernel gives an io_uring (tried once).
bool Prefetch_Available();

// Queries the status of names[0..n) relative to dirfd without following
// links, and for every regular non-empty file among them opens it, reads up
// to kHeadBytes from its start into `heads` (n * kHeadBytes bytes) and
// closes it.  n is at most kPrefetchWindow.  False when the ring failed;
// then nothing in `out` is to be used.
inline constexpr size_t kPrefetchWindow = 64;
bool Prefetch_Window(int dirfd, const char* const* names, size_t n, unsigned char* heads,
                     Prefetched_Entry* out);

}  // namespace kin
