// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kin {

// Gives every block of the name store back and empties it.  The programs
// never release the store (its texts live until exit); a fuzzer storing
// names for millions of inputs would grow without bound, so each input
// releases it when done.  No Stored_Name made before may be used after.
void fuzz_release_name_store();

}  // namespace kin

namespace kin_fuzz {

// A file in memory (memfd) that stands for a file name in the kernel's
// /proc/self/fd, so that code taking a path reads or writes it without
// touching a disk.
class memory_file {
 public:
  explicit memory_file(const char* name);
  // The name to open.
  const char* path() const { return path_.c_str(); }
  // Replaces the content.
  void set(const uint8_t* data, size_t size);
  // The whole content.
  std::string get() const;

 private:
  int fd_;
  std::string path_;
};

// A file of its own name in a scratch directory (in /dev/shm where there
// is one), for code that replaces the file it is given by its name rather
// than write into it: an open file without a name, such as a memory_file,
// is never written in place.  Removed with what was kept beside it.
class named_file {
 public:
  explicit named_file(const char* name);
  ~named_file();
  named_file(const named_file&) = delete;
  named_file& operator=(const named_file&) = delete;
  const char* path() const { return path_.c_str(); }
  // The whole content ("" when there is no file).
  std::string get() const;

 private:
  std::string dir_;
  std::string path_;
};

// Reports a short text (also through the sanitizer's report channel, which
// -close_fd_mask leaves open) and aborts, so that libFuzzer records the
// input as a finding.
[[noreturn]] void fail(const char* what);

}  // namespace kin_fuzz

#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) ::kin_fuzz::fail(__FILE__ ":" FUZZ_LINE_TEXT(__LINE__) ": " #cond); \
  } while (0)
#define FUZZ_LINE_TEXT(n) FUZZ_LINE_TEXT2(n)
#define FUZZ_LINE_TEXT2(n) #n
