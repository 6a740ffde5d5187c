// The catalogue database: "KNSC1.0", then one line per record with the
// size in decimal, TAB, the fingerprint in octal, TAB, the name.
//
// The interface of the catalogue database, kept in rooms of one job each:
// database_format (the lines, both ways), database_read (Read_Data_Base),
// database_write (Write_Data_Base), database_lock (lock_data_base) and
// database_check (check_data_base, and the checks of the write-back); the
// safe replacement of the file is lib/replace.  Only the functions declared
// here read the run settings and word the messages of kinscan and kinpair;
// read_catalogue says nothing and leaves the words to its caller.  Inside,
// most functions give 0 or an error number, which these turn into their
// message.  The notes of a record left out and of a wait for another run
// come as they happen.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>

namespace kin {

inline constexpr const char* kDataBaseHeader = "KNSC1.0";

// State this module keeps from one call to the next, each part private to
// its room and owned here:
// - what each Read_Data_Base found that forbids replacing the file it read
//   (a read error, not a catalogue, reading stopped at a line that is not
//   a record, a record whose name could not be written back), one note per
//   path; Write_Data_Base consults the note of data_base_name and forgets
//   it, and a new Read_Data_Base of the same path starts it afresh
//   (database_read);
// - the error of the last Read_Data_Base, for read_data_base_error
//   (database_read);
// - the lock on data_base_name, from lock_data_base (or from the start of
//   Write_Data_Base) to the end of Write_Data_Base (database_lock).
// So a run that reads and writes one catalogue calls, in this order,
// lock_data_base, Read_Data_Base(data_base_name) and Write_Data_Base.

// What reading a file as a catalogue found.
enum class catalogue_kind {
  kCatalogue,     // the header, then records (up to cut_line, when set)
  kOtherVersion,  // a first word that begins as the header does: another version's
  kNotCatalogue,  // a first word that no version of the header begins
  kEmpty,         // nothing but white space
  kMissing,       // no file of that name
  kFailed,        // the open or a read failed: error
};
struct catalogue_reading {
  catalogue_kind kind = catalogue_kind::kMissing;
  int error = 0;         // kFailed: the errno of the open or read that failed
  long cut_line = 0;     // the line at which reading stopped, not being a record; 0: read to its end
  bool opened = false;   // the file could be opened
  bool existed = false;  // ... and its status taken: status
  struct stat status = {};
};

// One record as read: its size, fingerprint, name (valid during the call
// only) and line.
using catalogue_record_fn = std::function<void(uint64_t size, uint32_t hash, const char* name, long line)>;

// The one reading of a catalogue, which every program's shares: opens
// `path` without waiting on a FIFO's writer (a pipe is read as a file is),
// checks its first word after any white space, and hands each record that
// follows to `each`, up to the end or the first line that is not a record.
// Says nothing: each caller words what was found.
catalogue_reading read_catalogue(const char* path, const catalogue_record_fn& each);

// Appends the records of `path` to _file_list with time 0.  1 when the
// header is right and no read failed (reading stops at the end or at the
// first line that is not a record); 0 when the file cannot
// be opened (silently), when its first word is not the header (with the
// "old version" message) or when reading it failed (see
// read_data_base_error).  A file that cannot be read whole, is not a
// catalogue or holds records that could not be written back is remembered,
// and Write_Data_Base does not replace it.
int Read_Data_Base(const char* path);

// The error number of the read error that stopped the last Read_Data_Base,
// 0 when there was none (a file that could not be opened gives 0 too).
int read_data_base_error();

// Before a run that reads data_base_name and writes it back: waits while
// another run holds the database (saying so once on standard error), and
// holds it from then on until Write_Data_Base has replaced it.  A database
// that does not exist yet is created as an empty catalogue (the header
// alone) to be held.  Without a lock (a file that cannot be opened, a file
// system without locks) the run goes on unheld.
void lock_data_base();

// Whether the run holds an empty catalogue that it made because there was
// none (lock_data_base), and that file's status: registration passes it
// over, since it is no file of the user's.
bool held_placeholder(struct stat* status);

// Before a -B walk: 1 when data_base_name looks writable; 0 after the "not
// written" message when it certainly is not (a missing directory, no write
// permission on the file or its directory, a read-only file system, a file
// that is not a catalogue, a catalogue of base names).
int check_data_base();

// With b_flag, writes _file_list to data_base_name (whole names with
// B_flag, else base names, leaving out repeated base names of a group) and
// replaces the old file only when everything was written.  1 on success or
// when nothing is to be written; 0 after the "not written" message.
int Write_Data_Base();

}  // namespace kin
