// Registration of walked files and the catalogue order.
//
// The fingerprint h = h * 613 + s over the first bytes of a file is computed
// as a dot product of the signed bytes with the powers of 613 (mod 2^32):
// byte i of n contributes s_i * 613^(n-1-i).  That form has no loop-carried
// multiply, so the compiler vectorises it.
#include "catalogue/filelist.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/settings.h"
#include "lib/ForEachFile.h"
#include "lib/read_ahead.h"
#include "lib/unique_fd.h"

namespace kin {

constinit Ext_Array<File_Info> _file_list = ext_array_named<File_Info>("file info list");

namespace {

// kPowers[k] = 613^(kFingerprintBytes-1-k) mod 2^32, so that the last of n
// bytes meets 1.
constexpr std::array<uint32_t, kFingerprintBytes> make_powers() {
  std::array<uint32_t, kFingerprintBytes> p{};
  uint32_t v = 1;
  for (int k = kFingerprintBytes - 1; k >= 0; --k) {
    p[k] = v;
    v *= 613u;
  }
  return p;
}
constexpr std::array<uint32_t, kFingerprintBytes> kPowers = make_powers();

registration_observer observer = nullptr;

// The file that registration passes over, if any.
bool passing_over = false;
dev_t passed_dev = 0;
ino_t passed_ino = 0;

// An operand as its walk names it (one trailing '/' dropped), and whether
// it was a link, which the walk followed.
struct walked_operand {
  std::string walked;
  bool linked;
};

std::vector<walked_operand>& operands() {
  static std::vector<walked_operand> list;
  return list;
}

struct text_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Each walked text and the last operand that has it.
std::unordered_map<std::string, size_t, text_hash, std::equal_to<>>& operand_by_text() {
  static std::unordered_map<std::string, size_t, text_hash, std::equal_to<>> map;
  return map;
}

// Directories of operands, opened by open_catalogued when first needed:
// one for each of the first operands, and one shared by the others, which
// holds the one last used.
constexpr size_t kHeldOperandDirs = 64;
unique_fd operand_dirs[kHeldOperandDirs + 1];
size_t shared_dir_operand = 0;

void close_operand_dirs() {
  for (unique_fd& dir : operand_dirs) dir.reset();
}

// The directory of operand k, or -1 with errno.
int operand_dir(size_t k) {
  unique_fd& dir = operand_dirs[std::min(k, kHeldOperandDirs)];
  if (k >= kHeldOperandDirs && shared_dir_operand != k) {
    dir.reset();
    shared_dir_operand = k;
  }
  if (dir.get() < 0) dir.reset(open_path(operands()[k].walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return dir.get();
}

bool open_by_steps = false;

long openat2_syscall(int dir_fd, const char* path, struct open_how* how, size_t size) {
  return ::syscall(SYS_openat2, dir_fd, path, how, size);
}
openat2_fn openat2_call = openat2_syscall;

// Opens `rest` below `dir_fd` for reading, one directory at a time, each
// step refusing a link.
int open_steps_without_links(int dir_fd, const char* rest) {
  unique_fd dir;
  int at = dir_fd;
  std::string piece;
  const char* p = rest;
  for (;;) {
    const char* slash = std::strchr(p, '/');
    if (slash == nullptr) return open_for_reading_at(at, p, O_NOFOLLOW);
    piece.assign(p, static_cast<size_t>(slash - p));
    if (!piece.empty()) {
      unique_fd next(::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A link met on the way reads as "not a directory" here; say which.
      if (next.get() < 0 && errno == ENOTDIR) {
        struct stat st;
        if (::fstatat(at, piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
      }
      if (next.get() < 0) return -1;
      dir = std::move(next);
      at = dir.get();
    }
    p = slash + 1;
  }
}

// Opens `rest` below `dir_fd` for reading without following any link on
// the way; -1 with errno (ELOOP for a link).
int open_without_links(int dir_fd, const char* rest) {
  if (!open_by_steps && std::strlen(rest) < PATH_MAX) {
    int fd = open_noatime_first(kReadFlags, [&](int flags) {
      struct open_how how {};
      how.resolve = RESOLVE_NO_SYMLINKS;
      how.flags = static_cast<uint64_t>(flags);
      return static_cast<int>(openat2_call(dir_fd, rest, &how, sizeof how));
    });
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    // A kernel without openat2 (ENOSYS), or a sandbox that forbids it
    // (EPERM, which opening a file for reading never gives otherwise once
    // O_NOATIME is left out): go by steps from now on if that works.
    int stepped = open_steps_without_links(dir_fd, rest);
    if (stepped >= 0 || errno != EPERM) open_by_steps = true;
    return stepped;
  }
  return open_steps_without_links(dir_fd, rest);
}

// The operand whose walk named `name`, the longest when several fit (a
// named directory inside another named one); -1 for none.
long operand_of(const char* name, size_t* prefix) {
  const auto& map = operand_by_text();
  if (map.empty()) return -1;
  std::string_view text(name);
  for (size_t end = text.size();; --end) {
    if (end == text.size() || text[end] == '/') {
      auto it = map.find(text.substr(0, end));
      if (it != map.end()) {
        *prefix = end;
        return static_cast<long>(it->second);
      }
    }
    if (end == 0) return -1;
  }
}

// Checks that `fd` is the file the record was made from: the same device
// and inode number.  Takes fd.
int checked(const File_Info* record, int fd) {
  if (fd < 0 || record->name.tag == 0) return fd;
  unique_fd held(fd);
  struct stat now;
  if (::fstat(fd, &now) != 0) return -1;
  if (!same_file(file_identity(&now), record_identity(record))) {
    errno = ESTALE;
    return -1;
  }
  return held.release();
}

// A head that the walk read ahead must hold all the bytes a fingerprint
// takes, or a long file would be fingerprinted by fewer bytes than a
// plain read gives.
static_assert(kHeadBytes >= kFingerprintBytes, "the read-ahead head must hold a whole fingerprint");

// Fingerprint of the first bytes of the named file, 1 when it delivers
// nothing; 0 when it cannot be opened or read, with the error number of a
// failed read in *read_error (0 for a failed open).
uint32_t hash_value(const Fname* name, int* read_error) {
  alignas(64) static unsigned char buf[kFingerprintBytes];
  const unsigned char* data = buf;
  long n = read_file_head(name, buf, sizeof buf, &data);
  *read_error = 0;
  if (n == kHeadNotRead) *read_error = errno != 0 ? errno : EIO;
  if (n < 0) return 0;
  if (n == 0) return 1;
  return fingerprint(data, static_cast<size_t>(n));
}

int reverse_name_order(const File_Info* a, const File_Info* b) { return -Compare_Names(&a->name, &b->name); }

// A walked record's tag is its file's device number; one that does not fit
// (0, or beyond 32 bits) is kept in the tail, after the inode number, and
// the tag says so.
constexpr uint32_t kWideDevice = 0xFFFFFFFF;

// Numbers in the tail: 7 bits a byte, low bits first, the high bit set on
// every byte but the last; at most 10 bytes for 64 bits.
size_t put_number(uint64_t v, unsigned char* out) {
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) out[n++] = static_cast<unsigned char>(v | 0x80);
  out[n++] = static_cast<unsigned char>(v);
  return n;
}

const unsigned char* get_number(const unsigned char* in, uint64_t* v) {
  uint64_t x = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    unsigned char byte = *in++;
    x |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  *v = x;
  return in;
}

static_assert(2 * 10 <= kNameTailBytes, "a tail must hold an inode number and a device number");

}  // namespace

void set_register_observer(registration_observer o) { observer = o; }

void note_registration(registration_event event) {
  if (observer != nullptr) observer(event);
}

void pass_over_file(const struct stat* status) {
  passing_over = true;
  passed_dev = status->st_dev;
  passed_ino = status->st_ino;
}

__attribute__((target_clones("avx2", "default"))) uint32_t fingerprint(const unsigned char* bytes, size_t count) {
  if (count > kFingerprintBytes) count = kFingerprintBytes;
  const uint32_t* p = kPowers.data() + (kFingerprintBytes - count);
  uint32_t h = 0;
  for (size_t i = 0; i < count; ++i)
    h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i]))) * p[i];
  return h == 0 ? 1 : h;
}

uint32_t fingerprint_serial(const unsigned char* bytes, size_t count) {
  uint32_t h = 0;
  for (size_t i = 0; i < count; ++i)
    h = h * 613u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
  return h == 0 ? 1 : h;
}

int register_file(const Fname* name, const char* error, const struct stat* status) {
  if (error != nullptr) {
    if (observer != nullptr) observer(registration_event::kMessage);
    std::fprintf(stderr, "could not handle file %s: %s\n", Fname2str(name), error);
    return 0;
  }
  if ((status->st_mode & 0xF000) == 0x8000 && status->st_size > 0 &&
      !(passing_over && status->st_ino == passed_ino && status->st_dev == passed_dev)) {
    int read_error;
    uint32_t h = hash_value(name, &read_error);
    if (h == 0) {
      if (observer != nullptr) observer(registration_event::kMessage);
      // A read that failed is no empty file: nothing is known of its bytes.
      if (read_error != 0)
        std::fprintf(stderr, "could not read file %s: %s\n", Fname2str(name), std::strerror(read_error));
      else
        std::fprintf(stderr, "could not open file %s\n", Fname2str(name));
    } else {
      File_Info* r = Ext_Array_Add(&_file_list);
      r->name = stored_name_with_identity(Fname2str(name), status);
      r->size = static_cast<uint64_t>(status->st_size);
      r->time = static_cast<int32_t>(status->st_mtime);
      r->hash = h;
      if (observer != nullptr) observer(registration_event::kFile);
    }
  }
  return l_flag ? 0 : 1;
}

int Register_All_Directories(int count, char** names) {
  static char current[] = ".";
  static char* current_only[] = {current};
  if (count == 0) {
    count = 1;
    names = current_only;
  }
  walk_operands(count, names, register_file);
  Ext_Array_Minimize(&_file_list);
  return 1;
}

void walk_operands(int count, char** names, File_Callback callback) {
  close_operand_dirs();
  for (int i = 0; i < count; ++i) {
    struct stat status;
    // Named as the walk names it: only '/' separates names here, so a
    // trailing '\' is part of the operand's own name.
    std::string walked = names[i];
    if (walked.size() > 1 && walked.back() == '/') walked.pop_back();
    if (!walked.empty()) {
      operand_by_text()[walked] = operands().size();
      operands().push_back(walked_operand{walked, lstat(names[i], &status) == 0 && S_ISLNK(status.st_mode)});
    }
    ForEachFile(str2Fname(names[i]), callback, nullptr);
  }
}

file_id file_identity(const struct stat* status) {
  return file_id{static_cast<uint64_t>(status->st_dev), static_cast<uint64_t>(status->st_ino), true};
}

Stored_Name stored_name_with_identity(const char* name, const struct stat* status) {
  const file_id id = file_identity(status);
  unsigned char tail[kNameTailBytes];
  size_t n = put_number(id.ino, tail);
  const uint32_t tag = id.dev != 0 && id.dev < kWideDevice ? static_cast<uint32_t>(id.dev) : kWideDevice;
  if (tag == kWideDevice) n += put_number(id.dev, tail + n);
  Stored_Name stored = stored_name_with_tail(name, tail, n);
  stored.tag = tag;
  return stored;
}

file_id record_identity(const File_Info* record) {
  const uint32_t tag = record->name.tag;
  if (tag == 0) return file_id{0, 0, false};
  file_id id{tag, 0, true};
  const unsigned char* rest = get_number(stored_tail(&record->name), &id.ino);
  if (tag == kWideDevice) get_number(rest, &id.dev);
  return id;
}

void set_open_by_steps(bool on) { open_by_steps = on; }

void set_openat2(openat2_fn call) { openat2_call = call == nullptr ? openat2_syscall : call; }

int open_catalogued(const File_Info* record) {
  const char* name = Name_from_Stored_Name(&record->name);
  size_t prefix = 0;
  long k = operand_of(name, &prefix);
  if (k < 0) return checked(record, open_for_reading(name, O_NOFOLLOW));
  const walked_operand& op = operands()[static_cast<size_t>(k)];
  if (name[prefix] == '\0') return checked(record, open_for_reading(name, op.linked ? 0 : O_NOFOLLOW));
  int dir = operand_dir(static_cast<size_t>(k));
  if (dir < 0) return -1;
  return checked(record, open_without_links(dir, name + prefix + 1));
}

int file_info_compare(const File_Info* a, const File_Info* b, const char* letters) {
  if (a->hash != b->hash) return a->hash < b->hash ? -1 : 1;
  if (a->size != b->size) return a->size < b->size ? -1 : 1;
  if (is_database_record(a) || is_database_record(b)) {
    if (is_database_record(a) && is_database_record(b)) return reverse_name_order(a, b);
    return is_database_record(a) ? 1 : -1;
  }
  for (const char* p = letters; *p != '\0'; ++p) {
    switch (*p) {
      case 't':
        if (a->time != b->time) return a->time > b->time ? -1 : 1;
        break;
      case 'd':
        if (a->name.depth != b->name.depth) return a->name.depth > b->name.depth ? -1 : 1;
        break;
      case 'l':
        if (a->name.length != b->name.length) return a->name.length > b->name.length ? -1 : 1;
        break;
      case 'a':
        return reverse_name_order(a, b);
      default:
        break;
    }
  }
  return reverse_name_order(a, b);
}

int file_info_compare(const File_Info* a, const File_Info* b) { return file_info_compare(a, b, sort_preference); }

void Sort_File_List() {
  File_Info* begin = _file_list._ea_array;
  if (begin == nullptr) return;
  const char* letters = sort_preference;
  std::sort(begin, begin + _file_list._ea_first_free, [letters](const File_Info& a, const File_Info& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.size != b.size) return a.size < b.size;
    return file_info_compare(&a, &b, letters) < 0;
  });
}

}  // namespace kin
