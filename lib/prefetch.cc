// One ring per process serves every Read_Ahead (walks may run inside the
// callbacks of other walks).  Each read carries its slot as user data, so
// whichever Read_Ahead reaps a completion files it where it belongs.
//
// Statuses are queried here and now (the walk needs them to go on); the
// open and then the read of a regular file go through the ring.  An open
// in the ring names its directory by handle, so the walker lets no
// directory handle go while an open is in flight (settle_opens).
//
// A failing ring is torn down only after everything issued on it has come
// back, so no read lands in a buffer that has gone.  When not even that
// works, the buffers that may still be written are never freed.

#include "lib/prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/fname.h"

#ifdef KIN_HAVE_URING
#include <liburing.h>
#endif

namespace kin {

namespace {

enum class Stage : unsigned char {
  kDone,
  kOpening,  // an open is in the ring, or waits for room there (retry)
  kOpened,   // the file is open, its read waits for room in the ring
  kReading,
};

constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

struct Slot {
  Prefetched_Entry entry;
  int fd = -1;  // the file while it is open
  bool used = false;
  bool in_flight = false;  // not yet done
  Stage stage = Stage::kDone;
  bool no_atime = true;  // the open asks not to update the access time
  int dir_fd = -1;
  char name[256];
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
constinit unsigned issued = 0;  // requests prepared and not yet come back
// Slots whose next request waits for room in the ring.
std::vector<Slot*>& deferred() {
  static auto* slots = new std::vector<Slot*>;
  return *slots;
}

bool ring_ready() {
  pid_t self = getpid();
  if (ring_pid != self) {
    ring = {};
    ring_state = 0;
    ring_pid = self;
    issued = 0;
    deferred().clear();
  }
  if (ring_state == 0) {
    int rc = fault(Ring_Call::kSetup);
    if (rc == 0) rc = io_uring_queue_init(2 * kPrefetchWindow, &ring, 0);
    ring_state = rc == 0 ? 1 : -1;
  }
  return ring_state == 1;
}

void finish(Slot* slot) {
  slot->in_flight = false;
  slot->stage = Stage::kDone;
}

// Prepares the next request of `slot`; false when the ring has no room.
bool issue(Slot* slot) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == nullptr) return false;
  if (slot->stage == Stage::kOpening) {
    io_uring_prep_openat(sqe, slot->dir_fd, slot->name, kOpenFlags | (slot->no_atime ? O_NOATIME : 0), 0);
  } else {
    io_uring_prep_read(sqe, slot->fd, slot->entry.head, kHeadBytes, 0);
    slot->stage = Stage::kReading;
  }
  io_uring_sqe_set_data(sqe, slot);
  ++issued;
  return true;
}

void issue_deferred() {
  std::vector<Slot*>& waiting = deferred();
  size_t done = 0;
  while (done < waiting.size() && issue(waiting[done])) ++done;
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(done));
}

void file_completion(struct io_uring_cqe* cqe) {
  Slot* slot = static_cast<Slot*>(io_uring_cqe_get_data(cqe));
  int res = cqe->res;
  io_uring_cqe_seen(&ring, cqe);
  --issued;
  if (slot->stage == Stage::kOpening) {
    if (res >= 0) {
      slot->fd = res;
      slot->stage = Stage::kOpened;
      if (!issue(slot)) deferred().push_back(slot);
    } else if (res == -EPERM && slot->no_atime) {  // not the owner: open without O_NOATIME
      slot->no_atime = false;
      if (!issue(slot)) deferred().push_back(slot);
    } else {
      // Out of descriptors is no answer about the file: the visit tries again.
      slot->entry.head_count = res == -EMFILE || res == -ENFILE ? kNotRead : res;
      finish(slot);
    }
    return;
  }
  // A failed read delivers nothing, as a plain read would.
  slot->entry.head_count = res < 0 ? 0 : res;
  ::close(slot->fd);
  slot->fd = -1;
  finish(slot);
}

// Files every completion that has arrived.
void collect() {
  struct io_uring_cqe* cqe;
  while (io_uring_peek_cqe(&ring, &cqe) == 0) file_completion(cqe);
}

// Submits what is queued and files every completion that has arrived;
// with `wait`, waits for at least one first.  False when the ring fails.
bool reap(bool wait) {
  issue_deferred();
  wait = wait && issued > 0;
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
  collect();
  issue_deferred();
  // Reads of files whose opens just came back go out now, not with the
  // next wait.
  if (io_uring_sq_ready(&ring) > 0) {
    rc = fault(Ring_Call::kSubmit);
    if (rc == 0) {
      do {
        rc = io_uring_submit(&ring);
      } while (rc == -EINTR);
    }
    if (rc < 0) return false;
    collect();
    issue_deferred();
  }
  return true;
}

// After a failure: waits for what is in flight, then lets the ring go.
// Slots whose requests never came back stay in flight.
void tear_down() {
  while (issued > 0 && reap(true)) {
  }
  collect();  // what has come back needs no system call to be seen
  deferred().clear();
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
    if (slot.fd >= 0) ::close(slot.fd);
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
#ifdef KIN_HAVE_URING
  size_t length = std::strlen(name);
  if (length < sizeof slot.name) {
    std::memcpy(slot.name, name, length + 1);
    slot.dir_fd = dir_fd;
    slot.no_atime = true;
    slot.stage = Stage::kOpening;
    slot.in_flight = true;
    if (issue(&slot)) return index;
    deferred().push_back(&slot);
    if (!reap(false)) tear_down();
    return index;
  }
#endif
  // A name no directory entry has: the visit deals with it.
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

void Read_Ahead::settle_opens() {
  for (size_t i = 0; i < kPrefetchWindow; ++i) {
    Slot& slot = slots_->slot[i];
    while (slot.in_flight && slot.stage == Stage::kOpening && slots_->generation == ring_generation) {
      if (!reap(true)) tear_down();
    }
  }
}

void Read_Ahead::drain() {
  for (size_t i = 0; i < kPrefetchWindow; ++i) release(static_cast<int>(i));
}

}  // namespace kin
