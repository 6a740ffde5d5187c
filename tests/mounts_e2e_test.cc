// kinscan and kinless on trees seen through more than one mount: two names
// that show one file through two mounts are never a pair, nor each other's
// copy; two real copies stay a pair, and copies.
//
// Each case mounts what it needs under a fresh directory (as root; without
// root, or where the kernel or a tool cannot make the mount, the case is
// skipped and says why) and runs kinscan on the two sides.  Everything
// mounted is unmounted, and every loop device attached is detached, when
// the case ends, also when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// The content of every file of the cases, and its time.
constexpr const char* kContent = "the same bytes in every copy\n";
constexpr long long kTime = 1000000000;

class Mounts : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
      if (umount2(it->c_str(), 0) != 0) umount2(it->c_str(), MNT_DETACH);
    for (const std::string& dev : loops_) run({"losetup", "-d", dev});
  }

  // Runs a command that makes something the case needs; false, with the
  // reason in why_, when it fails.
  bool make(const std::vector<std::string>& argv) {
    Result r = run(argv, {.timeout_ms = 60000});
    if (r.status == 0) return true;
    why_ = argv[0] + ": " + (r.err.empty() ? "exit status " + std::to_string(r.status) : r.err);
    return false;
  }

  // Mounts at `dir` (made, relative to the root) by `argv`; unmounted when
  // the case ends.
  bool mount_at(const std::string& dir, std::vector<std::string> argv) {
    if (!running_as_root()) {
      why_ = "mounting needs root";
      return false;
    }
    make_dirs(root_ / dir);
    argv.push_back(root_ / dir);
    if (!make(argv)) return false;
    mounted_.push_back(root_ / dir);
    return true;
  }

  // An ext4 (or other) image `name` holding `f`; made through a mount.
  bool image(const std::string& name, const std::vector<std::string>& mkfs, const std::string& size) {
    if (!running_as_root()) {
      why_ = "mounting needs root";
      return false;
    }
    if (!make({"truncate", "-s", size, root_ / name})) return false;
    std::vector<std::string> argv = mkfs;
    argv.push_back(root_ / name);
    if (!make(argv)) return false;
    const std::string dir = name + ".fill";
    if (!mount_at(dir, {"mount", "-o", "loop", root_ / name})) return false;
    write_fixture(dir);
    const bool done = umount2((root_ / dir).c_str(), 0) == 0;
    if (done) mounted_.pop_back();
    if (!done) why_ = "umount: " + std::string(std::strerror(errno));
    return done;
  }

  // A loop device on the image, read-only; detached when the case ends.
  bool loop(const std::string& name, std::string* dev) {
    Result r = run({"losetup", "-f", "--show", "-r", root_ / name});
    if (r.status != 0) {
      why_ = "losetup: " + r.err;
      return false;
    }
    *dev = r.out.substr(0, r.out.find('\n'));
    loops_.push_back(*dev);
    return true;
  }

  // An overlay of T at `dir`, its upper layer and work directory made in
  // `layers`, with the mount options `options` besides.
  bool overlay(const std::string& dir, const std::string& layers, const std::string& options) {
    make_dirs(root_ / (layers + "/upper"));
    make_dirs(root_ / (layers + "/work"));
    return mount_at(dir, {"mount", "-t", "overlay", "overlay", "-o",
                          options + "lowerdir=" + (root_ / "T") + ",upperdir=" + (root_ / (layers + "/upper")) +
                              ",workdir=" + (root_ / (layers + "/work"))});
  }

  // `dir`/f, relative to the root.
  void write_fixture(const std::string& dir) {
    write_file(root_ / (dir + "/f"), kContent);
    set_mtime(root_ / (dir + "/f"), kTime);
  }

  // kinscan ARGS in the root: nothing on standard error, exit 0.
  std::string scan(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Result r = kinscan(args, {.cwd = root_.path(), .env = env});
    EXPECT_EQ(r.status, 0);
    err_ = r.err;
    return r.out;
  }

  // kinless ARGS in the root: its listing; exit 1 when it lists a file, 0
  // when not, and nothing on standard error but the count line.
  std::string less(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Result r = kinless(args, {.cwd = root_.path(), .env = env});
    EXPECT_EQ(r.status, r.out.empty() ? 0 : 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("kinless: files checked: ")) << r.err;
    return r.out;
  }

  ScopedTempDir root_;
  std::vector<std::string> mounted_;
  std::vector<std::string> loops_;
  std::string why_;
  std::string err_;
};

