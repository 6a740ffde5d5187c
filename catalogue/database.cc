// The catalogue database file.
//
// Reading walks the file through a 1 MiB window that is refilled with read(),
// so a database of millions of records costs a few dozen system calls, one
// reused name buffer and no allocation per record.  The record syntax is the
// scanf pattern "%llu\t%lo\t%[^\n]\n" done by hand: white space before each
// field, decimal size, octal fingerprint, then the rest of the line as the
// name.  Anything that does not fit (no digit, a number too large for its
// field, a name too long for the name store, the end of the file) ends the
// reading and keeps what came before.
//
// Writing formats every line by hand into a 1 MiB buffer.  A regular file is
// never written in place: the lines go to a fresh file beside it, which is
// synced and renamed over the old one only when everything went out, so a
// failure or a kill part-way leaves the old database whole.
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
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/filelist.h"
#include "catalogue/settings.h"
#include "lib/extarray.h"
#include "lib/fatal.h"
#include "lib/storename.h"

namespace kin {
namespace {

constexpr size_t kChunk = size_t{1} << 20;
// A name must be shorter than a name-store block; one CR before the line end
// may come on top of that.
constexpr size_t kNameLimit = kNameStoreBlock;

// The white space of the C locale's isspace.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the result of close().
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------- reading

class Scanner {
 public:
  explicit Scanner(int fd) : fd_(fd), buf_(new char[kChunk]) {}

  // The next byte, or -1 at the end of the input.  A read error counts as
  // the end, as it does for a stdio stream; once reached the end stays.
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  void advance() { ++pos_; }

  void skip_space() {
    int c;
    while ((c = peek()) >= 0 && is_space(c)) advance();
  }

