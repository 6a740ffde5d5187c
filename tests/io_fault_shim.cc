// A library to preload (LD_PRELOAD) into a program under test, so that
// chosen calls into the kernel fail or stop the program at a known point.
//
// KIN_FAULTS holds rules separated by ';', each "CALL,PATH,N,ACTION":
//   CALL    open, tmpfile (an open with O_TMPFILE), read, pread, write,
//           fsync, rename, link (link and linkat) or flock
//   PATH    a part of the file's name; empty matches every file.  For read,
//           pread, write, fsync and flock it is the name the descriptor was opened with
//           (the directory, for an unnamed file); for rename and link
//           either name
//   N       the rule acts on the Nth matching call (from 1) and after that
//           lets every call through
//   ACTION  an error name (EIO, ENOSPC, EACCES, EROFS, EPERM, EOPNOTSUPP,
//           EXDEV, EINTR) or a number: the call fails with that error;
//           or a signal name (SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGSTOP):
//           the signal is raised and then the call goes on
// Example: KIN_FAULTS="read,k.db,2,EIO" fails the second read of k.db.
//
// KIN_READS_LOG names a file to which each read and pread of a descriptor
// adds a line: the name the descriptor leads to (as /proc shows it), so
// that a test can count what a program reads of which file.
//
// Only calls that reach these symbols are seen; the C library's own calls
// from inside (stdio) are not, nor the opens and reads of an io_uring: with
// KIN_FAULTS_NO_URING set (to anything) liburing's set-up of a ring fails
// as on a kernel without io_uring, so that a program reads by plain calls.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

enum Call { kOpen, kTmpfile, kRead, kPread, kWrite, kFsync, kRename, kLink, kFlock, kCalls };

constexpr const char* kCallNames[kCalls] = {"open",  "tmpfile", "read", "pread", "write",
                                            "fsync", "rename",  "link", "flock"};

struct Rule {
  Call call;
  char path[1024];
  long nth;
  long seen;
  int error;   // fail with this, or
  int signal;  // raise this
};

constexpr int kMaxRules = 8;
constexpr int kMaxFds = 4096;

Rule rules[kMaxRules];
int rule_count = -1;  // -1: not read yet
// For each descriptor, the rules whose PATH matched its name at open.
unsigned fd_rules[kMaxFds];

struct name_value {
  const char* name;
  int value;
};

constexpr name_value kErrors[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
                                  {"EROFS", EROFS}, {"EPERM", EPERM},   {"EOPNOTSUPP", EOPNOTSUPP},
                                  {"EXDEV", EXDEV}, {"EINTR", EINTR},   {"ENOLCK", ENOLCK}};
constexpr name_value kSignals[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGKILL", SIGKILL}, {"SIGSTOP", SIGSTOP}};

void load_rules() {
  if (rule_count >= 0) return;
  rule_count = 0;
  const char* rules_text = getenv("KIN_FAULTS");
  if (rules_text == nullptr) return;
  while (*rules_text != '\0' && rule_count < kMaxRules) {
    const char* end = strchr(rules_text, ';');
    if (end == nullptr) end = rules_text + strlen(rules_text);
    char text[1200];
    const size_t whole = static_cast<size_t>(end - rules_text);
    size_t len = whole < sizeof text - 1 ? whole : sizeof text - 1;
    memcpy(text, rules_text, len);
    text[len] = '\0';
    rules_text = *end == ';' ? end + 1 : end;
    char* field[4];
    int n = 0;
    char* p = text;
    for (; n < 4; ++n) {
      field[n] = p;
      char* comma = strchr(p, ',');
      if (comma == nullptr) {
        ++n;
        break;
      }
      *comma = '\0';
      p = comma + 1;
    }
    if (n != 4) continue;
    Rule& r = rules[rule_count];
    int call = 0;
    while (call < kCalls && strcmp(field[0], kCallNames[call]) != 0) ++call;
    if (call == kCalls) continue;
    r.call = static_cast<Call>(call);
    strncpy(r.path, field[1], sizeof r.path - 1);
    r.nth = strtol(field[2], nullptr, 10);
    r.seen = 0;
    r.error = 0;
    r.signal = 0;
    for (const name_value& e : kErrors)
      if (strcmp(field[3], e.name) == 0) r.error = e.value;
    for (const name_value& s : kSignals)
      if (strcmp(field[3], s.name) == 0) r.signal = s.value;
    if (r.error == 0 && r.signal == 0) r.error = atoi(field[3]);
    if (r.error == 0 && r.signal == 0) continue;
    ++rule_count;
  }
}

bool path_matches(const Rule& r, const char* path) {
  return r.path[0] == '\0' || (path != nullptr && strstr(path, r.path) != nullptr);
}

// The name a descriptor leads to now, as /proc shows it ("" if none).
void fd_name(int fd, char* name, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, name, size - 1);
  name[n > 0 ? n : 0] = '\0';
}

