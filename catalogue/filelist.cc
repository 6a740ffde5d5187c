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

#include "catalogue/heads.h"
#include "catalogue/settings.h"
#include "lib/ForEachFile.h"
#include "lib/fatal.h"
#include "lib/flat_table.h"
#include "lib/read_ahead.h"
#include "lib/shell_quote.h"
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

// What registration found of a file's first bytes.
struct head_found {
  uint32_t hash;   // the fingerprint; 0 when not read, or none could be had
  bool opened;     // false: the file could not be opened
  int read_error;  // of a read that failed, else 0
};

// The fingerprint of the first bytes of the named file (1 when it delivers
// nothing) when `read` is set or the walk has them at hand; otherwise only
// whether it opens.
head_found hash_value(const Fname* name, bool read) {
  alignas(64) static unsigned char buf[kFingerprintBytes];
  const unsigned char* data = buf;
  long n = read ? read_file_head(name, buf, sizeof buf, &data) : open_file_head(name, sizeof buf, &data);
  if (n == kHeadNotOpened) return head_found{0, false, 0};
  if (n == kHeadNotRead) return head_found{0, true, errno != 0 ? errno : EIO};
  if (n == kHeadOpened) return head_found{0, true, 0};
  return head_found{fingerprint(data, static_cast<size_t>(n)), true, 0};
}

// Says why a file is not catalogued: it could not be opened, or its first
// bytes could not be read.
void say_not_catalogued(const char* name, const head_found& found) {
  note_registration(registration_event::kMessage);
  // A read that failed is no empty file: nothing is known of its bytes.
  if (found.opened)
    std::fprintf(stderr, "could not read file %s: %s\n", line_name(name).c_str(), std::strerror(found.read_error));
  else
    std::fprintf(stderr, "could not open file %s\n", line_name(name).c_str());
}

// What one call of Register_All_Directories knows of the files it has
// registered so far, and of those its walks' read-ahead has met (in walk
// order, ahead of the walk).  Records are named by their index in
// _file_list.
//
// A file whose size no other file walked so far has cannot be in a pair
// yet: with `heads_where_sizes_meet`, it is opened (whether it opens is
// said in its place) but not read, and its record keeps the fingerprint 0.
// The first record of each size is kept; when a file of another identity
// meets that size, the size is met: that file and every later one of the
// size are read as the walk meets them, and the records of the size left
// unread are read after the walk.
//
// A file with more than one name is read once: its later names take the
// fingerprint of its first record (0 while that is unread) without being
// opened.  Permissions are the file's, not the name's, and the status
// query of a later name has proven the search permission of its
// directories, so such an open could only fail where a name was swapped
// meanwhile, which the comparison checks anyway.
//
// One table for each serves the walk and its read-ahead, so that the walk
// finds the entry in the cache where the read-ahead left it.
constexpr uint32_t kNoRecord = 0xFFFFFFFF;

struct size_seen {
  uint32_t first;     // the first record of the size, or kNoRecord
  uint16_t ino_bits;  // the low bits of its inode number: most other files differ there
  bool met;           // a record of another file has the size too
  bool ahead;         // the read-ahead has met a file of the size
};

struct name_seen {
  uint32_t first;  // the record of the file's first name, or kNoRecord
  bool ahead;      // the read-ahead has met a name of the file
};

using identity_key = number_pair;  // device, inode

struct registration_run {
  bool active = false;  // inside Register_All_Directories
  bool heads_where_sizes_meet = false;
  flat_table<uint64_t, size_seen, number_hash> sizes{0};  // sizes are never 0
  // The files of several names.
  flat_table<identity_key, name_seen, number_pair_hash> names{identity_key{~0ull, ~0ull}};
  // Records whose heads are read after the walk; and records of later names
  // left unread while their size was not met, which may join them.
  std::vector<uint32_t> late;
  std::vector<uint32_t> unread_names;

  void clear() {
    sizes.clear();
    names.clear();
    std::vector<uint32_t>().swap(late);
    std::vector<uint32_t>().swap(unread_names);
  }
};
registration_run run;

bool heads_where_sizes_meet_wanted = false;

identity_key key_of(const struct stat* status) {
  return identity_key{static_cast<uint64_t>(status->st_dev), static_cast<uint64_t>(status->st_ino)};
}

size_seen& size_entry(const struct stat* status) {
  bool added;
  return run.sizes.insert(static_cast<uint64_t>(status->st_size), size_seen{kNoRecord, 0, false, false}, &added);
}

// What the read-ahead does for a file, by what it and the walk have met
// before it: the later names of a file of several names need nothing, a
// file whose size is new only an open.
head_ahead rule_ahead(const struct stat* status) {
  bool added;
  if (status->st_nlink > 1) {
    name_seen& name = run.names.insert(key_of(status), name_seen{kNoRecord, false}, &added);
    if (name.ahead || name.first != kNoRecord) return head_ahead::kNone;
    name.ahead = true;
  }
  if (!run.heads_where_sizes_meet) return head_ahead::kRead;
  size_seen& size = size_entry(status);
  const bool seen = size.ahead || size.first != kNoRecord;
  size.ahead = true;
  return seen ? head_ahead::kRead : head_ahead::kOpen;
}

