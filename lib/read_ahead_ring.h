// The read-ahead's window of entries in flight, on one io_uring per
// process: statuses queried at once, the opens and head reads of regular
// files in the ring.  Built without liburing, or where the kernel refuses a
// ring, it has no room and queues nothing.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>

#include "lib/block.h"

namespace kin {

inline constexpr size_t kHeadBytes = kBlockBytes;
inline constexpr int kNotRead = -100000;     // head_count: nothing was read ahead
inline constexpr int kOpenedOnly = -100001;  // head_count: opened and closed again, nothing read
// Entries in flight at most.
inline constexpr size_t kReadAheadWindow = 64;

// What was read ahead for one entry.
struct read_ahead_entry {
  int stat_error;      // 0, or the errno of the failed status query
  struct stat status;  // valid when stat_error is 0
  int head_count;      // bytes read from the start, -errno when the open or the
                       // read failed, kNotRead when the file was not read ahead,
                       // kOpenedOnly when it was only opened
  bool read_failed;    // with a head_count below 0: the read failed, not the open
  unsigned char* head;
};

// The window's slots: each holds one queued entry, its status, and its
// head once read.
class read_ahead_ring {
 public:
  read_ahead_ring();
  // Waits for what is still in flight, then lets the buffers go.
  ~read_ahead_ring();
  read_ahead_ring(const read_ahead_ring&) = delete;
  read_ahead_ring& operator=(const read_ahead_ring&) = delete;

  // True when the kernel gives an io_uring (tried once per process, and
  // again after a ring failed).
  static bool available();

  // How many more entries can be queued (0 when the ring failed).
  size_t room() const;
  // Queries the status of `name` relative to `dir_fd` without following
  // links, here and now.  Returns the slot, or -1 when nothing can be
  // queued (no room, the ring failed).
  int queue(int dir_fd, const char* name);
  // For a queued regular non-empty file: starts opening it and, with
  // `read`, reading up to kHeadBytes from its start; without, the file is
  // closed again once open (its head_count then says whether it opened).
  // `dir_fd` must stay open until settle_opens() (or take of this slot)
  // has returned.
  void start(int slot, bool read);
  // The status of a queued entry (valid until it is released).
  const read_ahead_entry& peek(int slot) const;
  // The queued entry with its head read, after waiting for that read; null
  // when the ring failed, and then nothing queued is to be used.
  const read_ahead_entry* take(int slot);
  // Gives a slot back; its file is closed, its buffer reused.
  void release(int slot);
  // Waits for everything in flight and gives every slot back.
  void drain();
  // Waits until no open of a queued file is in flight.
  void settle_opens();
  // Waits for the reads in flight, which closes their files; the slots stay.
  // False when none was in flight.
  bool settle();

 private:
  struct slot_table;
  std::unique_ptr<slot_table> slots_;
};

// For tests: the ring's set-up, submissions and waits first ask `fault`,
// which returns 0 to let the call happen or -errno to fail it instead.
// Null restores the plain calls.
enum class ring_call { kSetup, kSubmit, kWait };
void set_ring_fault(int (*fault)(ring_call call));

// For tests: each open and read that comes back from the ring, for the
// entry `name`, is filed with the result that `change` gives for it (the
// kernel's `result`: a descriptor or a count, or -errno).  Null: as it came.
enum class ring_result { kOpen, kRead };
void set_ring_result(int (*change)(ring_result what, const char* name, int result));

}  // namespace kin
