// The actions, each checked against the disk at the moment it is done.
//
// Every file is opened anew below its tree's directory without following
// links, and must still be the file the comparison saw: the device and
// inode, and (for --link and --remove) the size, modification and change
// time.  For --link and --remove a read lease on both files is then taken,
// so that no one opens either for writing unnoticed, and their bytes are
// compared again; the lease is held until the action is over and checked
// once more before the last step.  A name is never lost: --remove renames
// the duplicate to a hidden name first and unlinks it only after the
// checks; --link makes a hidden name for the kept file, exchanges it with
// the duplicate's name, and unlinks the duplicate, which then has the
// hidden name, only after the checks.  Every failure part-way puts the
// names back.  The catchable signals wait while an action runs, so that it
// is done or undone; what SIGKILL or a power loss leaves is a hidden name
// with one fixed prefix, which settle_leftover finishes or undoes.
#include "fold/act.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "lib/shell_quote.h"

namespace kin {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr uint64_t kDedupeStep = 1ull << 30;  // the most one call takes

// The catchable signals that end or stop a run wait while this lives.
class action_signals_held {
 public:
  action_signals_held() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                  SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
      sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~action_signals_held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  action_signals_held(const action_signals_held&) = delete;
  action_signals_held& operator=(const action_signals_held&) = delete;

 private:
  sigset_t old_;
};

// A file opened for its check: its directory, its name there, the file.
struct opened {
  unique_fd dir;
  std::string base;
  unique_fd fd;
  struct stat st{};
};

bool same_times(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `now` is what `seen` was: size and modification time, and with
// `change_time` the change time too.
bool unchanged(const struct stat& seen, const struct stat& now, bool change_time) {
  return one_file(seen, now) && seen.st_size == now.st_size && same_times(seen.st_mtim, now.st_mtim) &&
         (!change_time || same_times(seen.st_ctim, now.st_ctim));
}

// Opens the member's file below its tree; "" or the reason it failed.
std::string open_member(const act_state& s, const fold_member& m, opened* o) {
  const fold_tree& t = (*s.trees)[m.tree];
  o->dir.reset(open_parent(t.fd.get(), m.rel, &o->base));
  if (o->dir.get() < 0) {
    return errno == ELOOP || errno == EXDEV ? "its folder is now reached through a symbolic link"
                                             : "its folder could not be opened: " + error_text(errno);
  }
  o->fd.reset(open_beneath(o->dir.get(), o->base, kOpenFlags));
  if (o->fd.get() < 0) {
    if (errno == ELOOP) return "it is a symbolic link now";
    if (errno == ENOENT) return "it is gone";
    return "it could not be opened: " + error_text(errno);
  }
  if (::fstat(o->fd.get(), &o->st) != 0) return "its status could not be taken: " + error_text(errno);
  if (!S_ISREG(o->st.st_mode)) return "it is no longer a regular file";
  if (!one_file(o->st, m.status)) return "it was replaced by another file since it was compared";
  return "";
}

// The status check after the lease is held.
std::string check_status(const fold_member& m, opened* o) {
  if (::fstat(o->fd.get(), &o->st) != 0) return "its status could not be taken: " + error_text(errno);
  if (!unchanged(m.status, o->st, true)) return "it changed since it was compared";
  return "";
}

std::string take_lease(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return "";
  if (errno == EAGAIN) return "it is open for writing elsewhere";
  return "no read lease could be held on it: " + error_text(errno);
}

bool lease_held(int fd) { return ::fcntl(fd, F_GETLEASE) == F_RDLCK; }

// Whether the two files hold the same bytes now; "" or why not.
std::string same_bytes(int a, int b, off_t size) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> x(new char[kChunk]), y(new char[kChunk]);
  for (off_t at = 0; at < size;) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), size - at));
    for (auto [fd, buf] : {std::pair{a, x.get()}, std::pair{b, y.get()}}) {
      size_t got = 0;
      while (got < want) {
        ssize_t r = ::pread(fd, buf + got, want - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return "it could not be read again: " + error_text(errno);
        if (r == 0) return "its bytes differ now";
        got += static_cast<size_t>(r);
      }
    }
    if (std::memcmp(x.get(), y.get(), want) != 0) return "its bytes differ now";
    at += static_cast<off_t>(want);
  }
  return "";
}

