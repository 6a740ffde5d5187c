/*
 * Walks one scratch tree twice, first with read-ahead off and then with it on, and expects the
 * same callbacks in the same order. Each callback becomes one line of text in a shared vector,
 * which a walk clears at its start and returns as a copy. The second test does this in a forked
 * child that has given up root, and its verdict comes back as one byte through a pipe.
 */
#include "lib/prefetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ForEachFile.h"
#include "tests/scratch.h"

namespace kin {
namespace {

using kin_test::ScopedTempDir;
using kin_test::write_file;

std::vector<std::string> events;

// Records everything a callback can see, the first bytes of files included.
int record(const Fname* name, const char* error, const struct stat* st) {
  std::string line = Fname2str(name);
  if (error != nullptr) {
    line += " error " + std::string(error);
  } else {
    // The access time stays out of the line, since reading a file may change it between the two
    // walks.
    line += " mode " + std::to_string(st->st_mode) + " size " + std::to_string(st->st_size) + " mtime " +
            std::to_string(st->st_mtime) + " ino " + std::to_string(st->st_ino);
    if (S_ISREG(st->st_mode) && st->st_size > 0) {
      unsigned char buf[kHeadBytes];
      const unsigned char* data = buf;
      long n = Read_Head(name, buf, sizeof buf, &data);
      line += n < 0 ? " unopenable " + std::to_string(errno)
                    : " head " + std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  events.push_back(line);
  return 1;
}

std::vector<std::string> walk(const std::string& start, bool ahead) {
  events.clear();
  set_walk_read_ahead(ahead);
  ForEachFile(str2Fname(start.c_str()), record, nullptr);
  set_walk_read_ahead(true);
  return events;
}

// A tree that spans several windows per directory, with directories in the
// middle of windows, empty files, links, a FIFO, names the walk refuses and
// a file that only some can read.
void build(const ScopedTempDir& dir) {
  // Sizes run from 0 for f0 to 149 * 97 = 14453 for f149; i = 7, 47, 87 and 127 also get a
  // directory.
  for (int i = 0; i < 150; ++i) {
    std::string body(static_cast<size_t>(i * 97 % 20000), static_cast<char>('a' + i % 26));
    write_file(dir / ("top/f" + std::to_string(i)), body);
    if (i % 40 == 7) write_file(dir / ("top/d" + std::to_string(i) + "/g"), "inner " + std::to_string(i));
  }
  write_file(dir / "top/empty", "");
  symlink("f1", (dir / "top/link").c_str());
  symlink("..", (dir / "top/cycle").c_str());
  mkfifo((dir / "top/fifo").c_str(), 0644);
  write_file(dir / "top/bad\xff", "not UTF-8");
  write_file(dir / "top/secret", "hidden");
  chmod((dir / "top/secret").c_str(), 0);
}

TEST(ReadAhead, WalkSeesWhatThePlainWalkSees) {
  ScopedTempDir dir;
  build(dir);
  std::vector<std::string> plain = walk(dir / "top", false);
  std::vector<std::string> ahead = walk(dir / "top", true);
  // Two walks that both stopped early could still compare equal, so the count is checked first.
  ASSERT_GT(plain.size(), 150u);
  EXPECT_EQ(ahead, plain);
}

TEST(ReadAhead, UnreadableFilesAlikeForAnUnprivilegedUser) {
  ScopedTempDir dir;
  build(dir);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group goes first: once the user id is dropped, the process may no longer change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::vector<std::string> plain = walk(dir / "top", false);
    std::vector<std::string> ahead = walk(dir / "top", true);
    bool saw_unopenable = false;
    for (const auto& e : plain) saw_unopenable |= e.find("secret") != std::string::npos && e.find("unopenable") != std::string::npos;
    char verdict = plain == ahead ? (saw_unopenable ? 'y' : 'u') : 'n';
    (void)!write(fds[1], &verdict, 1);
    _exit(0);
  }
  // If the child exits without a verdict, read now returns 0 and the assertion fails; with this
  // end open it would block forever.
  close(fds[1]);
  char verdict = '?';
  ASSERT_EQ(read(fds[0], &verdict, 1), 1);
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_EQ(verdict, 'y') << "n: the walks differ; u: the unreadable file was opened";
}

}  // namespace
}  // namespace kin
