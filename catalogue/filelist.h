// The catalogue: one record per file, filled by registration of walked
// files and by the database reader, and its sort order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/ForEachFile.h"
#include "lib/block.h"
#include "lib/extarray.h"
#include "lib/fname.h"
#include "lib/storename.h"

struct open_how;  // <linux/openat2.h>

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
  uint32_t hash;  // fingerprint of the first 10240 bytes; 0 when registered unread (see below)
};

static_assert(sizeof(void*) != 8 || sizeof(File_Info) == 32, "the identity must cost no record memory");

// A record read from a database: time 0 and no file identity.
inline bool is_database_record(const File_Info* r) { return r->time == 0 && r->name.tag == 0; }

// A file's device and inode number; `known` is false for a record that
// keeps none.
struct file_id {
  uint64_t dev;
  uint64_t ino;
  bool known;
};

// True when both identities are known and equal: two names of one file.
inline bool same_file(const file_id& a, const file_id& b) {
  return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
}

// The identity of a file of this status.
file_id file_identity(const struct stat* status);
// The identity that a record keeps (none for a database record, or for a
// record made without one).
file_id record_identity(const File_Info* record);
// The name of a walked record made from a file of this status: `name` in
// the name store, with the file's identity in its tag and tail.
Stored_Name stored_name_with_identity(const char* name, const struct stat* status);

// Two records of _file_list; made only once it has stopped growing.
struct File_Pair {
  File_Info* first;
  File_Info* second;
};

extern Ext_Array<File_Info> _file_list;  // named "file info list"

inline constexpr int kFingerprintBytes = kBlockBytes;

// The operand list, the state that registration leaves for the comparison,
// is private to filelist.cc and owned here.  Register_All_Directories (or
// walk_operands, through which it walks) appends each operand it walks (as the walk names it, and whether it was a
// link) to the operands of earlier calls, the later of two equal texts
// counting; open_catalogued reads it, from the end of that call on, to open
// a record's file the way the walk reached it (Produce_Doubles calls it for
// each file it compares), and keeps directories of operands open for that
// until the next walk_operands begins.

// Walks each operand (the current directory when count is 0) and registers
// every regular non-empty file; trims _file_list afterwards.  Within one
// call, a file with more than one name (its status says so) is read once:
// its later names take the fingerprint of its first record without being
// opened.
int Register_All_Directories(int count, char** names);

// For a run that writes no catalogue: Register_All_Directories reads a
// file's first bytes only where a pair may need them, when a walked file
// of another identity (device and inode) has its size.  A file whose size
// is new is still opened in walk order, and reported there when it cannot
// be, but it is not read, and its record keeps the fingerprint 0.  When a
// later file meets its size, the later one is read as the walk meets it,
// and the earlier records of that size are read after the walk, before
// the call returns: a file that cannot be read then is reported then, in
// the same words, and left out.  Off (every head read) unless set.
void set_heads_where_sizes_meet(bool on);

// Walks each of the `count` operands as Register_All_Directories does (the
// operand list included, for open_catalogued), with `callback` as the
// walker's pre callback instead of the registration.
void walk_operands(int count, char** names, File_Callback callback);

// Opens the file of a walked record for reading, the way the walk reached
// it: the operand the name lies below is followed if it is a link, but no
// link below it is, and the file opened must be the one catalogued (its
// identity, when the record has one).  -1 with errno otherwise (ELOOP for a
// link, ESTALE for another file).  A name below no operand of this run is
// opened as it is, refusing only a link as its last part.
int open_catalogued(const File_Info* record);

// Resolving a name below its operand goes by openat2 without links, or one
// step per directory where the kernel lacks it.  Tests force the steps.
void set_open_by_steps(bool on);
// The openat2 system call (tests make it fail); null restores it.
using openat2_fn = long (*)(int dir_fd, const char* path, struct open_how* how, size_t size);
void set_openat2(openat2_fn call);

// Sorts _file_list: fingerprint, size, then the sort letters in a group
// (sort_preference, read once here and handed to the comparison).
void Sort_File_List();

// The catalogue order with the sort letters `letters`; -1, 0 or 1.
int file_info_compare(const File_Info* a, const File_Info* b, const char* letters);
// The same with the run's letters, sort_preference.
int file_info_compare(const File_Info* a, const File_Info* b);

// Fingerprint of the first 10240 bytes of a buffer (fewer when `count` is
// smaller): h = h * 613 + signed byte, 1 for 0.
uint32_t fingerprint(const unsigned char* bytes, size_t count);
// The same by the plain byte loop over all `count` bytes (the reference
// for tests, which give it at most 10240).
uint32_t fingerprint_serial(const unsigned char* bytes, size_t count);

// What registration tells an observer (the progress line) as it goes.
enum class registration_event { kFile, kMessage, kDropped };
using registration_observer = void (*)(registration_event);
// Called after each registered file, before each message, and after a
// registered file was left out after the walk; null: none.
void set_register_observer(registration_observer observer);
// Tells the observer, for a walk that registers in its own way (kinless).
void note_registration(registration_event event);

// Registration passes over the file of this status (its device and inode)
// from now on: the run's own empty catalogue, made to hold its place.
void pass_over_file(const struct stat* status);

// Registration callback for the walker (exposed for tests).
int register_file(const Fname* name, const char* error, const struct stat* status);

}  // namespace kin
