// One ring per process serves every walk's window (walks may run inside
// the callbacks of other walks).  Each read carries its slot as user data,
// so whichever window reaps a completion files it where it belongs.
//
// Statuses are queried here and now (the walk needs them to go on); the
// open and then the read of a regular file go through the ring.  An open
// in the ring names its directory by handle, so no directory handle goes
// while an open is in flight (settle_opens).
//
// A failing ring is torn down only after everything issued on it has come
// back, so no read lands in a buffer that has gone.  When not even that
// works, the buffers that may still be written are never freed.
//
// Everything that needs liburing is in this file; without it the ring is
// never ready and has no room.

#include "lib/read_ahead_ring.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/fatal.h"
#include "lib/fname.h"
#include "lib/unique_fd.h"

#ifdef KIN_HAVE_URING
#include <liburing.h>
#endif

namespace kin {

namespace {

enum class slot_stage : unsigned char {
  kDone,
  kOpening,  // an open is in the ring, or waits for room there (retry)
  kOpened,   // the file is open, its read waits for room in the ring
  kReading,
};

struct ring_slot {
  read_ahead_entry entry;
  unique_fd fd;  // the file while it is open
  bool used = false;
  bool in_flight = false;  // not yet done
  bool read = true;        // the head is read once the file is open
  slot_stage stage = slot_stage::kDone;
  int open_flags = kReadFlags | O_NOATIME;  // of its open, as open_noatime_first makes them
  int dir_fd = -1;                          // borrowed: its directory, open until the open is back
  char name[256];
};

using fault_fn = int (*)(ring_call);
constinit fault_fn ring_fault = nullptr;

[[maybe_unused]] int fault(ring_call call) { return ring_fault != nullptr ? ring_fault(call) : 0; }

using Result_Change = int (*)(ring_result, const char*, int);
constinit Result_Change result_change = nullptr;

}  // namespace

struct read_ahead_ring::slot_table {
  ring_slot slot[kReadAheadWindow];
  unsigned char* heads = nullptr;
  size_t used = 0;
  unsigned generation = 0;  // of the ring the reads go to
};

#ifdef KIN_HAVE_URING
namespace {

constinit struct io_uring ring = {};
constinit int ring_state = 0;  // 0 untried, 1 ready, -1 unavailable
// Goes up when a ring is torn down, or left to the parent by a forked
// child: what was queued on it is lost.
constinit unsigned ring_generation = 1;
constinit unsigned issued = 0;  // requests prepared and not yet come back
// The slots whose next request waits for room in the ring.
std::vector<ring_slot*>& deferred() {
  static auto* slots = new std::vector<ring_slot*>;
  return *slots;
}

// In a forked child: the ring is the parent's (its memory is shared, its
// completions are the parent's to reap), so the child leaves it alone and
// sets up its own when it reads ahead.
void leave_ring_to_parent() {
  ring = {};
  ring_state = 0;
  issued = 0;
  ++ring_generation;
  deferred().clear();
}

bool ring_ready() {
  if (ring_state == 0) {
    // Registered with the first set-up, so that no window asks which
    // process it runs in; without it no ring is used.
    static const bool fork_safe = pthread_atfork(nullptr, nullptr, leave_ring_to_parent) == 0;
    int rc = fault(ring_call::kSetup);
    if (rc == 0) rc = fork_safe ? io_uring_queue_init(2 * kReadAheadWindow, &ring, 0) : -ENOMEM;
    ring_state = rc == 0 ? 1 : -1;
  }
  return ring_state == 1;
}

void finish(ring_slot* slot) {
  slot->in_flight = false;
  slot->stage = slot_stage::kDone;
}

// Prepares the next request of `slot`; false when the ring has no room.
bool issue(ring_slot* slot) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == nullptr) return false;
  if (slot->stage == slot_stage::kOpening) {
    io_uring_prep_openat(sqe, slot->dir_fd, slot->name, slot->open_flags, 0);
  } else {
    io_uring_prep_read(sqe, slot->fd.get(), slot->entry.head, kHeadBytes, 0);
    slot->stage = slot_stage::kReading;
  }
  io_uring_sqe_set_data(sqe, slot);
  ++issued;
  return true;
}

