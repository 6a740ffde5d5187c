// Quoting a name for the shell, the way `ls --quoting-style=shell-escape`
// does for names that hold bytes a line cannot show.
//
// The quoted form is a sequence of shell words glued together: the name's
// printable characters inside single quotes, a single quote as '\'' (close,
// escaped quote, open again), and a run of bytes that must not reach a
// terminal raw as $'...' between a close and an open.  Read back by any
// POSIX shell with $'' (bash, ksh, zsh, busybox sh), it names the file.
#include "lib/shell_quote.h"

#include <cstddef>
#include <cstdint>

namespace kin {
namespace {

// At `p` (before `end`): the length of a character that may stand on a line
// as it is, or 0 with *raw_bytes set to the bytes to escape instead.
size_t shown_length(const unsigned char* p, const unsigned char* end, size_t* raw_bytes) {
  unsigned c = *p;
  *raw_bytes = 1;
  if (c < 0x80) return c < 0x20 || c == 0x7F ? 0 : 1;
  size_t follow;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    follow = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    follow = 2;
    if (c == 0xE0) low = 0xA0;   // no overlong form
    if (c == 0xED) high = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    follow = 3;
    if (c == 0xF0) low = 0x90;   // no overlong form
    if (c == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) <= follow || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i <= follow; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // The C1 controls, U+0080 to U+009F, are valid but no more printable than
  // their C0 twins: both of their bytes are escaped.
  if (c == 0xC2 && p[1] <= 0x9F) {
    *raw_bytes = 2;
    return 0;
  }
  return follow + 1;
}

void append_escape(std::string& out, unsigned char byte) {
  static const char kNamed[] = "abtnvfr";  // 7 to 13
  out += '\\';
  if (byte >= 7 && byte <= 13) {
    out += kNamed[byte - 7];
    return;
  }
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

bool holds_raw_bytes(std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p < end) {
    size_t raw;
    size_t n = shown_length(p, end, &raw);
    if (n == 0) return true;
    p += n;
  }
  return false;
}

}  // namespace

bool needs_quoting(std::string_view name) {
  if (!name.empty() && (name[0] == '\'' || name[0] == '"')) return true;
  return holds_raw_bytes(name);
}

std::string shell_quoted(std::string_view name) {
  if (!holds_raw_bytes(name) && name.find('\'') != std::string_view::npos &&
      name.find_first_of("$`\\\"!") == std::string_view::npos) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    out += name;
    out += '"';
    return out;
  }
  std::string out = "'";
  bool in_dollar = false;  // inside $'...' rather than '...'
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p < end) {
    size_t raw;
    size_t n = shown_length(p, end, &raw);
    if (n == 0) {
      if (!in_dollar) out += "'$'";
      in_dollar = true;
      for (size_t i = 0; i < raw; ++i) append_escape(out, p[i]);
      p += raw;
      continue;
    }
    if (*p == '\'') {
      out += "'\\''";
    } else {
      if (in_dollar) out += "''";
      out.append(reinterpret_cast<const char*>(p), n);
    }
    in_dollar = false;
    p += n;
  }
  out += '\'';
  return out;
}

std::string line_form(std::string_view name) { return needs_quoting(name) ? shell_quoted(name) : std::string(name); }

}  // namespace kin
