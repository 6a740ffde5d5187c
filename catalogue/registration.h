// Registration: the walked files entered into the catalogue, each with its
// name, size, modification time, identity and fingerprint.
#pragma once

#include <sys/stat.h>

#include "catalogue/record.h"
#include "lib/fname.h"

namespace kin {

// How a registration walks.
struct registration_options {
  // For a run that writes no catalogue: a file's first bytes are read only
  // where a pair may need them, when a walked file of another identity
  // (device and inode) has its size.  A file whose size is new is still
  // opened in walk order, and reported there when it cannot be, but it is
  // not read, and its record keeps the fingerprint 0.  When a later file
  // meets its size, the later one is read as the walk meets it, and the
  // earlier records of that size are read after the walk, before the call
  // returns: a file that cannot be read then is reported then, in the same
  // words, and left out.  Off: every head is read.
  bool heads_where_sizes_meet = false;
  // A file passed over (its device and inode), when not null: the run's
  // own empty catalogue, made to hold its place.
  const struct stat* passed_over = nullptr;
};

// Walks each operand (the current directory when count is 0) through
// walk_operands (lib/reopen, for open_catalogued) and registers every
// regular non-empty file in _file_list; trims _file_list afterwards.
// Within one call, a file with more than one name (its status says so) is
// read once: its later names take the fingerprint of its first record
// without being opened.  l_flag keeps the walk out of subdirectories.
int register_trees(int count, char** names, const registration_options& options);

// register_trees with the default options: every head read.
int Register_All_Directories(int count, char** names);

// Registers one entry as the walk's callback would, outside any run (its
// head read), with the run settings' l_flag (exposed for tests).
int register_file(const Fname* name, const char* error, const struct stat* status);

// What registration tells an observer (the progress line) as it goes.
enum class registration_event { kFile, kMessage, kDropped };
using registration_observer = void (*)(registration_event);
// Called after each registered file, before each message, and after a
// registered file was left out after the walk; null: none.  The status
// line of the process sets it while it is shown.
void set_register_observer(registration_observer observer);
// Tells the observer, for a walk that registers in its own way (kinless).
void note_registration(registration_event event);

}  // namespace kin
