// The status line: on a terminal only, after the first second, at most ten
// times a second, always erased before anything else is written to
// standard error and at the end.
#include "finder/progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "catalogue/filelist.h"
#include "lib/any_int.h"

namespace kin {
namespace {

constexpr long long kFirstShowNs = 1000000000LL;
constexpr long long kIntervalNs = 100000000LL;

constinit bool enabled = false;
constinit bool shown = false;
constinit long long started_ns = 0;
constinit long long last_ns = 0;
constinit uint64_t files = 0;
constinit uint64_t compared = 0;
constinit bool comparing = false;

long long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void write_all(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void erase() {
  if (!shown) return;
  static const char kErase[] = "\r\033[K";
  write_all(kErase, sizeof kErase - 1);
  shown = false;
}

void maybe_draw() {
  long long now = now_ns();
  if (now - started_ns < kFirstShowNs || now - last_ns < kIntervalNs) return;
  last_ns = now;
  char line[160];
  int n;
  if (comparing) {
    const char* size = any_mem_size2string(compared);
    while (*size == ' ') ++size;  // the size text is right-aligned in six places
    n = std::snprintf(line, sizeof line, "\r\033[Kkinscan: %llu files catalogued, %s bytes compared",
                      static_cast<unsigned long long>(files), size);
  } else {
    n = std::snprintf(line, sizeof line, "\r\033[Kkinscan: %llu files catalogued",
                      static_cast<unsigned long long>(files));
  }
  if (n > 0) write_all(line, static_cast<size_t>(n));
  shown = true;
}

void on_register(Register_Event event) {
  if (event == Register_Event::message) {
    erase();
    return;
  }
  ++files;
  // The clock is read for one file in 64: a status line ten times a second
  // needs no more.
  if ((files & 63) == 0) maybe_draw();
}

}  // namespace

void Progress_Start() {
  if (!isatty(STDERR_FILENO)) return;
  enabled = true;
  started_ns = now_ns();
  set_register_observer(on_register);
  std::atexit([] { erase(); });
}

void Progress_Compared(uint64_t bytes) {
  if (!enabled) return;
  comparing = true;
  compared += bytes;
  maybe_draw();
}

void Progress_Done() {
  if (!enabled) return;
  erase();
  enabled = false;
  set_register_observer(nullptr);
}

}  // namespace kin
