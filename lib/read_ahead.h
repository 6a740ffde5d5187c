// Read-ahead for the walker, on one thread through io_uring: the statuses,
// the heads of regular files and the listings of directories that a walk
// will visit next, in walk order.
//
// A cursor runs ahead of the walk over the entries left in the directories
// being read and, below them, into directories that it opens and lists
// before the walk gets there.  For each entry it queries the status and
// starts the open and the read of a regular file's head in the ring, up to
// a window of entries in flight, so that a cold disk serves many at once.
// The walk takes each entry when it gets there, with the same results as
// queries made one by one, and enters a directory listed ahead with that
// listing.
//
// The walk says what it does (entered a directory, took an entry, is
// leaving); the read-ahead asks where the walk stands through walk_view.
// Before start(), without a ring, or once the ring failed, nothing is read
// ahead: take() gives null and the walk queries and reads by itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "lib/block.h"
#include "lib/unique_fd.h"

namespace kin {

inline constexpr size_t kHeadBytes = kBlockBytes;
inline constexpr int kNotRead = -100000;  // head_count: nothing was read ahead
// Entries in flight at most.
inline constexpr size_t kReadAheadWindow = 64;

struct read_ahead_entry {
  int stat_error;      // 0, or the errno of the failed status query
  struct stat status;  // valid when stat_error is 0
  int head_count;      // bytes read from the start, -errno when the open or the
                       // read failed, kNotRead when the file was not read ahead
  bool read_failed;    // with a head_count below 0: the read failed, not the open
  unsigned char* head;
};

// One directory that the walk is reading, as the read-ahead sees it.
struct walk_dir {
  int fd;                 // borrowed: the walk's handle of it; -1 while given up
  size_t next;            // its entries not yet visited: from `next` to `end`
  size_t end;             // in the walk's name stack
  uint32_t next_ordinal;  // of the entry at `next`
  size_t utf8_length;     // of its path
};

// A directory that the read-ahead opened and listed before the walk got
// there.
struct listed_dir {
  unique_fd fd;
  dev_t dev;  // of the status it was opened for
  ino_t ino;
  int error;                // errno of a listing that failed part-way, or 0
  std::vector<char> names;  // its entries as on the name stack, `used` bytes
  size_t used;
  // Where it was met: entry `ordinal` of the directory `parent_uid`.
  uint64_t parent_uid;
  uint32_t ordinal;
  uint64_t uid;  // names it among the directories of this walk
  size_t depth;  // the index of the walk's level it becomes
  size_t utf8_length;
};

// What the read-ahead asks of the walk it runs ahead of.
class walk_view {
 public:
  // How many directories are being read; the start directory is 0.
  virtual size_t depth() const = 0;
  virtual walk_dir dir(size_t index) const = 0;
  // The name stack: each entry a 2-byte length, the name's bytes, a NUL.
  virtual const char* names() const = 0;
  // How many more directory handles the walk can spare.
  virtual int spare_handles() const = 0;
  // Whether the walk will query and open the entry `name` (`length` bytes)
  // of a directory whose path has `dir_utf8_length` bytes; names it refuses
  // are not touched ahead either.
  virtual bool visits(size_t dir_utf8_length, const char* name, size_t length) const = 0;
  // Opens the directory `name` below `dir_fd` as the walk would, and lists
  // it into listed.fd, .names, .used and .error; false when it cannot be
  // opened.
  virtual bool list_below(int dir_fd, const char* name, listed_dir& listed) = 0;

 protected:
  ~walk_view() = default;
};

// The slots of the window in the ring (read_ahead.cc).
class read_ahead_ring;

class read_ahead {
 public:
  explicit read_ahead(walk_view& walk);
  // Waits for what is still in flight, then lets the listings and buffers go.
  ~read_ahead();
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;

  // True when the kernel gives an io_uring (tried once per process, and
  // again after a ring failed).
  static bool available();

  // Starts reading ahead when a ring can be had; call it before the walk
  // enters its start directory.
  void start();
  // Queues what the walk will visit next, as far as the window has room;
  // called before the walk moves to its next entry.
  void fill();
  // The walk has moved to entry `ordinal` of the directory at `index`: its
  // status and head, after waiting for its read; null when it was not read
  // ahead.  Valid until put_back().
  const read_ahead_entry* take(size_t index, uint32_t ordinal);
  // The entry taken last is done with.
  void put_back();
  // Called after pre of entry `ordinal` of the directory at `index`, whose
  // status is `status` and which the walk enters when `enter` is set and
  // it is a directory: the listing of it read ahead, or null.  A listing
  // that is not to be entered goes, with those below it.
  listed_dir* listing_for(size_t index, uint32_t ordinal, const struct stat& status, bool enter);
  // The walk entered the directory at `index`, the last one, with `listed`
  // (from listing_for; the walk has taken its handle and names) or with a
  // listing of its own (null).
  void entered(size_t index, listed_dir* listed);
  // The walk is leaving the directory at `index`, the last one.
  void leaving(size_t index);

  // Directory handles held by listings read ahead.
  int listed_handles() const { return static_cast<int>(listed_.size()); }
  // Waits until no open of a queued file is in flight: then the walk's
  // directory handles may go.
  void settle_opens();
  // Waits for the reads in flight, which close their files; false when
  // none was in flight.
  bool free_descriptors();
  // Lets every listing read ahead go, for their handles; false if none.
  bool give_up_listed();

 private:
  // Where the cursor stands in one directory: a level of the walk
  // (level >= 0) or a directory listed ahead (pre).
  struct frame {
    long level;
    listed_dir* pre;
    size_t at;
    uint32_t ordinal;
    uint64_t uid;
    size_t depth;
    size_t utf8_length;
  };
  // One entry whose status and head are being read ahead.
  struct queued {
    uint64_t uid;
    uint32_t ordinal;
    int slot;
  };

  int take_queued(uint64_t uid, uint32_t ordinal);
  listed_dir* find_listed(uint64_t uid, uint32_t ordinal);
  void discard_front();
  void drop_listed(listed_dir* listed);
  void restart();
  void stop();

  walk_view& walk_;
  // The uid of each directory the walk is in.
  std::vector<uint64_t> uids_;
  uint64_t next_uid_ = 1;
  // The directories listed ahead, in walk order; their handles go after
  // the ring is done with them.
  std::deque<listed_dir> listed_;
  std::unique_ptr<read_ahead_ring> ring_;
  // The entries in flight in walk order, and where the cursor stands.
  std::deque<queued> queued_;
  std::vector<frame> frames_;
  int taken_ = -1;  // the slot handed out by take()
  // List directories ahead only once pre has entered the last one met (-l
  // declines them all: nothing below its directories is touched).
  bool speculate_ = false;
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
