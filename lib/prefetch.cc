// One ring per process serves every Read_Ahead (walks may run inside the
// callbacks of other walks).  Each read carries its slot as user data, so
// whichever Read_Ahead reaps a completion files it where it belongs.
//
// Statuses and opens are done here and now: the status query brings the
// inode in, after which the open costs next to nothing, and a read that
// holds its own descriptor does not depend on the directory's handle.
//
// A failing ring is torn down only after everything issued on it has come
// back, so no read lands in a buffer that has gone.  When not even that
// works, the buffers that may still be written are never freed.

#include "lib/prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/fname.h"

#ifdef KIN_HAVE_URING
#include <liburing.h>
#endif

namespace kin {

namespace {

struct Slot {
  Prefetched_Entry entry;
  int fd = -1;  // the file while its read is in flight
  bool used = false;
  bool in_flight = false;  // a read was issued and has not come back
};

using Fault = int (*)(Ring_Call);
constinit Fault ring_fault = nullptr;

[[maybe_unused]] int fault(Ring_Call call) { return ring_fault != nullptr ? ring_fault(call) : 0; }

}  // namespace

struct Read_Ahead::Slots {
  Slot slot[kPrefetchWindow];
  unsigned char* heads = nullptr;
  size_t used = 0;
  unsigned generation = 0;  // of the ring the reads go to
};

#ifdef KIN_HAVE_URING
namespace {

constinit struct io_uring ring = {};
constinit int ring_state = 0;  // 0 untried, 1 ready, -1 unavailable
constinit pid_t ring_pid = 0;  // a forked child gets no copy of the ring's memory
// Goes up when a ring is torn down: what was queued on it is lost.
constinit unsigned ring_generation = 1;
constinit unsigned issued = 0;  // reads prepared and not yet come back

bool ring_ready() {
  pid_t self = getpid();
  if (ring_pid != self) {
    ring = {};
    ring_state = 0;
    ring_pid = self;
    issued = 0;
  }
  if (ring_state == 0) {
    int rc = fault(Ring_Call::kSetup);
    if (rc == 0) rc = io_uring_queue_init(2 * kPrefetchWindow, &ring, 0);
    ring_state = rc == 0 ? 1 : -1;
  }
  return ring_state == 1;
}

void file_completion(struct io_uring_cqe* cqe) {
  Slot* slot = static_cast<Slot*>(io_uring_cqe_get_data(cqe));
  // A failed read delivers nothing, as a plain read would.
  slot->entry.head_count = cqe->res < 0 ? 0 : cqe->res;
  slot->in_flight = false;
  ::close(slot->fd);
  slot->fd = -1;
  --issued;
  io_uring_cqe_seen(&ring, cqe);
}

// Submits what is queued and files every completion that has arrived;
// with `wait`, waits for at least one first.  False when the ring fails.
bool reap(bool wait) {
  int rc = 0;
  if (io_uring_sq_ready(&ring) > 0 || wait) {
    rc = fault(wait ? Ring_Call::kWait : Ring_Call::kSubmit);
    if (rc == 0) {
      do {
        rc = io_uring_submit_and_wait(&ring, wait ? 1 : 0);
      } while (rc == -EINTR);
    }
  }
  if (rc < 0) return false;
  struct io_uring_cqe* cqe;
  while (io_uring_peek_cqe(&ring, &cqe) == 0) file_completion(cqe);
  return true;
}

// After a failure: waits for what is in flight, then lets the ring go.
// Slots whose reads never came back stay marked in flight.
void tear_down() {
  while (issued > 0 && reap(true)) {
  }
  io_uring_queue_exit(&ring);
  ring = {};
  ring_state = 0;
  issued = 0;
  ++ring_generation;
}

}  // namespace

bool Read_Ahead::available() { return ring_ready(); }

void set_ring_fault(int (*f)(Ring_Call)) {
  ring_fault = f;
  // The next set-up goes through the new hook.
  if (ring_state == 1 && issued == 0 && ring_pid == getpid()) {
    io_uring_queue_exit(&ring);
    ring = {};
    ++ring_generation;
  }
  ring_state = 0;
}

#else

namespace {
constexpr unsigned ring_generation = 0;
constexpr int ring_state = -1;
bool ring_ready() { return false; }
bool reap(bool) { return false; }
void tear_down() {}
}  // namespace

bool Read_Ahead::available() { return false; }
void set_ring_fault(int (*f)(Ring_Call)) { ring_fault = f; }

#endif

namespace {
// Buffers that a read may still land in after a ring failed beyond
// repair: kept, and reachable, for the rest of the run (the list itself is
// never destroyed, so they stay reachable at exit too).
void keep_for_good(unsigned char* buffer) {
  static auto* kept = new std::vector<unsigned char*>;
  kept->push_back(buffer);
}
}  // namespace

Read_Ahead::Read_Ahead() : slots_(std::make_unique<Slots>()) {
  ring_ready();
  slots_->generation = ring_generation;
}

Read_Ahead::~Read_Ahead() {
  drain();
  bool lost = false;
  for (Slot& slot : slots_->slot) {
    if (!slot.in_flight) continue;
    lost = true;  // issued on a ring that was torn down without it
    ::close(slot.fd);
  }
  if (lost) {
    keep_for_good(slots_->heads);
  } else {
    std::free(slots_->heads);
  }
}

size_t Read_Ahead::room() const {
  return slots_->generation == ring_generation && ring_state == 1 ? kPrefetchWindow - slots_->used : 0;
}

int Read_Ahead::queue(int dir_fd, const char* name) {
  if (room() == 0) return -1;
  if (slots_->heads == nullptr) {
    // Page-aligned: the kernel copies into such buffers faster.
    void* heads = nullptr;
    if (posix_memalign(&heads, 4096, kPrefetchWindow * kHeadBytes) != 0) return -1;
    slots_->heads = static_cast<unsigned char*>(heads);
  }
  int index = 0;
  while (slots_->slot[index].used) ++index;
  Slot& slot = slots_->slot[index];
  Prefetched_Entry& e = slot.entry;
  e.head = slots_->heads + static_cast<size_t>(index) * kHeadBytes;
  e.head_count = kNotRead;
  e.stat_error = fstatat(dir_fd, name, &e.status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  slot.used = true;
  ++slots_->used;
  if (e.stat_error != 0 || !S_ISREG(e.status.st_mode) || e.status.st_size <= 0) return index;
  int fd = open_for_reading_at(dir_fd, name);
  if (fd < 0) {
    // Out of descriptors is no answer about the file: the visit tries again.
    if (errno != EMFILE && errno != ENFILE) e.head_count = -errno;
    return index;
  }
#ifdef KIN_HAVE_URING
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == nullptr) {  // the queue is full: make room
    if (!reap(false)) {
      ::close(fd);
      tear_down();
      return index;
    }
    sqe = io_uring_get_sqe(&ring);
  }
  if (sqe == nullptr) {
    ::close(fd);
    return index;
  }
  io_uring_prep_read(sqe, fd, e.head, kHeadBytes, 0);
  io_uring_sqe_set_data(sqe, &slot);
  slot.fd = fd;
  slot.in_flight = true;
  ++issued;
#else
  ::close(fd);
#endif
  return index;
}

const Prefetched_Entry& Read_Ahead::peek(int slot) const { return slots_->slot[slot].entry; }

const Prefetched_Entry* Read_Ahead::take(int index) {
  Slot& slot = slots_->slot[index];
  // What has arrived is taken without waiting; only then is there a wait.
  if (slot.in_flight && slots_->generation == ring_generation && !reap(false)) tear_down();
  while (slot.in_flight && slots_->generation == ring_generation) {
    if (!reap(true)) tear_down();
  }
  if (slots_->generation != ring_generation) return nullptr;
  return &slot.entry;
}

void Read_Ahead::release(int index) {
  Slot& slot = slots_->slot[index];
  if (!slot.used) return;
  if (slot.in_flight && slots_->generation == ring_generation) {
    // Its buffer is handed out again only after the read is back.
    take(index);
  }
  if (slot.in_flight) return;  // lost with its ring: never reused
  slot.used = false;
  --slots_->used;
}

bool Read_Ahead::settle() {
  bool any = false;
  for (Slot& slot : slots_->slot) any |= slot.in_flight;
  if (!any) return false;
  for (size_t i = 0; i < kPrefetchWindow; ++i) {
    if (slots_->slot[i].in_flight) take(static_cast<int>(i));
  }
  return true;
}

void Read_Ahead::drain() {
  for (size_t i = 0; i < kPrefetchWindow; ++i) release(static_cast<int>(i));
}

}  // namespace kin
