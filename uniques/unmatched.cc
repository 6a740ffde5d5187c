// Which files of the trees have no copy in the places.
//
// Every tree and place is walked first, taking statuses only.  A file of a
// tree whose size no file of the places has (nor a catalogue record) has no
// copy, settled without a read.  Where sizes meet, the files of that size
// are split into classes of equal content, and a file of a tree has a copy
// when its class holds a file of another identity that counts as a place's
// (with places given: a file of a place that is not also a file of a tree).
// A tree file whose size a catalogue record has is fingerprinted, and a
// record of its size and fingerprint is a probable copy.
#include "uniques/unmatched.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/filelist.h"
#include "lib/ForEachFile.h"
#include "lib/fname.h"
#include "lib/shell_quote.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

struct identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const identity&) const = default;
};

struct identity_hash {
  size_t operator()(const identity& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^ id.dev);
  }
};

// One regular non-empty file met by a walk.
struct record {
  std::string name;
  uint64_t size;
  identity id;
  bool in_tree;  // met by the walk of a tree, else of a place
};

// What the walks collect; the callback of the walker has no room for it.
struct walk_state {
  std::vector<record> records;
  std::vector<unmatched_entry>* list;
  check_counts* counts;
  bool in_tree;
};
walk_state* walking = nullptr;

void say(const std::string& name, const char* why) {
  std::fprintf(stderr, "kinless: %s: %s\n", line_form(name).c_str(), why);
}

int collect(const Fname* fname, const char* error, const struct stat* status) {
  walk_state& w = *walking;
  std::string name = Fname2str(fname);
  if (error != nullptr) {
    say(name, error);
    if (w.in_tree) {
      w.list->push_back(unmatched_entry{name, 0, true});
      ++w.counts->unchecked;
    }
    return 0;
  }
  if (S_ISREG(status->st_mode)) {
    if (status->st_size > 0) {
      w.records.push_back(record{name, static_cast<uint64_t>(status->st_size), {status->st_dev, status->st_ino},
                                 w.in_tree});
    } else if (w.in_tree) {
      ++w.counts->empty;
    }
  } else if (!S_ISDIR(status->st_mode) && w.in_tree) {
    ++w.counts->not_regular;
  }
  return 1;
}

// A file of a record, opened and checked to be the file walked.
int open_record(const record& r) {
  unique_fd fd(open_for_reading(r.name.c_str(), O_NOFOLLOW));
  if (fd.get() < 0) return -1;
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) return -1;
  if (now.st_dev != r.id.dev || now.st_ino != r.id.ino) {
    errno = ESTALE;
    return -1;
  }
  return fd.release();
}

// The whole content of a record's file; false with errno when it cannot be
// read.
bool read_whole(const record& r, std::string* bytes) {
  unique_fd fd(open_record(r));
  if (fd.get() < 0) return false;
  bytes->clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes->append(buf, static_cast<size_t>(n));
  }
}

uint32_t head_fingerprint(const std::string& bytes) {
  return fingerprint(reinterpret_cast<const unsigned char*>(bytes.data()),
                     std::min<size_t>(bytes.size(), kFingerprintBytes));
}

// A catalogue: the sizes and fingerprints of its records.
struct catalogue_keys {
  std::unordered_set<uint64_t> sizes;
  std::set<std::pair<uint64_t, uint32_t>> keys;
};

// Reads the catalogue at `path` into *keys; 0, or 2 after a message.
int read_catalogue(const std::string& path, catalogue_keys* keys) {
  int before = _file_list._ea_first_free;
  if (!Read_Data_Base(path.c_str())) {
    int err = read_data_base_error();
    say(path, err != 0 ? std::strerror(err) : "a catalogue of another version");
    return 2;
  }
  for (int i = before; i < _file_list._ea_first_free; ++i) {
    const File_Info& r = _file_list._ea_array[i];
    if (r.hash == 0) continue;
    keys->sizes.insert(r.size);
    keys->keys.emplace(r.size, r.hash);
  }
  Ext_Array_Discard(&_file_list);
  return 0;
}

// What the first word of the file at `path` says.
enum class first_word { other, catalogue, other_version };

first_word word_of(const std::string& path) {
  unique_fd fd(open_for_reading(path.c_str()));
  char word[9] = {};
  ssize_t n = fd.get() >= 0 ? ::read(fd.get(), word, 8) : -1;
  if (n < 4 || std::memcmp(word, "KNSC", 4) != 0) return first_word::other;
  size_t length = std::strlen(kDataBaseHeader);
  bool exact = static_cast<size_t>(n) > length && std::memcmp(word, kDataBaseHeader, length) == 0 &&
               (word[length] == '\n' || word[length] == '\r' || word[length] == ' ' || word[length] == '\t');
  return exact ? first_word::catalogue : first_word::other_version;
}

}  // namespace

