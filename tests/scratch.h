// Scratch directories and files for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kin_test {

// A fresh directory under $TMPDIR (or /tmp), mode 0755, removed with
// everything in it when the object goes.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, making missing parent directories (0755).
void write_file(const std::string& path, std::string_view content);
// Sets the modification time of `path` to `seconds` since 1970.
void set_mtime(const std::string& path, long long seconds);
// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
// Makes the directory and its parents (0755).
void make_dirs(const std::string& path);
// Removes a tree (also one with unreadable directories).
void remove_tree(const std::string& path);
// The names in a directory, sorted ("." and ".." left out).
std::vector<std::string> list_dir(const std::string& path);

}  // namespace kin_test