// Counts a call against the rules; false (with errno set) when it is to
// fail.  A rule for a descriptor call matches through fd_rules; a pread
// rule also by the name the descriptor leads to, for files opened by
// calls the shim does not see (openat2).
bool let_through(Call call, int fd, const char* path, const char* other) {
  load_rules();
  for (int i = 0; i < rule_count; ++i) {
    Rule& r = rules[i];
    if (r.call != call) continue;
    bool match;
    if (fd >= 0) {
      match = fd < kMaxFds && (fd_rules[fd] & (1u << i)) != 0;
      if (!match && call == kPread) {
        char name[4096];
        fd_name(fd, name, sizeof name);
        match = path_matches(r, name);
      }
    } else {
      match = path_matches(r, path) || (other != nullptr && path_matches(r, other));
    }
    if (!match || ++r.seen != r.nth) continue;
    if (r.signal != 0) {
      raise(r.signal);
      continue;
    }
    errno = r.error;
    return false;
  }
  return true;
}

void note_open(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFds) return;
  load_rules();
  unsigned mask = 0;
  for (int i = 0; i < rule_count; ++i)
    if (path_matches(rules[i], path)) mask |= 1u << i;
  fd_rules[fd] = mask;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Adds the name of the descriptor read to KIN_READS_LOG, if it is set.
void log_read(int fd) {
  static int log = -2;  // -2: not opened yet; -1: no log
  if (log == -2) {
    const char* path = getenv("KIN_READS_LOG");
    log = path != nullptr
              ? next<int (*)(const char*, int, ...)>("open")(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)
              : -1;
  }
  if (log < 0 || fd == log) return;
  char line[4096];
  fd_name(fd, line, sizeof line - 1);
  size_t n = strlen(line);
  line[n++] = '\n';
  next<ssize_t (*)(int, const void*, size_t)>("write")(log, line, n);
}

int do_openat(int dirfd, const char* path, int flags, mode_t mode, const char* symbol) {
  bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  if (!let_through(tmpfile ? kTmpfile : kOpen, -1, path, nullptr)) return -1;
  int fd;
  if (symbol[4] == 'a')  // openat, openat64
    fd = next<int (*)(int, const char*, int, ...)>(symbol)(dirfd, path, flags, mode);
  else
    fd = next<int (*)(const char*, int, ...)>(symbol)(path, flags, mode);
  note_open(fd, path);
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, mode, "open");
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, mode, "open64");
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  return do_openat(dirfd, path, flags, mode, "openat");
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = static_cast<mode_t>(va_arg(ap, int));
  va_end(ap);
  return do_openat(dirfd, path, flags, mode, "openat64");
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxFds) fd_rules[fd] = 0;
  return next<int (*)(int)>("close")(fd);
}

ssize_t read(int fd, void* buf, size_t count) {
  log_read(fd);
  if (!let_through(kRead, fd, nullptr, nullptr)) return -1;
  return next<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  log_read(fd);
  if (!let_through(kPread, fd, nullptr, nullptr)) return -1;
  return next<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  log_read(fd);
  if (!let_through(kPread, fd, nullptr, nullptr)) return -1;
  return next<ssize_t (*)(int, void*, size_t, off_t)>("pread64")(fd, buf, count, offset);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (!let_through(kWrite, fd, nullptr, nullptr)) return -1;
  return next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, count);
}

int fsync(int fd) {
  if (!let_through(kFsync, fd, nullptr, nullptr)) return -1;
  return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  if (!let_through(kFsync, fd, nullptr, nullptr)) return -1;
  return next<int (*)(int)>("fdatasync")(fd);
}

int rename(const char* from, const char* to) {
  if (!let_through(kRename, -1, from, to)) return -1;
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int link(const char* from, const char* to) {
  if (!let_through(kLink, -1, from, to)) return -1;
  return next<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (!let_through(kLink, -1, from, to)) return -1;
  return next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_dir, from, to_dir, to, flags);
}

// Locks: a file system without any (ENOLCK) for the catalogue-lock tests.
int flock(int fd, int operation) {
  if (!let_through(kFlock, fd, nullptr, nullptr)) return -1;
  return next<int (*)(int, int)>("flock")(fd, operation);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// io_uring, refused on request (see the top).

struct io_uring;

extern "C" int io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  if (getenv("KIN_FAULTS_NO_URING") != nullptr) return -ENOSYS;
  auto real = next<int (*)(unsigned, struct io_uring*, unsigned)>("io_uring_queue_init");
  return real != nullptr ? real(entries, ring, flags) : -ENOSYS;
}
