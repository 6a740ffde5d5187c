// One ring per process serves every walk's window (walks may run inside
// the callbacks of other walks).  Each read carries its slot as user data,
// so whichever window reaps a completion files it where it belongs.
//
// Statuses are queried here and now (the walk needs them to go on); the
// open and then the read of a regular file go through the ring.  An open
// in the ring names its directory by handle, so no directory handle goes
// while an open is in flight (settle_opens).
//
// The cursor keeps, for each directory it is in, a frame: a level of the
// walk, read through walk_view (the walk may have overtaken it there, or
// given the level's handle up), or a directory it listed ahead.  Entries
// are matched to the walk's by the uid of their directory and their
// ordinal in it.  Where the walk leaves the cursor's path (pre declines a
// directory, a level's handle was given up, the ring fails) the entries it
// will not visit are let go, and the walk goes on one by one where nothing
// was read ahead.
//
// A failing ring is torn down only after everything issued on it has come
// back, so no read lands in a buffer that has gone.  When not even that
// works, the buffers that may still be written are never freed.

#include "lib/read_ahead.h"

#include <fcntl.h>
#include <pthread.h>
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

// Directories listed ahead at most.
constexpr size_t kMostListed = 64;

struct Slot {
  read_ahead_entry entry;
  unique_fd fd;  // the file while it is open
  bool used = false;
  bool in_flight = false;  // not yet done
  Stage stage = Stage::kDone;
  bool no_atime = true;  // the open asks not to update the access time
  int dir_fd = -1;  // borrowed: its directory, open until the open is back
  char name[256];
};

using Fault = int (*)(ring_call);
constinit Fault ring_fault = nullptr;

[[maybe_unused]] int fault(ring_call call) { return ring_fault != nullptr ? ring_fault(call) : 0; }

using Result_Change = int (*)(ring_result, const char*, int);
constinit Result_Change result_change = nullptr;

}  // namespace

// The window's slots: each holds one queued entry, its status, and its
// head once read.
class read_ahead_ring {
 public:
  read_ahead_ring();
  // Waits for what is still in flight, then lets the buffers go.
  ~read_ahead_ring();
  read_ahead_ring(const read_ahead_ring&) = delete;
  read_ahead_ring& operator=(const read_ahead_ring&) = delete;

  // How many more entries can be queued (0 when the ring failed).
  size_t room() const;
  // Queries the status of `name` relative to `dir_fd` without following
  // links, here and now, and for a regular non-empty file starts opening it
  // and reading up to kHeadBytes from its start.  `dir_fd` must stay open
  // until settle_opens() (or take of this slot) has returned.  Returns the
  // slot, or -1 when nothing can be queued (no room, the ring failed).
  int queue(int dir_fd, const char* name);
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
  struct Slots;
  std::unique_ptr<Slots> slots_;
};

