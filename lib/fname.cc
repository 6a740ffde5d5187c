// UTF-8 <-> UTF-16 file names and file access by such names.
//
// The two conversions are total and deliberately lenient (overlong forms
// decode, bad runs become one '?'), so not every byte string survives a trip
// through both; round_trips() tells which do.  The kernel takes UTF-8, so
// Stat and Fopen convert back into a buffer of their own, which leaves the
// callers' conversion results alone.
//
// Paths of PATH_MAX bytes or more are opened piecewise: every piece up to
// the last is opened as an O_PATH directory handle relative to the one
// before, and the last piece relative to the final handle.

#include "lib/fname.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/extarray.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

// A module buffer that only grows; never freed.
template <class T>
struct grow_buffer {
  T* data = nullptr;
  size_t capacity = 0;  // in items
};

template <class T>
T* reserve(grow_buffer<T>* buffer, size_t items) {
  if (items > buffer->capacity) {
    size_t want = buffer->capacity * 2;
    if (want < items) want = items;
    if (want < 300) want = 300;
    void* grown = std::realloc(buffer->data, want * sizeof(T));
    if (grown == nullptr) ext_array_detail::out_of_memory("file name buffer");
    buffer->data = static_cast<T*>(grown);
    buffer->capacity = want;
  }
  return buffer->data;
}

constinit grow_buffer<Fname> wide_result;   // str2Fname
constinit grow_buffer<char> narrow_result;  // Fname2str
constinit grow_buffer<char> kernel_name;    // Stat, Fopen

size_t units_in(const Fname* name) {
  const Fname* end = name;
  while (*end != 0) ++end;
  return static_cast<size_t>(end - name);
}

