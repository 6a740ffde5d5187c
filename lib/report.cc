// The C library's stream flags a failed write but forgets its error number
// by the time the run ends (a later call may have set errno, and a failure
// in the middle of a printf leaves nothing for the last flush to repeat),
// so standard output becomes a stream of our own whose write keeps it.
#include "lib/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kin {
namespace {

int first_error = 0;

// Everything or -1; after a failure the rest is dropped.
ssize_t write_out(void*, const char* buf, size_t size) {
  if (first_error != 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(STDOUT_FILENO, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      first_error = n < 0 ? errno : EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

void open_report() {
  static char buffer[1 << 16];
  cookie_io_functions_t calls = {nullptr, write_out, nullptr, nullptr};
  if (FILE* out = fopencookie(nullptr, "w", calls)) {
    std::fflush(stdout);
    stdout = out;
  }
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

int close_report(const char* program) {
  bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!failed) return 0;
  if (first_error != 0 && first_error != EPIPE)
    std::fprintf(stderr, "%s: report not written: %s\n", program, std::strerror(first_error));
  return 1;
}

}  // namespace kin