// The extended attributes of a file (ACLs among them), by name; false when
// they cannot be read.
bool attributes(int fd, std::map<std::string, std::string>* out) {
  ssize_t n = ::flistxattr(fd, nullptr, 0);
  if (n < 0) return errno == ENOTSUP;
  std::string names(static_cast<size_t>(n), '\0');
  n = ::flistxattr(fd, names.data(), names.size());
  if (n < 0) return false;
  names.resize(static_cast<size_t>(n));
  for (size_t p = 0; p < names.size();) {
    std::string name(names.c_str() + p);
    p += name.size() + 1;
    ssize_t v = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (v < 0) return false;
    std::string value(static_cast<size_t>(v), '\0');
    v = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (v < 0) return false;
    value.resize(static_cast<size_t>(v));
    (*out)[name] = value;
  }
  return true;
}

uint64_t mount_id(int fd) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) return 0;
  return sx.stx_mnt_id;
}

// What stands in the way of making the duplicate a link to the kept file.
std::string link_obstacle(const opened& k, const opened& d) {
  if (k.st.st_dev != d.st.st_dev) return "it is on another device than the kept file";
  uint64_t km = mount_id(k.fd.get()), dm = mount_id(d.dir.get());
  if (km == 0 || km != dm) return "it is on another mount than the kept file";
  if (k.st.st_uid != d.st.st_uid || k.st.st_gid != d.st.st_gid) return "its owner or group differs from the kept file's";
  if (k.st.st_mode != d.st.st_mode) return "its mode differs from the kept file's";
  std::map<std::string, std::string> ka, da;
  if (!attributes(k.fd.get(), &ka) || !attributes(d.fd.get(), &da))
    return "its extended attributes could not be read";
  if (ka != da) return "its ACL or extended attributes differ from the kept file's";
  return "";
}

// The status of `name` in `dir`, not following a link; false when none.
bool status_at(int dir, const std::string& name, struct stat* st) {
  return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The bytes of the file that are shared with other files (FIEMAP).
uint64_t shared_bytes(int fd, uint64_t size) {
  constexpr unsigned kExtents = 256;
  std::vector<char> buf(sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent));
  auto* fm = reinterpret_cast<struct fiemap*>(buf.data());
  uint64_t shared = 0;
  for (uint64_t start = 0; start < size;) {
    std::memset(buf.data(), 0, buf.size());
    fm->fm_start = start;
    fm->fm_length = size - start;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, fm) != 0 || fm->fm_mapped_extents == 0) break;
    bool last = false;
    for (unsigned i = 0; i < fm->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = fm->fm_extents[i];
      uint64_t end = std::min<uint64_t>(e.fe_logical + e.fe_length, size);
      if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0 && end > e.fe_logical) shared += end - e.fe_logical;
      start = e.fe_logical + e.fe_length;
      last |= (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) break;
  }
  return shared;
}

// The reason a dedupe call's error gives, or "" for a file system that
// cannot (said once per file system).
std::string dedupe_error(act_state* s, const opened& d, const std::string& name, int err) {
  if (err == EOPNOTSUPP) {
    if (s->told_no_dedupe.insert(d.st.st_dev).second)
      say("the file system of " + line_form(name) + " cannot share extents (no deduplication there)");
    return "its file system cannot share extents";
  }
  if (err == EXDEV) return "it is on another file system than the kept file";
  return "the kernel refused to share its extents: " + error_text(err);
}

