#include "lib/owner_read.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>

#include "lib/unique_fd.h"

namespace kin {

bool owner_bits_grant_read(const struct stat& status, uid_t euid) {
  return S_ISREG(status.st_mode) && status.st_uid == euid && (status.st_mode & S_IRUSR) != 0;
}

bool modes_decide(long type) {
  switch (static_cast<unsigned long>(type) & 0xffffffffu) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // F2FS
      return true;
    default:
      return false;
  }
}

bool labels_decide(const char* lsm_list) {
  // The list is names and commas: "lockdown,capability,selinux".
  for (const char* name : {"selinux", "smack"}) {
    const size_t n = std::strlen(name);
    for (const char* at = std::strstr(lsm_list, name); at != nullptr; at = std::strstr(at + 1, name)) {
      const bool starts = at == lsm_list || at[-1] == ',';
      const bool ends = at[n] == '\0' || at[n] == ',' || at[n] == '\n';
      if (starts && ends) return true;
    }
  }
  return false;
}

namespace {

// Whether no labelling security module is active, asked once a process:
// the modules are chosen when the system starts.
bool no_labelling_module() {
  static const bool none = [] {
    char list[512] = {};
    unique_fd fd(::open("/sys/kernel/security/lsm", O_RDONLY | O_CLOEXEC));
    const ssize_t n = fd.get() >= 0 ? ::read(fd.get(), list, sizeof list - 1) : -1;
    if (n > 0 && static_cast<size_t>(n) < sizeof list - 1) return !labels_decide(list);
    // Without the list (its filesystem not mounted), such a module shows
    // itself by its own filesystem, which it cannot work without.
    struct stat st;
    return ::stat("/sys/fs/selinux", &st) != 0 && ::stat("/sys/fs/smackfs", &st) != 0;
  }();
  return none;
}

}  // namespace

owner_read_check::owner_read_check() : usable_(no_labelling_module()), euid_(::geteuid()) {}

bool owner_read_check::readable(const struct stat& status, const char* path) {
  if (!usable_ || !owner_bits_grant_read(status, euid_)) return false;
  for (const auto& [dev, decides] : devices_)
    if (dev == status.st_dev) return decides;
  // The file's own filesystem (a file may be mounted over another's name);
  // a path the call cannot take (too long) leaves the device to be asked
  // again.
  struct statfs fs;
  if (::statfs(path, &fs) != 0) return false;
  const bool decides = modes_decide(fs.f_type);
  devices_.emplace_back(status.st_dev, decides);
  return decides;
}

}  // namespace kin