void issue_deferred() {
  std::vector<ring_slot*>& waiting = deferred();
  size_t done = 0;
  while (done < waiting.size() && issue(waiting[done])) ++done;
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(done));
}

void file_completion(struct io_uring_cqe* cqe) {
  ring_slot* slot = static_cast<ring_slot*>(io_uring_cqe_get_data(cqe));
  int res = cqe->res;
  io_uring_cqe_seen(&ring, cqe);
  --issued;
  if (result_change != nullptr) {
    const ring_result what = slot->stage == slot_stage::kOpening ? ring_result::kOpen : ring_result::kRead;
    int changed = result_change(what, slot->name, res);
    // A descriptor that the change puts aside is closed here.
    if (what == ring_result::kOpen && res >= 0 && changed != res) ::close(res);
    res = changed;
  }
  if (slot->stage == slot_stage::kOpening) {
    if (res >= 0 && !slot->read) {
      // Only whether it opens was asked.  (A close in the ring, or opens
      // into the ring's own table of files closed by a linked request,
      // measured no faster than this close.)
      ::close(res);
      slot->entry.head_count = kOpenedOnly;
      finish(slot);
    } else if (res >= 0) {
      slot->fd.reset(res);
      slot->stage = slot_stage::kOpened;
      if (!issue(slot)) deferred().push_back(slot);
    } else if (noatime_refused(slot->open_flags, -res)) {  // not the owner: again without it
      slot->open_flags &= ~O_NOATIME;
      if (!issue(slot)) deferred().push_back(slot);
    } else {
      // Out of descriptors is no answer about the file: the visit tries again.
      slot->entry.head_count = out_of_descriptors(-res) ? kNotRead : res;
      finish(slot);
    }
    return;
  }
  if (res == -EINTR || res == -EAGAIN) {
    // No answer about the file: the visit reads it by itself.
    slot->entry.head_count = kNotRead;
  } else {
    // A failed read is an error, as the visit's own read would report it:
    // no bytes are known.
    slot->entry.head_count = res;
    slot->entry.read_failed = res < 0;
  }
  slot->fd.reset();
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
    rc = fault(wait ? ring_call::kWait : ring_call::kSubmit);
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
    rc = fault(ring_call::kSubmit);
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
// The slots whose requests never came back stay in flight.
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

void set_ring_fault(int (*f)(ring_call)) {
  ring_fault = f;
  // The next set-up goes through the new hook.
  if (ring_state == 1 && issued == 0) {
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

void set_ring_fault(int (*f)(ring_call)) { ring_fault = f; }

#endif

void set_ring_result(int (*change)(ring_result, const char*, int)) { result_change = change; }

namespace {
// Buffers that a read may still land in after a ring failed beyond
// repair: kept, and reachable, for the rest of the run (the list itself is
// never destroyed, so they stay reachable at exit too).
void keep_for_good(unsigned char* buffer) {
  static auto* kept = new std::vector<unsigned char*>;
  kept->push_back(buffer);
}
}  // namespace

bool read_ahead_ring::available() { return ring_ready(); }

read_ahead_ring::read_ahead_ring() : slots_(std::make_unique<slot_table>()) {
  ring_ready();
  slots_->generation = ring_generation;
}

read_ahead_ring::~read_ahead_ring() {
  drain();
  // A slot still in flight was issued on a ring torn down without it (its
  // file, if open, closes with the slot).
  bool lost = false;
  for (const ring_slot& slot : slots_->slot) lost |= slot.in_flight;
  if (lost) {
    keep_for_good(slots_->heads);
  } else {
    std::free(slots_->heads);
  }
}

size_t read_ahead_ring::room() const {
  return slots_->generation == ring_generation && ring_state == 1 ? kReadAheadWindow - slots_->used : 0;
}

int read_ahead_ring::queue(int dir_fd, const char* name) {
  if (room() == 0) return -1;
  if (slots_->heads == nullptr) {
    // Page-aligned: the kernel copies into such buffers faster.
    void* heads = nullptr;
    if (posix_memalign(&heads, 4096, kReadAheadWindow * kHeadBytes) != 0) return -1;
    slots_->heads = static_cast<unsigned char*>(heads);
  }
  int index = 0;
  while (slots_->slot[index].used) ++index;
  ring_slot& slot = slots_->slot[index];
  read_ahead_entry& e = slot.entry;
  e.head = slots_->heads + static_cast<size_t>(index) * kHeadBytes;
  e.head_count = kNotRead;
  e.read_failed = false;
  e.stat_error = fstatat(dir_fd, name, &e.status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  slot.used = true;
  ++slots_->used;
  slot.dir_fd = dir_fd;
  size_t length = std::strlen(name);
  // A longer name no directory entry has: the visit deals with it.
  slot.name[0] = '\0';
  if (length < sizeof slot.name) std::memcpy(slot.name, name, length + 1);
  return index;
}

void read_ahead_ring::start(int index, bool read) {
  ring_slot& slot = slots_->slot[index];
  const read_ahead_entry& e = slot.entry;
  if (e.stat_error != 0 || !S_ISREG(e.status.st_mode) || e.status.st_size <= 0 || slot.name[0] == '\0') return;
#ifdef KIN_HAVE_URING
  if (slots_->generation != ring_generation || ring_state != 1) return;
  slot.read = read;
  slot.open_flags = kReadFlags | O_NOATIME;
  slot.stage = slot_stage::kOpening;
  slot.in_flight = true;
  if (issue(&slot)) return;
  deferred().push_back(&slot);
  if (!reap(false)) tear_down();
#else
  (void)read;
#endif
}

const read_ahead_entry& read_ahead_ring::peek(int slot) const { return slots_->slot[slot].entry; }

const read_ahead_entry* read_ahead_ring::take(int index) {
  ring_slot& slot = slots_->slot[index];
  // What has arrived is taken without waiting; only then is there a wait.
  if (slot.in_flight && slots_->generation == ring_generation && !reap(false)) tear_down();
  while (slot.in_flight && slots_->generation == ring_generation) {
    if (!reap(true)) tear_down();
  }
  if (slots_->generation != ring_generation) return nullptr;
  return &slot.entry;
}

void read_ahead_ring::release(int index) {
  ring_slot& slot = slots_->slot[index];
  if (!slot.used) return;
  if (slot.in_flight && slots_->generation == ring_generation) {
    // Its buffer is handed out again only after the read is back.
    take(index);
  }
  if (slot.in_flight) return;  // lost with its ring: never reused
  slot.used = false;
  --slots_->used;
}

bool read_ahead_ring::settle() {
  bool any = false;
  for (ring_slot& slot : slots_->slot) any |= slot.in_flight;
  if (!any) return false;
  for (size_t i = 0; i < kReadAheadWindow; ++i) {
    if (slots_->slot[i].in_flight) take(static_cast<int>(i));
  }
  return true;
}

void read_ahead_ring::settle_opens() {
  for (size_t i = 0; i < kReadAheadWindow; ++i) {
    ring_slot& slot = slots_->slot[i];
    while (slot.in_flight && slot.stage == slot_stage::kOpening && slots_->generation == ring_generation) {
      if (!reap(true)) tear_down();
    }
  }
}

void read_ahead_ring::drain() {
  for (size_t i = 0; i < kReadAheadWindow; ++i) release(static_cast<int>(i));
}

}  // namespace kin
