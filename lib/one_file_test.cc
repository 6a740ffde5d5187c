#include "lib/one_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/unique_fd.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using kin_test::ScopedTempDir;
using kin_test::write_file;

// What the fake calls show of the two files of a case, over what the
// kernel says of the real files behind them.
struct shown {
  dev_t dev = 0;              // 0: the real device
  uint64_t mount = 0;         // the mount id
  uint32_t fs_type = 0;       // statfs f_type; 0: the real one
  bool xino = false;          // the inode number with bit 63 set, as overlay's xino=on shows it
  bool later_ctime = false;   // a change time one second later
};

// Which call of the rule fails, for which file, with which errno.
enum class call { kNone, kStatx, kFstatfs, kInotifyInit, kAddWatch, kPread };

struct fake_state {
  int fd_a = -1, fd_b = -1;
  shown a{}, b{};
  call failing = call::kNone;
  int failing_fd = -1;  // for statx and fstatfs; -1: either
  int error = 0;
  int preads = 0;
} fake;

const shown* shown_for(int fd) { return fd == fake.fd_a ? &fake.a : fd == fake.fd_b ? &fake.b : nullptr; }

bool fails(call c, int fd) {
  if (fake.failing != c || (fake.failing_fd >= 0 && fake.failing_fd != fd)) return false;
  errno = fake.error;
  return true;
}

int fake_statx(int dir_fd, const char* path, int flags, unsigned mask, struct statx* buf) {
  if (fails(call::kStatx, dir_fd)) return -1;
  if (::statx(dir_fd, path, flags, mask, buf) != 0) return -1;
  if (const shown* s = shown_for(dir_fd)) {
    if (s->dev != 0) {
      buf->stx_dev_major = major(s->dev);
      buf->stx_dev_minor = minor(s->dev);
    }
    buf->stx_mnt_id = s->mount;
    if (s->xino) buf->stx_ino |= 1ull << 63;
    if (s->later_ctime) buf->stx_ctime.tv_sec += 1;
  }
  return 0;
}

int fake_fstatfs(int fd, struct statfs* buf) {
  if (fails(call::kFstatfs, fd)) return -1;
  if (::fstatfs(fd, buf) != 0) return -1;
  if (const shown* s = shown_for(fd); s != nullptr && s->fs_type != 0) buf->f_type = s->fs_type;
  return 0;
}

int fake_inotify_init1(int flags) { return fails(call::kInotifyInit, -1) ? -1 : ::inotify_init1(flags); }

int fake_add_watch(int fd, const char* path, uint32_t mask) {
  return fails(call::kAddWatch, -1) ? -1 : ::inotify_add_watch(fd, path, mask);
}

ssize_t fake_pread(int fd, void* buf, size_t count, off_t offset) {
  ++fake.preads;
  return fails(call::kPread, -1) ? -1 : ::pread(fd, buf, count, offset);
}

constexpr one_file_calls kFakeCalls = {fake_statx, fake_fstatfs, fake_inotify_init1, fake_add_watch, fake_pread};

constexpr uint32_t kExt4 = EXT4_SUPER_MAGIC;
constexpr uint32_t kFuse = FUSE_SUPER_MAGIC;
constexpr uint32_t kOverlay = OVERLAYFS_SUPER_MAGIC;
constexpr uint32_t kNfs = NFS_SUPER_MAGIC;

// Devices of the fake sysfs (see OneFile::SetUp): loops 7:0 and 7:1 on
// image one at offset 0, 7:2 on image one at 1 MiB, 7:3 on image two;
// partitions 8:1 and 8:2 of disk 8:0; 259:0 a device sysfs knows nothing of.
const dev_t kLoopA = makedev(7, 0), kLoopB = makedev(7, 1), kLoopOffset = makedev(7, 2), kLoopOther = makedev(7, 3);
const dev_t kPartOne = makedev(8, 1), kPartTwo = makedev(8, 2), kDisk = makedev(8, 0), kUnlisted = makedev(259, 0);
const dev_t kAnonA = makedev(0, 61), kAnonB = makedev(0, 62);
const dev_t kViewA = makedev(0, 44), kViewB = makedev(0, 45);

