// The catalogue database file.
//
// Reading walks the file through a 1 MiB window that is refilled with read(),
// so a database of millions of records costs a few dozen system calls, one
// reused name buffer and no allocation per record.  The record syntax is the
// scanf pattern "%llu\t%lo\t%[^\n]\n" done by hand: white space before each
// field, decimal size, octal fingerprint, then the rest of the line as the
// name.  Anything that does not fit (no digit, a number too large for its
// field, a name too long for the name store, the end of the file) ends the
// reading and keeps what came before.  The reader also notes what makes the
// file one that must not be replaced: a read error, a first word that is no
// catalogue's, a line that is not a record, a record whose name could not be
// written back.
//
// Writing formats every line by hand into a 1 MiB buffer.  A regular file is
// never written in place: the lines go to a new file in its directory,
// unnamed (O_TMPFILE) where the file system allows, which is synced, given a
// hidden name and renamed over the old one only when everything went out, so
// a failure or a kill part-way leaves the old database whole and, but for
// the moment between those two steps, nothing else.  The run holds an flock
// on the old file from before its reading to after the rename, so runs on
// one catalogue take turns.
//
// Within a run of records of equal fingerprint and size, each written
// record suppresses the following records whose base name (whole name, in a
// catalogue of whole names) equals the text just written, up to the first
// record suppressed before.  Done literally
// that costs quadratic time in a large run of distinct names (thousands of
// equal small files), so large runs go through an index of the base names
// that gives the same result in O(n log n).
#include "catalogue/database.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/filelist.h"
#include "catalogue/settings.h"
#include "lib/extarray.h"
#include "lib/fatal.h"
#include "lib/storename.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

constexpr size_t kChunk = size_t{1} << 20;
// A name must be shorter than a name-store block; one CR before the line end
// may come on top of that.
constexpr size_t kNameLimit = kNameStoreBlock;

// The white space of the C locale's isspace.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ---------------------------------------------------------------- reading

class Scanner {
 public:
  explicit Scanner(int fd) : fd_(fd), buf_(new char[kChunk]) {}

  // The next byte, or -1 at the end of the input or after a read error
  // (error() tells them apart); once reached the end stays.
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  void advance() { ++pos_; }

  void skip_space() {
    int c;
    while ((c = peek()) >= 0 && is_space(c)) {
      if (c == '\n') ++line_;
      advance();
    }
  }

  // The line of the next byte, from 1; only skip_space passes line ends.
  long line() const { return line_; }

  // What the first word says.  It is read no further than the header's
  // length and one byte more (a device of endless bytes ends here too) and
  // compared as the C string it makes, cut at a NUL byte; the rest of a
  // word that matches so is passed over.
  enum class Word { none, header, other_catalogue, no_catalogue };
  Word header() {
    constexpr size_t kLength = std::char_traits<char>::length(kDataBaseHeader);
    char word[kLength + 1];
    size_t n = 0;
    int c;
    while (n <= kLength && (c = peek()) >= 0 && !is_space(c)) {
      word[n++] = static_cast<char>(c);
      advance();
    }
    if (n == 0) return Word::none;
    if (strnlen(word, n) == kLength && std::memcmp(word, kDataBaseHeader, kLength) == 0) {
      while ((c = peek()) >= 0 && !is_space(c)) advance();
      return Word::header;
    }
    // Every version of the catalogue begins with these four letters.
    return n >= 4 && std::memcmp(word, kDataBaseHeader, 4) == 0 ? Word::other_catalogue : Word::no_catalogue;
  }

  // Unsigned decimal digits that fit 64 bits.
  bool decimal(uint64_t* out) {
    int c = peek();
    if (c < '0' || c > '9') return false;
    uint64_t v = 0;
    do {
      unsigned d = static_cast<unsigned>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      advance();
      c = peek();
    } while (c >= '0' && c <= '9');
    *out = v;
    return true;
  }

  // Unsigned octal digits that fit 32 bits.
  bool octal(uint32_t* out) {
    int c = peek();
    if (c < '0' || c > '7') return false;
    uint32_t v = 0;
    do {
      if (v > (UINT32_MAX >> 3)) return false;
      v = (v << 3) | static_cast<uint32_t>(c - '0');
      advance();
      c = peek();
    } while (c >= '0' && c <= '7');
    *out = v;
    return true;
  }

