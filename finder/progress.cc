// The status line: on a terminal only, after the first second, at most ten
// times a second, always erased before anything else is written to
// standard error and at the end.  While comparing, it shows the share of
// the candidate groups' bytes done: a group that is done counts whole,
// however little of it had to be read, so the share ends at 100%.
#include "finder/progress.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "catalogue/content_classes.h"
#include "catalogue/filelist.h"
#include "lib/fatal.h"

namespace kin {
namespace {

constexpr long long kFirstShowNs = 1000000000LL;
constexpr long long kIntervalNs = 100000000LL;

constinit const char* program_name = "kinscan";
constinit const char* counted = "catalogued";
constinit bool enabled = false;
constinit bool shown = false;
constinit long long started_ns = 0;
constinit long long last_ns = 0;
constinit uint64_t files = 0;
constinit bool comparing = false;
constinit uint64_t total = 0;     // bytes of all groups to compare
constinit uint64_t done = 0;      // bytes of the groups done
constinit uint64_t in_group = 0;  // bytes read in the group at hand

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

// The whole percent of the bytes compared; 100 only once every group is
// done.
unsigned share_percent(uint64_t part, uint64_t whole) {
  uint64_t percent = whole > UINT64_MAX / 100 ? part / (whole / 100) : part * 100 / whole;
  if (part < whole && percent > 99) percent = 99;
  return static_cast<unsigned>(percent > 100 ? 100 : percent);
}

// Draws the line when the first second and the interval since the last
// drawing are over; `now_anyway` skips the interval, for the line that
// shows the comparing done.
void maybe_draw(bool now_anyway = false) {
  long long now = now_ns();
  if (now - started_ns < kFirstShowNs || (!now_anyway && now - last_ns < kIntervalNs)) return;
  last_ns = now;
  char line[160];
  int n;
  if (comparing) {
    // Reads in a group may run past the bytes it holds (a look at the end
    // of its files is read twice): what is left of the total bounds them.
    uint64_t part = done + std::min(in_group, total - done);
    n = std::snprintf(line, sizeof line, "\r\033[K%s: %llu files %s, %s of %s compared (%u%%)", program_name,
                      static_cast<unsigned long long>(files), counted, decimal_size_text(part).text,
                      decimal_size_text(total).text, share_percent(part, total));
  } else {
    n = std::snprintf(line, sizeof line, "\r\033[K%s: %llu files %s", program_name,
                      static_cast<unsigned long long>(files), counted);
  }
  if (n > 0) write_all(line, static_cast<size_t>(n));
  shown = true;
}

void on_register(registration_event event) {
  if (event == registration_event::kMessage) {
    erase();
    return;
  }
  if (event == registration_event::kDropped) {
    --files;
    return;
  }
  ++files;
  // The clock is read for one file in 64: a status line ten times a second
  // needs no more.
  if ((files & 63) == 0) maybe_draw();
}

// Bytes read while comparing the group at hand.
void on_compared(uint64_t bytes) {
  if (!enabled || !comparing) return;
  in_group += bytes;
  maybe_draw();
}

}  // namespace

void progress_start(const char* program, const char* what) {
  if (!isatty(STDERR_FILENO)) return;
  program_name = program;
  counted = what;
  enabled = true;
  started_ns = now_ns();
  set_register_observer(on_register);
  set_content_read_observer(on_compared);
  // A fatal end's message, or a signal's end, finds the line gone.
  set_fatal_hook(erase);
  std::atexit([] { erase(); });
}

bool progress_on() { return enabled; }

void progress_comparing(uint64_t bytes) {
  if (!enabled || bytes == 0) return;
  comparing = true;
  total = bytes;
  done = 0;
  in_group = 0;
  maybe_draw();
}

void progress_group_done(uint64_t bytes) {
  in_group = 0;
  if (!enabled || !comparing || bytes == 0 || done == total) return;
  done += std::min(bytes, total - done);
  // The last group shows the share at 100% on a line already showing, even
  // within the interval: the erase at the end follows at once.
  maybe_draw(done == total && shown);
}

void progress_done() {
  if (!enabled) return;
  erase();
  enabled = false;
  set_register_observer(nullptr);
  set_content_read_observer(nullptr);
  set_fatal_hook(nullptr);
}

size_text decimal_size_text(uint64_t bytes) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  size_text out;
  if (bytes < 1000) {
    std::snprintf(out.text, sizeof out.text, "%llu B", static_cast<unsigned long long>(bytes));
    return out;
  }
  uint64_t unit = 1000;  // bytes in one of kUnits[u]
  size_t u = 0;
  for (;;) {
    // Tenths of the unit, rounded half up, without overflow.
    uint64_t tenth = unit / 10;
    uint64_t tenths = bytes / tenth + (bytes % tenth >= tenth - tenth / 2 ? 1 : 0);
    if (tenths < 10000 || u + 1 == std::size(kUnits)) {
      std::snprintf(out.text, sizeof out.text, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                    static_cast<unsigned long long>(tenths % 10), kUnits[u]);
      return out;
    }
    unit *= 1000;
    ++u;
  }
}

}  // namespace kin
