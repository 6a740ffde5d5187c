// Registration of walked files.
//
// A registration is a walk's visitor and holds what it knows of the files
// it has registered so far, and of those its walk's read-ahead has met (in
// walk order, ahead of the walk).  Records are named by their index in
// _file_list.
//
// A file whose size no other file walked so far has cannot be in a pair
// yet: with heads_where_sizes_meet, it is opened (whether it opens is said
// in its place) but not read, and its record keeps the fingerprint 0.  The
// first record of each size is kept; when a file of another identity meets
// that size, the size is met: that file and every later one of the size
// are read as the walk meets them, and the records of the size left unread
// are read after the walk.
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
#include "catalogue/registration.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "catalogue/heads.h"
#include "catalogue/settings.h"
#include "lib/ForEachFile.h"
#include "lib/fatal.h"
#include "lib/flat_table.h"
#include "lib/read_ahead.h"
#include "lib/reopen.h"
#include "lib/shell_quote.h"

namespace kin {
namespace {

registration_observer observer = nullptr;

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

// The fingerprint of the first bytes of a file (1 when it delivers
// nothing) when `read` is set or the walk has them at hand; otherwise only
// whether it opens.  `head(read, buf, size, &data)` reads or opens as
// read_file_head and open_file_head do.
template <class Head>
head_found hash_value(Head&& head, bool read) {
  alignas(64) static unsigned char buf[kFingerprintBytes];
  const unsigned char* data = buf;
  long n = head(read, buf, sizeof buf, &data);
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

void say_not_handled(const Fname* name, const char* reason) {
  note_registration(registration_event::kMessage);
  std::fprintf(stderr, "could not handle file %s: %s\n", line_name(Fname2str(name)).c_str(), reason);
}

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

identity_key key_of(const struct stat* status) {
  return identity_key{static_cast<uint64_t>(status->st_dev), static_cast<uint64_t>(status->st_ino)};
}

// One registration: a walk's visitor, or (`tracking` false) the
// registration of single entries, which keeps no tables and reads every
// head.
class registration final : public walk_visitor {
 public:
  registration(const registration_options& options, bool tracking) : options_(options), tracking_(tracking) {}

  bool visit(const walk_entry& entry) override {
    // A head no pair needs yet is not read: the file is only checked to be
    // readable, so that one that is not is said in its place.
    take(entry.path(), &entry.status(),
         [&entry](bool read, unsigned char* buf, size_t size, const unsigned char** data) {
           return read ? entry.read_head(buf, size, data) : entry.check_head(size, data);
         });
    return !l_flag;
  }
  void refused(const Fname* name, const char* reason, const struct stat*) override { say_not_handled(name, reason); }
  head_ahead ahead_for(const struct stat& status) override;

  // Registers the entry `name` of this status, if it is a regular file that
  // is not empty, with its head from `head` (see hash_value).
  template <class Head>
  void take(const char* name, const struct stat* status, Head&& head);

  // After the walk: reads the heads that the records of met sizes still
  // lack, in walk order, and leaves out, after saying why, those that
  // cannot be read now; the records of this registration begin at `from`.
  void read_late_heads(int from);

 private:
  size_seen& size_entry(const struct stat* status) {
    bool added;
    return sizes_.insert(static_cast<uint64_t>(status->st_size), size_seen{kNoRecord, 0, false, false}, &added);
  }
  const File_Info* earlier_name(const struct stat* status) const;
  bool is_first_of_size(const size_seen& size, const struct stat* status) const;
  bool head_needed(const size_seen* size, const struct stat* status) const;
  void note_registered(const struct stat* status, size_seen* entry, bool later_name);

  const registration_options options_;
  const bool tracking_;
  flat_table<uint64_t, size_seen, number_hash> sizes_{0};  // sizes are never 0
  // The files of several names.
  flat_table<identity_key, name_seen, number_pair_hash> names_{identity_key{~0ull, ~0ull}};
  // Records whose heads are read after the walk; and records of later names
  // left unread while their size was not met, which may join them.
  std::vector<uint32_t> late_;
  std::vector<uint32_t> unread_names_;
};

// What the read-ahead does for a file, by what it and the walk have met
// before it: the later names of a file of several names need nothing, nor
// does a file whose size is new (the walk checks it can be read).
head_ahead registration::ahead_for(const struct stat& status) {
  bool added;
  if (status.st_nlink > 1) {
    name_seen& name = names_.insert(key_of(&status), name_seen{kNoRecord, false}, &added);
    if (name.ahead || name.first != kNoRecord) return head_ahead::kNone;
    name.ahead = true;
  }
  if (!options_.heads_where_sizes_meet) return head_ahead::kRead;
  size_seen& size = size_entry(&status);
  const bool seen = size.ahead || size.first != kNoRecord;
  size.ahead = true;
  return seen ? head_ahead::kRead : head_ahead::kNone;
}

// The record registered for another name of the file of this status, if
// it is still the same file (size and time).
const File_Info* registration::earlier_name(const struct stat* status) const {
  if (!tracking_ || status->st_nlink < 2) return nullptr;
  const name_seen* name = names_.find(key_of(status));
  if (name == nullptr || name->first == kNoRecord) return nullptr;
  const File_Info* r = &_file_list._ea_array[name->first];
  if (r->size != static_cast<uint64_t>(status->st_size) || r->time != static_cast<int32_t>(status->st_mtime))
    return nullptr;
  return r;
}

bool registration::is_first_of_size(const size_seen& size, const struct stat* status) const {
  return size.ino_bits == static_cast<uint16_t>(status->st_ino) &&
         same_file(record_identity(&_file_list._ea_array[size.first]), file_identity(status));
}

// Whether a pair may need the head of a file of this status now, its size
// entry being `size`: always where every head is read (null), else only
// when another file has met its size.
bool registration::head_needed(const size_seen* size, const struct stat* status) const {
  if (size == nullptr) return true;
  if (size->first == kNoRecord) return false;
  return size->met || !is_first_of_size(*size, status);
}

// Notes the record just registered (the last one) in the tables; `entry`
// is its size entry (or null), `later_name` says it took the fingerprint
// of an earlier name's record.
void registration::note_registered(const struct stat* status, size_seen* entry, bool later_name) {
  if (!tracking_) return;
  const uint32_t index = static_cast<uint32_t>(_file_list._ea_first_free - 1);
  const bool unread = _file_list._ea_array[index].hash == 0;
  bool added;
  if (status->st_nlink > 1 && !later_name) {
    // A file that changed since its first name was read was read anew.
    names_.insert(key_of(status), name_seen{kNoRecord, false}, &added).first = index;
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
    if (_file_list._ea_array[size.first].hash == 0) late_.push_back(size.first);
  }
  if (unread) (size.met ? late_ : unread_names_).push_back(index);
}

template <class Head>
void registration::take(const char* name, const struct stat* status, Head&& head) {
  if ((status->st_mode & 0xF000) != 0x8000 || status->st_size <= 0) return;
  const struct stat* passed = options_.passed_over;
  if (passed != nullptr && status->st_ino == passed->st_ino && status->st_dev == passed->st_dev) return;
  const File_Info* earlier = earlier_name(status);
  // Valid until the next entry: the table changes only between entries.
  size_seen* size = tracking_ && options_.heads_where_sizes_meet ? &size_entry(status) : nullptr;
  const head_found found =
      earlier != nullptr ? head_found{earlier->hash, true, 0} : hash_value(head, head_needed(size, status));
  if (!found.opened || found.read_error != 0) {
    say_not_catalogued(name, found);
    return;
  }
  File_Info* r = Ext_Array_Add(&_file_list);
  r->name = stored_name_with_identity(name, status);
  r->size = static_cast<uint64_t>(status->st_size);
  r->time = static_cast<int32_t>(status->st_mtime);
  r->hash = found.hash;
  note_registered(status, size, earlier != nullptr);
  note_registration(registration_event::kFile);
}

void registration::read_late_heads(int from) {
  for (uint32_t index : unread_names_) {
    if (sizes_.find(_file_list._ea_array[index].size)->met) late_.push_back(index);
  }
  if (late_.empty()) return;
  std::sort(late_.begin(), late_.end());
  std::vector<File_Info*> late;
  late.reserve(late_.size());
  for (uint32_t index : late_) late.push_back(&_file_list._ea_array[index]);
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

}  // namespace

void set_register_observer(registration_observer o) { observer = o; }

void note_registration(registration_event event) {
  if (observer != nullptr) observer(event);
}

int register_file(const Fname* name, const char* error, const struct stat* status) {
  registration single(registration_options{}, false);
  if (error != nullptr) {
    single.refused(name, error, nullptr);
    return 0;
  }
  single.take(Fname2str(name), status, [name](bool read, unsigned char* buf, size_t size, const unsigned char** data) {
    return read ? read_file_head(name, buf, size, data) : open_file_head(name, size, data);
  });
  return l_flag ? 0 : 1;
}

int register_trees(int count, char** names, const registration_options& options) {
  static char current[] = ".";
  static char* current_only[] = {current};
  if (count == 0) {
    count = 1;
    names = current_only;
  }
  const int from = _file_list._ea_first_free;
  {
    registration run(options, true);
    walk_operands(count, names, run);
    if (options.heads_where_sizes_meet) run.read_late_heads(from);
  }
  Ext_Array_Minimize(&_file_list);
  return 1;
}

int Register_All_Directories(int count, char** names) { return register_trees(count, names, registration_options{}); }

}  // namespace kin
