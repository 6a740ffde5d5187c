// The one way out of a run that cannot go on (memory exhausted, a name over
// the name-store limit, a signal that ends the process), and the file that
// such an end must not leave behind.
//
// A writer that creates a file under a temporary name registers that name
// here for as long as the name exists; every fatal end removes it before the
// process goes.  The registry is a fixed buffer, so the signal handlers may
// use it.
#pragma once

namespace kin {

// Flushes standard output, prints `message` (a whole line, its line end
// included) on standard error, removes the registered temporary file and
// ends the process with exit status 1.
[[noreturn]] void fatal_end(const char* message);

// Registers `path` (copied) as the temporary file to remove on a fatal end;
// replaces any earlier registration.  False when the name does not fit the
// registry, in which case the caller must not create the file.
bool set_temporary_file(const char* path);

// The temporary file is gone or has its final name: nothing to remove.
void clear_temporary_file();

// From now on SIGINT, SIGTERM and SIGHUP remove the registered temporary
// file and then end the process as the signal would have.  A signal that
// the process was started with ignored stays ignored.
void install_signal_cleanup();

}  // namespace kin
