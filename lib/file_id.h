// The identity of a file: its device and inode number.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace kin {

// A file's device and inode number; `known` is false where none is kept
// (a catalogue record read from a database).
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
inline file_id file_identity(const struct stat* status) {
  return file_id{static_cast<uint64_t>(status->st_dev), static_cast<uint64_t>(status->st_ino), true};
}

}  // namespace kin
