// Read-ahead of file heads on one thread through io_uring.  The walker
// queues the entries it will visit, in the order it will visit them, and
// takes each entry's status and head when it gets there; the reads of the
// queued entries are in flight meanwhile, so a cold disk serves many at
// once.  Where there is no ring, nothing is queued and the walker does
// everything itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "lib/block.h"

namespace kin {

inline constexpr size_t kHeadBytes = kBlockBytes;
inline constexpr int kNotRead = -100000;  // head_count: nothing was read ahead
// Entries queued by one Read_Ahead at most.
inline constexpr size_t kPrefetchWindow = 64;

struct Prefetched_Entry {
  int stat_error;      // 0, or the errno of the failed status query
  struct stat status;  // valid when stat_error is 0
  int head_count;      // bytes read from the start, -errno when the open failed,
                       // kNotRead when the file was not read ahead
  unsigned char* head;
};

class Read_Ahead {
 public:
  Read_Ahead();
  // Waits for what is still in flight, then lets the buffers go.
  ~Read_Ahead();
  Read_Ahead(const Read_Ahead&) = delete;
  Read_Ahead& operator=(const Read_Ahead&) = delete;

  // True when the kernel gives an io_uring (tried once per process, and
  // again after a ring failed).
  static bool available();

  // How many more entries can be queued (0 when the ring failed).
  size_t room() const;
  // Queries the status of `name` relative to `dir_fd` without following
  // links, here and now, and for a regular non-empty file starts opening it
  // and reading up to kHeadBytes from its start.  `dir_fd` must stay open
  // until settle_opens() (or take of this slot) has returned.  Returns the slot, or -1
  // when nothing can be queued (no room, no ring, the ring failed).
  int queue(int dir_fd, const char* name);
  // The status of a queued entry (valid until it is released).
  const Prefetched_Entry& peek(int slot) const;
  // The queued entry with its head read, after waiting for that read; null
  // when the ring failed, and then nothing queued is to be used.
  const Prefetched_Entry* take(int slot);
  // Gives a slot back; its file is closed, its buffer reused.
  void release(int slot);
  // Waits for everything in flight and gives every slot back.
  void drain();
  // Waits until no open of a queued file is in flight: then the directory
  // handles may go.
  void settle_opens();
  // Waits for the reads in flight, which closes their files; the slots stay.
  // False when none was in flight.
  bool settle();

 private:
  struct Slots;
  std::unique_ptr<Slots> slots_;
};

// For tests: the ring's set-up, submissions and waits first ask `fault`,
// which returns 0 to let the call happen or -errno to fail it instead.
// Null restores the plain calls.
enum class Ring_Call { kSetup, kSubmit, kWait };
void set_ring_fault(int (*fault)(Ring_Call call));

}  // namespace kin
