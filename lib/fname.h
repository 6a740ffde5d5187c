// Platform file names (16-bit UTF-16 units ending with a 0 unit), the two
// total conversions between them and the bytes of names, and file access
// by such names.  Conversion results live in module buffers that grow as
// needed and are overwritten by the next call of the same conversion.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace kin {

using Fname = char16_t;

// UTF-8 to UTF-16.  Each byte that is not part of valid UTF-8 becomes the
// escape unit 0xDC00 + byte (0xDC80 to 0xDCFF), so that Fname2str gives
// back every text without loss.  Null gives null.
const Fname* str2Fname(const char* text);
// UTF-16 to UTF-8; an escape unit gives its byte, any other lone surrogate
// '?'.  Null gives null.
const char* Fname2str(const Fname* name);

// Status of the named file, links followed.  0 on success, -1 with errno.
// A name that str2Fname cannot have made (a lone surrogate that is no
// escape, or escaped bytes that read as UTF-8) names no file: EILSEQ.
int Stat(const Fname* name, struct stat* status);
// Opens the named file as a stream; null on failure (errno set, EILSEQ as
// for Stat).  A reading mode ("r", "rb") opens as open_for_reading does.
FILE* Fopen(const Fname* name, const char* mode);

// The flags of every open for reading a file's bytes: read-only, no
// controlling terminal, no blocking, close-on-exec.  O_NOATIME joins them
// where the kernel allows it (the file's owner or a privileged user), by
// the rule of open_noatime_first.
inline constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// The rule of every open that reads a file's bytes: ask first not to update
// the access time (O_NOATIME), and where the kernel refuses that (EPERM:
// another user's file, and the process is not privileged) open once more
// without it.  Whether an open made with `flags` that failed with `err` is
// to be made again with flags & ~O_NOATIME:
inline bool noatime_refused(int flags, int err) { return err == EPERM && (flags & O_NOATIME) != 0; }

// open(flags | O_NOATIME), then open(flags & ~O_NOATIME) where that was
// refused for O_NOATIME.  `open` takes the flags and gives a descriptor, or
// -1 with errno.
template <class Open>
int open_noatime_first(int flags, Open&& open) {
  int fd = open(flags | O_NOATIME);
  if (fd < 0 && noatime_refused(flags | O_NOATIME, errno)) fd = open(flags & ~O_NOATIME);
  return fd;
}

// Opens a UTF-8 path for reading: kReadFlags, and no access-time update
// where allowed.  Works for
// paths longer than the kernel's path limit.  -1 with errno on failure.
// extra_flags joins the open's flags (O_NOFOLLOW: refuse a link).
int open_for_reading(const char* path, int extra_flags = 0);
// open_for_reading of the file a platform name names (EILSEQ as for Stat).
int open_for_reading(const Fname* name);

// Building blocks for the walker, which keeps its own buffers.

// str2Fname into `out`, which holds strlen(text) + 1 units; returns the
// units written before the 0 unit.
size_t utf8_to_fname(const char* text, Fname* out);
// Fname2str into `out`, which holds 3 * (units of name) + 1 bytes; returns
// the bytes written before the NUL.  *exact (when not null) becomes whether
// str2Fname of those bytes gives `name` back: false for a lone surrogate
// written as '?' and for escape units whose bytes read as UTF-8.
size_t fname_to_utf8(const Fname* name, char* out, bool* exact);
// stat() and open() of a UTF-8 path, also for paths longer than the
// kernel's path limit.  -1 with errno on failure.
int stat_path(const char* path, struct stat* status);
int open_path(const char* path, int flags);
// open_for_reading of `name` relative to the directory `dir_fd`.
int open_for_reading_at(int dir_fd, const char* name, int extra_flags = 0);

}  // namespace kin
