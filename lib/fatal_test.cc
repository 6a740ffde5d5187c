/*
 * Checks how a run ends: which registered files are removed, what is printed and in which order,
 * and with which status or signal. Each ending happens in a child process, so its registrations,
 * handlers and hook vanish with it, while files it removes or renames on disk stay that way for
 * the parent to inspect. Standard error is compared as a whole, so extra output fails a test too.
 */
#include "lib/fatal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "tests/memory_limit.h"
#include "tests/scratch.h"

namespace kin {
namespace {

::testing::Matcher<const std::string&> stderr_is(const std::string& text) { return text; }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Uses lstat, as the cleanup does, so the device and inode registered are the ones it will
// compare.
struct stat status_of(const std::string& path) {
  struct stat st = {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Which files are registered when the process ends, and which are left: a
// registration holds one file of each kind, and a name that meanwhile
// names another file (a catalogue moved onto it) keeps that file.
TEST(FatalEndDeathTest, RemovesTheRegisteredFilesOnly) {
  // The flags say what the child does before it ends, and the last two say which of the two files
  // must still exist. In the third row both are registered as staged, so the second takes over the
  // slot and only it is removed; in the fourth the kinds differ and both go.
  static const struct {
    const char* what;
    bool first_staged, first_placeholder, second_staged, clear_first, replace_first;
    bool by_signal;
    bool first_left, second_left;
  } cases[] = {
      {"one registered", true, false, false, false, false, false, false, true},
      {"registered, then cleared", true, false, false, true, false, false, true, true},
      {"a later registration of the kind replaces the earlier", true, false, true, false, false, false, true, false},
      {"a staged file and a placeholder are both removed", false, true, true, false, false, false, false, false},
      {"the same by a signal", false, true, true, false, false, true, false, false},
      {"another file moved onto the name stays", false, true, false, false, true, false, true, true},
      {"the same by a signal", false, true, false, false, true, true, true, true},
      {"none registered", false, false, false, false, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kin_test::ScopedTempDir dir;
    const std::string first = dir / ".k.db.AAAAAA", second = dir / ".k.db.BBBBBB", other = dir / "other.db";
    kin_test::write_file(first, "partial");
    kin_test::write_file(second, "partial");
    kin_test::write_file(other, "a catalogue of the user's");
    // A std::function, because the exit-code and signal predicates are different types and one
    // variable has to hold either.
    std::function<bool(int)> ended = ::testing::ExitedWithCode(1);
    if (c.by_signal) ended = ::testing::KilledBySignal(SIGINT);
    EXPECT_EXIT(
        {
          temporary kind = c.first_placeholder ? temporary::kPlaceholder : temporary::kStaged;
          if (c.first_staged || c.first_placeholder) set_temporary_file(kind, first.c_str(), status_of(first));
          if (c.second_staged) set_temporary_file(temporary::kStaged, second.c_str(), status_of(second));
          if (c.clear_first) clear_temporary_file(kind);
          if (c.replace_first) ::rename(other.c_str(), first.c_str());
          if (c.by_signal) {
            // The handler removes the files and raises SIGINT again with its default action, so
            // fatal_end below is not reached and standard error stays empty.
            install_signal_cleanup();
            ::raise(SIGINT);
          }
          fatal_end("it cannot go on\n");
        },
        ended, stderr_is(c.by_signal ? "" : "it cannot go on\n"));
    EXPECT_EQ(exists(first), c.first_left);
    EXPECT_EQ(exists(second), c.second_left);
    // The rename put another inode under the registered name. The contents show that the survivor
    // is the moved catalogue and not the partial file.
    if (c.replace_first) {
      EXPECT_EQ(kin_test::read_file(first), "a catalogue of the user's");
    }
  }
}

// The hook (the status line's erase) comes before the message of a fatal
// end, and before a caught signal ends the process.
void write_hook_mark() { (void)!::write(STDERR_FILENO, "[erased]", 8); }

TEST(FatalEndDeathTest, HookRunsFirst) {
  EXPECT_EXIT(
      {
        set_fatal_hook(write_hook_mark);
        out_of_memory_end("file info list");
      },
      ::testing::ExitedWithCode(1), stderr_is("[erased]Out of memory while allocating file info list\n"));
  // Setting nullptr takes the hook away again, so the message comes without the mark.
  EXPECT_EXIT(
      {
        set_fatal_hook(write_hook_mark);
        set_fatal_hook(nullptr);
        fatal_end("gone\n");
      },
      ::testing::ExitedWithCode(1), stderr_is("gone\n"));
  // No message is expected after the mark, as a signal ends the process without one. The pause
  // keeps the child from running on past the block.
  EXPECT_EXIT(
      {
        install_signal_cleanup();
        set_fatal_hook(write_hook_mark);
        ::raise(SIGTERM);
        ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), stderr_is("[erased]"));
}

TEST(FatalEndDeathTest, Messages) {
  // A text handed in is printed, never taken as a format.
  EXPECT_EXIT(fatal_end_printf("file name length (%s) exceeds limit (%d)\n", "a%sb%n", 10240),
              ::testing::ExitedWithCode(1), stderr_is("file name length (a%sb%n) exceeds limit (10240)\n"));
  EXPECT_EXIT(out_of_memory_end("file info list"), ::testing::ExitedWithCode(1),
              stderr_is("Out of memory while allocating file info list\n"));
  EXPECT_EXIT(out_of_memory_end(""), ::testing::ExitedWithCode(1), stderr_is("Out of memory\n"));
}

// In a child: the standard library runs out of memory while a temporary
// file is registered.
[[maybe_unused]] void grow_a_vector_without_memory(const char* temporary) {
  // Must come before the allocation; otherwise the vector would throw std::bad_alloc and the
  // cleanup would not run.
  install_new_handler();
  struct stat st = {};
  ::lstat(temporary, &st);
  set_temporary_file(kin::temporary::kStaged, temporary, st);
  // Set after the registration, leaving 1 MiB to spare against the 64 MiB the vector asks for.
  kin_test::cap_address_space(1 << 20);
  std::vector<char> big(64 << 20, 'x');
  // Reached only if the allocation succeeded; both statuses differ from the expected 1. Reading an
  // element makes the vector's contents matter.
  std::_Exit(big[1000] == 'x' ? 2 : 3);
}

TEST(FatalEndDeathTest, NewHandlerEndsWithTheMessageAndRemovesTheFile) {
#ifdef KIN_ADDRESS_SANITIZER
  GTEST_SKIP() << "address-space cap conflicts with the address sanitizer";
#else
  kin_test::ScopedTempDir dir;
  const std::string temporary = dir / ".k.db.CCCCCC";
  kin_test::write_file(temporary, "partial");
  EXPECT_EXIT(grow_a_vector_without_memory(temporary.c_str()), ::testing::ExitedWithCode(1),
              stderr_is("Out of memory while allocating working memory\n"));
  // The child registered the file by name and inode, so the new-handler's way out must have
  // removed it from the parent's directory.
  EXPECT_FALSE(exists(temporary));
#endif
}

}  // namespace
}  // namespace kin
