#include "lib/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/memory_limit.h"
#include "tests/scratch.h"

namespace kin {
namespace {

::testing::Matcher<const std::string&> stderr_is(const std::string& text) { return text; }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Which of two files are registered when the process ends, and which are
// left.
TEST(FatalEndDeathTest, RemovesTheRegisteredFileOnly) {
  static const struct {
    const char* what;
    bool register_first, register_second, clear;
    bool first_left, second_left;
  } cases[] = {
      {"one registered", true, false, false, false, true},
      {"registered, then cleared", true, false, true, true, true},
      {"a later registration replaces the earlier", true, true, false, true, false},
      {"none registered", false, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kin_test::ScopedTempDir dir;
    const std::string first = dir / ".k.db.AAAAAA", second = dir / ".k.db.BBBBBB";
    kin_test::write_file(first, "partial");
    kin_test::write_file(second, "partial");
    EXPECT_EXIT(
        {
          if (c.register_first) set_temporary_file(first.c_str());
          if (c.register_second) set_temporary_file(second.c_str());
          if (c.clear) clear_temporary_file();
          fatal_end("it cannot go on\n");
        },
        ::testing::ExitedWithCode(1), stderr_is("it cannot go on\n"));
    EXPECT_EQ(exists(first), c.first_left);
    EXPECT_EQ(exists(second), c.second_left);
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
  EXPECT_EXIT(
      {
        set_fatal_hook(write_hook_mark);
        set_fatal_hook(nullptr);
        fatal_end("gone\n");
      },
      ::testing::ExitedWithCode(1), stderr_is("gone\n"));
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
  install_new_handler();
  set_temporary_file(temporary);
  kin_test::cap_address_space(1 << 20);
  std::vector<char> big(64 << 20, 'x');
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
  EXPECT_FALSE(exists(temporary));
#endif
}

}  // namespace
}  // namespace kin
