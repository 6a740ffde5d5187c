/*
 * Gives fuzz targets files that code can open by path, and the abort behind FUZZ_CHECK. A
 * memory_file keeps its bytes in a memfd named through /proc/self/fd; a named_file gets a fresh
 * directory that its destructor removes. Failed calls while setting up either, or in a
 * memory_file's reads and writes, end in fail().
 */
#include "fuzz/fuzz_support.h"

#include <sanitizer/common_interface_defs.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kin_fuzz {

memory_file::memory_file(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
  if (fd_ < 0) fail("memfd_create");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void memory_file::set(const uint8_t* data, size_t size) {
  // Emptied first, or a shorter input would keep the tail of the one before.
  if (ftruncate(fd_, 0) != 0) fail("ftruncate");
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) fail("pwrite");
    done += static_cast<size_t>(n);
  }
}

std::string memory_file::get() const {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n < 0) fail("pread");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

named_file::named_file(const char* name) {
  std::string dir = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kin-fuzz-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so dir holds the real name only from here on.
  if (mkdtemp(dir.data()) == nullptr) fail("mkdtemp");
  dir_ = dir;
  path_ = dir_ + "/" + name;
}

named_file::~named_file() {
  unlink(path_.c_str());
  // A "~" file left beside it would make the rmdir fail, which removes only empty directories.
  unlink((path_ + "~").c_str());
  rmdir(dir_.c_str());
}

std::string named_file::get() const {
  std::string out;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void fail(const char* what) {
  // libFuzzer may have closed standard error (-close_fd_mask); the
  // sanitizer's report goes where libFuzzer sends it, and abort() makes one.
  std::string text = std::string("fuzz check failed: ") + what;
  __sanitizer_report_error_summary(text.c_str());
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace kin_fuzz
