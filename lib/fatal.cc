#include "lib/fatal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/shell_quote.h"

namespace kin {
namespace {

// A name (large enough for any the database writer makes: a whole name of
// the name-store limit plus the temporary suffix) and the file it names.
struct own_file {
  char path[16384];
  dev_t dev;
  ino_t ino;
};
constinit own_file own_files[2] = {};

own_file& slot(temporary which) { return own_files[which == temporary::kStaged ? 0 : 1]; }

// Only async-signal-safe calls: lstat and unlink.  The name goes only while
// it names the file registered.
void remove_own_files() {
  for (own_file& f : own_files) {
    struct stat now;
    if (f.path[0] != '\0' && ::lstat(f.path, &now) == 0 && now.st_dev == f.dev && now.st_ino == f.ino) ::unlink(f.path);
    f.path[0] = '\0';
  }
}
using hook_fn = void (*)();
constinit volatile hook_fn fatal_hook = nullptr;

void run_hook() {
  if (hook_fn hook = fatal_hook) hook();
}

// Nothing here may allocate: the new-handler comes this way.  Standard
// output has a buffer of its own (or none yet) and standard error has
// none, so flushing and printing take no memory.
constinit int fatal_status = 1;

[[noreturn]] void end_with(const char* format, std::va_list args) {
  run_hook();
  std::fflush(stdout);
  std::vfprintf(stderr, format, args);
  remove_own_files();
  std::exit(fatal_status);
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

void out_of_descriptors_end(const char* name) {
  fatal_end_printf("Out of file descriptors while opening %s\n", line_name(name).c_str());
}

void set_fatal_status(int status) { fatal_status = status; }

void install_new_handler() { std::set_new_handler(memory_exhausted); }

bool set_temporary_file(temporary which, const char* path, const struct stat& status) {
  own_file& f = slot(which);
  size_t len = std::strlen(path);
  if (len >= sizeof f.path) return false;
  f.path[0] = '\0';  // a signal in between finds no half-made entry
  f.dev = status.st_dev;
  f.ino = status.st_ino;
  std::memcpy(f.path + 1, path + 1, len);
  f.path[0] = path[0];
  return true;
}

void clear_temporary_file(temporary which) { slot(which).path[0] = '\0'; }

void set_fatal_hook(void (*hook)()) { fatal_hook = hook; }

namespace {

// Only async-signal-safe calls: those of remove_own_files, then the
// default action.
void remove_and_die(int sig) {
  run_hook();
  remove_own_files();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered as the handler returns
}

}  // namespace

void install_signal_cleanup() {
  struct sigaction action = {};
  action.sa_handler = remove_and_die;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace kin
