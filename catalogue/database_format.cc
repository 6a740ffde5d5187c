/*
 * Turns a catalogue file into records and back with plain read() and write(). header() and
 * record() take their bytes from one window that refill() replaces as a whole, and read_first_word
 * drives them on a fresh scanner to classify a file. On the way out, line_output gathers text
 * until flush() hands it to the descriptor. Both sides keep the first error number, so a caller
 * has to ask for it once input ends or a flush gives false.
 */
#include "catalogue/database_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kin {

line_scanner::word_kind line_scanner::header() {
  constexpr size_t kLength = std::char_traits<char>::length(kDataBaseHeader);
  char word[kLength + 1];
  size_t n = 0;
  int c;
  // Takes up to kLength + 1 bytes, which just fills word. The extra byte tells "KNSC1.0x" from the
  // header "KNSC1.0".
  while (n <= kLength && (c = peek()) >= 0 && !is_space(c)) {
    word[n++] = static_cast<char>(c);
    advance();
  }
  if (n == 0) return word_kind::kNone;
  // For "KNSC1.0", NUL, "junk", n is 8 but strnlen gives 7, so the word matches and the loop below
  // passes over "junk".
  if (strnlen(word, n) == kLength && std::memcmp(word, kDataBaseHeader, kLength) == 0) {
    while ((c = peek()) >= 0 && !is_space(c)) advance();
    return word_kind::kHeader;
  }
  // Every version of the catalogue begins with these four letters.
  return n >= 4 && std::memcmp(word, kDataBaseHeader, 4) == 0 ? word_kind::kOtherCatalogue : word_kind::kNoCatalogue;
}

bool line_scanner::name() {
  if (peek() < 0) return false;
  size_t len = 0;
  bool line_end = false;
  while (pos_ != end_ || refill()) {
    const char* nl = static_cast<const char*>(std::memchr(pos_, '\n', static_cast<size_t>(end_ - pos_)));
    const char* stop = nl != nullptr ? nl : end_;
    size_t take = static_cast<size_t>(stop - pos_);
    // Tested before the copy, so name_ cannot overflow. A full 10240 bytes pass here because the
    // last may be a CR that is dropped below.
    if (len + take > kDataBaseNameLimit) return false;
    std::memcpy(name_ + len, pos_, take);
    len += take;
    pos_ = stop;
    if (nl != nullptr) {
      line_end = true;
      break;
    }
  }
  // Without a line end a last CR belongs to the name, so it stays.
  if (line_end && len > 0 && name_[len - 1] == '\r') --len;
  if (len >= kDataBaseNameLimit) return false;
  name_[len] = '\0';
  return true;
}

line_scanner::record_kind line_scanner::record(uint64_t* size, uint32_t* hash, long* start) {
  skip_space();
  if (peek() < 0) return record_kind::kEnd;
  *start = line();
  if (!decimal(size)) return record_kind::kNotRecord;
  skip_space();
  if (!octal(hash)) return record_kind::kNotRecord;
  skip_space();
  return name() ? record_kind::kRecord : record_kind::kNotRecord;
}

bool line_scanner::refill() {
  if (at_end_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get(), kDataBaseChunk);
    if (n > 0) {
      pos_ = buf_.get();
      end_ = pos_ + n;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err_ = errno;
    // Set after a failure too: peek() then keeps giving -1 and does not read again.
    at_end_ = true;
    return false;
  }
}

int read_first_word(int fd, line_scanner::word_kind* word, names_kind* names) {
  auto in = std::make_unique<line_scanner>(fd);
  in->skip_space();
  *word = in->header();
  if (names == nullptr || *word != line_scanner::word_kind::kHeader) return in->error();
  *names = names_kind::kNoRecords;
  uint64_t size;
  uint32_t hash;
  long start;
  while (in->record(&size, &hash, &start) == line_scanner::record_kind::kRecord) {
    if (std::strpbrk(in->name_text(), "/\\") != nullptr) {
      *names = names_kind::kWholeNames;
      break;
    }
    *names = names_kind::kBaseNames;
  }
  return in->error();
}

void line_output::header() {
  put(kDataBaseHeader, std::strlen(kDataBaseHeader));
  put("\n", 1);
}

bool line_output::flush() {
  if (err != 0) return false;
  size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(fd_, buf_.get() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as EIO, since going round again might not end.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      used_ = 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  used_ = 0;
  return true;
}

text_trouble trouble_of(const char* text, size_t len) {
  // Comes before the blank test, so a lone CR is kLineEnd although it is white space.
  if (std::memchr(text, '\n', len) != nullptr || (len > 0 && text[len - 1] == '\r')) return text_trouble::kLineEnd;
  for (size_t i = 0; i < len; ++i)
    if (!is_space(static_cast<unsigned char>(text[i]))) return text_trouble::kNone;
  return text_trouble::kBlank;
}

}  // namespace kin
