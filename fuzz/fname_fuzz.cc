// The file name conversions on arbitrary input.
//
// The input is taken twice: as a UTF-8 text (up to its first NUL) and as a
// sequence of 16-bit units (up to the first 0 unit).  Each is copied into a
// buffer of exactly its size, so that a read beyond its end is caught, and
// converted both ways.  The results must be those of the conversion rules
// worked step by step here, valid UTF-8 and valid UTF-16 must come back
// unchanged from a trip through both conversions, and round_trips() must
// say exactly which texts survive such a trip.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/fname.h"

namespace {

using kin::Fname;
using U16 = std::u16string;

// UTF-8 to units by the rules: a lead byte with n following 1-bits (n of
// 1 to 3) and n continuation bytes is one sequence; anything else is one
// '?' that swallows the run of bytes 0x80 and above after the lead byte.
U16 rule_utf8_to_units(const std::string& s) {
  U16 out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int n = 0;
    while (n < 7 && (b << (n + 1)) & 0x80) ++n;
    bool ok = n >= 1 && n <= 3 && i + n < s.size();
    for (int k = 1; ok && k <= n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      uint32_t v = b & ((1u << (6 - n)) - 1);
      for (int k = 1; k <= n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n + 1;
      if (v == 0) continue;
      if (v <= 0xD7FF || (v >= 0xE000 && v <= 0xFFFF)) {
        out += static_cast<char16_t>(v);
      } else if (v >= 0x10000 && v <= 0x10FFFF) {
        out += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
      } else {
        out += u'?';
      }
      continue;
    }
    out += u'?';
    ++i;
    if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80)
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) ++i;
  }
  return out;
}

bool high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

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

// Units to UTF-8 by the rules: pairs become four bytes, a lone high
// surrogate one '?', a lone low surrogate one '?' that swallows the run of
// surrogates after it.
std::string rule_units_to_utf8(const U16& u, bool* clean) {
  std::string out;
  *clean = true;
  size_t i = 0;
  while (i < u.size()) {
    char16_t c = u[i];
    if (!surrogate(c)) {
      put(&out, c);
      ++i;
    } else if (high(c) && i + 1 < u.size() && low(u[i + 1])) {
      put(&out, 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      i += 2;
    } else if (high(c)) {
      out += '?';
      *clean = false;
      ++i;
    } else {
      out += '?';
      *clean = false;
      ++i;
      while (i < u.size() && surrogate(u[i])) ++i;
    }
  }
  return out;
}

// Shortest-form UTF-8 of scalar values, without NUL.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    int n;
    uint32_t v;
    if ((b & 0xE0) == 0xC0) {
      n = 1;
      v = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      v = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      v = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      v = (v << 6) | (c & 0x3F);
    }
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += n + 1;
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

  bool survives = back_want == text;
  if (valid_utf8(text)) FUZZ_CHECK(survives);
  FUZZ_CHECK(kin::round_trips(copy.get(), text.size()) == survives);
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

  // UTF-16 without lone surrogates (and so without '?' from them) comes
  // back unchanged.
  if (clean) {
    std::string held = want;
    const Fname* again = kin::str2Fname(held.c_str());
    FUZZ_CHECK(units_of(again) == u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_CHECK(kin::str2Fname(nullptr) == nullptr);
  FUZZ_CHECK(kin::Fname2str(nullptr) == nullptr);

  std::string all(reinterpret_cast<const char*>(data), size);
  check_text(all.substr(0, all.find('\0')));
  // round_trips() on the raw bytes, NULs included and no NUL after them.
  {
    std::unique_ptr<char[]> raw(new char[size == 0 ? 1 : size]);
    std::memcpy(raw.get(), data, size);
    bool has_nul = std::memchr(data, 0, size) != nullptr;
    bool survives = false;
    if (!has_nul) {
      const Fname* units = kin::str2Fname(all.c_str());
      survives = kin::Fname2str(units) == all;
    }
    FUZZ_CHECK(kin::round_trips(raw.get(), size) == survives);
  }

  U16 units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;
    units += u;
  }
  check_units(units);
  return 0;
}