act_result clone_one(bool apply, act_state* s, const opened& k, const opened& d, const std::string& name,
                     std::string* reason, uint64_t* freed) {
  if (k.st.st_size != d.st.st_size) {
    *reason = "its size differs now";
    return act_result::kSkipped;
  }
  if (!apply) return act_result::kDone;
  const uint64_t size = static_cast<uint64_t>(d.st.st_size);
  action_signals_held held;
  const uint64_t before = shared_bytes(d.fd.get(), size);
  std::vector<char> buf(sizeof(struct file_dedupe_range) + sizeof(struct file_dedupe_range_info));
  for (uint64_t at = 0; at < size;) {
    std::memset(buf.data(), 0, buf.size());
    auto* r = reinterpret_cast<struct file_dedupe_range*>(buf.data());
    r->src_offset = at;
    r->src_length = std::min(kDedupeStep, size - at);
    r->dest_count = 1;
    r->info[0].dest_fd = d.fd.get();
    r->info[0].dest_offset = at;
    int err = 0;
    if (::ioctl(k.fd.get(), FIDEDUPERANGE, r) != 0)
      err = errno;
    else if (r->info[0].status < 0)
      err = -r->info[0].status;
    std::string where = at > 0 ? " (its first " + std::to_string(at) + " bytes are shared)" : "";
    if (err != 0) {
      *reason = dedupe_error(s, d, name, err) + where;
      return act_result::kSkipped;
    }
    if (r->info[0].status == FILE_DEDUPE_RANGE_DIFFERS) {
      *reason = "its bytes differ from the kept file's from byte " + std::to_string(at) + where;
      return act_result::kSkipped;
    }
    if (r->info[0].bytes_deduped == 0) {
      *reason = "the kernel shared none of its bytes" + where;
      return act_result::kSkipped;
    }
    at += r->info[0].bytes_deduped;
  }
  const uint64_t after = shared_bytes(d.fd.get(), size);
  *freed = after > before ? after - before : 0;
  return act_result::kDone;
}

// Puts a name back after a failure part-way; false after saying what is
// left.
bool put_back(bool ok, const std::string& what) {
  if (!ok) say("could not undo: " + what + " (" + error_text(errno) + ")");
  return ok;
}

// Whether the kept file's name, opened anew, still leads to the kept file:
// where the duplicate was another view of it (a file system that shows
// another one's files), renaming the duplicate took the kept name away.
bool kept_name_holds(const opened& k) {
  struct stat kn;
  if (!status_at(k.dir.get(), k.base, &kn) || !one_file(kn, k.st)) return false;
  unique_fd again(open_beneath(k.dir.get(), k.base, kOpenFlags));
  return again.get() >= 0 && ::fstat(again.get(), &kn) == 0 && one_file(kn, k.st);
}

act_result remove_one(const opened& k, const opened& d, const fold_member& kept, std::string* reason,
                      uint64_t* freed) {
  const std::string hidden = hidden_name('r', d.base);
  if (hidden.empty()) {
    *reason = "its name is too long for a hidden name";
    return act_result::kSkipped;
  }
  action_signals_held held;
  if (::renameat2(d.dir.get(), d.base.c_str(), d.dir.get(), hidden.c_str(), RENAME_NOREPLACE) != 0) {
    *reason = "it could not be renamed: " + error_text(errno);
    return act_result::kSkipped;
  }
  struct stat h, kf;
  std::string why;
  if (!status_at(d.dir.get(), hidden, &h) || !unchanged(d.st, h, false))
    why = "it changed during the action";
  else if (!lease_held(d.fd.get()))
    why = "it was opened for writing during the action";
  else if (!kept_name_holds(k))
    why = "the kept file's name no longer names the kept file (the duplicate may be a view of it)";
  else if (::fstat(k.fd.get(), &kf) != 0 || !unchanged(kept.status, kf, true) || !lease_held(k.fd.get()))
    why = "the kept file changed during the action";
  else if (::unlinkat(d.dir.get(), hidden.c_str(), 0) != 0)
    why = "it could not be removed: " + error_text(errno);
  if (!why.empty()) {
    *reason = why;
    bool back = ::renameat2(d.dir.get(), hidden.c_str(), d.dir.get(), d.base.c_str(), RENAME_NOREPLACE) == 0;
    return put_back(back, "the name is left as " + line_form(hidden)) ? act_result::kSkipped : act_result::kTrouble;
  }
  struct stat gone;
  if (::fstat(d.fd.get(), &gone) == 0 && gone.st_nlink == 0) *freed = static_cast<uint64_t>(gone.st_blocks) * 512;
  return act_result::kDone;
}

// Removes the hidden name where it still names the kept file.
bool drop_new_link(const opened& k, const opened& d, const std::string& hidden) {
  struct stat h;
  if (!status_at(d.dir.get(), hidden, &h)) return true;
  if (!one_file(h, k.st)) {
    errno = ESTALE;
    return false;
  }
  return ::unlinkat(d.dir.get(), hidden.c_str(), 0) == 0;
}

