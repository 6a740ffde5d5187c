// Replacing a file so that its name never leads to a half-written one: the
// name followed to the file it leads to as the kernel follows it, a new
// file made beside that one and given its name only when complete (by a
// link where there is no file yet, else by a rename over the old file,
// which stays one step back as NAME~), the directory synced after.  While
// a name of the run's own comes or goes, the cleanup signals wait.
//
// The new file is unnamed (O_TMPFILE) where the file system allows, so that
// even a kill leaves nothing behind; else it is a hidden file beside the
// target, registered with lib/fatal for removal by a fatal end or a signal.
//
// Every function that can fail gives 0 or an error number: the kernel's, or
// one of the two below.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "lib/unique_fd.h"

namespace kin {

// Reasons for not replacing that are no error number of the kernel's.
inline constexpr int kUnnamed = -1;   // the name leads to an open file that has no name to replace
inline constexpr int kReplaced = -2;  // the file at the name is no longer the one expected

// Two statuses of one file: the same device and inode number.
inline bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory part of `path`: "." for a bare name, "/" for a name in the
// root.
std::string directory_of(const std::string& path);

// The permission bits a new file gets from the umask.
mode_t umask_mode();

// The name the old file keeps one step back: path + "~".
std::string backup_name(const std::string& path);

// open(path, flags) without waiting (a FIFO with no reader fails at once,
// ENXIO; a device is not made the controlling terminal), close-on-exec;
// reads and writes then wait as usual.  -1 with errno.
int open_without_waiting(const char* path, int flags);

// What a name leads to, for writing.
enum class target_kind {
  kNewFile,  // nothing yet: `path` is the name to create
  kRegular,  // a regular file, to be replaced at `path`
  kDirect,   // a device, FIFO or socket: written as it is, through the name
};

struct write_target {
  target_kind kind;
  std::string path;    // the file to replace or create, at the end of the name's links (not for direct)
  struct stat status;  // of that file (regular), or of what the name opens (direct)
};

// Finds what `name` leads to.  The kernel has the last word: it follows
// the links as it would for this user (a link that fs.protected_symlinks
// forbids gives EACCES), and the name to replace or create, found one link
// at a time, must be the file it reached, or nothing where it reached
// nothing.  A link through /proc (/dev/stdin, /proc/self/fd/N) so leads to
// the file's own name; one to a file without a name (deleted, or out of
// this file system's reach) gives kUnnamed.  Where the two disagree because
// the name changed meanwhile (another run made or replaced the file), it
// looks again.  A directory gives EISDIR, a chain of more than 40 links
// ELOOP.
int find_target(const char* name, write_target* t);

// Holds the cleanup signals (lib/fatal.h, kCleanupSignals) from its making
// to its end.
class signals_held {
 public:
  signals_held();
  ~signals_held();
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t old_;
};

// A new file that gets its name only when it is complete: create, write to
// fd(), close, then place_new or place_over.  Dropped before it was placed,
// it takes its file with it (a hidden name only while it still names the
// file made).
class staged_file {
 public:
  staged_file() = default;
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;
  ~staged_file();

  // Makes the file, with permission bits `mode`, in the directory of
  // `target`.
  int create(const std::string& target, mode_t mode);

  int fd() const { return fd_.get(); }
  const struct stat& status() const { return status_; }

  // Gives an unnamed file a hidden name beside `target`, then closes it
  // (the error of the close included).
  int close(const std::string& target);

  // After close(): gives the file the name `path` where there is none;
  // EEXIST where there is.
  int place_new(const std::string& path);

  // After close(): renames the file over `path`, which must still be the
  // file `old` (else kReplaced).  With `backup` the old file stays under
  // that name, replacing an older one; where keeping it fails, *kept holds
  // why and the new file is in place all the same (else *kept is 0).  On
  // failure both names are as they were.
  int place_over(const std::string& path, const struct stat& old, const std::string* backup, int* kept);

 private:
  std::string proc_name() const;
  void placed();
  void drop_name();

  unique_fd fd_;
  struct stat status_ = {};
  std::string temp_;  // the hidden name, while the file has one
};

// Whether new files may be unnamed where the file system allows (true, the
// default); tests make every one a hidden file, as on a file system
// without unnamed files.
void set_unnamed_files(bool on);

// Syncs the directory of `path`, so that a new name there lasts through a
// crash.  A file system that cannot sync a directory still has the name:
// nothing to report.
void sync_directory(const std::string& path);

}  // namespace kin
