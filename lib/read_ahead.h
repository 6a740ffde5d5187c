// Read-ahead for the walker, on one thread: the statuses, the heads of
// regular files and the listings of directories that a walk will visit
// next, in walk order.  The opens and reads of heads go through io_uring;
// statuses and listings are taken by plain calls, ahead of the walk.
//
// A cursor runs ahead of the walk over the entries left in the directories
// being read and, below them, into directories that it opens and lists
// before the walk gets there.  For each entry it queries the status and
// starts the open and the read of a regular file's head in the ring (or
// only the open, or neither, as the walk says), up to a window of entries
// in flight, so that a cold disk serves many at once.
// The walk takes each entry when it gets there, with the same results as
// queries made one by one, and enters a directory listed ahead with that
// listing.
//
// The walk says what it does (takes an entry, entered a directory, is
// leaving one); the read-ahead asks where the walk stands through
// walk_view, which is all it sees of the walk.  Before start(), without a
// ring (lib/read_ahead_ring), or once the ring failed, nothing is read
// ahead: take() gives null and the walk queries and reads by itself.
// Which files are opened and read ahead the walk says (ahead_for_file).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "lib/head_ahead.h"
#include "lib/name_list.h"
#include "lib/read_ahead_ring.h"
#include "lib/unique_fd.h"

namespace kin {

// A directory opened and listed, by the walk or ahead of it.
struct dir_listing {
  unique_fd fd;
  name_list names;
  int error = 0;  // errno of a listing that failed part-way, or 0
};

// Where the walk stands in one directory that it is reading.
struct walk_dir {
  int fd;                 // borrowed: the walk's handle of it; -1 while given up
  name_run names;         // its listing (valid until the walk moves on)
  size_t next;            // where in `names` the entries not yet visited start
  uint32_t next_ordinal;  // of the entry at `next`
  // The walk visits (queries and opens) the entries whose names have fewer
  // bytes than this; the others it refuses, and they are not touched ahead.
  size_t name_room;
};

// What the read-ahead sees of the walk it runs ahead of.
class walk_view {
 public:
  // How many directories are being read; the start directory is 0.
  virtual size_t depth() const = 0;
  virtual walk_dir dir(size_t index) const = 0;
  // How many more directory handles the walk can spare.
  virtual int spare_handles() const = 0;
  // Opens the directory `name` below `dir_fd` as the walk would, and lists
  // it into `listing`; false when it cannot be opened.
  virtual bool list_below(int dir_fd, const char* name, dir_listing& listing) = 0;
  // What to do ahead for a regular non-empty file of this status (asked in
  // walk order, as the cursor meets it).
  virtual head_ahead ahead_for_file(const struct stat& status) = 0;

 protected:
  ~walk_view() = default;
};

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
  // The walk is about to visit entry `ordinal` of the directory at `index`,
  // the last one, where it stands (dir(index).next is that entry's): queues
  // what the walk will visit next, as far as the window has room, and
  // gives the entry's status and head, after waiting for its read; null
  // when it was not read ahead.  Valid until the next take().
  const read_ahead_entry* take(size_t index, uint32_t ordinal);
  // Called after pre of entry `ordinal` of the directory at `index`, whose
  // status is `status` and which the walk enters when `enter` is set and
  // it is a directory: the listing of it read ahead, or null.  A listing
  // that is not to be entered goes, with those below it.
  dir_listing* listing_for(size_t index, uint32_t ordinal, const struct stat& status, bool enter);
  // The walk entered the directory at `index`, the last one, with `listed`
  // (from listing_for; the walk has taken its handle and names) or with a
  // listing of its own (null).
  void entered(size_t index, dir_listing* listed);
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
  // A directory listed before the walk got there.
  struct listed_dir {
    dir_listing listing;
    dev_t dev;  // of the status it was opened for
    ino_t ino;
    // Where it was met: entry `ordinal` of the directory `parent_uid`.
    uint64_t parent_uid;
    uint32_t ordinal;
    uint64_t uid;  // names it among the directories of this walk
    size_t depth;  // the index of the walk's level it becomes
    size_t name_room;
  };
  // Where the cursor stands in one directory: a level of the walk
  // (level >= 0) or a directory listed ahead (pre).
  struct frame {
    long level;
    listed_dir* pre;
    size_t at;
    uint32_t ordinal;
    uint64_t uid;
    size_t depth;
    size_t name_room;
  };
  // One entry whose status and head are being read ahead.
  struct queued {
    uint64_t uid;
    uint32_t ordinal;
    int slot;
  };

  void fill();
  void put_back();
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

}  // namespace kin