  // One or more bytes up to the line end (not taken) or the end of the
  // input, into name_ with a NUL; one CR before the line end is dropped.
  // False when nothing is left or the name would not fit the name store.
  bool name() {
    if (peek() < 0) return false;
    size_t len = 0;
    bool line_end = false;
    while (pos_ != end_ || refill()) {
      const char* nl = static_cast<const char*>(std::memchr(pos_, '\n', static_cast<size_t>(end_ - pos_)));
      const char* stop = nl != nullptr ? nl : end_;
      size_t take = static_cast<size_t>(stop - pos_);
      if (len + take > kNameLimit) return false;
      std::memcpy(name_ + len, pos_, take);
      len += take;
      pos_ = stop;
      if (nl != nullptr) {
        line_end = true;
        break;
      }
    }
    if (line_end && len > 0 && name_[len - 1] == '\r') --len;
    if (len >= kNameLimit) return false;
    name_[len] = '\0';
    return true;
  }

  const char* name_text() const { return name_; }
  // The error number of a failed read, 0 when the input ended.
  int error() const { return err_; }

 private:
  bool refill() {
    if (at_end_) return false;
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get(), kChunk);
      if (n > 0) {
        pos_ = buf_.get();
        end_ = pos_ + n;
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err_ = errno;
      at_end_ = true;
      return false;
    }
  }

  int fd_;  // the caller's, open while this object lives
  std::unique_ptr<char[]> buf_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool at_end_ = false;
  int err_ = 0;
  long line_ = 1;
  char name_[kNameLimit + 1];
};

// ---------------------------------------------------------------- writing

// Collects the output in a large buffer and writes it out when full.  The
// first failure is kept in err and later output is dropped.
class Output {
 public:
  explicit Output(int fd) : fd_(fd), buf_(new char[kChunk]) {}

  void put(const char* s, size_t n) {
    while (n > 0) {
      if (used_ == kChunk && !flush()) return;
      size_t take = std::min(n, kChunk - used_);
      std::memcpy(buf_.get() + used_, s, take);
      used_ += take;
      s += take;
      n -= take;
    }
  }

