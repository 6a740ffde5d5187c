// A library to preload (LD_PRELOAD) into kinfold under test, so that the
// calls by which it acts fail, or stop or signal it, at a chosen call.
//
// KINFOLD_FAULTS holds rules separated by ';', each "CALL,PATH,N,ACTION":
//   CALL    link (linkat), rename (renameat2 without RENAME_EXCHANGE),
//           exchange (renameat2 with it), unlink (unlinkat), lease
//           (fcntl F_SETLEASE taking a lease) or dedupe (ioctl FIDEDUPERANGE)
//   PATH    a part of a name the call is given (for link, rename, exchange
//           and unlink either name as given; for lease the file's name as
//           /proc shows it; for dedupe the destination's); empty matches all
//   N       the rule acts on the Nth matching call (from 1), then lets every
//           call through
//   ACTION  an error name (EIO, EPERM, EXDEV, EMLINK, EINVAL, EOPNOTSUPP,
//           ETXTBSY, EAGAIN, EROFS, ENOSPC) or a signal name (SIGINT, SIGTERM,
//           SIGKILL, SIGSTOP): the call fails, or the signal is raised and
//           then the call goes on
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

enum Call { kLink, kRename, kExchange, kUnlink, kLease, kDedupe, kCalls };
constexpr const char* kCallNames[kCalls] = {"link", "rename", "exchange", "unlink", "lease", "dedupe"};

struct Rule {
  Call call;
  char path[512];
  long nth;
  long seen;
  int error;
  int signal;
};

constexpr int kMaxRules = 8;
Rule rules[kMaxRules];
int rule_count = -1;

struct Named {
  const char* name;
  int value;
};
constexpr Named kErrors[] = {{"EIO", EIO},       {"EPERM", EPERM},   {"EXDEV", EXDEV},     {"EMLINK", EMLINK},
                             {"EINVAL", EINVAL}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ETXTBSY", ETXTBSY},
                             {"EAGAIN", EAGAIN}, {"EROFS", EROFS},   {"ENOSPC", ENOSPC}};
constexpr Named kSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}, {"SIGSTOP", SIGSTOP}};

void read_rules() {
  rule_count = 0;
  const char* env = getenv("KINFOLD_FAULTS");
  if (env == nullptr) return;
  char buf[4096];
  snprintf(buf, sizeof buf, "%s", env);
  char* save = nullptr;
  for (char* r = strtok_r(buf, ";", &save); r != nullptr && rule_count < kMaxRules; r = strtok_r(nullptr, ";", &save)) {
    char call[32] = "", path[512] = "", action[32] = "";
    long nth = 0;
    // PATH may be empty: split by hand.
    char* c1 = strchr(r, ',');
    char* c2 = c1 ? strchr(c1 + 1, ',') : nullptr;
    char* c3 = c2 ? strchr(c2 + 1, ',') : nullptr;
    if (c3 == nullptr) continue;
    snprintf(call, sizeof call, "%.*s", static_cast<int>(c1 - r), r);
    snprintf(path, sizeof path, "%.*s", static_cast<int>(c2 - c1 - 1), c1 + 1);
    nth = strtol(c2 + 1, nullptr, 10);
    snprintf(action, sizeof action, "%s", c3 + 1);
    Rule& rule = rules[rule_count];
    rule = Rule{};
    bool known = false;
    for (int k = 0; k < kCalls; ++k)
      if (strcmp(call, kCallNames[k]) == 0) rule.call = static_cast<Call>(k), known = true;
    if (!known) continue;
    snprintf(rule.path, sizeof rule.path, "%s", path);
    rule.nth = nth;
    for (const Named& e : kErrors)
      if (strcmp(action, e.name) == 0) rule.error = e.value;
    for (const Named& s : kSignals)
      if (strcmp(action, s.name) == 0) rule.signal = s.value;
    ++rule_count;
  }
}

// Whether the call fails (errno set); a signal rule raises its signal.
bool fault(Call call, const char* a, const char* b) {
  if (rule_count < 0) read_rules();
  for (int k = 0; k < rule_count; ++k) {
    Rule& r = rules[k];
    if (r.call != call) continue;
    bool match = r.path[0] == '\0' || (a != nullptr && strstr(a, r.path)) || (b != nullptr && strstr(b, r.path));
    if (!match || ++r.seen != r.nth) continue;
    if (r.signal != 0) {
      raise(r.signal);
      return false;
    }
    errno = r.error;
    return true;
  }
  return false;
}

void fd_name(int fd, char* out, size_t size) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(proc, out, size - 1);
  out[n < 0 ? 0 : n] = '\0';
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (fault(kLink, oldpath, newpath)) return -1;
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (fault((flags & RENAME_EXCHANGE) != 0 ? kExchange : kRename, oldpath, newpath)) return -1;
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  if (fault(kUnlink, path, nullptr)) return -1;
  return real(dirfd, path, flags);
}

int fcntl(int fd, int cmd, ...) {
  static auto real = next<int (*)(int, int, ...)>("fcntl");
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  if (cmd == F_SETLEASE && arg == F_RDLCK) {
    char name[4096];
    fd_name(fd, name, sizeof name);
    if (fault(kLease, name, nullptr)) return -1;
  }
  return real(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  return fcntl(fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) {
  static auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == FIDEDUPERANGE) {
    auto* range = static_cast<struct file_dedupe_range*>(arg);
    char name[4096];
    fd_name(static_cast<int>(range->info[0].dest_fd), name, sizeof name);
    if (fault(kDedupe, name, nullptr)) return -1;
  }
  return real(fd, request, arg);
}

}  // extern "C"
