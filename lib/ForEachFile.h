// Depth-first directory walker.  Tells a visitor of every name before
// anything below it and after everything below it, the start name
// included, and asks it what to read ahead.  Entries below the start name
// are queried without following links, so a link is never entered; the
// start name itself is followed.  ForEachFile is the same walk with two
// callbacks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "lib/fname.h"
#include "lib/head_ahead.h"

namespace kin {

// An entry as the walk hands it to its visitor: valid during the call only.
class walk_entry {
 public:
  // Its path, as the walk forms it (see ForEachFile), in UTF-16 units and
  // in the bytes the kernel takes; both held in the walk's buffers.
  virtual const Fname* name() const = 0;
  virtual const char* path() const = 0;
  virtual const struct stat& status() const = 0;
  // Opens it for reading (see open_for_reading), relative to the directory
  // being read; -1 with errno.
  virtual int open() const = 0;
  // What read_file_head and open_file_head give for it (below), with what
  // the walk has read ahead for it.
  virtual long read_head(unsigned char* buf, size_t size, const unsigned char** data) const = 0;
  virtual long open_head(size_t size, const unsigned char** data) const = 0;
  // As open_head, but where nothing was read ahead it only checks that
  // the file could be opened for reading (faccessat with the effective
  // ids, not following a link), which costs a third of an open and a
  // close, or, for the caller's own file whose owner may read it where
  // the modes alone decide, costs no call (lib/owner_read.h):
  // kHeadOpened, or kHeadNotOpened with errno.  A check and an open can
  // disagree where something decides at the open itself (a security
  // module, fanotify, a FUSE or network server).
  virtual long check_head(size_t size, const unsigned char** data) const = 0;
  // The head the read-ahead read for it (its length, up to `size`, with
  // *data set), or kHeadNotRead when it read none; makes no call.
  virtual long ahead_head(size_t size, const unsigned char** data) const = 0;

 protected:
  ~walk_entry() = default;
};

// What a walk tells the one who asked for it, and what it asks them.  The
// visitor holds its own state; the walk holds none of it.
class walk_visitor {
 public:
  // An entry, before anything below it; the start name too.  Its result
  // decides whether a directory below the start name is entered (the
  // start directory is entered whatever it says).
  virtual bool visit(const walk_entry& entry) = 0;
  // An entry that cannot be handled, with the reason: its status could not
  // be queried (the kernel's text; nothing else is told of it), its name
  // cannot be given to the kernel, or, after its visit, a directory that
  // cannot be listed ("directory not readable") or whose listing failed
  // part-way (the kernel's text).  `status` is the entry's where it is
  // known (a directory), else null.
  virtual void refused(const Fname* name, const char* reason, const struct stat* status) = 0;
  // An entry after everything below it: every entry visited, a file right
  // after its visit.
  virtual void left(const Fname* name, const struct stat& status) {
    (void)name;
    (void)status;
  }
  // What the read-ahead does for a regular file that is not empty, asked
  // in walk order as far ahead as it runs (perhaps twice for one file); a
  // wrong guess costs only time (see lib/head_ahead.h).
  virtual head_ahead ahead_for(const struct stat& status) {
    (void)status;
    return head_ahead::kRead;
  }
  // Whether the walk reads ahead at all (statuses, listings and heads, a
  // window of entries in flight, where the kernel allows it).  What the
  // visitor is told is the same either way.
  virtual bool reads_ahead() const { return true; }

 protected:
  ~walk_visitor() = default;
};

// Walks the tree at `start` (copied; one trailing '/' dropped), telling
// `visitor`.  Nothing happens for a null or empty start.  Every entry is
// walked under its bytes as the kernel gives them.  A start name that names
// no file (see Stat), or a path that would reach 10240 bytes, is refused
// with the kernel's text for EILSEQ or ENAMETOOLONG, with everything below it.
void walk_tree(const Fname* start, walk_visitor& visitor);

// name: the current path (valid during the call only); exactly one of
// error and status is null.  pre's result decides whether a directory
// below the start name is entered.
using File_Callback = int (*)(const Fname* name, const char* error, const struct stat* status);

// The two callbacks of ForEachFile as a visitor: pre for each visit, post
// for each entry left, and a refusal to pre (to post when there is no
// pre).  `read_ahead` and `rule` are what the visitor answers the walk
// (tests walk plainly, or with a rule of their own).
class callback_visitor final : public walk_visitor {
 public:
  callback_visitor(File_Callback pre, File_Callback post, bool read_ahead = true, head_ahead_rule rule = nullptr)
      : pre_(pre), post_(post), read_ahead_(read_ahead), rule_(rule) {}
  bool visit(const walk_entry& entry) override;
  void refused(const Fname* name, const char* reason, const struct stat* status) override;
  void left(const Fname* name, const struct stat& status) override;
  head_ahead ahead_for(const struct stat& status) override;
  bool reads_ahead() const override { return read_ahead_; }

 private:
  File_Callback pre_;
  File_Callback post_;
  bool read_ahead_;
  head_ahead_rule rule_;
};

// walk_tree with the callbacks as a callback_visitor; nothing happens when
// both are null.
void ForEachFile(const Fname* start, File_Callback pre, File_Callback post);

// 1 when status is a directory's.
int is_dirstat(const struct stat* status);
// 1 when the name can be queried and is a directory.
int is_Dirname(const Fname* name);
// 1 when the name is "." or "..".
int is_Admin_Dirname(const Fname* name);

// The walk in progress.  A File_Callback is handed only a name, so this
// module keeps the innermost running walk as its one piece of state (a
// visitor may start another walk; each keeps the one it runs inside), set
// by walk_tree for as long as the walk runs.  The three functions below
// read it: for the name that walk is handing to its visitor at this
// moment they act as that entry's walk_entry does; for any other name
// they go by the whole name, as outside a walk.

// Opens a file for reading (see open_for_reading).  For the name that the
// walk is handing to its visitor at this moment, the open goes relative to
// the directory being read.  -1 with errno on failure.
int open_fname_for_reading(const Fname* name);

// Reads up to `size` bytes from the start of the named file, in one read,
// and points *data at them: the count (0 when the file delivered nothing),
// kHeadNotOpened with errno when it cannot be opened, or kHeadNotRead with
// errno when the read failed.  For the name that the walk is handing to its
// visitor's visit at this moment (that buffer or a copy of it), bytes that
// the walk has read ahead are used, so *data may point into the walk's
// buffers (valid during the call only) instead of into buf.
inline constexpr long kHeadNotOpened = -1;
inline constexpr long kHeadNotRead = -2;
long read_file_head(const Fname* name, unsigned char* buf, size_t size, const unsigned char** data);

// Whether the named file opens for reading, without reading it: kHeadOpened
// when it opens (it is closed again), kHeadNotOpened with errno when it
// does not.  Where the walker has read the head ahead all the same, up to
// `size` bytes of it instead, with *data pointing at them, as
// read_file_head gives them (a read ahead that failed is no answer to what
// was asked: then kHeadOpened).
inline constexpr long kHeadOpened = -3;
long open_file_head(const Fname* name, size_t size, const unsigned char** data);

// Walks list directories through `call` (null: getdents64), for tests.
using getdents_fn = ssize_t (*)(int fd, void* buffer, size_t size);
void set_getdents_call(getdents_fn call);

}  // namespace kin
