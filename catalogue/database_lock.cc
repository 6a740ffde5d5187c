// A run that renames its new file over the old one leaves those waiting
// with the lock of a file that no longer has the name; they take the lock
// of the new one.  The lock is always taken on the file as opened by its
// name: on some file systems (FUSE) a hard link is another file to the
// kernel's locks, so a lock taken before the file got its name would not
// hold there.
#include "catalogue/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "catalogue/database.h"
#include "catalogue/database_format.h"
#include "catalogue/settings.h"
#include "lib/fatal.h"
#include "lib/replace.h"
#include "lib/shell_quote.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

struct held_catalogue {
  unique_fd fd;
  std::string path;          // the file, at the end of the chain of links
  struct stat status = {};   // the file held
  bool placeholder = false;  // made by this run because there was none
};
held_catalogue held;

bool names_file(const std::string& path, int fd, struct stat* status) {
  struct stat by_name;
  return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, status) == 0 && same_inode(by_name, *status);
}

// Puts an empty catalogue where there is none and locks it.  0 when held;
// EAGAIN when a file got the name meanwhile or another run locked the new
// one first (look again); else the error number, with nothing left behind.
int hold_new_catalogue(const std::string& path) {
  mode_t mode = umask_mode();
  staged_file file;
  if (int err = file.create(path, mode)) return err;
  if (::fchmod(file.fd(), mode) != 0) return errno;
  struct stat made = file.status();
  line_output out(file.fd());
  out.header();
  if (!out.flush()) return out.err;
  if (int err = file.close(path)) return err;
  signals_held hold;
  if (int err = file.place_new(path)) return err == EEXIST ? EAGAIN : err;
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || !names_file(path, fd.get(), &status) || !same_inode(status, made)) return EAGAIN;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return EAGAIN;  // another run came first: wait for it
    int err = errno;
    ::unlink(path.c_str());
    return err;
  }
  // Removed again if the run ends before it is replaced.
  held.placeholder = set_temporary_file(temporary::kPlaceholder, path.c_str(), status);
  held.fd = std::move(fd);
  held.path = path;
  held.status = status;
  return 0;
}

void say_waiting(const char* name) {
  std::fprintf(stderr, "kinscan: waiting for data base `%s', in use by another run\n", line_name(name).c_str());
}

}  // namespace

void hold_data_base(const char* name, bool make_missing) {
  bool told = false;
  for (int round = 0; round < 1000; ++round) {
    write_target t;
    if (find_target(name, &t) != 0 || t.kind == target_kind::kDirect) return;
    if (t.kind == target_kind::kNewFile) {
      if (!make_missing || hold_new_catalogue(t.path) != EAGAIN) return;
      continue;
    }
    unique_fd fd(::open(t.path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;
      return;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return;  // no locks here: the run goes on unheld
      if (!told) say_waiting(name);
      told = true;
      int r;
      while ((r = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (r != 0) return;
    }
    struct stat status;
    if (names_file(t.path, fd.get(), &status)) {
      held.fd = std::move(fd);
      held.path = t.path;
      held.status = status;
      return;
    }
  }
}

bool held_file(struct stat* status) {
  if (held.fd.get() < 0) return false;
  *status = held.status;
  return true;
}

void release_data_base(bool written) {
  if (held.fd.get() < 0) return;
  if (held.placeholder && !written) {
    signals_held hold;
    struct stat status;
    if (names_file(held.path, held.fd.get(), &status)) ::unlink(held.path.c_str());
    clear_temporary_file(temporary::kPlaceholder);
  }
  held = held_catalogue{};
}

void lock_data_base() { hold_data_base(data_base_name, true); }

bool held_placeholder(struct stat* status) {
  if (held.fd.get() < 0 || !held.placeholder) return false;
  *status = held.status;
  return true;
}

}  // namespace kin
