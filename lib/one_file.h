// Whether two open regular files are one file seen through two names or two
// mounts, or two files.
//
// Device and inode number tell most pairs: one device, one inode, one file;
// one device, two inodes, two files.  Across devices they do not: a FUSE or
// overlay view of a tree shows its files on a device of its own, often with
// their inode numbers, and so does a real copy (a btrfs snapshot, a copied
// image mounted beside the original, a second backup).  The rule here:
//
// 1. the same device: the same inode number is one file, another is two;
// 2. the same mount, another device: two files (btrfs subvolumes and
//    snapshots, the layers of an overlay);
// 3. either side on a file system that shows another's files (FUSE,
//    overlay, NFS, SMB/CIFS, 9p, ceph, AFS, ecryptfs, aufs): one file when
//    both have the same inode number, size and change time, or else when a
//    byte read through one name is seen by an inotify watch on the other;
//    two files otherwise;
// 4. two local file systems: one file only when they lie on the same
//    storage (one loop backing file at one offset, one partition of one
//    disk, one btrfs subvolume of one such storage) and the inode numbers
//    are equal; two files otherwise.
//
// What a device is (its file system type, the storage it lies on) is
// learnt once from the first file met on it and kept for the process; a
// pair of devices that rule 2 or 4 tells apart is then told apart without a
// call.  Where a needed call fails, the answer is "one file", with the
// error: a caller that is unsure never treats a view as a copy.
//
// The probe of rule 3 reads one byte of each file (after asking the kernel
// to drop a view's cached pages, so that the read reaches the file behind
// it) and changes nothing; it is meant for files already found equal in
// content, which are the only ones a caller needs to tell.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>

namespace kin {

// Which rule gave an answer.
enum class one_file_rule {
  kSameInode,    // one device, one inode: one file
  kOtherInode,   // one device, two inodes: two files
  kSameMount,    // one mount, two devices: two files
  kSameStatus,   // a view: the same inode, size and change time: one file
  kProbeSeen,    // a view: a read through one name was seen on the other
  kProbeUnseen,  // a view: no sign of one file: two files
  kSameStorage,  // one storage, one inode: one file
  kOtherFiles,   // local file systems on other storage, or other inodes: two files
  kFailed,       // a call failed (error): taken as one file
  kUnprobed,     // a view, another status, and no probe asked for: two files as far as told
};

struct one_file_answer {
  bool one;            // one file (or could not be told: rule kFailed)
  one_file_rule rule;  // what decided
  int error;           // the errno of the call that failed, for kFailed; else 0
};

// Tells whether the open regular files `fd_a` and `fd_b` (read-only
// descriptors suffice) are one file.  Learns their devices for later calls.
// Without `probe`, a pair that only the probe could tell is answered
// kUnprobed (not one file) without a read.
one_file_answer tell_one_file(int fd_a, int fd_b, bool probe = true);

// tell_one_file(fd_a, fd_b).one: true when the two are one file, or when
// that cannot be told.
bool one_file(int fd_a, int fd_b);

// What two devices tell of their files, without a call: kByInode (the same
// device, or devices on one storage: the same inode number is one file,
// another two), kTwoFiles (every file of one is another file than every
// file of the other), kAskFiles (a view is involved: only tell_one_file on
// the files can tell), or kUnknown (a device not learnt yet: tell_one_file
// on a file of each learns both).
enum class device_pair { kByInode, kTwoFiles, kAskFiles, kUnknown };
device_pair devices_tell(uint64_t dev_a, uint64_t dev_b);

// The devices learnt so far are forgotten (tests).
void forget_devices();

// The calls the rule makes, for tests that make them fail; a null member
// (or a null `calls`) restores the kernel's call.  The sysfs directory
// where block devices are looked up ("/sys" unless set) is a seam too.
struct one_file_calls {
  int (*statx)(int dir_fd, const char* path, int flags, unsigned mask, struct statx* buf);
  int (*fstatfs)(int fd, struct statfs* buf);
  int (*inotify_init1)(int flags);
  int (*inotify_add_watch)(int fd, const char* path, uint32_t mask);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
};
void set_one_file_calls(const one_file_calls* calls);
void set_one_file_sysfs(const char* root);

}  // namespace kin
