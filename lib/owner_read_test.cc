#include "lib/owner_read.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace kin {
namespace {

struct stat status_of(mode_t mode, uid_t uid) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  return st;
}

// Only the owner's read bit of the caller's own regular file grants without
// asking; the group's and the others' bits never do (an ACL or the
// caller's groups decide those).
TEST(OwnerRead, OwnerBitsGrant) {
  static const struct {
    const char* what;
    mode_t mode;
    uid_t uid;
    bool grants;
  } cases[] = {
      {"own file, owner may read", S_IFREG | 0400, 1000, true},
      {"own file, only others may read", S_IFREG | 0044, 1000, false},
      {"own file, nobody may read", S_IFREG | 0000, 1000, false},
      {"another's file that all may read", S_IFREG | 0444, 1001, false},
      {"own directory", S_IFDIR | 0700, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(owner_bits_grant_read(status_of(c.mode, c.uid), 1000), c.grants);
  }
}

TEST(OwnerRead, FilesystemsWhereModesDecide) {
  static const struct {
    long type;
    bool decides;
  } cases[] = {
      {0xEF53, true},       // ext4
      {0x58465342, true},   // XFS
      {0x9123683E, true},   // Btrfs
      {0x01021994, true},   // tmpfs
      {0xF2F52010, true},   // F2FS
      {0x6969, false},      // NFS
      {0x65735546, false},  // FUSE
      {0x794C7630, false},  // overlay
      {0x73717368, false},  // squashfs
      {0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(modes_decide(c.type), c.decides);
  }
}

TEST(OwnerRead, LabellingSecurityModules) {
  static const struct {
    const char* list;
    bool decide;
  } cases[] = {
      {"lockdown,capability,landlock,yama,apparmor", false},
      {"capability,selinux", true},
      {"selinux,capability\n", true},
      {"capability,smack,yama", true},
      {"capability,notselinux,smacker", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(labels_decide(c.list), c.decide);
  }
}

}  // namespace
}  // namespace kin
