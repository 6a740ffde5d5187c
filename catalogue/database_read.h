// What reading a database file found that forbids replacing it: one note
// per path, made afresh by each Read_Data_Base of that path (database.h),
// consulted by the checks of the write-back and forgotten after it.
#pragma once

#include <sys/stat.h>

#include <string>

namespace kin {

struct read_findings {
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

// The note of the last reading of `path` (the same text), null for none.
const read_findings* reading_of(const char* path);

// Forgets the note of `path`.
void forget_reading(const char* path);

}  // namespace kin