  // size TAB octal hash TAB text LF
  void record(uint64_t size, uint32_t hash, const char* text, size_t len) {
    constexpr size_t kNumbers = 20 + 1 + 11 + 1;
    if (kChunk - used_ < kNumbers && !flush()) return;
    char* p = buf_.get() + used_;
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + size % 10);
      size /= 10;
    } while (size != 0);
    while (n > 0) *p++ = digits[--n];
    *p++ = '\t';
    do {
      digits[n++] = static_cast<char>('0' + (hash & 7));
      hash >>= 3;
    } while (hash != 0);
    while (n > 0) *p++ = digits[--n];
    *p++ = '\t';
    used_ = static_cast<size_t>(p - buf_.get());
    put(text, len);
    put("\n", 1);
  }

  bool flush() {
    if (err != 0) return false;
    size_t done = 0;
    while (done < used_) {
      ssize_t n = ::write(fd_, buf_.get() + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        used_ = 0;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    used_ = 0;
    return true;
  }

  int err = 0;

 private:
  int fd_;  // the caller's, open while this object lives
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
};

// Texts that the reader cannot give back: a line end inside or a CR at the
// end breaks the line, and a text of white space only would be skipped with
// the line end, so that the next line became its name.
enum class text_trouble { none, line_end, blank };

text_trouble trouble_of(const char* text, size_t len) {
  if (std::memchr(text, '\n', len) != nullptr || (len > 0 && text[len - 1] == '\r'))
    return text_trouble::line_end;
  for (size_t i = 0; i < len; ++i)
    if (!is_space(static_cast<unsigned char>(text[i]))) return text_trouble::none;
  return text_trouble::blank;
}

// Writes one record unless its text cannot be read back; true when written.
bool write_record(Output* out, const File_Info* p, const char* text) {
  size_t len = std::strlen(text);
  switch (trouble_of(text, len)) {
    case text_trouble::none:
      out->record(p->size, p->hash, text, len);
      return true;
    case text_trouble::line_end:
      std::fprintf(stderr, "file name with line end not written to data base: %s\n",
                   Name_from_Stored_Name(&p->name));
      return false;
    case text_trouble::blank:
      std::fprintf(stderr, "file name of white space only not written to data base: %s\n",
                   Name_from_Stored_Name(&p->name));
      return false;
  }
  return false;
}

const char* text_of(const File_Info* p) {
  return B_flag ? Name_from_Stored_Name(&p->name) : Base_Name(&p->name);
}

// What a later record of the run is matched by.  With whole names it is the
// whole name too: a bare operand "f" must not drop the record of "d/f" from
// a catalogue of whole names, only a second record of "f" itself.
const char* key_of(const File_Info* p) { return text_of(p); }

// Runs up to this length take the plain look-ahead, longer ones the index.
// Both pay where they are used (kinscan -b on a catalogue alone, tmpfs,
// warm, mean of 10): 200,000 records with a fifth in runs of two take
// 56 ms this way and 71 ms with the index everywhere (its three vectors a
// run); one run of 20,000 names takes 33 ms with the index and 4.2 s with
// the look-ahead, which is quadratic.  Runs of exactly 16 cost about the
// same both ways (69 ms indexed, 75 ms plain, for 200,000 records); at 64
// the index wins (77 against 117 ms).
constexpr int kSmallRun = 16;

// A run of records with one fingerprint (not 0) and one size, done as
// described: each written record suppresses the later ones of the run with
// its text as key, stopping at a record suppressed before.
void write_small_run(Output* out, File_Info* run, int count) {
  for (int k = 0; k < count; ++k) {
    if (run[k].hash == 0) continue;
    const char* text = text_of(&run[k]);
    if (!write_record(out, &run[k], text)) continue;
    for (int j = k + 1; j < count && run[j].hash != 0; ++j)
      if (std::strcmp(key_of(&run[j]), text) == 0) run[j].hash = 0;
  }
}

// The same result for a large run.  The positions of the run sorted by key
// (then position) put each key's records together in order; a cursor per key remembers how far its suppressions have gone.  The
// records suppressed but not yet passed are kept on a stack with the nearest
// on top: a look-ahead from k ends there, and every record it suppresses
// lies before it, so pushing them farthest first keeps the stack in order.
void write_large_run(Output* out, File_Info* run, int count) {
  std::vector<int> order(static_cast<size_t>(count));
  std::vector<const char*> base(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    order[i] = i;
    base[i] = key_of(&run[i]);
  }
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    int c = std::strcmp(base[a], base[b]);
    return c != 0 ? c < 0 : a < b;
  });
  // cursor[s] is the next unvisited slot of the name whose slots start at s.
  std::vector<int> cursor(static_cast<size_t>(count));
  for (int s = 0; s < count; ++s) cursor[s] = s;
  std::vector<int> pending;  // suppressed positions ahead, nearest last
  std::vector<int> found;
  for (int k = 0; k < count; ++k) {
    if (!pending.empty() && pending.back() == k) pending.pop_back();
    if (run[k].hash == 0) continue;
    const char* text = text_of(&run[k]);
    if (!write_record(out, &run[k], text)) continue;
    int limit = pending.empty() ? count : pending.back();
    auto first = std::lower_bound(order.begin(), order.end(), text,
                                  [&](int a, const char* t) { return std::strcmp(base[a], t) < 0; });
    if (first == order.end() || std::strcmp(base[*first], text) != 0) continue;
    int s = static_cast<int>(first - order.begin());
    int c = cursor[s];
    while (c < count && order[c] <= k && std::strcmp(base[order[c]], text) == 0) ++c;
    found.clear();
    while (c < count && order[c] < limit && std::strcmp(base[order[c]], text) == 0) {
      run[order[c]].hash = 0;
      found.push_back(order[c]);
      ++c;
    }
    cursor[s] = c;
    pending.insert(pending.end(), found.rbegin(), found.rend());
  }
}

void write_records(Output* out) {
  File_Info* list = _file_list._ea_array;
  int count = _file_list._ea_first_free;
  int i = 0;
  while (i < count) {
    if (list[i].hash == 0) {
      ++i;
      continue;
    }
    int end = i + 1;
    while (end < count && list[end].hash == list[i].hash && list[end].size == list[i].size) ++end;
    if (end - i <= kSmallRun)
      write_small_run(out, list + i, end - i);
    else
      write_large_run(out, list + i, end - i);
    i = end;
  }
}

// Header and records; 0 on success, else the error number.
int write_all(int fd) {
  Output out(fd);
  out.put(kDataBaseHeader, std::strlen(kDataBaseHeader));
  out.put("\n", 1);
  write_records(&out);
  out.flush();
  return out.err;
}

