// The cursor keeps, for each directory it is in, a frame: a level of the
// walk, read through walk_view (the walk may have overtaken it there, or
// given the level's handle up), or a directory it listed ahead.  Entries
// are matched to the walk's by the uid of their directory and their
// ordinal in it.  Where the walk leaves the cursor's path (pre declines a
// directory, a level's handle was given up, the ring fails) the entries it
// will not visit are let go, and the walk goes on one by one where nothing
// was read ahead.

#include "lib/read_ahead.h"

namespace kin {
namespace {

// Directories listed ahead at most.
constexpr size_t kMostListed = 64;

}  // namespace

read_ahead::read_ahead(walk_view& walk) : walk_(walk) {}

read_ahead::~read_ahead() {
  ring_.reset();  // waits for what is in flight: then the listings' handles may go
}

bool read_ahead::available() { return read_ahead_ring::available(); }

void read_ahead::start() {
  if (read_ahead_ring::available()) ring_ = std::make_unique<read_ahead_ring>();
}

// Queues, in walk order, the entries the walk will visit next, as far as
// the ring has room: those left in the directories being read and, below
// them, in directories it opens and lists ahead.
void read_ahead::fill() {
  // Refilled by halves, so that one submission carries many reads.
  if (ring_->room() < kReadAheadWindow / 2) return;
  while (ring_->room() > 0 && !frames_.empty()) {
    frame& f = frames_.back();
    name_run names;
    int dir_fd;
    if (f.pre == nullptr) {
      walk_dir level = walk_.dir(static_cast<size_t>(f.level));
      if (f.at < level.next) {  // the walk has overtaken it
        f.at = level.next;
        f.ordinal = level.next_ordinal;
      }
      names = level.names;
      dir_fd = level.fd;
    } else {
      names = f.pre->listing.names.all();
      dir_fd = f.pre->listing.fd.get();
    }
    if (f.at >= names.bytes) {
      frames_.pop_back();
      continue;
    }
    if (dir_fd < 0) return;  // a level whose handle was given up
    const listed_name entry = names.at(f.at);
    const char* name = entry.text;
    bool usable = entry.length < f.name_room;
    int slot = usable ? ring_->queue(dir_fd, name) : -1;
    if (usable && slot < 0) return;
    uint32_t ordinal = f.ordinal++;
    f.at = entry.next;
    if (slot < 0) continue;
    queued_.push_back(queued{f.uid, ordinal, slot});
    const read_ahead_entry& got = ring_->peek(slot);
    if (got.stat_error == 0 && S_ISREG(got.status.st_mode) && got.status.st_size > 0) {
      head_ahead want = walk_.ahead_for_file(got.status);
      if (want != head_ahead::kNone) ring_->start(slot, want == head_ahead::kRead);
    }
    if (got.stat_error != 0 || !S_ISDIR(got.status.st_mode) || !speculate_ || listed_.size() >= kMostListed ||
        static_cast<int>(listed_.size()) + 2 >= walk_.spare_handles()) {
      continue;
    }
    listed_dir& listed = listed_.emplace_back();
    if (!walk_.list_below(dir_fd, name, listed.listing)) {  // the visit tries again and reports it
      listed_.pop_back();
      continue;
    }
    listed.dev = got.status.st_dev;
    listed.ino = got.status.st_ino;
    listed.parent_uid = f.uid;
    listed.ordinal = ordinal;
    listed.uid = next_uid_++;
    listed.depth = f.depth + 1;
    // Its path is the directory's, '/' and the name.
    listed.name_room = f.name_room - entry.length - 1;
    frames_.push_back(frame{-1, &listed, 0, 0, listed.uid, listed.depth, listed.name_room});
  }
}

const read_ahead_entry* read_ahead::take(size_t index, uint32_t ordinal) {
  put_back();
  if (ring_ == nullptr) return nullptr;
  fill();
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

dir_listing* read_ahead::listing_for(size_t index, uint32_t ordinal, const struct stat& status, bool enter) {
  listed_dir* listed = listed_.empty() ? nullptr : find_listed(uids_[index], ordinal);
  if (S_ISDIR(status.st_mode)) speculate_ = enter;
  if (listed != nullptr &&
      (!S_ISDIR(status.st_mode) || !enter || listed->dev != status.st_dev || listed->ino != status.st_ino)) {
    drop_listed(listed);
    listed = nullptr;
  }
  return listed != nullptr ? &listed->listing : nullptr;
}

void read_ahead::entered(size_t index, dir_listing* listing) {
  // A listing handed out by listing_for is the front one's.
  listed_dir* listed = listing != nullptr ? &listed_.front() : nullptr;
  uids_.resize(index);
  uids_.push_back(listed != nullptr ? listed->uid : next_uid_++);
  if (ring_ != nullptr) {
    // The read-ahead goes on in this level where it was inside the
    // directory listed ahead (the walk took its names as they were);
    // otherwise it starts here.
    if (listed == nullptr) {
      restart();
    } else {
      for (frame& f : frames_) {
        if (f.pre == listed) {
          f.pre = nullptr;
          f.level = static_cast<long>(index);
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
read_ahead::listed_dir* read_ahead::find_listed(uint64_t uid, uint32_t ordinal) {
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
    frames_.push_back(
        frame{static_cast<long>(i), nullptr, level.next, level.next_ordinal, uids_[i], i, level.name_room});
  }
}

void read_ahead::stop() {
  queued_.clear();
  frames_.clear();
  ring_.reset();
}

}  // namespace kin
