// Telling from a file's status alone that it could be opened for reading,
// where the status is all the kernel would look at.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <utility>
#include <vector>

namespace kin {

// Whether the kernel's mode check grants reading `status`'s file to the
// effective user `euid` by its owner's bits alone: the file is that user's
// and its owner may read it.  That check comes before any ACL or
// capability, and decides alone on a filesystem that asks nothing else.
bool owner_bits_grant_read(const struct stat& status, uid_t euid);

// Whether files of filesystem type `type` (statfs's f_type) are read under
// the kernel's mode check alone: ext2/3/4, XFS, Btrfs, tmpfs and F2FS; not
// a network or FUSE filesystem, whose server decides, nor an overlay,
// which asks its layers too.
bool modes_decide(long type);

// Whether a security module that checks each file's own label (SELinux,
// Smack) is in `lsm_list` (the text of /sys/kernel/security/lsm; without
// it, the check looks for their filesystems, /sys/fs/selinux and
// /sys/fs/smackfs).
bool labels_decide(const char* lsm_list);

// The check of a walk: true when a regular file could surely be opened for
// reading, told without a call to the kernel; false when the kernel must
// be asked (faccessat).  The security modules are asked once a process,
// the filesystem of each device once a walk
// (statfs of `path`, the file's path from the current directory).
class owner_read_check {
 public:
  owner_read_check();
  bool readable(const struct stat& status, const char* path);

 private:
  bool usable_;  // no labelling security module
  uid_t euid_;
  std::vector<std::pair<dev_t, bool>> devices_;  // each device met: modes_decide
};

}  // namespace kin
