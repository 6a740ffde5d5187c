// number_files on members on two real devices: the scratch directory and
// /dev/shm, the latter shown as a view (FUSE) through lib/one_file's seams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "catalogue/content_classes.h"
#include "lib/one_file.h"
#include "lib/storename.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using kin_test::ScopedTempDir;
using kin_test::write_file;

struct fake_view {
  dev_t view_dev = 0;                        // the device shown as FUSE
  bool shows_status = false;                 // its files show the status of the scratch files
  std::map<uint64_t, struct statx> behind;  // view file's inode: the status it shows
  bool fail_fstatfs = false;
  bool fail_inotify = false;
  int preads = 0;
} view;

int fake_statx(int dir_fd, const char* path, int flags, unsigned mask, struct statx* buf) {
  if (::statx(dir_fd, path, flags, mask, buf) != 0) return -1;
  if (view.shows_status && makedev(buf->stx_dev_major, buf->stx_dev_minor) == view.view_dev) {
    const struct statx& shown = view.behind.at(buf->stx_ino);
    buf->stx_ino = shown.stx_ino;
    buf->stx_size = shown.stx_size;
    buf->stx_ctime = shown.stx_ctime;
  }
  return 0;
}

int fake_fstatfs(int fd, struct statfs* buf) {
  if (view.fail_fstatfs) {
    errno = EIO;
    return -1;
  }
  if (::fstatfs(fd, buf) != 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_dev == view.view_dev) buf->f_type = FUSE_SUPER_MAGIC;
  return 0;
}

int fake_inotify_init1(int flags) {
  if (view.fail_inotify) {
    errno = EMFILE;
    return -1;
  }
  return ::inotify_init1(flags);
}

ssize_t fake_pread(int fd, void* buf, size_t count, off_t offset) {
  ++view.preads;
  return ::pread(fd, buf, count, offset);
}

constexpr one_file_calls kViewCalls = {fake_statx, fake_fstatfs, fake_inotify_init1, nullptr, fake_pread};

class NumberFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char shm[] = "/dev/shm/kin-test-XXXXXX";
    if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm: " << std::strerror(errno);
    shm_ = shm;
    struct stat a, b;
    ASSERT_EQ(::stat(dir_.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(shm_.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the scratch directory's device";
    view = fake_view{};
    view.view_dev = b.st_dev;
    forget_devices();
    set_one_file_calls(&kViewCalls);
  }
  void TearDown() override {
    set_one_file_calls(nullptr);
    forget_devices();
    if (!shm_.empty()) kin_test::remove_tree(shm_);
  }

  // A walked record of `path`, with its identity (none when `identity` is
  // false).
  File_Info record(const std::string& path, bool identity = true) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    const Stored_Name name =
        identity ? stored_name_with_identity(path.c_str(), &st) : Stored_Name_from_String(path.c_str());
    return File_Info{name, static_cast<uint64_t>(st.st_size), 1, 1};
  }

  ScopedTempDir dir_;
  std::string shm_;
};

// The members: A/f, its view B/f, A/g (a copy of A/f, another file), its
// view B/g, A/f2 (a hard link of A/f) and A/n, a record without its
// identity.
TEST_F(NumberFiles, AViewsFilesAreTheFilesBehindIt) {
  static const struct {
    const char* what;
    bool shows_status;
    bool fail_fstatfs;
    bool fail_inotify;
    std::vector<uint32_t> numbers;
    std::vector<std::string> untold;
    bool probed;
  } cases[] = {
      {"a view that shows its files' status", true, false, false, {0, 0, 1, 1, 0, 2}, {}, false},
      {"a view of other files: the probe sees no read", false, false, false, {0, 1, 2, 3, 0, 4}, {}, true},
      // Each file of the view is taken as one with one file of the tree,
      // never two files of the tree as one.
      {"the file system cannot be learnt", true, true, false, {0, 0, 1, 1, 0, 2}, {"A/f B/f EIO", "A/g B/g EIO"},
       false},
      {"no probe can be made", false, false, true, {0, 0, 1, 1, 0, 2}, {"A/f B/f EMFILE", "A/g B/g EMFILE"}, false},
  };
  const std::string a = dir_.path(), b = shm_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(a + "/f", "the same bytes\n");
    write_file(a + "/g", "the same bytes\n");
    write_file(a + "/n", "the same bytes\n");
    ::unlink((a + "/f2").c_str());
    ASSERT_EQ(::link((a + "/f").c_str(), (a + "/f2").c_str()), 0);
    write_file(b + "/f", "the same bytes\n");
    write_file(b + "/g", "the same bytes\n");
    forget_devices();
    view.shows_status = c.shows_status;
    view.fail_fstatfs = c.fail_fstatfs;
    view.fail_inotify = c.fail_inotify;
    view.preads = 0;
    view.behind.clear();
    for (const char* name : {"/f", "/g"}) {
      struct statx shown, own;
      ASSERT_EQ(::statx(AT_FDCWD, (a + name).c_str(), 0, STATX_BASIC_STATS, &shown), 0);
      ASSERT_EQ(::statx(AT_FDCWD, (b + name).c_str(), 0, STATX_BASIC_STATS, &own), 0);
      view.behind[own.stx_ino] = shown;
    }
    File_Info records[] = {record(a + "/f"), record(b + "/f"),  record(a + "/g"),
                           record(b + "/g"), record(a + "/f2"), record(a + "/n", false)};
    std::vector<File_Info*> members;
    for (File_Info& r : records) members.push_back(&r);
    auto label = [&](const File_Info* r) {
      std::string name = Name_from_Stored_Name(&r->name);
      return std::string(name.compare(0, a.size(), a) == 0 ? "A" : "B") + name.substr(name.rfind('/'));
    };
    std::vector<std::string> untold;
    std::vector<uint32_t> numbers;
    number_files(members, &numbers, [&](File_Info* x, File_Info* y, int error) {
      untold.push_back(label(x) + " " + label(y) + " " + (error == EIO ? "EIO" : error == EMFILE ? "EMFILE" : "?"));
    });
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_EQ(untold, c.untold);
    EXPECT_EQ(view.preads > 0, c.probed);
  }
}

// Members on one device are numbered by their identities alone, without a
// call into lib/one_file.
TEST_F(NumberFiles, OneDeviceAsksNothing) {
  const std::string a = dir_.path();
  write_file(a + "/f", "x");
  write_file(a + "/g", "x");
  ASSERT_EQ(::link((a + "/f").c_str(), (a + "/h").c_str()), 0);
  view.fail_fstatfs = true;
  view.fail_inotify = true;
  File_Info records[] = {record(a + "/g"), record(a + "/f"), record(a + "/h"), record(a + "/g")};
  std::vector<File_Info*> members;
  for (File_Info& r : records) members.push_back(&r);
  std::vector<uint32_t> numbers;
  int untold = 0;
  number_files(members, &numbers, [&](File_Info*, File_Info*, int) { ++untold; });
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(untold, 0);
  EXPECT_EQ(view.preads, 0);
}

}  // namespace
}  // namespace kin
