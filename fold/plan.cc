// The plan's entries as text, the hidden names, and the names of actions.
#include <climits>
#include <cstring>

#include "fold/fold.h"
#include "lib/shell_quote.h"

namespace kin {

// These words are the plan's first field and parse_mode matches against them, so changing one
// makes plans already written unreadable.
const char* mode_word(fold_mode mode) {
  switch (mode) {
    case fold_mode::kClone:
      return "clone";
    case fold_mode::kLink:
      return "link";
    case fold_mode::kRemove:
      return "remove";
    case fold_mode::kNone:
      break;
  }
  return "none";
}

// An inode number is unique only within its device, so both must agree.
bool one_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

uint64_t fold_counts::skipped_total() const {
  uint64_t n = 0;
  for (const auto& [reason, count] : skipped) n += count;
  return n;
}

// Gives an empty string when the result would exceed NAME_MAX bytes, so a caller must test for
// that before using it as a name.
std::string hidden_name(char kind, std::string_view base) {
  std::string name(kHiddenPrefix);
  name += kind;
  name += '.';
  name += base;
  return name.size() > NAME_MAX ? std::string() : name;
}

bool parse_hidden_name(std::string_view hidden, char* kind, std::string* base) {
  // The 3 stands for the kind, the dot and at least one byte of base; the length test comes first
  // so that the indexing below stays in range.
  if (hidden.size() < kHiddenPrefix.size() + 3 || hidden.substr(0, kHiddenPrefix.size()) != kHiddenPrefix) return false;
  char k = hidden[kHiddenPrefix.size()];
  if ((k != 'r' && k != 'l') || hidden[kHiddenPrefix.size() + 1] != '.') return false;
  *kind = k;
  *base = std::string(hidden.substr(kHiddenPrefix.size() + 2));
  return true;
}

std::string format_entry(const plan_entry& entry, bool null_ended) {
  std::string out = mode_word(entry.mode);
  // A NUL cannot occur in a path, so names go out raw here, tabs and newlines included; the other
  // form relies on line_form to keep its separators unambiguous.
  if (null_ended) {
    out += '\0';
    out += entry.changed;
    out += '\0';
    out += entry.kept;
    out += '\0';
  } else {
    out += '\t';
    out += line_form(entry.changed);
    out += '\t';
    out += line_form(entry.kept);
    out += '\n';
  }
  return out;
}

namespace {

bool parse_mode(std::string_view word, fold_mode* mode) {
  // kNone is not tried, so the word "none" is refused in a plan.
  for (fold_mode m : {fold_mode::kClone, fold_mode::kLink, fold_mode::kRemove}) {
    if (word == mode_word(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

// The byte an escape of $'...' stands for, from `p` (after the '\').
bool dollar_escape(std::string_view text, size_t* p, std::string* out) {
  if (*p >= text.size()) return false;
  char c = text[*p];
  // The order matters: the letters stand for the consecutive codes 7 to 13, so 'n' at index 3
  // gives 10, the newline.
  static const char kNamed[] = "abtnvfr";
  // strchr also finds the terminating NUL, hence the test of c.
  if (const char* at = std::strchr(kNamed, c); at != nullptr && c != '\0') {
    *out += static_cast<char>(7 + (at - kNamed));
    ++*p;
    return true;
  }
  if (c == '\\' || c == '\'' || c == '"') {
    *out += c;
    ++*p;
    return true;
  }
  if (c >= '0' && c <= '7') {
    unsigned value = 0;
    size_t digits = 0;
    // At most three octal digits are taken, so \303 gives 3*64 + 0*8 + 3 = 195 and a digit after
    // it is an ordinary byte.
    while (digits < 3 && *p < text.size() && text[*p] >= '0' && text[*p] <= '7') {
      value = value * 8 + static_cast<unsigned>(text[*p] - '0');
      ++*p;
      ++digits;
    }
    // Three digits can reach 511, which does not fit a byte.
    if (value > 255) return false;
    *out += static_cast<char>(value);
    return true;
  }
  return false;
}

}  // namespace

// Undoes line_form by joining adjacent quoted pieces: 'it'\''s' is read as it, an escaped quote
// and s, giving it's. On failure *name may hold a partial result.
bool parse_line_form(std::string_view text, std::string* name) {
  name->clear();
  if (text.empty()) return false;
  // Only the first byte decides: a name that starts with neither quote is taken literally, even
  // with a $ or backslash further on.
  if (text[0] != '\'' && text[0] != '"') {
    *name = std::string(text);
    return true;
  }
  size_t p = 0;
  while (p < text.size()) {
    char c = text[p];
    if (c == '\'') {
      size_t close = text.find('\'', p + 1);
      if (close == std::string_view::npos) return false;
      name->append(text.substr(p + 1, close - p - 1));
      p = close + 1;
    } else if (c == '"') {
      size_t close = text.find('"', p + 1);
      if (close == std::string_view::npos) return false;
      name->append(text.substr(p + 1, close - p - 1));
      p = close + 1;
    } else if (c == '\\' && p + 1 < text.size()) {
      *name += text[p + 1];
      p += 2;
    } else if (c == '$' && p + 1 < text.size() && text[p + 1] == '\'') {
      p += 2;
      for (;;) {
        if (p >= text.size()) return false;
        if (text[p] == '\'') {
          ++p;
          break;
        }
        if (text[p] == '\\') {
          ++p;
          if (!dollar_escape(text, &p, name)) return false;
        } else {
          *name += text[p++];
        }
      }
    } else {
      return false;  // the quoted form has nothing bare between its words
    }
  }
  // A quoted form such as '' parses but names nothing.
  return !name->empty();
}

// Entries are appended as they are read, so after a false return *entries may hold those before
// the bad one. Empty text is a valid plan with no entries.
bool parse_plan(std::string_view text, bool null_ended, std::vector<plan_entry>* entries, std::string* error) {
  size_t line = 0;
  if (null_ended) {
    std::vector<std::string_view> fields;
    size_t p = 0;
    while (p < text.size()) {
      size_t end = text.find('\0', p);
      // A missing final NUL means the plan may be cut short, and a truncated name could be another
      // file's.
      if (end == std::string_view::npos) {
        *error = "the last field has no NUL at its end";
        return false;
      }
      fields.push_back(text.substr(p, end - p));
      p = end + 1;
    }
    if (fields.size() % 3 != 0) {
      *error = "the fields do not come in threes (action, file changed, kept file)";
      return false;
    }
    for (size_t k = 0; k < fields.size(); k += 3) {
      plan_entry e;
      if (!parse_mode(fields[k], &e.mode) || fields[k + 1].empty() || fields[k + 2].empty()) {
        *error = "entry " + std::to_string(k / 3 + 1) + " is not an action and two names";
        return false;
      }
      e.changed = std::string(fields[k + 1]);
      e.kept = std::string(fields[k + 2]);
      entries->push_back(std::move(e));
    }
    return true;
  }
  size_t p = 0;
  while (p < text.size()) {
    ++line;
    size_t end = text.find('\n', p);
    if (end == std::string_view::npos) {
      *error = "line " + std::to_string(line) + " has no line end";
      return false;
    }
    std::string_view l = text.substr(p, end - p);
    p = end + 1;
    size_t t1 = l.find('\t');
    // Without a first tab t2 stays npos too, so the one test of t2 below covers both.
    size_t t2 = t1 == std::string_view::npos ? t1 : l.find('\t', t1 + 1);
    plan_entry e;
    // The tab tests must come first, since the substr calls need valid positions. For "link", tab,
    // "a", tab, "b", t1 is 4 and t2 is 6, so the names are substr(5, 1) and substr(7). A third tab
    // or a blank line is refused.
    if (t2 == std::string_view::npos || l.find('\t', t2 + 1) != std::string_view::npos ||
        !parse_mode(l.substr(0, t1), &e.mode) || !parse_line_form(l.substr(t1 + 1, t2 - t1 - 1), &e.changed) ||
        !parse_line_form(l.substr(t2 + 1), &e.kept)) {
      *error = "line " + std::to_string(line) + " is not an action and two names, separated by tabs";
      return false;
    }
    entries->push_back(std::move(e));
  }
  return true;
}

}  // namespace kin
