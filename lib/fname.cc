// UTF-8 <-> UTF-16 file names and file access by such names.
//
// A name is whatever bytes the kernel holds.  Valid UTF-8 converts as
// UTF-8 does; every other byte (a Latin-1 letter, a stray continuation, a
// cut, overlong or surrogate sequence, 0xFE, 0xFF) becomes one escape unit,
// 0xDC00 plus the byte, which only ever stands alone (a lone low surrogate
// from 0xDC80 to 0xDCFF), and turns back into that byte.  So every byte
// string without NUL survives str2Fname and Fname2str unchanged, and two
// names never meet in one Fname.  The kernel takes the bytes, so Stat and
// Fopen convert back into a buffer of their own, which leaves the callers'
// conversion results alone.
//
// Paths of PATH_MAX bytes or more are opened piecewise: every piece up to
// the last is opened as an O_PATH directory handle relative to the one
// before, and the last piece relative to the final handle.

#include "lib/fname.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/fatal.h"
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
    if (grown == nullptr) out_of_memory_end("file name buffer");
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

// The bytes `name` stands for, in kernel_name, or null with EILSEQ for a
// name that str2Fname cannot have made.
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

// A byte outside UTF-8 travels as this plus the byte.
constexpr unsigned kEscapeBase = 0xDC00;

bool is_escape(unsigned unit) { return unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF; }

// The length (2 to 4) of the valid UTF-8 sequence at p, which begins with
// a byte 0x80 or above, within `available` bytes; 0 when there is none.
// Valid: the shortest form of a value up to U+10FFFF that is no surrogate.
// Reads no byte after the first that does not continue the sequence.
size_t sequence_length(const unsigned char* p, size_t available) {
  unsigned c = p[0];
  size_t length;
  unsigned low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Whether a valid UTF-8 sequence begins anywhere in the n bytes at p.
bool holds_sequence(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (sequence_length(p + i, n - i) != 0) return true;
  }
  return false;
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
    // The NUL is no continuation byte, so nothing past it is read.
    size_t n = sequence_length(p, SIZE_MAX);
    if (n == 0) {
      *o++ = static_cast<Fname>(kEscapeBase + lead);
      ++p;
      continue;
    }
    unsigned long value = lead & (0x7Fu >> n);
    for (size_t i = 1; i < n; ++i) value = (value << 6) | (p[i] & 0x3Fu);
    p += n;
    if (value <= 0xFFFF) {
      *o++ = static_cast<Fname>(value);
    } else {
      *o++ = static_cast<Fname>(0xD800 + ((value - 0x10000) >> 10));
      *o++ = static_cast<Fname>(0xDC00 + ((value - 0x10000) & 0x3FF));
    }
  }
  *o = 0;
  return static_cast<size_t>(o - out);
}

size_t fname_to_utf8(const Fname* name, char* out, bool* exact) {
  const Fname* q = name;
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  bool clean = true;
  unsigned char* escapes = nullptr;  // where the run of escaped bytes being written began
  for (;;) {
    unsigned unit = *q;
    if (is_escape(unit)) {
      if (escapes == nullptr) escapes = o;
      *o++ = static_cast<unsigned char>(unit - kEscapeBase);
      ++q;
      continue;
    }
    if (escapes != nullptr) {
      // Bytes that read as UTF-8 are never escaped by str2Fname: units
      // that escape them name nothing on disk.
      if (holds_sequence(escapes, static_cast<size_t>(o - escapes))) clean = false;
      escapes = nullptr;
    }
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
      // A low surrogate that is no escape, without its high one, takes the
      // whole run of surrogates after it along.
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
  return open_noatime_first(kReadFlags | extra_flags, [&](int flags) { return openat(dir_fd, name, flags); });
}

int open_for_reading(const char* path, int extra_flags) {
  const char* rest;
  unique_fd dir = open_leading_dirs(path, &rest);
  if (dir.get() == -1) return -1;
  return open_for_reading_at(dir.get(), rest, extra_flags);
}

int open_for_reading(const Fname* name) {
  const char* path = kernel_form(name);
  if (path == nullptr) return -1;
  return open_for_reading(path);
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