int find_unmatched(const check_request& request, std::vector<unmatched_entry>* list, check_counts* counts) {
  walk_state state{{}, list, counts, true};
  catalogue_keys catalogue;
  const std::vector<std::string>& places = request.places_given ? request.places : request.trees;
  // Operands that cannot be walked at all stop the run before anything.
  std::vector<std::string> place_trees;
  for (const std::string& name : request.trees) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return say(name, std::strerror(errno)), 2;
  }
  if (request.places_given) {
    for (const std::string& name : places) {
      struct stat st;
      if (::stat(name.c_str(), &st) != 0) return say(name, std::strerror(errno)), 2;
      first_word word = S_ISREG(st.st_mode) ? word_of(name) : first_word::other;
      if (word == first_word::other_version) return say(name, "a catalogue of another version"), 2;
      if (word == first_word::catalogue) {
        if (read_catalogue(name, &catalogue) != 0) return 2;
      } else {
        place_trees.push_back(name);
      }
    }
  }

  set_walk_read_ahead(false);  // statuses only: nothing is read during the walks
  walking = &state;
  for (const std::string& name : request.trees) ForEachFile(str2Fname(name.c_str()), collect, nullptr);
  state.in_tree = false;
  for (const std::string& name : place_trees) ForEachFile(str2Fname(name.c_str()), collect, nullptr);
  walking = nullptr;

  std::vector<record>& records = state.records;
  // A tree file walked twice under one name (the same tree named twice) is
  // one file to check.
  {
    std::set<std::pair<std::string, std::pair<dev_t, ino_t>>> seen;
    std::vector<record> kept;
    kept.reserve(records.size());
    for (record& r : records) {
      if (r.in_tree && !seen.emplace(r.name, std::make_pair(r.id.dev, r.id.ino)).second) continue;
      kept.push_back(std::move(r));
    }
    records = std::move(kept);
  }
  std::unordered_set<identity, identity_hash> tree_files;
  for (const record& r : records)
    if (r.in_tree) tree_files.insert(r.id);
  // The files that may be copies: with places given, those of the places
  // that are not also files of a tree; else the trees' own.
  auto may_be_copy = [&](const record& r) {
    return request.places_given ? !r.in_tree && !tree_files.count(r.id) : r.in_tree;
  };

  std::sort(records.begin(), records.end(), [](const record& a, const record& b) { return a.size < b.size; });
  std::vector<char> copied(records.size(), 0);  // 0 none, 1 by fingerprint, 2 proven
  std::vector<char> failed(records.size(), 0);
  for (size_t lo = 0; lo < records.size();) {
    size_t hi = lo + 1;
    while (hi < records.size() && records[hi].size == records[lo].size) ++hi;
    bool any_tree = false, any_copy = false;
    for (size_t k = lo; k < hi; ++k) {
      any_tree |= records[k].in_tree;
      any_copy |= may_be_copy(records[k]);
    }
    const bool by_catalogue = catalogue.sizes.count(records[lo].size) != 0;
    if (any_tree && (any_copy || by_catalogue)) {
      // Whole contents, grouped: the classes of equal content.
      std::unordered_map<std::string, std::vector<size_t>> classes;
      for (size_t k = lo; k < hi; ++k) {
        const record& r = records[k];
        if (!r.in_tree && !may_be_copy(r)) continue;
        std::string bytes;
        if (!read_whole(r, &bytes)) {
          say(r.name, std::strerror(errno));
          failed[k] = 1;
          continue;
        }
        if (r.in_tree && by_catalogue && catalogue.keys.count({r.size, head_fingerprint(bytes)})) copied[k] = 1;
        classes[bytes].push_back(k);
      }
      for (auto& [bytes, members] : classes) {
        for (size_t k : members) {
          if (!records[k].in_tree) continue;
          for (size_t j : members)
            if (may_be_copy(records[j]) && !(records[j].id == records[k].id)) copied[k] = 2;
        }
      }
    }
    lo = hi;
  }

  for (size_t k = 0; k < records.size(); ++k) {
    const record& r = records[k];
    if (!r.in_tree) continue;
    if (failed[k]) {
      list->push_back(unmatched_entry{r.name, r.size, true});
      ++counts->unchecked;
      continue;
    }
    ++counts->checked;
    counts->checked_bytes += r.size;
    if (copied[k] == 1) ++counts->by_fingerprint;
    if (copied[k] == 0) {
      list->push_back(unmatched_entry{r.name, r.size, false});
      ++counts->without_copy;
      counts->without_copy_bytes += r.size;
    }
  }
  return 0;
}

}  // namespace kin
