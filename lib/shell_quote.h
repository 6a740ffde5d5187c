// Names written on a line for people and for the shell.
#pragma once

#include <string>
#include <string_view>

namespace kin {

// Whether `name` is written quoted on a line: when it holds a byte that a
// line cannot show as it is (a control character of C0 or C1, DEL, a byte
// that is not part of valid UTF-8, a NUL) or when it begins with a quote
// character, so that a line that begins with ' or " is always a quoted
// name and every other line a name as it is.
bool needs_quoting(std::string_view name);

// `name` as the shell reads it back: inside single quotes, each single
// quote as '\'', and each run of bytes that a line cannot show as $'...'
// with the escapes \a \b \t \n \v \f \r and three octal digits for the
// rest; a name that only needs quoting for a quote character and holds
// none of $ ` \ " ! is put in double quotes instead.  This is the form
// that `ls --quoting-style=shell-escape` gives these names.
std::string shell_quoted(std::string_view name);

// shell_quoted(name) when needs_quoting(name), else the name itself.
std::string line_form(std::string_view name);

// The line form of a NUL-terminated name for one printf of a report line or
// a message: `line_name(name).c_str()` is the name itself where it needs no
// quoting (no copy), else its quoted form, valid to the end of the full
// expression.
class line_name {
 public:
  explicit line_name(const char* name) : text_(name) {
    if (needs_quoting(name)) {
      quoted_ = shell_quoted(name);
      text_ = quoted_.c_str();
    }
  }
  line_name(const line_name&) = delete;
  line_name& operator=(const line_name&) = delete;

  const char* c_str() const { return text_; }

 private:
  std::string quoted_;
  const char* text_;
};

}  // namespace kin
