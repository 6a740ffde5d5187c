// The database a run holds: a lock (flock) on the file, taken before the
// file is read and given up after its replacement is in place, so that runs
// on one catalogue take turns and each reads what the one before it wrote.
// The state is private to database_lock.cc: at most one file held, from
// hold_data_base (lock_data_base, database.h, or the write-back of a run
// that did not lock first) to release_data_base.
#pragma once

#include <sys/stat.h>

namespace kin {

// Takes the lock on the file that `name` leads to, waiting while another
// run holds it (saying so once on standard error, with `name`).  With
// `make_missing`, a database that does not exist yet is first made as an
// empty catalogue, the run's placeholder, to be held.  Without a lock (a
// file that cannot be opened, a file system without locks, a device) the
// run goes on unheld.
void hold_data_base(const char* name, bool make_missing);

// Whether the run holds a database, and the status of the file held.
bool held_file(struct stat* status);

// Gives the database up; a placeholder that was never filled (`written`
// false) goes again.
void release_data_base(bool written);

}  // namespace kin