// The record registered for another name of the file of this status, if
// it is still the same file (size and time).
const File_Info* earlier_name(const struct stat* status) {
  if (!run.active || status->st_nlink < 2) return nullptr;
  const name_seen* name = run.names.find(key_of(status));
  if (name == nullptr || name->first == kNoRecord) return nullptr;
  const File_Info* r = &_file_list._ea_array[name->first];
  if (r->size != static_cast<uint64_t>(status->st_size) || r->time != static_cast<int32_t>(status->st_mtime))
    return nullptr;
  return r;
}

bool is_first_of_size(const size_seen& size, const struct stat* status) {
  return size.ino_bits == static_cast<uint16_t>(status->st_ino) &&
         same_file(record_identity(&_file_list._ea_array[size.first]), file_identity(status));
}

// The run's entry for the size of a file of this status, where only the
// heads a pair may need are read; else null.
size_seen* size_of_file(const struct stat* status) {
  return run.active && run.heads_where_sizes_meet ? &size_entry(status) : nullptr;
}

// Whether a pair may need the head of a file of this status now, its size
// entry being `size`: always where every head is read (null), else only
// when another file has met its size.
bool head_needed(const size_seen* size, const struct stat* status) {
  if (size == nullptr) return true;
  if (size->first == kNoRecord) return false;
  return size->met || !is_first_of_size(*size, status);
}

// Notes the record just registered (the last one) in the run's tables;
// `size` is its size entry (or null), `later_name` says it took the
// fingerprint of an earlier name's record.
void note_registered(const struct stat* status, size_seen* entry, bool later_name) {
  if (!run.active) return;
  const uint32_t index = static_cast<uint32_t>(_file_list._ea_first_free - 1);
  const bool unread = _file_list._ea_array[index].hash == 0;
  bool added;
  if (status->st_nlink > 1 && !later_name) {
    // A file that changed since its first name was read was read anew.
    run.names.insert(key_of(status), name_seen{kNoRecord, false}, &added).first = index;
  }
  if (entry == nullptr) return;
  size_seen& size = *entry;
  if (size.first == kNoRecord) {
    size.first = index;
    size.ino_bits = static_cast<uint16_t>(status->st_ino);
    return;
  }
  if (!size.met && !is_first_of_size(size, status)) {
    size.met = true;
    if (_file_list._ea_array[size.first].hash == 0) run.late.push_back(size.first);
  }
  if (unread) (size.met ? run.late : run.unread_names).push_back(index);
}

// After the walk: reads the heads that the records of met sizes still
// lack, in walk order, and leaves out, after saying why, those that cannot
// be read now.
void read_late_heads(int from) {
  for (uint32_t index : run.unread_names) {
    if (run.sizes.find(_file_list._ea_array[index].size)->met) run.late.push_back(index);
  }
  if (run.late.empty()) return;
  std::sort(run.late.begin(), run.late.end());
  std::vector<File_Info*> late;
  late.reserve(run.late.size());
  for (uint32_t index : run.late) late.push_back(&_file_list._ea_array[index]);
  bool lost = false;
  read_heads(late.data(), late.size(), [&](File_Info* r, const head_result& result) {
    if (result.hash != 0) {
      r->hash = result.hash;
      return;
    }
    const char* name = Name_from_Stored_Name(&r->name);
    if (!result.opened && out_of_descriptors(result.error)) out_of_descriptors_end(name);
    say_not_catalogued(name, head_found{0, result.opened, result.error});
    note_registration(registration_event::kDropped);
    r->size = 0;  // left out below
    lost = true;
  });
  if (!lost) return;
  File_Info* records = _file_list._ea_array;
  int kept = from;
  for (int i = from; i < _file_list._ea_first_free; ++i) {
    if (records[i].size != 0) records[kept++] = records[i];
  }
  _file_list._ea_first_free = kept;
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

void set_heads_where_sizes_meet(bool on) { heads_where_sizes_meet_wanted = on; }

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
    note_registration(registration_event::kMessage);
    std::fprintf(stderr, "could not handle file %s: %s\n", line_name(Fname2str(name)).c_str(), error);
    return 0;
  }
  if ((status->st_mode & 0xF000) == 0x8000 && status->st_size > 0 &&
      !(passing_over && status->st_ino == passed_ino && status->st_dev == passed_dev)) {
    const File_Info* earlier = earlier_name(status);
    // Valid until the next entry: the table changes only between entries.
    size_seen* size = size_of_file(status);
    const head_found found =
        earlier != nullptr ? head_found{earlier->hash, true, 0} : hash_value(name, head_needed(size, status));
    if (!found.opened || found.read_error != 0) {
      say_not_catalogued(Fname2str(name), found);
    } else {
      File_Info* r = Ext_Array_Add(&_file_list);
      r->name = stored_name_with_identity(Fname2str(name), status);
      r->size = static_cast<uint64_t>(status->st_size);
      r->time = static_cast<int32_t>(status->st_mtime);
      r->hash = found.hash;
      note_registered(status, size, earlier != nullptr);
      note_registration(registration_event::kFile);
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
  const int from = _file_list._ea_first_free;
  run.clear();
  run.active = true;
  run.heads_where_sizes_meet = heads_where_sizes_meet_wanted;
  set_walk_head_rule(rule_ahead);
  walk_operands(count, names, register_file);
  set_walk_head_rule(nullptr);
  if (run.heads_where_sizes_meet) read_late_heads(from);
  run.active = false;
  run.clear();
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
