// kinscan's report against an answer worked out here, on random trees.
//
// Each seed builds a tree of copies, near copies (the same first 10240
// bytes and the same size, a different byte later), files of their own and
// empty files, with times and names drawn from small sets so that ties in
// every sort key are common.  The test knows every file's bytes, so it
// finds the classes of equal files by comparing contents, puts each class
// in the catalogue order (fingerprint and size, then the sort letters, then
// reverse name order), links each member to the next, and prints the pairs
// sorted by the first name, as the report is documented to read.  kinscan's
// output must be exactly that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

struct File {
  std::string name;  // as kinscan names it: "t/..."
  std::string content;
  long long mtime;
};

// The name order: the end of a name, '/', '\', '.', then every other byte
// by its value as a signed 8-bit number.
int rank(unsigned char c) {
  if (c == 0) return 0;
  if (c == '/') return 1;
  if (c == '\\') return 2;
  if (c == '.') return 3;
  return 1000 + static_cast<signed char>(c);
}

bool name_before(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
  unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
  return rank(x) < rank(y);
}

int depth_of(const std::string& name) { return static_cast<int>(std::count(name.begin(), name.end(), '/')); }

std::string base_of(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// Within a group of equal fingerprint and size: the sort letters up to the
// first 'a', then reverse name order.
bool catalogue_before(const File& a, const File& b, const std::string& letters) {
  for (char c : letters) {
    if (c == 't' && a.mtime != b.mtime) return a.mtime > b.mtime;
    if (c == 'd' && depth_of(a.name) != depth_of(b.name)) return depth_of(a.name) > depth_of(b.name);
    if (c == 'l' && a.name.size() != b.name.size()) return a.name.size() > b.name.size();
    if (c == 'a') break;
  }
  return name_before(b.name, a.name);
}

std::string expected_report(const std::vector<File>& files, const std::string& letters, bool verbose) {
  // Groups of equal fingerprint and size, and in them classes of equal
  // content; empty files are never catalogued.
  std::map<std::pair<uint32_t, size_t>, std::map<std::string, std::vector<const File*>>> groups;
  for (const File& f : files)
    if (!f.content.empty()) groups[{fingerprint(f.content), f.content.size()}][f.content].push_back(&f);
  struct Pair {
    const File* first;
    const File* second;
  };
  std::vector<Pair> pairs;
  for (auto& [key, classes] : groups) {
    for (auto& [content, members] : classes) {
      std::sort(members.begin(), members.end(),
                [&](const File* a, const File* b) { return catalogue_before(*a, *b, letters); });
      for (size_t k = 0; k + 1 < members.size(); ++k) pairs.push_back({members[k], members[k + 1]});
    }
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return name_before(a.first->name, b.first->name); });
  std::string out;
  for (const Pair& p : pairs) {
    const char* relation[2];
    if (p.first->mtime != p.second->mtime) {
      relation[0] = "=";
      relation[1] = "is equal to";
    } else if (base_of(p.first->name) == base_of(p.second->name)) {
      relation[0] = "===";
      relation[1] = "is equal to and has the same modification time and base name as";
    } else {
      relation[0] = "==";
      relation[1] = "is equal to and has the same modification time as";
    }
    if (verbose)
      out += "File " + p.first->name + "\n" + relation[1] + "\nfile " + p.second->name + "\n\n";
    else
      out += p.first->name + " " + relation[0] + " " + p.second->name + "\n";
  }
  return out;
}

std::string random_bytes(std::mt19937& rng, size_t size) {
  std::string s(size, '\0');
  std::uniform_int_distribution<int> byte(0, 255);
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// A random tree of copies, near copies, files of their own and empty files.
std::vector<File> random_tree(std::mt19937& rng) {
  static const char* const dirs[] = {"",     "a/", "b/",        "a/b/",   "x.y/",
                                     "a-b/", "A/", "\xc3\xa9/", "b/a/b/", "sp ace/"};
  static const char* const names[] = {"f", "g",   "f.txt", "F", "copy", "f-1", "\xc3\xa9t\xc3\xa9",
                                      "z", "x y", "ff"};
  static const size_t sizes[] = {1, 2, 100, 10239, 10240, 10241, 20000, 100001, 250000};
  static const long long times[] = {1000, 2000, 3000};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  std::vector<std::string> originals;
  for (int i = 0; i < 6; ++i) originals.push_back(random_bytes(rng, sizes[pick(std::size(sizes))]));
  std::vector<File> files;
  std::set<std::string> taken;
  int count = 30 + static_cast<int>(pick(40));
  for (int i = 0; i < count; ++i) {
    std::string name = std::string("t/") + dirs[pick(std::size(dirs))] + names[pick(std::size(names))];
    // A directory of one name cannot be a file as well.
    if (taken.count(name) != 0 || taken.count(name + "/") != 0) continue;
    bool clash = false;
    for (size_t s = name.find('/', 2); s != std::string::npos; s = name.find('/', s + 1))
      clash |= taken.count(name.substr(0, s)) != 0;
    if (clash) continue;
    std::string content;
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:  // a copy
        content = originals[pick(originals.size())];
        break;
      case 3:
      case 4: {  // a near copy: a different byte after the first 10240, or the last
        content = originals[pick(originals.size())];
        if (content.size() > 10240) {
          size_t at = pick(2) == 0 ? content.size() - 1 : 10240 + pick(content.size() - 10240);
          content[at] = static_cast<char>(content[at] ^ (1 + pick(255)));
        }
        break;
      }
      case 5:  // a file of its own, maybe of an original's size
        content =
            random_bytes(rng, pick(2) == 0 ? originals[pick(originals.size())].size() : 1 + pick(30000));
        break;
      case 6:  // the first 10240 bytes of an original, and a different rest
        content = originals[pick(originals.size())];
        if (content.size() > 10240)
          content = content.substr(0, 10240) + random_bytes(rng, content.size() - 10240);
        break;
      default:
        content = "";
    }
    taken.insert(name);
    for (size_t s = name.find('/', 2); s != std::string::npos; s = name.find('/', s + 1))
      taken.insert(name.substr(0, s) + "/");
    files.push_back({name, content, times[pick(std::size(times))]});
  }
  return files;
}

TEST(Differential, ReportLinksExactlyTheClassesOfEqualFiles) {
  static const char* const sort_options[] = {"", "-S", "-Sa", "-St", "-Sd", "-Sl", "-Sdlt", "-Sltda", "-Sx"};
  for (unsigned seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    std::vector<File> files = random_tree(rng);
    const char* sort = sort_options[seed % std::size(sort_options)];
    bool verbose = seed % 5 == 0;
    std::string letters = *sort == '\0' ? "tdla" : sort + 2;
    SCOPED_TRACE("seed " + std::to_string(seed) + (*sort ? std::string(" ") + sort : "") +
                 (verbose ? " -v" : ""));

    ScopedTempDir root;
    std::vector<TreeEntry> tree;
    for (const File& f : files) tree.push_back({f.name, f.content, f.mtime});
    build_tree(root.path(), tree);
    std::vector<std::string> args;
    if (*sort) args.push_back(sort);
    if (verbose) args.push_back("-v");
    args.push_back("t");
    Result r = kinscan(args, {.cwd = root.path()});
    std::string want = expected_report(files, letters, verbose);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The case must have something to find.
    EXPECT_NE(want, "");
  }
}

}  // namespace
}  // namespace kin_test