#define MOUNT_OR_SKIP(made)                       \
  do {                                            \
    if (!(made)) {                                \
      std::printf("skipped: %s\n", why_.c_str()); \
      GTEST_SKIP() << why_;                       \
    }                                             \
  } while (0)

// Views of a tree: each file of T and its name through the view are one
// file, and no pair.
TEST_F(Mounts, ABindMountIsNoCopy) {
  write_fixture("T");
  MOUNT_OR_SKIP(mount_at("view", {"mount", "--bind", root_ / "T"}));
  EXPECT_EQ(scan({"T", "view"}), "");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(less({"T", "--in", "view"}), "T/f\n");
  EXPECT_EQ(less({"view", "--in", "T"}), "view/f\n");
}

TEST_F(Mounts, AFusePassthroughIsNoCopy) {
  write_fixture("T");
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  MOUNT_OR_SKIP(mount_at("view", {"bindfs", root_ / "T"}));
  EXPECT_EQ(scan({"T", "view"}), "");
  EXPECT_EQ(scan({"view", "T"}), "");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(less({"T", "--in", "view"}), "T/f\n");
  EXPECT_EQ(less({"view", "--in", "T"}), "view/f\n");
  EXPECT_EQ(less({"T", "view"}), "T/f\nview/f\n");
}

// A FUSE view whose change times are others (here the files' times of
// change shown as their modification times): told by the probe, also where
// the view keeps its pages cached across opens (kernel_cache), which the
// probe's read must not be served from.
TEST_F(Mounts, AFuseViewOfOtherChangeTimesIsNoCopy) {
  write_fixture("T");
  write_file(root_ / "T/g", kContent);
  set_mtime(root_ / "T/g", kTime);
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  MOUNT_OR_SKIP(mount_at("view", {"bindfs", "-o", "kernel_cache", "--ctime-from-mtime", root_ / "T"}));
  // The view's pages cached, as a comparison leaves them.
  ASSERT_EQ(read_file(root_ / "view/f"), kContent);
  EXPECT_EQ(scan({"T", "view"}), "T/g == T/f\nview/g == view/f\n");
  EXPECT_EQ(err_, "");
  // The copy in the tree lies in the tree: through the view it is still
  // the tree's file, no copy of anything.
  EXPECT_EQ(less({"T", "--in", "view"}), "T/f\nT/g\n");
}