// Reasons not to write that are no error number of the kernel's.
constexpr int kUnnamed = -1;   // the name leads to an open file that has no name to replace
constexpr int kReplaced = -2;  // the file read or held is no longer the one at the name

int fail(int err) {
  const char* why = err == kUnnamed    ? "it is an open file without a name to replace"
                    : err == kReplaced ? "it was replaced by another file during the run"
                                       : std::strerror(err);
  std::fprintf(stderr, ">>>> Data base `%s': not written: %s\n", data_base_name, why);
  return 0;
}

int refuse(const char* why) {
  std::fprintf(stderr, ">>>> Data base `%s': not written: %s\n", data_base_name, why);
  return 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where the database goes.
enum class target_kind { new_file, regular, direct };

struct Target {
  target_kind kind;
  std::string path;    // the file to replace or create, at the end of the name's links (not for direct)
  struct stat status;  // of that file (regular), or of what the name opens (direct)
};

// 0, or the error number that stops the writing.  The kernel has the last
// word on what the name leads to: it follows the links as it would for this
// user (a link that fs.protected_symlinks forbids is "Permission denied"),
// and the name to replace or create, found one link at a time, must be the
// file it reached, or nothing where it reached nothing.  A link through
// /proc (/dev/stdin, /proc/self/fd/N) so leads to the file's own name; one
// to a file without a name (deleted, or out of this file system's reach)
// cannot be replaced.
int find_target(Target* t) {
  unique_fd reached(::open(data_base_name, O_PATH | O_CLOEXEC));
  struct stat kernel;
  if (reached.get() < 0 && errno != ENOENT) return errno;
  if (reached.get() >= 0 && ::fstat(reached.get(), &kernel) != 0) return errno;
  bool exists = reached.get() >= 0;
  if (exists && S_ISDIR(kernel.st_mode)) return EISDIR;
  if (exists && !S_ISREG(kernel.st_mode)) {
    t->kind = target_kind::direct;
    t->status = kernel;
    return 0;
  }
  std::string path = data_base_name;
  for (int hops = 0;; ++hops) {
    if (::lstat(path.c_str(), &t->status) != 0) {
      if (errno != ENOENT) return errno;
      if (exists) return kUnnamed;
      t->kind = target_kind::new_file;
      t->path = path;
      return 0;
    }
    if (!S_ISLNK(t->status.st_mode)) {
      if (!exists || !S_ISREG(t->status.st_mode) || !same_file(t->status, kernel)) return kUnnamed;
      t->kind = target_kind::regular;
      t->path = path;
      return 0;
    }
    if (hops == 40) return ELOOP;
    std::string link(static_cast<size_t>(t->status.st_size > 0 ? t->status.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
      if (n < 0) return errno;
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    if (!link.empty() && link[0] == '/')
      path = link;
    else if (path.find('/') == std::string::npos)
      path = link;
    else
      path = directory_of(path) + "/" + link;
  }
}

// Opens without waiting (a FIFO with no reader fails at once, ENXIO; a
// device is not made the controlling terminal), then lets reads and writes
// wait as usual.
int open_without_waiting(const char* path, int flags) {
  int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    int now = ::fcntl(fd, F_GETFL);
    if (now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  return fd;
}

// A device or FIFO, written as it is.  What the name opens must still be
// no regular file, which would be written in place.
int write_direct() {
  unique_fd fd(open_without_waiting(data_base_name, O_WRONLY));
  if (fd.get() < 0) return fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISREG(st.st_mode)) return fail(kReplaced);
  int err = write_all(fd.get());
  if (err != 0) return fail(err);
  if (fd.close() != 0) return fail(errno);
  return 1;
}

// Keeps SIGINT, SIGTERM and SIGHUP waiting while the name of a temporary
// file comes or goes, so that the handler that removes it never sees the
// file without its registration or the registration without the file.
class signals_held {
 public:
  signals_held() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~signals_held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t old_;
};

// The permission bits a new file gets from the umask.
mode_t umask_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// ".BASE.XXXXXX" beside `path`, XXXXXX six random letters, the base cut so
// that any file system takes the name.
std::string hidden_name(const std::string& path) {
  size_t cut = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  std::string name = path.substr(0, cut) + "." + path.substr(cut, 200) + ".XXXXXX";
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    uint64_t v = static_cast<uint64_t>(::getpid()) * 2654435761u + ++counter * 40503u +
                 static_cast<uint64_t>(time(nullptr));
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(v >>= 5);
  }
  for (size_t i = 0; i < sizeof bytes; ++i) name[name.size() - 6 + i] = kLetters[bytes[i] % 62];
  return name;
}

// Calls `attempt` with fresh hidden names beside `target`, signals held,
// until it gives anything but EEXIST (the name is taken), at most 101
// times; what it gave last (0 or an error number).
template <class Attempt>
int on_free_hidden_name(const std::string& target, Attempt attempt) {
  for (int tries = 0;; ++tries) {
    std::string temp = hidden_name(target);
    signals_held hold;
    int err = attempt(temp);
    if (err != EEXIST || tries == 100) return err;
  }
}

// The old catalogue kept beside the new one, one step back.
std::string backup_name(const std::string& path) { return path + "~"; }

// A new file that gets its name only when it is complete.  Where the file
// system has unnamed files (O_TMPFILE) it is one, so that even a kill
// leaves nothing behind; else it is a hidden file beside the target,
// registered for removal by a fatal end or a signal.  A staged_file that is
// dropped before it was placed takes its file with it.
class staged_file {
 public:
  staged_file() = default;
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;
  ~staged_file() {
    fd_.reset();
    drop_name();
  }

  // Makes the file in the directory of `target`; 0 or the error number.
  int create(const std::string& target, mode_t mode) {
    fd_.reset(::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_.get() >= 0) {
      // It is named later through /proc; without /proc it could not be.
      if (::access(proc_name().c_str(), F_OK) == 0 && ::fstat(fd_.get(), &status_) == 0) return 0;
      fd_.reset();
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return errno;
    }
    return on_free_hidden_name(target, [this](const std::string& temp) {
      fd_.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd_.get() < 0) return errno;
      int err = ::fstat(fd_.get(), &status_) != 0                              ? errno
                : set_temporary_file(temporary::staged, temp.c_str(), status_) ? 0
                                                                               : ENAMETOOLONG;
      if (err != 0) {
        ::unlink(temp.c_str());
        fd_.reset();
        return err;
      }
      temp_ = temp;
      return 0;
    });
  }

  int fd() const { return fd_.get(); }
  const struct stat& status() const { return status_; }

  // Gives an unnamed file a hidden name beside `target` and closes it; 0 or
  // the error number.
  int close(const std::string& target) {
    if (temp_.empty()) {
      int err = on_free_hidden_name(target, [this](const std::string& temp) {
        if (!set_temporary_file(temporary::staged, temp.c_str(), status_)) return ENAMETOOLONG;
        if (::linkat(AT_FDCWD, proc_name().c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temp_ = temp;
          return 0;
        }
        int failed = errno;
        clear_temporary_file(temporary::staged);
        return failed;
      });
      if (err != 0) return err;
    }
    return fd_.close() == 0 ? 0 : errno;
  }

  // After close(): gives the file the name `path`, only where there is
  // none (EEXIST).  0 or the error number.
  int place_new(const std::string& path) {
    signals_held hold;
    if (::link(temp_.c_str(), path.c_str()) != 0) return errno;
    ::unlink(temp_.c_str());
    placed();
    return 0;
  }

  // After close(): renames the file over `path`, which must still be the
  // file `old` (else kReplaced).  With `keep_old` the old file stays as
  // path~ (backup, precomputed), replacing an older one; where that fails,
  // *kept holds why and the new file is in place all the same.  0 or the
  // error number, which leaves both names as they were.
  int place_over(const std::string& path, const struct stat& old, const std::string* backup, int* kept) {
    std::string aside;  // a second hidden name of the old file, while it has one
    signals_held hold;
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0) return errno == ENOENT ? kReplaced : errno;
    if (!same_file(now, old)) return kReplaced;
    *kept = 0;
    if (backup != nullptr) {
      *kept = on_free_hidden_name(path, [&](const std::string& temp) {
        if (::link(path.c_str(), temp.c_str()) != 0) return errno;
        aside = temp;
        return 0;
      });
    }
    if (::rename(temp_.c_str(), path.c_str()) != 0) {
      int err = errno;
      if (!aside.empty()) ::unlink(aside.c_str());
      return err;
    }
    placed();
    if (!aside.empty() && ::rename(aside.c_str(), backup->c_str()) != 0) {
      *kept = errno;
      ::unlink(aside.c_str());
    }
    return 0;
  }

 private:
  std::string proc_name() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

  void placed() {
    clear_temporary_file(temporary::staged);
    temp_.clear();
  }

  void drop_name() {
    if (temp_.empty()) return;
    signals_held hold;
    struct stat now;
    if (::lstat(temp_.c_str(), &now) == 0 && same_file(now, status_)) ::unlink(temp_.c_str());
    placed();
  }

  unique_fd fd_;
  struct stat status_ = {};
  std::string temp_;  // the hidden name, while the file has one
};

void sync_directory(const std::string& path) {
  // The new name is in place; the sync only makes it last through a crash,
  // and a file system that cannot sync a directory still has it.
  unique_fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

// ------------------------------------------------------------ one writer

// The database this run holds: a lock (flock) on the file, taken before the
// file is read and given up after its replacement is in place, so that runs
// on one catalogue take turns and each reads what the one before it wrote.
// A run that renames its new file over the old one leaves those waiting
// with the lock of a file that no longer has the name; they take the lock
// of the new one.  The lock is always taken on the file as opened by its
// name: on some file systems (FUSE) a hard link is another file to the
// kernel's locks, so a lock taken before the file got its name would not
// hold there.
struct Held {
  unique_fd fd;
  std::string path;          // the file, at the end of the chain of links
  struct stat status = {};   // the file held
  bool placeholder = false;  // made by this run because there was none
};
Held held;

bool names_file(const std::string& path, int fd, struct stat* status) {
  struct stat by_name;
  return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, status) == 0 && same_file(by_name, *status);
}

// Puts an empty catalogue where there is none and locks it: 1 when held, 0
// when it cannot be made or locked (nothing is left behind), -1 when a file
// got the name meanwhile or another run locked the new one first.
int hold_new_catalogue(const std::string& path) {
  mode_t mode = umask_mode();
  staged_file file;
  if (file.create(path, mode) != 0 || ::fchmod(file.fd(), mode) != 0) return 0;
  struct stat made = file.status();
  Output out(file.fd());
  out.put(kDataBaseHeader, std::strlen(kDataBaseHeader));
  out.put("\n", 1);
  if (!out.flush() || file.close(path) != 0) return 0;
  signals_held hold;
  int err = file.place_new(path);
  if (err != 0) return err == EEXIST ? -1 : 0;
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || !names_file(path, fd.get(), &status) || !same_file(status, made)) return -1;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return -1;  // another run came first: wait for it
    ::unlink(path.c_str());
    return 0;
  }
  // Removed again if the run ends before it is replaced.
  held.placeholder = set_temporary_file(temporary::placeholder, path.c_str(), status);
  held.fd = std::move(fd);
  held.path = path;
  held.status = status;
  return 1;
}

