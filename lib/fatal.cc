#include "lib/fatal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kin {
namespace {

// Large enough for any name the database writer makes: a whole name of the
// name-store limit plus the temporary suffix.
constinit char temporary_path[16384] = {};

void remove_temporary() {
  if (temporary_path[0] != '\0') ::unlink(temporary_path);
  temporary_path[0] = '\0';
}

}  // namespace

void fatal_end(const char* message) {
  std::fflush(stdout);
  std::fputs(message, stderr);
  remove_temporary();
  std::exit(1);
}

bool set_temporary_file(const char* path) {
  size_t len = std::strlen(path);
  if (len >= sizeof temporary_path) return false;
  std::memcpy(temporary_path, path, len + 1);
  return true;
}

void clear_temporary_file() { temporary_path[0] = '\0'; }

namespace {

// Only async-signal-safe calls: unlink, then the default action.
void remove_and_die(int sig) {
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
