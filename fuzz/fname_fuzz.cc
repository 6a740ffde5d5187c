// The file name conversions on arbitrary input.
//
// The input is taken twice: as a text (up to its first NUL) and as a
// sequence of 16-bit units (up to the first 0 unit).  Each is copied into a
// buffer of exactly its size, so that a read beyond its end is caught, and
// converted both ways.  The results must be those of the conversion rules
// worked step by step here; every text comes back unchanged from a trip
// through both conversions, and so does valid UTF-16; fname_to_utf8 calls a
// result exact exactly when converting it back gives the units again.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/fname.h"

namespace {

using kin::Fname;
using U16 = std::u16string;

// The length of the shortest-form UTF-8 sequence of a value up to U+10FFFF,
// no surrogate, at s[i] (a byte 0x80 or above); 0 when there is none.
size_t valid_length(const std::string& s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  int n = 0;
  while (n < 7 && (b << (n + 1)) & 0x80) ++n;
  if (n < 1 || n > 3 || i + n >= s.size()) return 0;
  uint32_t v = b & ((1u << (6 - n)) - 1);
  for (int k = 1; k <= n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return static_cast<size_t>(n) + 1;
}

// Text to units by the rules: valid UTF-8 sequences become their UTF-16,
// every other byte b the one unit 0xDC00 + b.
U16 rule_utf8_to_units(const std::string& s) {
  U16 out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : valid_length(s, i);
    if (n == 0) {
      out += static_cast<char16_t>(0xDC00 + b);
      ++i;
      continue;
    }
    uint32_t v = n == 1 ? b : b & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (v <= 0xFFFF) {
      out += static_cast<char16_t>(v);
    } else {
      out += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
    }
  }
  return out;
}

bool high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }
bool escape(char16_t u) { return u >= 0xDC80 && u <= 0xDCFF; }

void put(std::string* out, uint32_t v) {
  if (v < 0x80) {
    *out += static_cast<char>(v);
  } else if (v < 0x800) {
    *out += static_cast<char>(0xC0 | (v >> 6));
    *out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    *out += static_cast<char>(0xE0 | (v >> 12));
    *out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (v >> 18));
    *out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

// Units to UTF-8 by the rules: pairs become four bytes, an escape unit its
// byte, a lone high surrogate one '?', any other lone low surrogate one '?'
// that swallows the run of surrogates after it.  *clean: the bytes convert
// back to `u`.
std::string rule_units_to_utf8(const U16& u, bool* clean) {
  std::string out;
  size_t i = 0;
  while (i < u.size()) {
    char16_t c = u[i];
    if (!surrogate(c)) {
      put(&out, c);
      ++i;
    } else if (high(c) && i + 1 < u.size() && low(u[i + 1])) {
      put(&out, 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      i += 2;
    } else if (escape(c)) {
      out += static_cast<char>(c - 0xDC00);
      ++i;
    } else if (high(c)) {
      out += '?';
      ++i;
    } else {
      out += '?';
      ++i;
      while (i < u.size() && surrogate(u[i])) ++i;
    }
  }
  *clean = rule_utf8_to_units(out) == u;
  return out;
}

// Shortest-form UTF-8 of scalar values, without NUL.
bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0) return false;
    size_t n = b < 0x80 ? 1 : valid_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

U16 units_of(const Fname* p) {
  U16 out;
  while (*p != 0) out += *p++;
  return out;
}

void check_text(const std::string& text) {
  // Exactly sized: the text and its NUL.
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);

  U16 want = rule_utf8_to_units(text);
  const Fname* units = kin::str2Fname(copy.get());
  FUZZ_CHECK(units != nullptr);
  U16 got = units_of(units);
  FUZZ_CHECK(got == want);
  FUZZ_CHECK(got.size() <= text.size());

  std::unique_ptr<Fname[]> direct(new Fname[text.size() + 1]);
  size_t n = kin::utf8_to_fname(copy.get(), direct.get());
  FUZZ_CHECK(n == want.size() && U16(direct.get(), n) == want && direct[n] == 0);

  U16 held = got;  // the next conversion may reuse the buffer
  bool clean;
  std::string back_want = rule_units_to_utf8(held, &clean);
  const char* back = kin::Fname2str(units);
  FUZZ_CHECK(back != nullptr && back == back_want);

  // Every text survives, and valid UTF-8 holds no escape.
  FUZZ_CHECK(back_want == text && clean);
  if (valid_utf8(text)) {
    for (size_t i = 0; i < got.size(); ++i) {
      bool paired = i > 0 && high(got[i - 1]) && low(got[i]);
      FUZZ_CHECK(!escape(got[i]) || paired);
    }
  }
}

void check_units(const U16& u) {
  std::unique_ptr<Fname[]> copy(new Fname[u.size() + 1]);
  std::memcpy(copy.get(), u.c_str(), (u.size() + 1) * sizeof(Fname));

  bool clean;
  std::string want = rule_units_to_utf8(u, &clean);
  const char* text = kin::Fname2str(copy.get());
  FUZZ_CHECK(text != nullptr && text == want);
  FUZZ_CHECK(want.size() <= 3 * u.size());

  std::unique_ptr<char[]> direct(new char[3 * u.size() + 1]);
  bool exact = !clean;
  size_t n = kin::fname_to_utf8(copy.get(), direct.get(), &exact);
  FUZZ_CHECK(n == want.size() && std::string(direct.get(), n) == want && direct[n] == '\0');
  FUZZ_CHECK(exact == clean);

  // Exact results come back unchanged, and only they; UTF-16 without lone
  // surrogates is always exact.
  std::string held = want;
  const Fname* again = kin::str2Fname(held.c_str());
  FUZZ_CHECK((units_of(again) == u) == clean);
  bool lone = false;
  for (size_t i = 0; i < u.size(); ++i) {
    if (high(u[i]) && i + 1 < u.size() && low(u[i + 1])) {
      ++i;
    } else if (surrogate(u[i])) {
      lone = true;
    }
  }
  if (!lone) FUZZ_CHECK(clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_CHECK(kin::str2Fname(nullptr) == nullptr);
  FUZZ_CHECK(kin::Fname2str(nullptr) == nullptr);

  std::string all(reinterpret_cast<const char*>(data), size);
  check_text(all.substr(0, all.find('\0')));

  U16 units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;
    units += u;
  }
  check_units(units);
  return 0;
}
