/*
 * Checks unique_fd by what the kernel reports: each test opens /dev/null, hands the descriptor to
 * an owner and asks fcntl whether that number is still open. Nothing else may open a descriptor in
 * between, since a closed number is soon handed out again.
 */
#include "lib/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace kin {
namespace {

// Whether `fd` is an open descriptor of this process.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhenItGoesUnlessReleased) {
  int fd = open_null();
  ASSERT_GE(fd, 0);
  { unique_fd held(fd); }
  EXPECT_FALSE(is_open(fd));

  fd = open_null();
  int released;
  {
    unique_fd held(fd);
    // Leaves -1 behind, so the destructor at the end of this block closes nothing.
    released = held.release();
    EXPECT_EQ(held.get(), -1);
  }
  EXPECT_EQ(released, fd);
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(UniqueFd, MovesOwnership) {
  int a = open_null(), b = open_null();
  unique_fd first(a);
  unique_fd second(std::move(first));
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): the moved-from state is the point
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), a);
  unique_fd third(b);
  third = std::move(second);  // b goes, a moves on
  EXPECT_FALSE(is_open(b));
  EXPECT_TRUE(is_open(a));
  EXPECT_EQ(third.get(), a);
  { unique_fd gone(std::move(third)); }
  EXPECT_FALSE(is_open(a));
}

TEST(UniqueFd, ResetClosesAndKeepsErrno) {
  int a = open_null(), b = open_null();
  unique_fd held(a);
  errno = ENOSPC;
  held.reset(b);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(held.get(), b);
  held.reset(b);  // the same descriptor again stays open
  EXPECT_TRUE(is_open(b));
  held.reset(AT_FDCWD);  // held, never closed
  EXPECT_FALSE(is_open(b));
  EXPECT_EQ(held.get(), AT_FDCWD);
}

TEST(UniqueFd, CloseReturnsTheResultOfClose) {
  int fd = open_null();
  unique_fd held(fd);
  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(is_open(fd));
  // The number is given up before it is closed, so the destructor cannot close it a second time.
  EXPECT_EQ(held.get(), -1);
  // Cleared so that the EBADF below can only come from the second close().
  errno = 0;
  EXPECT_EQ(held.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace kin
