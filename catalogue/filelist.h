// The catalogue: one record per file, filled by registration of walked
// files and by the database reader, and its sort order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/extarray.h"
#include "lib/fname.h"
#include "lib/storename.h"

namespace kin {

struct File_Info {
  Stored_Name name;
  uint64_t size;  // bytes, > 0 for a registered file
  int32_t time;   // modification time; 0 for a database record; origin in kinpair
  uint32_t hash;  // fingerprint of the first 10240 bytes, never 0 when registered
};

// Two records of _file_list; made only once it has stopped growing.
struct File_Pair {
  File_Info* first;
  File_Info* second;
};

extern Ext_Array<File_Info> _file_list;  // named "file info list"

inline constexpr int kFingerprintBytes = 10240;

// Walks each operand (the current directory when count is 0) and registers
// every regular non-empty file; trims _file_list afterwards.
int Register_All_Directories(int count, char** names);

// True when `name` is an operand of this run that is itself a link (it was
// catalogued through the link).  Every other catalogued name was a regular
// file, not a link, when the walk met it.
bool Is_Linked_Operand(const char* name);

// Sorts _file_list: fingerprint, size, then the sort letters in a group.
void Sort_File_List();

// The catalogue order; -1, 0 or 1.
int file_info_compare(const File_Info* a, const File_Info* b);

// Fingerprint of a buffer: h = h * 613 + signed byte, 1 for 0.
uint32_t fingerprint(const unsigned char* bytes, size_t count);
// The same by the plain byte loop (the reference for tests).
uint32_t fingerprint_serial(const unsigned char* bytes, size_t count);

// What registration tells an observer (the progress line) as it goes.
enum class Register_Event { file, message };
using Register_Observer = void (*)(Register_Event);
// Called after each registered file and before each message; null: none.
void set_register_observer(Register_Observer observer);

// Registration callback for the walker (exposed for tests).
int register_file(const Fname* name, const char* error, const struct stat* status);

}  // namespace kin