  // The first word, compared as the C string it makes (cut at a NUL byte).
  // False when there is no word.
  bool header_matches(bool* matches) {
    const char* want = kDataBaseHeader;
    size_t n = 0;
    bool same = true, cut = false, any = false;
    int c;
    while ((c = peek()) >= 0 && !is_space(c)) {
      any = true;
      if (!cut) {
        if (c == 0) {
          cut = true;
        } else {
          if (want[n] == '\0' || want[n] != static_cast<char>(c)) same = false;
          if (want[n] != '\0') ++n;
        }
      }
      advance();
    }
    *matches = same && want[n] == '\0';
    return any;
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
      at_end_ = true;
      return false;
    }
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool at_end_ = false;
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
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
};

// Texts that the reader cannot give back: a line end inside or a CR at the
// end breaks the line, and a text of white space only would be skipped with
// the line end, so that the next line became its name.
enum class Text_Trouble { none, line_end, blank };

Text_Trouble trouble_of(const char* text, size_t len) {
  if (std::memchr(text, '\n', len) != nullptr || (len > 0 && text[len - 1] == '\r'))
    return Text_Trouble::line_end;
  for (size_t i = 0; i < len; ++i)
    if (!is_space(static_cast<unsigned char>(text[i]))) return Text_Trouble::none;
  return Text_Trouble::blank;
}

// Writes one record unless its text cannot be read back; true when written.
bool write_record(Output* out, const File_Info* p, const char* text) {
  size_t len = std::strlen(text);
  switch (trouble_of(text, len)) {
    case Text_Trouble::none:
      out->record(p->size, p->hash, text, len);
      return true;
    case Text_Trouble::line_end:
      std::fprintf(stderr, "file name with line end not written to data base: %s\n",
                   Name_from_Stored_Name(&p->name));
      return false;
    case Text_Trouble::blank:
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

int fail(int err) {
  std::fprintf(stderr, ">>>> Data base `%s': not written: %s\n", data_base_name, std::strerror(err));
  return 0;
}

// A symbolic link that lives in /proc (/proc/self/fd/1 behind /dev/stdout)
// stands for an open file, not for a name that could be replaced.
bool is_proc_link(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct statfs fs;
  bool proc = ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  ::close(fd);
  return proc;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where the database goes: the file at the end of the name's chain of links.
enum class Target_Kind { new_file, regular, direct };

struct Target {
  Target_Kind kind;
  std::string path;  // the file to replace or create (not for direct)
  struct stat status;
};

// 0, or the error number that stops the writing.
int find_target(Target* t) {
  std::string path = data_base_name;
  for (int hops = 0;; ++hops) {
    if (::lstat(path.c_str(), &t->status) != 0) {
      if (errno != ENOENT) return errno;
      t->kind = Target_Kind::new_file;
      t->path = path;
      return 0;
    }
    if (S_ISREG(t->status.st_mode)) {
      t->kind = Target_Kind::regular;
      t->path = path;
      return 0;
    }
    if (!S_ISLNK(t->status.st_mode) || is_proc_link(path)) {
      t->kind = Target_Kind::direct;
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

int write_direct() {
  Fd fd(::open(data_base_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(errno);
  int err = write_all(fd.get());
  if (err != 0) return fail(err);
  if (fd.close() != 0) return fail(errno);
  return 1;
}

int write_replacing(const Target& t) {
  mode_t mode;
  if (t.kind == Target_Kind::regular) {
    // The old file's permissions decide whether it may be replaced.
    int probe = ::open(t.path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return fail(errno);
    ::close(probe);
    mode = t.status.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // A hidden name beside the old file, short enough for any file system.
  size_t cut = t.path.rfind('/') == std::string::npos ? 0 : t.path.rfind('/') + 1;
  std::string temp = t.path.substr(0, cut) + "." + t.path.substr(cut, 200) + ".XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  // A fatal end (out of memory) while the file exists removes it.  Any name
  // the kernel took fits the registry.
  set_temporary_file(temp.c_str());
  int err = 0;
  if (t.kind == Target_Kind::regular && (t.status.st_uid != ::geteuid() || t.status.st_gid != ::getegid())) {
    // Keep the owner where allowed, at least the group.
    if (::fchown(fd.get(), t.status.st_uid, t.status.st_gid) != 0)
      (void)!::fchown(fd.get(), static_cast<uid_t>(-1), t.status.st_gid);
  }
  if (::fchmod(fd.get(), mode) != 0) err = errno;
  if (err == 0) err = write_all(fd.get());
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (fd.close() != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), t.path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  clear_temporary_file();
  return err != 0 ? fail(err) : 1;
}

// The database whose reading stopped at a line that is not a record.
std::string cut_short;

}  // namespace

int Read_Data_Base(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  auto in = std::make_unique<Scanner>(fd.get());
  in->skip_space();
  bool matches = false;
  if (!in->header_matches(&matches) || !matches) {
    std::fprintf(stderr, ">>>> Data base `%s': old version\n", path);
    return 0;
  }
  for (;;) {
    uint64_t size;
    uint32_t hash;
    in->skip_space();
    if (in->peek() < 0) break;  // the end, after whole records
    if (!in->decimal(&size)) {
      cut_short = path;
      break;
    }
    in->skip_space();
    if (!in->octal(&hash) || (in->skip_space(), !in->name())) {
      cut_short = path;
      break;
    }
    Stored_Name name = Stored_Name_from_String(in->name_text());
    File_Info* r = Ext_Array_Add(&_file_list);
    r->name = name;
    r->size = size;
    r->time = 0;
    r->hash = hash;
  }
  return 1;
}

int Write_Data_Base() {
  if (!b_flag) return 1;
  if (!cut_short.empty() && cut_short == data_base_name) {
    // Reading stopped at a line that is not a record: whatever came after
    // it is not in the catalogue, and replacing the file would lose it.
    std::fprintf(stderr, ">>>> Data base `%s': not written: it holds lines that are not records\n",
                 data_base_name);
    return 0;
  }
  Target t;
  int err = find_target(&t);
  if (err != 0) return fail(err);
  if (t.kind == Target_Kind::direct) return write_direct();
  return write_replacing(t);
}

}  // namespace kin