act_result link_one(const opened& k, const opened& d, fold_member* kept, std::string* reason, uint64_t* freed) {
  const std::string hidden = hidden_name('l', d.base);
  if (hidden.empty()) {
    *reason = "its name is too long for a hidden name";
    return act_result::kSkipped;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(k.fd.get());
  action_signals_held held;
  if (::linkat(AT_FDCWD, proc.c_str(), d.dir.get(), hidden.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EMLINK) return act_result::kTooManyLinks;
    *reason = "no link to the kept file could be made: " + error_text(errno);
    return act_result::kSkipped;
  }
  struct stat h;
  if (!status_at(d.dir.get(), hidden, &h) || !one_file(h, k.st)) {
    *reason = "the new link was replaced at once";
    return act_result::kTrouble;
  }
  if (::renameat2(d.dir.get(), hidden.c_str(), d.dir.get(), d.base.c_str(), RENAME_EXCHANGE) != 0) {
    *reason = "the exchange of names was refused: " + error_text(errno);
    return put_back(drop_new_link(k, d, hidden), "the link is left as " + line_form(hidden)) ? act_result::kSkipped
                                                                                          : act_result::kTrouble;
  }
  struct stat out, in, kf;
  std::string why;
  if (!status_at(d.dir.get(), hidden, &out) || !unchanged(d.st, out, false))
    why = "the file that came out of the exchange is not the one compared";
  else if (!status_at(d.dir.get(), d.base, &in) || !one_file(in, k.st))
    why = "the name did not come to name the kept file";
  else if (!lease_held(d.fd.get()))
    why = "it was opened for writing during the action";
  else if (::fstat(k.fd.get(), &kf) != 0 || !unchanged(kept->status, kf, false) || !lease_held(k.fd.get()))
    why = "the kept file changed during the action";
  else if (::unlinkat(d.dir.get(), hidden.c_str(), 0) != 0)
    why = "it could not be removed: " + error_text(errno);
  if (!why.empty()) {
    *reason = why;
    bool back = ::renameat2(d.dir.get(), hidden.c_str(), d.dir.get(), d.base.c_str(), RENAME_EXCHANGE) == 0;
    if (!put_back(back, "the names of " + line_form(d.base) + " and " + line_form(hidden) + " are exchanged"))
      return act_result::kTrouble;
    return put_back(drop_new_link(k, d, hidden), "the link is left as " + line_form(hidden)) ? act_result::kSkipped
                                                                                          : act_result::kTrouble;
  }
  struct stat gone;
  if (::fstat(d.fd.get(), &gone) == 0 && gone.st_nlink == 0) *freed = static_cast<uint64_t>(gone.st_blocks) * 512;
  // The link changed the kept file's change time.
  if (::fstat(k.fd.get(), &kf) == 0) kept->status = kf;
  return act_result::kDone;
}

}  // namespace

act_result fold_one(fold_mode mode, bool apply, act_state* s, fold_member* kept, const fold_member& dup,
                    std::string* reason, uint64_t* freed) {
  *freed = 0;
  opened k, d;
  if (std::string why = open_member(*s, *kept, &k); !why.empty()) {
    *reason = "the kept file " + line_form(kept->name) + ": " + why;
    return act_result::kKeptFailed;
  }
  if (std::string why = open_member(*s, dup, &d); !why.empty()) {
    *reason = why;
    return act_result::kSkipped;
  }
  if (one_file(k.st, d.st)) {
    *reason = "it is the kept file";
    return act_result::kSkipped;
  }
  if (mode == fold_mode::kClone) return clone_one(apply, s, k, d, dup.name, reason, freed);
  if (mode == fold_mode::kLink) {
    if (std::string why = link_obstacle(k, d); !why.empty()) {
      *reason = why;
      return act_result::kSkipped;
    }
  }
  if (!apply) {
    // A dry run checks the statuses, takes no lease and reads nothing.
    if (!unchanged(kept->status, k.st, true)) {
      *reason = "the kept file " + line_form(kept->name) + ": it changed since it was compared";
      return act_result::kKeptFailed;
    }
    if (!unchanged(dup.status, d.st, true)) {
      *reason = "it changed since it was compared";
      return act_result::kSkipped;
    }
    return act_result::kDone;
  }
  if (std::string why = take_lease(k.fd.get()); !why.empty()) {
    *reason = "the kept file " + line_form(kept->name) + ": " + why;
    return act_result::kKeptFailed;
  }
  if (std::string why = check_status(*kept, &k); !why.empty()) {
    *reason = "the kept file " + line_form(kept->name) + ": " + why;
    return act_result::kKeptFailed;
  }
  if (std::string why = take_lease(d.fd.get()); !why.empty()) {
    *reason = why;
    return act_result::kSkipped;
  }
  if (std::string why = check_status(dup, &d); !why.empty()) {
    *reason = why;
    return act_result::kSkipped;
  }
  if (std::string why = same_bytes(k.fd.get(), d.fd.get(), d.st.st_size); !why.empty()) {
    *reason = why;
    return act_result::kSkipped;
  }
  return mode == fold_mode::kLink ? link_one(k, d, kept, reason, freed) : remove_one(k, d, *kept, reason, freed);
}

