#include "lib/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace kin