struct read_ahead_ring::Slots {
  Slot slot[kReadAheadWindow];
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
// Slots whose next request waits for room in the ring.
std::vector<Slot*>& deferred() {
  static auto* slots = new std::vector<Slot*>;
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

void finish(Slot* slot) {
  slot->in_flight = false;
  slot->stage = Stage::kDone;
}

// Prepares the next request of `slot`; false when the ring has no room.
bool issue(Slot* slot) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == nullptr) return false;
  if (slot->stage == Stage::kOpening) {
    io_uring_prep_openat(sqe, slot->dir_fd, slot->name, kReadFlags | (slot->no_atime ? O_NOATIME : 0), 0);
  } else {
    io_uring_prep_read(sqe, slot->fd.get(), slot->entry.head, kHeadBytes, 0);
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
  if (result_change != nullptr) {
    const ring_result what = slot->stage == Stage::kOpening ? ring_result::kOpen : ring_result::kRead;
    int changed = result_change(what, slot->name, res);
    // A descriptor that the change puts aside is closed here.
    if (what == ring_result::kOpen && res >= 0 && changed != res) ::close(res);
    res = changed;
  }
  if (slot->stage == Stage::kOpening) {
    if (res >= 0) {
      slot->fd.reset(res);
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

read_ahead_ring::read_ahead_ring() : slots_(std::make_unique<Slots>()) {
  ring_ready();
  slots_->generation = ring_generation;
}

read_ahead_ring::~read_ahead_ring() {
  drain();
  // A slot still in flight was issued on a ring torn down without it (its
  // file, if open, closes with the slot).
  bool lost = false;
  for (const Slot& slot : slots_->slot) lost |= slot.in_flight;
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
  Slot& slot = slots_->slot[index];
  read_ahead_entry& e = slot.entry;
  e.head = slots_->heads + static_cast<size_t>(index) * kHeadBytes;
  e.head_count = kNotRead;
  e.read_failed = false;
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

const read_ahead_entry& read_ahead_ring::peek(int slot) const { return slots_->slot[slot].entry; }

const read_ahead_entry* read_ahead_ring::take(int index) {
  Slot& slot = slots_->slot[index];
  // What has arrived is taken without waiting; only then is there a wait.
  if (slot.in_flight && slots_->generation == ring_generation && !reap(false)) tear_down();
  while (slot.in_flight && slots_->generation == ring_generation) {
    if (!reap(true)) tear_down();
  }
  if (slots_->generation != ring_generation) return nullptr;
  return &slot.entry;
}

void read_ahead_ring::release(int index) {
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

bool read_ahead_ring::settle() {
  bool any = false;
  for (Slot& slot : slots_->slot) any |= slot.in_flight;
  if (!any) return false;
  for (size_t i = 0; i < kReadAheadWindow; ++i) {
    if (slots_->slot[i].in_flight) take(static_cast<int>(i));
  }
  return true;
}

void read_ahead_ring::settle_opens() {
  for (size_t i = 0; i < kReadAheadWindow; ++i) {
    Slot& slot = slots_->slot[i];
    while (slot.in_flight && slot.stage == Stage::kOpening && slots_->generation == ring_generation) {
      if (!reap(true)) tear_down();
    }
  }
}

void read_ahead_ring::drain() {
  for (size_t i = 0; i < kReadAheadWindow; ++i) release(static_cast<int>(i));
}

read_ahead::read_ahead(walk_view& walk) : walk_(walk) {}

read_ahead::~read_ahead() {
  ring_.reset();  // waits for what is in flight: then the listings' handles may go
}

bool read_ahead::available() { return ring_ready(); }

void read_ahead::start() {
  if (ring_ready()) ring_ = std::make_unique<read_ahead_ring>();
}

// Queues, in walk order, the entries the walk will visit next, as far as
// the ring has room: those left in the directories being read and, below
// them, in directories it opens and lists ahead.
void read_ahead::fill() {
  // Refilled by halves, so that one submission carries many reads.
  if (ring_ == nullptr || ring_->room() < kReadAheadWindow / 2) return;
  const char* walk_names = walk_.names();
  while (ring_->room() > 0 && !frames_.empty()) {
    frame& f = frames_.back();
    const char* names;
    size_t end;
    int dir_fd;
    if (f.pre == nullptr) {
      walk_dir level = walk_.dir(static_cast<size_t>(f.level));
      if (f.at < level.next) {  // the walk has overtaken it
        f.at = level.next;
        f.ordinal = level.next_ordinal;
      }
      names = walk_names;
      end = level.end;
      dir_fd = level.fd;
    } else {
      names = f.pre->names.data();
      end = f.pre->used;
      dir_fd = f.pre->fd.get();
    }
    if (f.at >= end) {
      frames_.pop_back();
      continue;
    }
    if (dir_fd < 0) return;  // a level whose handle was given up
    const char* entry = names + f.at;
    uint16_t length;
    std::memcpy(&length, entry, 2);
    const char* name = entry + 2;
    bool usable = walk_.visits(f.utf8_length, name, length);
    int slot = usable ? ring_->queue(dir_fd, name) : -1;
    if (usable && slot < 0) return;
    uint32_t ordinal = f.ordinal++;
    f.at += length + 3u;
    if (slot < 0) continue;
    queued_.push_back(queued{f.uid, ordinal, slot});
    const read_ahead_entry& got = ring_->peek(slot);
    if (got.stat_error != 0 || !S_ISDIR(got.status.st_mode) || !speculate_ || listed_.size() >= kMostListed ||
        static_cast<int>(listed_.size()) + 2 >= walk_.spare_handles()) {
      continue;
    }
    listed_dir& listed = listed_.emplace_back();
    listed.used = 0;
    if (!walk_.list_below(dir_fd, name, listed)) {  // the visit tries again and reports it
      listed_.pop_back();
      continue;
    }
    listed.dev = got.status.st_dev;
    listed.ino = got.status.st_ino;
    listed.parent_uid = f.uid;
    listed.ordinal = ordinal;
    listed.uid = next_uid_++;
    listed.depth = f.depth + 1;
    listed.utf8_length = f.utf8_length + 1 + length;
    frames_.push_back(frame{-1, &listed, 0, 0, listed.uid, listed.depth, listed.utf8_length});
  }
}

const read_ahead_entry* read_ahead::take(size_t index, uint32_t ordinal) {
  taken_ = -1;
  if (ring_ == nullptr) return nullptr;
  int slot = take_queued(uids_[index], ordinal);
  // Not read ahead while the window is more than half full: the read-ahead
  // lost its way (names it does not touch, a level given up); it starts
  // again after this entry.
  if (slot < 0) {
    if (ring_->room() < kReadAheadWindow / 2) restart();
    return nullptr;
  }
  const read_ahead_entry* entry = ring_->take(slot);
  if (entry == nullptr) {
    stop();  // the ring failed: the walk goes one by one from here on
    return nullptr;
  }
  taken_ = slot;
  return entry;
}

void read_ahead::put_back() {
  if (taken_ >= 0 && ring_ != nullptr) ring_->release(taken_);
  taken_ = -1;
}

listed_dir* read_ahead::listing_for(size_t index, uint32_t ordinal, const struct stat& status, bool enter) {
  listed_dir* listed = listed_.empty() ? nullptr : find_listed(uids_[index], ordinal);
  if (S_ISDIR(status.st_mode)) speculate_ = enter;
  if (listed != nullptr &&
      (!S_ISDIR(status.st_mode) || !enter || listed->dev != status.st_dev || listed->ino != status.st_ino)) {
    drop_listed(listed);
    listed = nullptr;
  }
  return listed;
}

void read_ahead::entered(size_t index, listed_dir* listed) {
  uids_.resize(index);
  uids_.push_back(listed != nullptr ? listed->uid : next_uid_++);
  if (ring_ != nullptr) {
    // The read-ahead goes on in this level where it was inside the
    // directory listed ahead; otherwise it starts here.
    if (listed == nullptr) {
      restart();
    } else {
      size_t first = walk_.dir(index).next;
      for (frame& f : frames_) {
        if (f.pre == listed) {
          f.pre = nullptr;
          f.level = static_cast<long>(index);
          f.at += first;
        }
      }
    }
  }
  if (listed != nullptr) listed_.pop_front();
}

void read_ahead::leaving(size_t index) {
  // Nothing is left to read ahead in it.
  for (size_t k = 0; k < frames_.size(); ++k) {
    if (frames_[k].pre == nullptr && frames_[k].level >= static_cast<long>(index)) {
      frames_.resize(k);
      break;
    }
  }
  uids_.resize(index);
}

void read_ahead::settle_opens() {
  if (ring_ != nullptr) ring_->settle_opens();
}

bool read_ahead::free_descriptors() { return ring_ != nullptr && ring_->settle(); }

bool read_ahead::give_up_listed() {
  if (listed_.empty()) return false;
  while (!listed_.empty()) discard_front();
  return true;
}

// The slot of an entry read ahead, or -1.  Entries queued before it are
// ones the walk has passed by: their slots go back.
int read_ahead::take_queued(uint64_t uid, uint32_t ordinal) {
  size_t i = 0;
  while (i < queued_.size() && (queued_[i].uid != uid || queued_[i].ordinal != ordinal)) ++i;
  if (i == queued_.size()) return -1;
  for (size_t k = 0; k < i; ++k) ring_->release(queued_[k].slot);
  int slot = queued_[i].slot;
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<long>(i) + 1);
  return slot;
}

// The directory of that entry listed ahead, or null.  Those listed
// before it are ones the walk has passed by.
listed_dir* read_ahead::find_listed(uint64_t uid, uint32_t ordinal) {
  size_t i = 0;
  while (i < listed_.size() && (listed_[i].parent_uid != uid || listed_[i].ordinal != ordinal)) ++i;
  if (i == listed_.size()) return nullptr;
  while (i-- > 0) discard_front();
  return &listed_.front();
}

// Drops the front directory listed ahead, and what was being read ahead
// inside it.
void read_ahead::discard_front() {
  listed_dir* listed = &listed_.front();
  for (size_t k = 0; k < frames_.size(); ++k) {
    if (frames_[k].pre == listed) {
      frames_.resize(k);
      break;
    }
  }
  settle_opens();
  listed_.pop_front();
}

// A directory listed ahead that the walk does not enter goes, with the
// directories listed ahead below it.
void read_ahead::drop_listed(listed_dir* listed) {
  size_t depth = listed->depth;
  discard_front();
  while (!listed_.empty() && listed_.front().depth > depth) discard_front();
}

// After the walk entered a directory that was not listed ahead, what was
// read ahead comes later in walk order than its entries: the read-ahead
// starts again from where the walk stands.
void read_ahead::restart() {
  for (const queued& q : queued_) ring_->release(q.slot);
  queued_.clear();
  give_up_listed();
  frames_.clear();
  for (size_t i = 0; i < walk_.depth(); ++i) {
    walk_dir level = walk_.dir(i);
    frames_.push_back(frame{static_cast<long>(i), nullptr, level.next, level.next_ordinal, uids_[i], i, level.utf8_length});
  }
}

void read_ahead::stop() {
  queued_.clear();
  frames_.clear();
  ring_.reset();
}

}  // namespace kin