class OneFile : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "file", "the same bytes\n");
    write_file(dir_ / "copy", "the same bytes\n");
    write_file(dir_ / "image-one", "an image");
    write_file(dir_ / "image-two", "another image");
    const std::string sys = dir_ / "sys";
    auto loop = [&](const char* dev, const std::string& backing, const char* offset) {
      write_file(sys + "/dev/block/" + dev + "/loop/backing_file", backing + "\n");
      write_file(sys + "/dev/block/" + dev + "/loop/offset", std::string(offset) + "\n");
    };
    loop("7:0", dir_ / "image-one", "0");
    loop("7:1", dir_ / "image-one", "0");
    loop("7:2", dir_ / "image-one", "1048576");
    loop("7:3", dir_ / "image-two", "0");
    write_file(sys + "/devices/sda/dev", "8:0\n");
    write_file(sys + "/devices/sda/sda1/start", "2048\n");
    write_file(sys + "/devices/sda/sda1/partition", "1\n");
    write_file(sys + "/devices/sda/sda2/start", "4096\n");
    write_file(sys + "/devices/sda/sda2/partition", "2\n");
    EXPECT_EQ(::symlink("../../devices/sda/sda1", (sys + "/dev/block/8:1").c_str()), 0);
    EXPECT_EQ(::symlink("../../devices/sda/sda2", (sys + "/dev/block/8:2").c_str()), 0);
    EXPECT_EQ(::symlink("../../devices/sda", (sys + "/dev/block/8:0").c_str()), 0);
    set_one_file_sysfs(sys.c_str());
    set_one_file_calls(&kFakeCalls);
    forget_devices();
  }
  void TearDown() override {
    set_one_file_calls(nullptr);
    set_one_file_sysfs(nullptr);
    forget_devices();
    fake = fake_state{};
  }

  // Opens `name_a` and `name_b` (files of dir_) as the case's two files.
  void open_pair(const char* name_a, const char* name_b) {
    a_.reset(::open((dir_ / name_a).c_str(), O_RDONLY | O_CLOEXEC));
    b_.reset(::open((dir_ / name_b).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(a_.get(), 0);
    ASSERT_GE(b_.get(), 0);
    fake.fd_a = a_.get();
    fake.fd_b = b_.get();
  }

  ScopedTempDir dir_;
  unique_fd a_, b_;
};

const char* rule_name(one_file_rule rule) {
  switch (rule) {
    case one_file_rule::kSameInode: return "same inode";
    case one_file_rule::kOtherInode: return "other inode";
    case one_file_rule::kSameMount: return "same mount";
    case one_file_rule::kSameStatus: return "same status";
    case one_file_rule::kProbeSeen: return "probe seen";
    case one_file_rule::kProbeUnseen: return "probe unseen";
    case one_file_rule::kSameStorage: return "same storage";
    case one_file_rule::kOtherFiles: return "other files";
    case one_file_rule::kFailed: return "failed";
    case one_file_rule::kUnprobed: return "unprobed";
  }
  return "?";
}

const char* pair_name(device_pair pair) {
  switch (pair) {
    case device_pair::kByInode: return "by inode";
    case device_pair::kTwoFiles: return "two files";
    case device_pair::kAskFiles: return "ask files";
    case device_pair::kUnknown: return "unknown";
  }
  return "?";
}

// Each rule on one file and on two files of equal content, as two mounts
// would show them.
TEST_F(OneFile, EachRuleTellsOneFileFromTwo) {
  static const struct {
    const char* what;
    bool one_file;  // the case's two names lead to one real file
    shown a, b;
    bool one;
    one_file_rule rule;
    device_pair devices;  // what devices_tell says after the call
    int preads;           // reads that probes made
  } cases[] = {
      {"one device, one inode (a bind mount)", true, {}, {}, true, one_file_rule::kSameInode, device_pair::kByInode, 0},
      {"one device, two inodes", false, {}, {}, false, one_file_rule::kOtherInode, device_pair::kByInode, 0},
      {"one mount, two devices (btrfs snapshot)", true, {kAnonA, 5}, {kAnonB, 5}, false, one_file_rule::kSameMount,
       device_pair::kTwoFiles, 0},
      {"FUSE view, same status", true, {kAnonA, 5, kExt4}, {kViewA, 6, kFuse}, true, one_file_rule::kSameStatus,
       device_pair::kAskFiles, 0},
      {"overlay lower file, same status", true, {kAnonA, 5, kExt4}, {kViewA, 6, kOverlay}, true,
       one_file_rule::kSameStatus, device_pair::kAskFiles, 0},
      {"overlay xino=on, the read seen", true, {kAnonA, 5, kExt4}, {kViewA, 6, kOverlay, true}, true,
       one_file_rule::kProbeSeen, device_pair::kAskFiles, 1},
      {"overlay xino=on, view first", true, {kViewA, 6, kOverlay, true}, {kAnonA, 5, kExt4}, true,
       one_file_rule::kProbeSeen, device_pair::kAskFiles, 1},
      {"overlay metacopy, other change time, the read seen", true, {kAnonA, 5, kExt4},
       {kViewA, 6, kOverlay, false, true}, true, one_file_rule::kProbeSeen, device_pair::kAskFiles, 1},
      {"NFS, a copy: the read unseen", false, {kAnonA, 5, kExt4}, {kViewA, 6, kNfs, false, true}, false,
       one_file_rule::kProbeUnseen, device_pair::kAskFiles, 1},
      {"two views of two files: both ways unseen", false, {kViewA, 5, kFuse, false, true}, {kViewB, 6, kFuse}, false,
       one_file_rule::kProbeUnseen, device_pair::kAskFiles, 2},
      {"one image on two loop devices", true, {kLoopA, 5, kExt4}, {kLoopB, 6, kExt4}, true,
       one_file_rule::kSameStorage, device_pair::kByInode, 0},
      {"one image on two loop devices, two inodes", false, {kLoopA, 5, kExt4}, {kLoopB, 6, kExt4}, false,
       one_file_rule::kOtherFiles, device_pair::kByInode, 0},
      {"one image at two offsets", true, {kLoopA, 5, kExt4}, {kLoopOffset, 6, kExt4}, false,
       one_file_rule::kOtherFiles, device_pair::kTwoFiles, 0},
      {"a copied image", true, {kLoopA, 5, kExt4}, {kLoopOther, 6, kExt4}, false, one_file_rule::kOtherFiles,
       device_pair::kTwoFiles, 0},
      {"a partition and its disk at its start", true, {kPartOne, 5, kExt4}, {kDisk, 6, kExt4}, false,
       one_file_rule::kOtherFiles, device_pair::kTwoFiles, 0},
      {"two partitions of one disk", true, {kPartOne, 5, kExt4}, {kPartTwo, 6, kExt4}, false,
       one_file_rule::kOtherFiles, device_pair::kTwoFiles, 0},
      {"a device sysfs does not list", true, {kPartOne, 5, kExt4}, {kUnlisted, 6, kExt4}, false,
       one_file_rule::kOtherFiles, device_pair::kTwoFiles, 0},
      {"two local file systems without storage (tmpfs)", true, {kAnonA, 5, kExt4}, {kAnonB, 6, kExt4}, false,
       one_file_rule::kOtherFiles, device_pair::kTwoFiles, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget_devices();
    open_pair("file", c.one_file ? "file" : "copy");
    fake.a = c.a;
    fake.b = c.b;
    const dev_t dev_a = c.a.dev, dev_b = c.b.dev;
    if (dev_a != 0) {
      EXPECT_STREQ(pair_name(devices_tell(dev_a, dev_b)), pair_name(device_pair::kUnknown));
    }
    fake.preads = 0;
    const one_file_answer got = tell_one_file(a_.get(), b_.get());
    EXPECT_EQ(got.one, c.one);
    EXPECT_STREQ(rule_name(got.rule), rule_name(c.rule));
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(fake.preads, c.preads);
    // Without a probe, what a probe would tell is left untold, unread.
    fake.preads = 0;
    const one_file_answer unprobed = tell_one_file(a_.get(), b_.get(), false);
    const bool probed = c.rule == one_file_rule::kProbeSeen || c.rule == one_file_rule::kProbeUnseen;
    EXPECT_EQ(unprobed.one, probed ? false : c.one);
    EXPECT_STREQ(rule_name(unprobed.rule), rule_name(probed ? one_file_rule::kUnprobed : c.rule));
    EXPECT_EQ(fake.preads, 0);
    if (dev_a != 0) {
      EXPECT_STREQ(pair_name(devices_tell(dev_a, dev_b)), pair_name(c.devices));
      EXPECT_STREQ(pair_name(devices_tell(dev_b, dev_a)), pair_name(c.devices));
    }
  }
}

// A call that fails leaves the pair untold: taken as one file, with the
// call's errno, so that a view is never taken for a copy.
TEST_F(OneFile, AFailedCallIsTakenAsOneFileWithItsError) {
  const shown ext4{kAnonA, 5, kExt4};
  const shown xino{kViewA, 6, kOverlay, true};
  static const struct {
    const char* what;
    shown a, b;
    call failing;
    bool on_b;  // statx and fstatfs: the call for the second file fails
    int error;
  } cases[] = {
      {"status of the first", {}, {}, call::kStatx, false, EBADF},
      {"status of the second", {}, {}, call::kStatx, true, EIO},
      {"file system of the first", ext4, xino, call::kFstatfs, false, EIO},
      {"file system of the second", ext4, xino, call::kFstatfs, true, ENOSYS},
      {"an inotify instance", ext4, xino, call::kInotifyInit, false, EMFILE},
      {"a watch", ext4, xino, call::kAddWatch, false, ENOSPC},
      {"the read through the view", ext4, xino, call::kPread, false, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget_devices();
    open_pair("file", "copy");
    fake.a = c.a;
    fake.b = c.b;
    fake.failing = c.failing;
    fake.failing_fd = c.failing == call::kStatx || c.failing == call::kFstatfs ? (c.on_b ? b_.get() : a_.get()) : -1;
    fake.error = c.error;
    const one_file_answer got = tell_one_file(a_.get(), b_.get());
    EXPECT_TRUE(got.one);
    EXPECT_STREQ(rule_name(got.rule), rule_name(one_file_rule::kFailed));
    EXPECT_EQ(got.error, c.error) << std::strerror(got.error);
    EXPECT_TRUE(one_file(a_.get(), b_.get()));
  }
}

// A device learnt once is told without a call: once the file systems are
// known, a later pair on the same devices makes no fstatfs.
TEST_F(OneFile, DevicesAreLearntOnce) {
  open_pair("file", "copy");
  fake.a = shown{kLoopA, 5, kExt4};
  fake.b = shown{kLoopOther, 6, kExt4};
  EXPECT_FALSE(tell_one_file(a_.get(), b_.get()).one);
  fake.failing = call::kFstatfs;
  fake.error = EIO;
  const one_file_answer again = tell_one_file(a_.get(), b_.get());
  EXPECT_FALSE(again.one);
  EXPECT_STREQ(rule_name(again.rule), rule_name(one_file_rule::kOtherFiles));
  forget_devices();
  EXPECT_STREQ(pair_name(devices_tell(kLoopA, kLoopOther)), pair_name(device_pair::kUnknown));
  EXPECT_STREQ(rule_name(tell_one_file(a_.get(), b_.get()).rule), rule_name(one_file_rule::kFailed));
}

// The real calls on real files: two names of one file are one file, a copy
// is another (both on the test's own file system).
TEST_F(OneFile, TheKernelsCalls) {
  set_one_file_calls(nullptr);
  set_one_file_sysfs(nullptr);
  ASSERT_EQ(::link((dir_ / "file").c_str(), (dir_ / "link").c_str()), 0);
  open_pair("file", "link");
  EXPECT_STREQ(rule_name(tell_one_file(a_.get(), b_.get()).rule), rule_name(one_file_rule::kSameInode));
  open_pair("file", "copy");
  const one_file_answer copy = tell_one_file(a_.get(), b_.get());
  EXPECT_FALSE(copy.one);
  EXPECT_STREQ(rule_name(copy.rule), rule_name(one_file_rule::kOtherInode));
}

}  // namespace
}  // namespace kin