act_result settle_leftover(bool apply, act_state* s, const fold_member& left, std::string* reason,
                           std::string* done) {
  const fold_tree& t = (*s->trees)[left.tree];
  std::string hidden;
  unique_fd dir(open_parent(t.fd.get(), left.rel, &hidden));
  char kind;
  std::string base;
  if (dir.get() < 0 || !parse_hidden_name(hidden, &kind, &base)) {
    *reason = "its folder could not be opened: " + error_text(errno);
    return act_result::kSkipped;
  }
  if (!apply) {
    *reason = "left by an interrupted run (run with --apply to finish or undo it)";
    return act_result::kSkipped;
  }
  action_signals_held held;
  struct stat h, b;
  if (!status_at(dir.get(), hidden, &h) || !S_ISREG(h.st_mode)) {
    *reason = "it is gone or no longer a regular file";
    return act_result::kSkipped;
  }
  if (!status_at(dir.get(), base, &b)) {
    // The name it was hidden from is free: it goes back there.
    if (::renameat2(dir.get(), hidden.c_str(), dir.get(), base.c_str(), RENAME_NOREPLACE) != 0) {
      *reason = "it could not be renamed back: " + error_text(errno);
      return act_result::kSkipped;
    }
    *done = "put back as " + line_form(base);
    return act_result::kDone;
  }
  if (kind == 'r') {
    *reason = "left as it is: " + line_form(base) + " exists again";
    return act_result::kSkipped;
  }
  // A link left beside the name it was made for: another name of that file
  // goes; otherwise it goes only when it holds the same bytes as the name.
  if (!one_file(h, b)) {
    unique_fd hf(open_beneath(dir.get(), hidden, kOpenFlags)), bf(open_beneath(dir.get(), base, kOpenFlags));
    struct stat hs, bs;
    if (hf.get() < 0 || bf.get() < 0 || ::fstat(hf.get(), &hs) != 0 || ::fstat(bf.get(), &bs) != 0 ||
        !one_file(hs, h) || !one_file(bs, b) || !S_ISREG(bs.st_mode)) {
      *reason = "left as it is: it could not be compared with " + line_form(base);
      return act_result::kSkipped;
    }
    if (std::string why = take_lease(hf.get()); !why.empty()) {
      *reason = "left as it is: " + why;
      return act_result::kSkipped;
    }
    if (std::string why = take_lease(bf.get()); !why.empty()) {
      *reason = "left as it is: " + line_form(base) + ": " + why;
      return act_result::kSkipped;
    }
    if (hs.st_size != bs.st_size || !same_bytes(hf.get(), bf.get(), hs.st_size).empty()) {
      *reason = "left as it is: its bytes differ from " + line_form(base) + "'s";
      return act_result::kSkipped;
    }
    struct stat again;
    if (!status_at(dir.get(), hidden, &again) || !one_file(again, hs) || !lease_held(hf.get()) ||
        !lease_held(bf.get())) {
      *reason = "left as it is: it changed while it was compared";
      return act_result::kSkipped;
    }
  }
  if (::unlinkat(dir.get(), hidden.c_str(), 0) != 0) {
    *reason = "it could not be removed: " + error_text(errno);
    return act_result::kSkipped;
  }
  *done = "removed, " + line_form(base) + " holds its bytes";
  return act_result::kDone;
}

}  // namespace kin
