// Depth-first directory walker.  Calls `pre` for every name before anything
// below it and `post` after everything below it, the start name included.
// Entries below the start name are queried without following links, so a
// link is never entered; the start name itself is followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "lib/fname.h"
#include "lib/head_ahead.h"

namespace kin {

// name: the current path (valid during the call only); exactly one of
// error and status is null.  pre's result decides whether a directory
// below the start name is entered.
using File_Callback = int (*)(const Fname* name, const char* error, const struct stat* status);

// Walks the tree at `start` (copied; one trailing separator dropped).
// Nothing happens for a null or empty start or when both callbacks are null.
// Every entry is walked under its bytes as the kernel gives them.  A start
// name that names no file (see Stat), or a path that would reach 10240
// bytes, is reported with the kernel's text for EILSEQ or ENAMETOOLONG and
// skipped with everything below it.
void ForEachFile(const Fname* start, File_Callback pre, File_Callback post);

// 1 when status is a directory's.
int is_dirstat(const struct stat* status);
// 1 when the name can be queried and is a directory.
int is_Dirname(const Fname* name);
// 1 when the name is "." or "..".
int is_Admin_Dirname(const Fname* name);

// The walk in progress.  A callback is handed only a name, so this module
// keeps the innermost running walk as its one piece of state (a callback
// may start another walk; each keeps the one it runs inside), set by
// ForEachFile for as long as the walk runs.  Only the two functions below
// read it: for the name that walk is handing to a callback they open
// relative to the directory being read and use what was read ahead; for
// any other name they go by the whole name, as outside a walk.

// Opens a file for reading (see open_for_reading).  For the name that the
// walker is handing to a callback at this moment, the open goes relative to
// the directory being read.  -1 with errno on failure.
int open_fname_for_reading(const Fname* name);

// Reads up to `size` bytes from the start of the named file, in one read,
// and points *data at them: the count (0 when the file delivered nothing),
// kHeadNotOpened with errno when it cannot be opened, or kHeadNotRead with
// errno when the read failed.  For the name that the walker is handing to
// pre at this moment (that buffer or a copy of it), bytes that the walker
// has read ahead are used, so *data may point into the walker's buffers
// (valid during the callback only) instead of into buf.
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

// Whether walks read the heads of regular files ahead, a window of entries
// in flight across directories, overlapping the waits (on by default where
// the kernel allows it).  Callbacks, statuses and bytes are the same either way.
void set_walk_read_ahead(bool on);

// Which regular files the read-ahead of every walk opens and reads ahead
// (see lib/head_ahead.h); null, the default: it reads every head.
void set_walk_head_rule(head_ahead_rule rule);

}  // namespace kin
