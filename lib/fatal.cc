#include "lib/fatal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace kin {
namespace {

// Large enough for any name the database writer makes: a whole name of the
// name-store limit plus the temporary suffix.
constinit char temporary_path[16384] = {};
using Hook = void (*)();
constinit volatile Hook fatal_hook = nullptr;

void run_hook() {
  if (Hook hook = fatal_hook) hook();
}

void remove_temporary() {
  if (temporary_path[0] != '\0') ::unlink(temporary_path);
  temporary_path[0] = '\0';
}

// Nothing here may allocate: the new-handler comes this way.  Standard
// output has a buffer of its own (or none yet) and standard error has
// none, so flushing and printing take no memory.
[[noreturn]] void end_with(const char* format, std::va_list args) {
  run_hook();
  std::fflush(stdout);
  std::vfprintf(stderr, format, args);
  remove_temporary();
  std::exit(1);
}

[[noreturn]] void memory_exhausted() { out_of_memory_end("working memory"); }

}  // namespace

void fatal_end(const char* message) { fatal_end_printf("%s", message); }

void fatal_end_printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  end_with(format, args);
}

void out_of_memory_end(const char* what) {
  if (*what != '\0') fatal_end_printf("Out of memory while allocating %s\n", what);
  fatal_end("Out of memory\n");
}

void install_new_handler() { std::set_new_handler(memory_exhausted); }

bool set_temporary_file(const char* path) {
  size_t len = std::strlen(path);
  if (len >= sizeof temporary_path) return false;
  std::memcpy(temporary_path, path, len + 1);
  return true;
}

void clear_temporary_file() { temporary_path[0] = '\0'; }

void set_fatal_hook(void (*hook)()) { fatal_hook = hook; }

namespace {

// Only async-signal-safe calls: unlink, then the default action.
void remove_and_die(int sig) {
  run_hook();
  if (temporary_path[0] != '\0') ::unlink(temporary_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered as the handler returns
}

}  // namespace

void install_signal_cleanup() {
  struct sigaction action = {};
  action.sa_handler = remove_and_die;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace kin
