// The catalogue record and the catalogue itself, the identity a walked
// record keeps of its file, and the fingerprint of a file's first bytes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/block.h"
#include "lib/extarray.h"
#include "lib/file_id.h"
#include "lib/storename.h"

namespace kin {

// A walked record keeps the identity of the file it was made from, its
// device and inode number, whole: the device in name.tag (never 0), the
// inode number in the name's tail in the name store, a few bytes a file.
// A database record has tag 0 and no tail.  So a walked file dated
// 1970-01-01 00:00:00 (time 0) is still told from a database record.
struct File_Info {
  Stored_Name name;
  uint64_t size;  // bytes, > 0 for a registered file
  int32_t time;   // modification time; 0 for a database record; origin in kinpair
  uint32_t hash;  // fingerprint of the first 10240 bytes; 0 when registered unread
};

static_assert(sizeof(void*) != 8 || sizeof(File_Info) == 32, "the identity must cost no record memory");

// A record read from a database: time 0 and no file identity.
inline bool is_database_record(const File_Info* r) { return r->time == 0 && r->name.tag == 0; }

// The identity that a record keeps (none for a database record, or for a
// record made without one).
file_id record_identity(const File_Info* record);
// The name of a walked record made from a file of this status: `name` in
// the name store, with the file's identity in its tag and tail.
Stored_Name stored_name_with_identity(const char* name, const struct stat* status);

// Which of `records` repeat the name and file of another of them (the same
// file walked twice under one name: a tree named twice, or a tree inside
// another operand): every one but the first of each such set, in the order
// given.  Records that keep no identity never repeat.  Element k answers
// for records[k].
std::vector<bool> repeated_records(std::span<const File_Info* const> records);

// Opens the file of a walked record for reading, the way the walk reached
// it, and only if it is still the file catalogued (see reopen_walked).
int open_catalogued(const File_Info* record);

// Two records of _file_list; made only once it has stopped growing.
struct File_Pair {
  File_Info* first;
  File_Info* second;
};

extern Ext_Array<File_Info> _file_list;  // named "file info list"

inline constexpr int kFingerprintBytes = kBlockBytes;

// Fingerprint of the first 10240 bytes of a buffer (fewer when `count` is
// smaller): h = h * 613 + signed byte, 1 for 0.
uint32_t fingerprint(const unsigned char* bytes, size_t count);
// The same by the plain byte loop over all `count` bytes (the reference
// for tests, which give it at most 10240).
uint32_t fingerprint_serial(const unsigned char* bytes, size_t count);

}  // namespace kin