void take_lock(bool make_missing) {
  bool told = false;
  for (int round = 0; round < 1000; ++round) {
    Target t;
    if (find_target(&t) != 0 || t.kind == target_kind::direct) return;
    if (t.kind == target_kind::new_file) {
      if (!make_missing || hold_new_catalogue(t.path) >= 0) return;
      continue;
    }
    unique_fd fd(::open(t.path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;
      return;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return;  // no locks here: the run goes on unheld
      if (!told)
        std::fprintf(stderr, "kinscan: waiting for data base `%s', in use by another run\n", data_base_name);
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

// Gives the database up; a catalogue made by this run that was never
// filled goes again.
void release(bool written) {
  if (held.fd.get() < 0) return;
  if (held.placeholder && !written) {
    signals_held hold;
    struct stat status;
    if (names_file(held.path, held.fd.get(), &status)) ::unlink(held.path.c_str());
    clear_temporary_file(temporary::placeholder);
  }
  held = Held{};
}

// ------------------------------------------------------ checks and write

// What reading a database file found that forbids replacing it, and which
// file it read.
struct Reading {
  std::string path;
  int error = 0;               // a failed read, or an open other than of a missing file
  bool not_catalogue = false;  // a first word that no version of the header begins
  bool whole_names = false;    // a name with a separator: written with -B
  long cut_line = 0;           // the line at which reading stopped, not being a record
  long lost_base_line = 0;     // the first record whose base name cannot be written back
  long lost_whole_line = 0;    // the first record whose whole name cannot be written back
  bool existed = false;        // the file could be opened
  struct stat status = {};     // of the file read, when it existed
};
std::vector<Reading> readings;
int last_read_error = 0;

Reading* fresh_reading(const char* path) {
  for (Reading& r : readings)
    if (r.path == path) return &(r = Reading{path});
  readings.push_back(Reading{path});
  return &readings.back();
}

const Reading* reading_of(const char* path) {
  for (const Reading& r : readings)
    if (r.path == path) return &r;
  return nullptr;
}

// Notes a record read, on line `line`, whose text the writer would have to
// leave out.
void note_unwritable(const Stored_Name& name, long line, Reading* r) {
  auto lost = [line](long* first) {
    if (*first == 0) *first = line;
  };
  if (name.length == 0) {
    lost(&r->lost_base_line);
    lost(&r->lost_whole_line);
    return;
  }
  char last = name.text[name.length - 1];
  if (last == '\r') {
    lost(&r->lost_base_line);
    lost(&r->lost_whole_line);
  } else if (is_space(static_cast<unsigned char>(last)) || last == '/' || last == '\\') {
    const char* base = Base_Name(&name);
    if (trouble_of(base, std::strlen(base)) != text_trouble::none) lost(&r->lost_base_line);
  }
}

constexpr const char* kNotCatalogue = "it is not a catalogue";
constexpr const char* kWholeNames = "it holds whole names (written with -B)";

// 1 unless reading the database found a reason to keep it (after the message).
int check_reading() {
  const Reading* r = reading_of(data_base_name);
  if (r == nullptr) return 1;
  if (r->error != 0) return fail(r->error);
  if (r->not_catalogue) return refuse(kNotCatalogue);
  long lost = B_flag ? r->lost_whole_line : r->lost_base_line;
  long line = r->cut_line != 0 && (lost == 0 || r->cut_line < lost) ? r->cut_line : lost;
  if (line != 0) {
    std::fprintf(stderr, ">>>> Data base `%s': not written: line %ld is not a record\n", data_base_name, line);
    return 0;
  }
  if (!B_flag && r->whole_names) return refuse(kWholeNames);
  return 1;
}

// Whether the regular file `path` may be replaced: 1, or 0 after the
// message.  It must be a catalogue of some version, empty or white space,
// and writable for this user as it is.
int check_regular(const std::string& path) {
  {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno);
    auto in = std::make_unique<Scanner>(fd.get());
    in->skip_space();
    Scanner::Word word = in->header();
    if (in->error() != 0) return fail(in->error());
    if (word == Scanner::Word::no_catalogue) return refuse(kNotCatalogue);
  }
  unique_fd probe(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (probe.get() < 0) return fail(errno);
  return 1;
}

// The file that the name must still lead to when the new one replaces it:
// the one this run read (-b) or holds.  0 when it may be replaced, else
// kReplaced.  A file read must be the one found; none read, none found.
int check_unchanged(const Target& t) {
  const Reading* r = B_flag ? nullptr : reading_of(data_base_name);
  if (r != nullptr && r->error == 0 && (!r->existed || S_ISREG(r->status.st_mode))) {
    bool found = t.kind == target_kind::regular;
    if (r->existed != found || (found && !same_file(r->status, t.status))) return kReplaced;
  }
  if (held.fd.get() >= 0 && t.kind == target_kind::regular && !same_file(held.status, t.status)) return kReplaced;
  return 0;
}

void say_not_kept(const std::string& backup, int err) {
  std::fprintf(stderr, ">>>> Data base `%s': written, but the old one not kept as `%s': %s\n", data_base_name,
               backup.c_str(), std::strerror(err));
}

int write_replacing(Target t) {
  if (t.kind == target_kind::regular && !check_regular(t.path)) return 0;
  mode_t mode = t.kind == target_kind::regular ? t.status.st_mode & 07777 : umask_mode();
  staged_file file;
  if (int err = file.create(t.path, mode)) return fail(err);
  int err = 0;
  if (t.kind == target_kind::regular && (t.status.st_uid != ::geteuid() || t.status.st_gid != ::getegid())) {
    // Keep the owner where allowed, at least the group.
    if (::fchown(file.fd(), t.status.st_uid, t.status.st_gid) != 0)
      (void)!::fchown(file.fd(), static_cast<uid_t>(-1), t.status.st_gid);
  }
  if (::fchmod(file.fd(), mode) != 0) err = errno;
  if (err == 0) err = write_all(file.fd());
  if (err == 0 && ::fsync(file.fd()) != 0) err = errno;
  if (err == 0) err = file.close(t.path);
  if (err == 0 && t.kind == target_kind::new_file) {
    err = file.place_new(t.path);
    if (err == EEXIST && B_flag) {
      // Another run made the file meanwhile: replace it as a catalogue
      // found in place, once it is ours.  With -b its records were never
      // read, so it is not replaced.
      take_lock(false);
      if ((err = find_target(&t)) != 0) return fail(err);
      if (t.kind != target_kind::regular) return fail(EEXIST);
      if (!check_regular(t.path)) return 0;
    } else if (err == EEXIST) {
      err = kReplaced;
    }
  }
  int kept = 0;
  std::string backup;
  if (err == 0 && t.kind == target_kind::regular) {
    if ((err = check_unchanged(t)) != 0) return fail(err);
    // The placeholder of this run is no catalogue of the user's.
    bool own = held.placeholder && same_file(held.status, t.status);
    backup = backup_name(t.path);
    err = file.place_over(t.path, t.status, own ? nullptr : &backup, &kept);
  }
  if (err != 0) return fail(err);
  sync_directory(t.path);
  if (kept != 0) say_not_kept(backup, kept);
  return 1;
}

int write_catalogue() {
  if (!check_reading()) return 0;
  if (held.fd.get() < 0) take_lock(false);
  Target t;
  int err = find_target(&t);
  if (err == 0) err = check_unchanged(t);
  if (err != 0) return fail(err);
  if (t.kind == target_kind::direct) return write_direct();
  return write_replacing(t);
}

}  // namespace

int Read_Data_Base(const char* path) {
  last_read_error = 0;
  Reading* reading = fresh_reading(path);
  unique_fd fd(open_without_waiting(path, O_RDONLY));
  if (fd.get() < 0) {
    // A file that is there but cannot be read is no empty catalogue.
    if (errno != ENOENT) reading->error = errno;
    return 0;
  }
  reading->existed = ::fstat(fd.get(), &reading->status) == 0;
  auto in = std::make_unique<Scanner>(fd.get());
  in->skip_space();
  Scanner::Word word = in->header();
  if (in->error() != 0) {
    last_read_error = reading->error = in->error();
    return 0;
  }
  if (word != Scanner::Word::header) {
    std::fprintf(stderr, ">>>> Data base `%s': old version\n", path);
    reading->not_catalogue = word == Scanner::Word::no_catalogue;
    return 0;
  }
  for (;;) {
    uint64_t size;
    uint32_t hash;
    in->skip_space();
    if (in->peek() < 0) break;  // the end, after whole records
    long line = in->line();
    if (!in->decimal(&size)) {
      reading->cut_line = line;
      break;
    }
    in->skip_space();
    if (!in->octal(&hash) || (in->skip_space(), !in->name())) {
      reading->cut_line = line;
      break;
    }
    Stored_Name name = Stored_Name_from_String(in->name_text());
    // What would be written back: a record of fingerprint 0 never is.
    if (hash != 0) {
      note_unwritable(name, line, reading);
      if (!reading->whole_names && std::strpbrk(name.text, "/\\") != nullptr) reading->whole_names = true;
    }
    File_Info* r = Ext_Array_Add(&_file_list);
    r->name = name;
    r->size = size;
    r->time = 0;
    r->hash = hash;
  }
  if (in->error() != 0) {
    last_read_error = reading->error = in->error();
    return 0;
  }
  return 1;
}

int read_data_base_error() { return last_read_error; }

void lock_data_base() { take_lock(true); }

bool held_placeholder(struct stat* status) {
  if (held.fd.get() < 0 || !held.placeholder) return false;
  *status = held.status;
  return true;
}

int check_data_base() {
  if (!b_flag) return 1;
  Target t;
  int err = find_target(&t);
  if (err != 0) return fail(err);
  if (t.kind == target_kind::direct) {
    // Written in place later: a device or pipe this user may not write
    // fails then as surely as now.
    if (::faccessat(AT_FDCWD, data_base_name, W_OK, AT_EACCESS) != 0) return fail(errno);
    return 1;
  }
  if (t.kind == target_kind::regular && !check_regular(t.path)) return 0;
  // The directory must take a new file.
  staged_file probe;
  err = probe.create(t.path, 0600);
  return err == 0 ? 1 : fail(err);
}

int Write_Data_Base() {
  if (!b_flag) return 1;
  int written = write_catalogue();
  release(written != 0);
  // What the reading found held for this write-back only.
  std::erase_if(readings, [](const Reading& r) { return r.path == data_base_name; });
  return written;
}

}  // namespace kin
