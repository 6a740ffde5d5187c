// The one way out of a run that cannot go on (memory exhausted, a name over
// the name-store limit, a signal that ends the process), and the files that
// such an end must not leave behind.
//
// A writer that creates a file of its own under a name registers the name
// and the file's identity (device and inode) here for as long as the name
// exists; every fatal end removes it before the process goes, but only while
// the name still names that file, so that a file someone else put there
// meanwhile stays.  The registry is fixed buffers, so the signal handlers
// may use it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

namespace kin {

// Flushes standard output, prints `message` (a whole line, its line end
// included) on standard error, removes the registered temporary files and
// ends the process with exit status 1 (or the one set below).
[[noreturn]] void fatal_end(const char* message);

// The exit status of every fatal end from now on: 1 unless the program
// chooses another (kinless ends with 2, the status of trouble).
void set_fatal_status(int status);

// fatal_end with the message made by printf from `format` and the rest.
[[noreturn]] void fatal_end_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// fatal_end for memory that could not be had: "Out of memory while
// allocating WHAT", or "Out of memory" alone when `what` is empty.
[[noreturn]] void out_of_memory_end(const char* what);

// fatal_end for a file that cannot be opened because no descriptor is left
// (EMFILE, ENFILE) after the caller gave back what it could: going on would
// catalogue or compare only a part of the files.  "Out of file descriptors
// while opening NAME".
[[noreturn]] void out_of_descriptors_end(const char* name);

// Whether the error of a failed open is that one.
inline bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Makes every failed operator new (and so every container and string)
// end the process as out_of_memory_end("working memory") instead of
// throwing std::bad_alloc.  Called first thing in main.
void install_new_handler();

// The run's own files, one of each kind at a time: the new database under
// its hidden name, and the empty catalogue held in place of a missing one.
enum class temporary { kStaged, kPlaceholder };

// Registers `path` (copied), naming the file of `status`, as the run's own
// file of that kind, replacing an earlier one of the kind.  False when the
// name does not fit the registry, in which case the caller must not make
// the name.
bool set_temporary_file(temporary which, const char* path, const struct stat& status);

// That file is gone or has its final name: nothing to remove.
void clear_temporary_file(temporary which);

// The signals that end a run with the cleanup below.  A writer holds them
// while a name of its own comes or goes (lib/replace.h, signals_held), so
// that the cleanup never sees the file without its registration or the
// registration without the file.
inline constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// From now on the cleanup signals remove the registered temporary files
// and then end the process as the signal would have.  A signal that the
// process was started with ignored stays ignored.
void install_signal_cleanup();

// `hook` (or nothing, with nullptr) runs first on every fatal end and on a
// signal that install_signal_cleanup catches, before any message: the
// status line uses it to erase itself.  It runs inside a signal handler, so
// it may make async-signal-safe calls only.
void set_fatal_hook(void (*hook)());

}  // namespace kin
