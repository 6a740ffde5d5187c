// The lines of a catalogue database, both ways: the reader's scanner over a
// 1 MiB window refilled with read(), and the writer's 1 MiB output buffer
// that formats every line by hand.  No state outside the objects; the
// reading, writing, locking and checking rooms of the database use them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "catalogue/database.h"
#include "lib/storename.h"

namespace kin {

inline constexpr size_t kDataBaseChunk = size_t{1} << 20;
// A name must be shorter than a name-store block; one CR before the line
// end may come on top of that.
inline constexpr size_t kDataBaseNameLimit = kNameStoreBlock;

// The white space of the C locale's isspace.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the file open at a descriptor (the caller's, open while this object
// lives) by the record syntax "%llu\t%lo\t%[^\n]\n", done by hand.
class line_scanner {
 public:
  explicit line_scanner(int fd) : fd_(fd), buf_(new char[kDataBaseChunk]) {}

  // The next byte, or -1 at the end of the input or after a read error
  // (error() tells them apart); once reached the end stays.
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  void advance() { ++pos_; }

  void skip_space() {
    int c;
    while ((c = peek()) >= 0 && is_space(c)) {
      if (c == '\n') ++line_;
      advance();
    }
  }

  // The line of the next byte, from 1; only skip_space passes line ends.
  long line() const { return line_; }

  // What the first word says.  It is read no further than the header's
  // length and one byte more (a device of endless bytes ends here too) and
  // compared as the C string it makes, cut at a NUL byte; the rest of a
  // word that matches so is passed over.
  enum class word_kind { kNone, kHeader, kOtherCatalogue, kNoCatalogue };
  word_kind header();

  // Unsigned decimal digits that fit 64 bits.
  bool decimal(uint64_t* out) {
    int c = peek();
    if (c < '0' || c > '9') return false;
    uint64_t v = 0;
    do {
      unsigned d = static_cast<unsigned>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      advance();
      c = peek();
    } while (c >= '0' && c <= '9');
    *out = v;
    return true;
  }

  // Unsigned octal digits that fit 32 bits.
  bool octal(uint32_t* out) {
    int c = peek();
    if (c < '0' || c > '7') return false;
    uint32_t v = 0;
    do {
      if (v > (UINT32_MAX >> 3)) return false;
      v = (v << 3) | static_cast<uint32_t>(c - '0');
      advance();
      c = peek();
    } while (c >= '0' && c <= '7');
    *out = v;
    return true;
  }

  // One or more bytes up to the line end (not taken) or the end of the
  // input, into name_text() with a NUL; one CR before the line end is
  // dropped.  False when nothing is left or the name would not fit the name
  // store.
  bool name();

  // One record after white space, by the steps above: kRecord with *size,
  // *hash and name_text(); kEnd at the end of the input after whole records
  // (or at a read error); kNotRecord where the line that begins at *start
  // does not fit the syntax.
  enum class record_kind { kRecord, kEnd, kNotRecord };
  record_kind record(uint64_t* size, uint32_t* hash, long* start);

  const char* name_text() const { return name_; }
  // The error number of a failed read, 0 when the input ended.
  int error() const { return err_; }

 private:
  bool refill();

  int fd_;
  std::unique_ptr<char[]> buf_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool at_end_ = false;
  int err_ = 0;
  long line_ = 1;
  char name_[kDataBaseNameLimit + 1];
};

// Which names the records of a catalogue hold: there are none, none holds
// a '/' or '\' (base names, as -b writes them), or some do (whole names).
enum class names_kind { kNoRecords, kBaseNames, kWholeNames };

// What the first word of the file open at `fd` says (white space before it
// skipped): 0 with *word, or the error number of a failed read.  With
// `names`, for a catalogue of this version, also which names its records
// hold, read up to the first whole name or the first line that is not a
// record.
int read_first_word(int fd, line_scanner::word_kind* word, names_kind* names = nullptr);

// Collects the output for a descriptor (the caller's, open while this
// object lives) in a large buffer and writes it out when full.  The first
// failure is kept in err and later output is dropped.
class line_output {
 public:
  explicit line_output(int fd) : fd_(fd), buf_(new char[kDataBaseChunk]) {}

  void put(const char* s, size_t n) {
    while (n > 0) {
      if (used_ == kDataBaseChunk && !flush()) return;
      size_t take = std::min(n, kDataBaseChunk - used_);
      std::memcpy(buf_.get() + used_, s, take);
      used_ += take;
      s += take;
      n -= take;
    }
  }

  // The first line of every catalogue: the header, LF.
  void header();

  // size TAB octal hash TAB text LF
  void record(uint64_t size, uint32_t hash, const char* text, size_t len) {
    constexpr size_t kNumbers = 20 + 1 + 11 + 1;
    if (kDataBaseChunk - used_ < kNumbers && !flush()) return;
    char* p = buf_.get() + used_;
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + size % 10);
      size /= 10;
    } while (size != 0);
    while (n > 0) *p++ = digits[--n];
    *p++ = '\t';
    do {
      digits[n++] = static_cast<char>('0' + (hash & 7));
      hash >>= 3;
    } while (hash != 0);
    while (n > 0) *p++ = digits[--n];
    *p++ = '\t';
    used_ = static_cast<size_t>(p - buf_.get());
    put(text, len);
    put("\n", 1);
  }

  // Writes out what is buffered; false once a write failed (err).
  bool flush();

  int err = 0;

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
};

// Texts that the reader cannot give back: a line end inside or a CR at the
// end breaks the line, and a text of white space only would be skipped with
// the line end, so that the next line became its name.
enum class text_trouble { kNone, kLineEnd, kBlank };
text_trouble trouble_of(const char* text, size_t len);

}  // namespace kin