// A copy stays a copy in a view: the tree's pair is there on both sides,
// and no name is paired with its own file through the view.
TEST_F(Mounts, CopiesSeenThroughAViewStayCopies) {
  write_fixture("T");
  write_file(root_ / "T/g", kContent);
  set_mtime(root_ / "T/g", kTime);
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  MOUNT_OR_SKIP(mount_at("view", {"bindfs", root_ / "T"}));
  EXPECT_EQ(scan({"T", "view"}), "T/g == T/f\nview/g == view/f\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(less({"T", "view"}), "");
  EXPECT_EQ(less({"T", "--in", "view"}), "T/f\nT/g\n");
}

TEST_F(Mounts, AnOverlaysLowerFileIsNoCopy) {
  write_fixture("T");
  MOUNT_OR_SKIP(overlay("view", "layers", ""));
  EXPECT_EQ(scan({"T", "view"}), "");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(less({"T", "--in", "view"}), "T/f\n");
}

// With its upper layer on another file system and xino=on, an overlay
// shows the lower file's inode number with a high bit set: each of its
// files is told by the probe, also where the tree holds a copy.
TEST_F(Mounts, AnOverlayWithXinoIsNoCopy) {
  write_fixture("T");
  write_file(root_ / "T/g", kContent);
  set_mtime(root_ / "T/g", kTime);
  MOUNT_OR_SKIP(mount_at("layers", {"mount", "-t", "tmpfs", "tmpfs"}));
  MOUNT_OR_SKIP(overlay("view", "layers", "xino=on,"));
  struct stat lower, shown;
  ASSERT_EQ(stat((root_ / "T/f").c_str(), &lower), 0);
  ASSERT_EQ(stat((root_ / "view/f").c_str(), &shown), 0);
  if (lower.st_ino == shown.st_ino) GTEST_SKIP() << "this overlay shows the lower inode number as it is";
  EXPECT_EQ(scan({"T", "view"}), "T/g == T/f\nview/g == view/f\n");
  EXPECT_EQ(scan({"view", "T"}), "T/g == T/f\nview/g == view/f\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(less({"T", "--in", "view"}), "T/f\nT/g\n");
}

// metacopy=on copies only the metadata up on a chmod: the view's change
// time is another, its bytes still the lower file's.
TEST_F(Mounts, AnOverlayWithItsMetadataCopiedUpIsNoCopy) {
  write_fixture("T");
  MOUNT_OR_SKIP(overlay("view", "layers", "metacopy=on,redirect_dir=on,"));
  ASSERT_EQ(chmod((root_ / "view/f").c_str(), 0600), 0);
  EXPECT_EQ(scan({"T", "view"}), "");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(less({"T", "--in", "view"}), "T/f\n");
}

// A pair that cannot be told (here the read through the view fails) is
// left out, with a word: it may be one file, and deleting either name
// would then lose it.
TEST_F(Mounts, APairThatCannotBeToldIsNoPairAndSaysSo) {
  write_fixture("T");
  MOUNT_OR_SKIP(overlay("xview", "layers", "metacopy=on,redirect_dir=on,"));
  ASSERT_EQ(chmod((root_ / "xview/f").c_str(), 0600), 0);
  // The first read of xview/f compares it; the second is the one that
  // would tell.
  EXPECT_EQ(scan({"T", "xview"}, faults("pread,xview/f,2,EIO")), "");
  EXPECT_EQ(err_,
            "could not tell whether xview/f and T/f are two files or one seen twice: Input/output error; "
            "not paired\n");
  // kinless takes such a file as no copy, and says so.
  Result r = kinless({"T", "--in", "xview"}, {.cwd = root_.path(), .env = faults("pread,xview/f,2,EIO")});
  EXPECT_EQ(r.out, "T/f\n");
  EXPECT_TRUE(
      r.err.starts_with("kinless: T/f: could not tell whether xview/f is another file or this one seen "
                        "twice: Input/output error; not taken as its copy\n"))
      << r.err;
  EXPECT_EQ(r.status, 1);
}

// The same image on two loop devices: one file system mounted twice.
TEST_F(Mounts, OneImageOnTwoLoopDevicesIsNoCopy) {
  MOUNT_OR_SKIP(image("img", {"mkfs.ext4", "-q", "-F"}, "16M"));
  std::string one, two;
  MOUNT_OR_SKIP(loop("img", &one) && loop("img", &two));
  MOUNT_OR_SKIP(mount_at("A", {"mount", "-o", "ro,noload", one}));
  MOUNT_OR_SKIP(mount_at("B", {"mount", "-o", "ro,noload", two}));
  struct stat a, b;
  ASSERT_EQ(stat((root_ / "A/f").c_str(), &a), 0);
  ASSERT_EQ(stat((root_ / "B/f").c_str(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev) << "the kernel mounted one device";
  EXPECT_EQ(scan({"A", "B"}), "");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(less({"A", "--in", "B"}), "A/f\n");
}

// Real copies: another image of the same bytes (dd), two squashfs
// backups, a btrfs snapshot, a reflinked copy.  Each has the original's
// inode number and change time, on another device.
TEST_F(Mounts, ACopiedImageIsACopy) {
  MOUNT_OR_SKIP(image("img", {"mkfs.ext4", "-q", "-F"}, "16M"));
  MOUNT_OR_SKIP(make({"cp", root_ / "img", root_ / "copy.img"}));
  MOUNT_OR_SKIP(mount_at("A", {"mount", "-o", "loop,ro", root_ / "img"}));
  MOUNT_OR_SKIP(mount_at("B", {"mount", "-o", "loop,ro", root_ / "copy.img"}));
  EXPECT_EQ(scan({"A", "B"}), "B/f === A/f\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(less({"A", "--in", "B"}), "");
}

TEST_F(Mounts, TwoSquashfsBackupsAreCopies) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  write_fixture("T");
  MOUNT_OR_SKIP(make({"mksquashfs", root_ / "T", root_ / "monday.sq", "-quiet", "-noappend"}));
  MOUNT_OR_SKIP(make({"mksquashfs", root_ / "T", root_ / "friday.sq", "-quiet", "-noappend"}));
  MOUNT_OR_SKIP(mount_at("monday", {"mount", "-t", "squashfs", "-o", "loop,ro", root_ / "monday.sq"}));
  MOUNT_OR_SKIP(mount_at("friday", {"mount", "-t", "squashfs", "-o", "loop,ro", root_ / "friday.sq"}));
  EXPECT_EQ(scan({"monday", "friday"}), "monday/f === friday/f\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(less({"monday", "--in", "friday"}), "");
}

TEST_F(Mounts, ABtrfsSnapshotAndAReflinkAreCopies) {
  MOUNT_OR_SKIP(image("btrfs.img", {"mkfs.btrfs", "-q", "-f"}, "128M"));
  MOUNT_OR_SKIP(mount_at("B", {"mount", "-o", "loop", root_ / "btrfs.img"}));
  MOUNT_OR_SKIP(make({"btrfs", "-q", "subvolume", "create", root_ / "B/vol"}));
  write_fixture("B/vol");
  MOUNT_OR_SKIP(make({"btrfs", "-q", "subvolume", "snapshot", root_ / "B/vol", root_ / "B/snap"}));
  // The snapshot in the same mount (one mount id, two devices).
  EXPECT_EQ(scan({"B/vol", "B/snap"}), "B/snap/f === B/vol/f\n");
  EXPECT_EQ(less({"B/vol", "--in", "B/snap"}), "");
  // The snapshot mounted on its own (another mount of another subvolume
  // of the same storage).
  MOUNT_OR_SKIP(mount_at("S", {"mount", "-o", "loop,subvol=snap", root_ / "btrfs.img"}));
  EXPECT_EQ(scan({"B/vol", "S"}), "B/vol/f === S/f\n");
  // The subvolume mounted twice is one file.
  MOUNT_OR_SKIP(mount_at("V", {"mount", "-o", "loop,subvol=vol", root_ / "btrfs.img"}));
  EXPECT_EQ(scan({"B/vol", "V"}), "");
  EXPECT_EQ(less({"B/vol", "--in", "V"}), "B/vol/f\n");
  // A reflinked copy shares the extents, not the file.
  MOUNT_OR_SKIP(make({"cp", "-p", "--reflink=always", root_ / "B/vol/f", root_ / "B/vol/g"}));
  EXPECT_EQ(scan({"B/vol"}), "B/vol/g == B/vol/f\n");
  EXPECT_EQ(err_, "");
}

}  // namespace
}  // namespace kin_test