// UTF-8 of `name` in kernel_name, or null with EILSEQ for a name that has
// no exact UTF-8 form.
const char* kernel_form(const Fname* name) {
  if (name == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  char* out = reserve(&kernel_name, 3 * units_in(name) + 1);
  bool exact = true;
  fname_to_utf8(name, out, &exact);
  if (!exact) {
    errno = EILSEQ;
    return nullptr;
  }
  return out;
}

// For a path of PATH_MAX bytes or more: opens the directory that holds the
// last piece and points *rest at that piece.  Shorter paths give AT_FDCWD
// and the path itself.  -1 with errno on failure.
unique_fd open_leading_dirs(const char* path, const char** rest) {
  unique_fd dir(AT_FDCWD);
  const char* p = path;
  size_t length = std::strlen(p);
  char piece[PATH_MAX];
  while (length >= PATH_MAX) {
    // The longest leading piece that ends before a '/' and fits.
    size_t slash = PATH_MAX - 1;
    while (slash > 0 && p[slash] != '/') --slash;
    if (p[slash] != '/') {
      errno = ENAMETOOLONG;
      return unique_fd();
    }
    size_t piece_length = slash == 0 ? 1 : slash;  // "/" at the root
    std::memcpy(piece, p, piece_length);
    piece[piece_length] = '\0';
    unique_fd next(openat(dir.get(), piece, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) return unique_fd();
    dir = std::move(next);
    const char* after = p + slash;
    while (*after == '/') ++after;
    length -= static_cast<size_t>(after - p);
    p = after;
  }
  // "long/dir/" names the directory itself.
  *rest = *p == '\0' && p != path ? "." : p;
  return dir;
}

}  // namespace

size_t utf8_to_fname(const char* text, Fname* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  Fname* o = out;
  for (;;) {
    unsigned lead = *p;
    if (lead == 0) break;
    if (lead < 0x80) {
      *o++ = static_cast<Fname>(lead);
      ++p;
      continue;
    }
    int n = lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : 4;
    bool well_formed = n >= 1 && n <= 3;
    // Stops at the first byte that is no continuation, the NUL included,
    // so nothing past the NUL is read.
    for (int i = 1; well_formed && i <= n; ++i) well_formed = (p[i] & 0xC0) == 0x80;
    if (well_formed) {
      unsigned long value = lead & (0x3Fu >> n);
      for (int i = 1; i <= n; ++i) value = (value << 6) | (p[i] & 0x3Fu);
      p += n + 1;
      if (value == 0) {
        // C0 80 and its longer forms add nothing.
      } else if (value < 0xD800 || (value >= 0xE000 && value <= 0xFFFF)) {
        *o++ = static_cast<Fname>(value);
      } else if (value >= 0x10000 && value <= 0x10FFFF) {
        *o++ = static_cast<Fname>(0xD800 + ((value - 0x10000) >> 10));
        *o++ = static_cast<Fname>(0xDC00 + ((value - 0x10000) & 0x3FF));
      } else {
        *o++ = u'?';  // a surrogate's value, or beyond U+10FFFF
      }
      continue;
    }
    *o++ = u'?';
    ++p;
    if (*p >= 0x80) {
      while (*p >= 0x80) ++p;
    }
  }
  *o = 0;
  return static_cast<size_t>(o - out);
}

size_t fname_to_utf8(const Fname* name, char* out, bool* exact) {
  const Fname* q = name;
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  bool clean = true;
  for (;;) {
    unsigned unit = *q;
    if (unit == 0) break;
    if (unit < 0x80) {
      *o++ = static_cast<unsigned char>(unit);
      ++q;
    } else if (unit < 0x800) {
      *o++ = static_cast<unsigned char>(0xC0 + (unit >> 6));
      *o++ = static_cast<unsigned char>(0x80 + (unit & 0x3F));
      ++q;
    } else if (unit < 0xD800 || unit >= 0xE000) {
      *o++ = static_cast<unsigned char>(0xE0 + (unit >> 12));
      *o++ = static_cast<unsigned char>(0x80 + ((unit >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 + (unit & 0x3F));
      ++q;
    } else if (unit <= 0xDBFF) {
      unsigned next = q[1];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        unsigned long value = 0x10000 + ((unit - 0xD800ul) << 10) + (next - 0xDC00);
        *o++ = static_cast<unsigned char>(0xF0 + (value >> 18));
        *o++ = static_cast<unsigned char>(0x80 + ((value >> 12) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 + ((value >> 6) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 + (value & 0x3F));
        q += 2;
      } else {
        *o++ = '?';
        clean = false;
        ++q;
      }
    } else {
      // A low surrogate without its high one takes the whole run of
      // surrogates after it along.
      *o++ = '?';
      clean = false;
      ++q;
      while (*q >= 0xD800 && *q <= 0xDFFF) ++q;
    }
  }
  *o = '\0';
  if (exact != nullptr) *exact = clean;
  return static_cast<size_t>(o - reinterpret_cast<unsigned char*>(out));
}

const Fname* str2Fname(const char* text) {
  if (text == nullptr) return nullptr;
  Fname* out = reserve(&wide_result, std::strlen(text) + 1);
  utf8_to_fname(text, out);
  return out;
}

const char* Fname2str(const Fname* name) {
  if (name == nullptr) return nullptr;
  char* out = reserve(&narrow_result, 3 * units_in(name) + 1);
  fname_to_utf8(name, out, nullptr);
  return out;
}

bool round_trips(const char* text, size_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  // ASCII without NUL: the common case for directory entries.
  while (p < end && static_cast<unsigned char>(*p - 1) < 0x7F) ++p;
  while (p < end) {
    unsigned c = *p;
    if (c == 0) return false;  // the conversion would stop here
    if (c < 0x80) {
      ++p;
      continue;
    }
    // Shortest forms only, no surrogates, nothing beyond U+10FFFF.
    size_t follow;
    unsigned low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= follow) return false;
    if (p[1] < low || p[1] > high) return false;
    for (size_t i = 2; i <= follow; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += follow + 1;
  }
  return true;
}

int stat_path(const char* path, struct stat* status) {
  const char* rest;
  unique_fd dir = open_leading_dirs(path, &rest);
  if (dir.get() == -1) return -1;
  return fstatat(dir.get(), rest, status, 0) == 0 ? 0 : -1;
}

int open_path(const char* path, int flags) {
  const char* rest;
  unique_fd dir = open_leading_dirs(path, &rest);
  if (dir.get() == -1) return -1;
  return openat(dir.get(), rest, flags);
}

int open_for_reading_at(int dir_fd, const char* name, int extra_flags) {
  // O_NOATIME is refused (EPERM) on files of other owners.
  int fd = openat(dir_fd, name, kReadFlags | O_NOATIME | extra_flags);
  if (fd < 0 && errno == EPERM) fd = openat(dir_fd, name, kReadFlags | extra_flags);
  return fd;
}

int open_for_reading(const char* path, int extra_flags) {
  const char* rest;
  unique_fd dir = open_leading_dirs(path, &rest);
  if (dir.get() == -1) return -1;
  return open_for_reading_at(dir.get(), rest, extra_flags);
}

int Stat(const Fname* name, struct stat* status) {
  const char* path = kernel_form(name);
  if (path == nullptr) return -1;
  return stat_path(path, status);
}

FILE* Fopen(const Fname* name, const char* mode) {
  // The name is taken into a buffer of this module before anything else,
  // since it is usually a str2Fname result that other calls overwrite.
  const char* path = kernel_form(name);
  if (path == nullptr) return nullptr;
  if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr) return std::fopen(path, mode);
  unique_fd fd(open_for_reading(path));
  if (fd.get() < 0) return nullptr;
  FILE* stream = fdopen(fd.get(), mode);
  if (stream != nullptr) fd.release();  // the stream's now
  return stream;
}

}  // namespace kin
