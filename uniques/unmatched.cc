// Which files of the trees have no copy in the places.
//
// Every tree and place is walked first, taking statuses only, into the
// catalogue's records (the record's time holds its side instead of a time,
// as kinpair's holds its origin).  Then, with the records sorted by size:
//
// - a file of a tree whose size no file that may be a copy has (nor a
//   catalogue record) has no copy, settled without a read;
// - where sizes meet, the files of that size are split into classes of
//   equal content, their first bytes asked for a window ahead so that a
//   cold disk serves many at once; a file of a tree has a copy when its
//   class holds another file that may be a copy.  Where many files have
//   one size, they are fingerprinted first (their heads read in the order
//   of their inodes) and only files of equal fingerprints are compared;
// - a file of a tree whose size a catalogue record has is fingerprinted
//   (catalogue/heads), and one whose size and fingerprint a record has has
//   a probable copy.
//
// The files that may be copies: with places given, the files of the
// places that are not also files of a tree (the trees are what is to be
// wiped); without, the files of the trees themselves.  Two names of one
// file (the same device and inode) are never each other's copy.
//
// The steps are find_unmatched's, in order; those that need no disk are
// declared in uniques/unmatched_steps.h.
#include "uniques/unmatched.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/content_classes.h"
#include "catalogue/database.h"
#include "catalogue/heads.h"
#include "catalogue/registration.h"
#include "finder/progress.h"
#include "lib/ForEachFile.h"
#include "lib/fatal.h"
#include "lib/fname.h"
#include "lib/reopen.h"
#include "lib/shell_quote.h"
#include "lib/spare_pages.h"
#include "lib/storename.h"
#include "lib/unique_fd.h"
#include "uniques/unmatched_steps.h"

namespace kin {

namespace {

void say(const char* name, const char* why) {
  note_registration(registration_event::kMessage);  // the status line goes first
  std::fprintf(stderr, "kinless: %s: %s\n", line_form(name).c_str(), why);
}

// The walk of the trees or of the places: a record for each regular file
// that is not empty, its side in its time, and the counts of the trees'
// other entries.  Where enough files of a size have been met (in either
// walk), the read-ahead reads the head of each further one, and the record
// takes its fingerprint: such files are fingerprinted before they are
// compared, and reading their heads in the ring, a window at a time, beats
// opening each after the walk.  The first ones of a size, and the later
// names of a file of several, are left to the steps after the walk.
class side_walk final : public walk_visitor {
 public:
  // The read-ahead reads the heads of files of a size that `read_from`
  // files or more have.
  side_walk(unmatched_list* list, check_counts* counts, unsigned read_from)
      : list_(list), counts_(counts), read_from_(read_from) {}

  void walk(const std::vector<std::string>& operands, check_side side) {
    std::vector<char*> names;
    for (const std::string& s : operands) {
      names.push_back(const_cast<char*>(s.c_str()));
      // A file named as an operand may lie in another operand too.
      struct stat st;
      if (::stat(s.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) overlap_ = true;
    }
    side_ = side;
    walk_operands(static_cast<int>(names.size()), names.data(), *this);
  }

  bool visit(const walk_entry& entry) override {
    const struct stat& status = entry.status();
    if (S_ISREG(status.st_mode)) {
      if (status.st_size > 0) {
        File_Info* r = Ext_Array_Add(&_file_list);
        r->name = stored_name_with_identity(entry.path(), &status);
        r->size = static_cast<uint64_t>(status.st_size);
        r->time = side_;
        const unsigned char* head = nullptr;
        const long n = entry.ahead_head(kFingerprintBytes, &head);
        r->hash = n >= 0 ? fingerprint(head, static_cast<size_t>(n)) : 0;  // 0: not read
        if (status.st_nlink > 1) several_names_.push_back(static_cast<uint32_t>(_file_list._ea_first_free - 1));
        note_registration(registration_event::kFile);
      } else if (side_ == kTree) {
        // Each empty file once, however many names (or walks) reach it.
        bool added;
        empty_seen_.insert({static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}, 0, &added);
        if (added) ++counts_->empty;
      }
    } else if (S_ISDIR(status.st_mode)) {
      bool added;
      dirs_.insert({static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}, 0, &added);
      overlap_ |= !added;  // a directory walked twice: its files are too
    } else if (side_ == kTree) {
      ++counts_->not_regular;
    }
    return true;
  }

  // The records that may share a file with another: all of them where a
  // directory or an operand file was walked twice (null), else those of
  // files of several names.
  const std::vector<uint32_t>* may_share() const { return overlap_ ? nullptr : &several_names_; }

  void refused(const Fname* fname, const char* reason, const struct stat* status) override {
    const char* name = Fname2str(fname);
    say(name, reason);
    if (side_ == kTree) {
      const bool directory = status != nullptr && S_ISDIR(status->st_mode);
      list_->add_other(name, directory);
      ++counts_->unchecked;
    }
  }

  head_ahead ahead_for(const struct stat& status) override {
    if (status.st_nlink > 1) return head_ahead::kNone;
    bool added;
    unsigned char& met = sizes_.insert(static_cast<uint64_t>(status.st_size), 0, &added);
    if (met < 255) ++met;
    return met >= read_from_ ? head_ahead::kRead : head_ahead::kNone;
  }

 private:
  unmatched_list* list_;
  check_counts* counts_;
  check_side side_ = kTree;
  const unsigned read_from_;
  std::vector<uint32_t> several_names_;  // records of files of more than one name
  flat_table<number_pair, char, number_pair_hash> dirs_{number_pair{~0ull, ~0ull}};  // the directories walked
  bool overlap_ = false;
  flat_table<number_pair, char, number_pair_hash> empty_seen_{number_pair{~0ull, ~0ull}};  // the empty files counted
  // The files of each size the read-ahead has met, up to 255 (sizes are
  // never 0).
  flat_table<uint64_t, unsigned char, number_hash> sizes_{0};
};

// Where the trees lie, for the records of catalogues: a record whose name
// lies at or below a tree names a file of that tree, which is no copy of
// anything.  A name is compared as text (made absolute) and, where its
// directory exists here, as the kernel resolves it; each tree both ways
// too.
class tree_places {
 public:
  explicit tree_places(const std::vector<std::string>& trees) {
    char* here = ::getcwd(nullptr, 0);
    cwd_ = here != nullptr ? here : "/";
    std::free(here);
    for (const std::string& tree : trees) {
      forms_.push_back(absolute_path(tree, cwd_));
      if (char* real = ::realpath(tree.c_str(), nullptr)) {
        forms_.emplace_back(real);
        std::free(real);
      }
    }
  }

  bool holds(const char* name) {
    // Most names need no cutting: a relative one is the current
    // directory's path and the name.
    std::string_view text(name);
    if (plain(text)) {
      if (text.front() != '/') {
        path_.assign(cwd_ == "/" ? "" : cwd_).append("/").append(text);
        text = path_;
      }
    } else {
      path_ = absolute_path(text, cwd_);
      text = path_;
    }
    if (under_a_tree(text)) return true;
    // The directory as the kernel resolves it, asked once for each; the
    // last one is at hand, as records come by directory.
    const size_t slash = text.rfind('/');
    const std::string_view dir = slash == 0 ? std::string_view("/") : text.substr(0, slash);
    if (dir == last_dir_) return last_in_tree_;
    last_dir_.assign(dir);
    auto [it, fresh] = dir_in_tree_.try_emplace(last_dir_, false);
    if (fresh) {
      if (char* real = ::realpath(last_dir_.c_str(), nullptr)) {
        it->second = under_a_tree(real);
        std::free(real);
      }
    }
    return last_in_tree_ = it->second;
  }

 private:
  // A name that absolute_path surely leaves as it is (made absolute): not
  // empty, no part that begins with '.' (so no "." or ".."), no empty part.
  static bool plain(std::string_view text) {
    return !text.empty() && text.front() != '.' && text.back() != '/' && text.find("/.") == std::string_view::npos &&
           text.find("//") == std::string_view::npos;
  }

  bool under_a_tree(std::string_view path) const {
    for (const std::string& form : forms_)
      if (at_or_below(path, form)) return true;
    return false;
  }

  std::string cwd_;
  std::vector<std::string> forms_;
  std::unordered_map<std::string, bool> dir_in_tree_;  // a directory resolved lies in a tree
  std::string path_;                                   // the name made absolute
  std::string last_dir_;
  bool last_in_tree_ = false;
};

// Reads the place at `path`, a regular file or a pipe, as a catalogue: its
// records' sizes and fingerprints go to `catalogues`.  1 when it was one,
// read whole; 0 when it is a regular file that is no catalogue (a place of
// one file); 2 after a message when it cannot be read whole, is a
// catalogue of another version, or a pipe that holds no catalogue.
int read_catalogue_place(const std::string& path, bool is_pipe, tree_places& trees, catalogue_keys* catalogues) {
  auto each = [&trees, catalogues](uint64_t size, uint32_t hash, const char* name, long) {
    if (hash == 0) return;          // nothing read of that file's bytes
    if (trees.holds(name)) return;  // a file of a tree
    catalogues->sizes.insert(size);
    catalogues->keys.emplace(size, hash);
  };
  const catalogue_reading found = read_catalogue(path.c_str(), each);
  switch (found.kind) {
    case catalogue_kind::kCatalogue:
      if (found.cut_line == 0) return 1;
      say(path.c_str(), ("line " + std::to_string(found.cut_line) + " is not a record").c_str());
      return 2;
    case catalogue_kind::kOtherVersion:
      say(path.c_str(), "a catalogue of another version");
      return 2;
    case catalogue_kind::kNotCatalogue:
    case catalogue_kind::kEmpty:
      if (!is_pipe) return 0;
      say(path.c_str(), "not a catalogue");
      return 2;
    case catalogue_kind::kMissing:
      say(path.c_str(), std::strerror(ENOENT));
      return 2;
    case catalogue_kind::kFailed:
      say(path.c_str(), std::strerror(found.error));
      return 2;
  }
  return 2;
}

// Step 1: the operands.  Those that cannot be walked at all stop the run
// before anything; the places that are catalogues are read, the others
// are trees to walk.  0, or 2 after a message.
int take_places(const check_request& request, catalogue_keys* catalogues, std::vector<std::string>* place_trees) {
  for (const std::string& name : request.trees) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return say(name.c_str(), std::strerror(errno)), 2;
  }
  tree_places trees(request.trees);
  for (const std::string& name : request.places) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return say(name.c_str(), std::strerror(errno)), 2;
    int read = S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)
                   ? read_catalogue_place(name, S_ISFIFO(st.st_mode), trees, catalogues)
                   : 0;
    if (read == 2) return 2;
    if (read == 0) place_trees->push_back(name);
  }
  return 0;
}

bool same_identity(const File_Info* a, const File_Info* b) { return same_file(record_identity(a), record_identity(b)); }

// Orders records by identity, then name: names of one file together.  Each
// identity is taken from its record once.
// Devices go by their rank among the devices met (few in any run), so
// that a key takes 16 bytes.
template <class Record>
void sort_by_identity(std::vector<Record*>* records) {
  struct keyed {
    uint64_t ino;
    uint32_t dev;       // the rank of the device
    uint32_t position;  // in *records
  };
  std::vector<uint64_t> devices;  // sorted
  for (Record* r : *records) {
    const uint64_t dev = record_identity(r).dev;
    if (!devices.empty() && devices.back() == dev) continue;
    auto at = std::lower_bound(devices.begin(), devices.end(), dev);
    if (at == devices.end() || *at != dev) devices.insert(at, dev);
  }
  std::vector<keyed> keys;
  keys.reserve(records->size());
  for (size_t k = 0; k < records->size(); ++k) {
    const file_id id = record_identity((*records)[k]);
    const auto rank = static_cast<uint32_t>(std::lower_bound(devices.begin(), devices.end(), id.dev) - devices.begin());
    keys.push_back(keyed{id.ino, rank, static_cast<uint32_t>(k)});
  }
  const std::vector<Record*>& given = *records;
  std::sort(keys.begin(), keys.end(), [&given](const keyed& a, const keyed& b) {
    if (a.dev != b.dev) return a.dev < b.dev;
    if (a.ino != b.ino) return a.ino < b.ino;
    return Compare_Names(&given[a.position]->name, &given[b.position]->name) < 0;
  });
  // Each key's room takes its record's pointer, then the pointers go back
  // in order: no second list.
  static_assert(sizeof(uint64_t) >= sizeof(Record*));
  for (keyed& key : keys) key.ino = reinterpret_cast<uintptr_t>(given[key.position]);
  for (size_t k = 0; k < keys.size(); ++k) (*records)[k] = reinterpret_cast<Record*>(keys[k].ino);
}

// How many files are asked for ahead of the comparing, and how much of each.
constexpr size_t kAskAhead = 64;
constexpr uint64_t kAskBytes = 1 << 20;

// The files of the groups to come, asked for ahead of their turn, a window
// of them at once, so that a cold disk serves many reads at a time; those
// still open are held in the order asked (at most kAskAhead of them), each
// with its place in the list compared, and the comparison takes their
// descriptors instead of opening them again.
class asked_files {
 public:
  // Asks the kernel to read the first bytes of a record's file now, without
  // waiting for them, and keeps the file open while there is room.
  void ask_for(size_t at, const File_Info* r) {
    // A file no longer than the head the walk read of it is in memory:
    // opened now only if it can be held.
    const bool read_whole = r->hash != 0 && r->size <= static_cast<uint64_t>(kFingerprintBytes);
    if (read_whole && held_.size() >= limit_) return;
    unique_fd fd(open_catalogued(r));
    if (fd.get() < 0) return;  // the comparison's own open will say why
    if (!read_whole)
      (void)::posix_fadvise(fd.get(), 0, static_cast<off_t>(std::min(r->size, kAskBytes)), POSIX_FADV_WILLNEED);
    if (held_.size() < limit_) held_.push_back(held_file{at, r, std::move(fd)});
  }

  // The comparison's open: a held descriptor once, else a file opened anew;
  // where descriptors ran out, the held ones are given back first.
  int open(const File_Info* r) {
    for (held_file& h : held_) {
      if (h.record == r && h.fd.get() >= 0) return h.fd.release();
    }
    int fd = open_catalogued(r);
    if (fd < 0 && out_of_descriptors(errno) && !held_.empty()) {
      held_.clear();
      fd = open_catalogued(r);
    }
    return fd;
  }

  // Closes the held files of the list compared before `end`.
  void let_go_before(size_t end) {
    while (!held_.empty() && held_.front().at < end) held_.pop_front();
  }

 private:
  struct held_file {
    size_t at;
    const File_Info* record;
    unique_fd fd;
  };
  std::deque<held_file> held_;
  // A sixteenth of the descriptors a process may have, up to the window,
  // so that a low limit leaves the comparison its own (it holds up to a
  // quarter).
  const size_t limit_ = std::min(kAskAhead, open_files_limit() / 16);
};

}  // namespace

unmatched_entry unmatched_list::operator[](size_t k) const {
  const uint64_t e = entries_[k];
  if ((e & 1) != 0) return others_[e >> 2];
  const File_Info* r = &records_[e >> 2];
  return unmatched_entry{std::string_view(Name_from_Stored_Name(&r->name), static_cast<size_t>(r->name.length)),
                         r->size, (e & 2) != 0};
}

void unmatched_list::prefetch(size_t k) const {
  // The record a few entries on, and the name of the one before it, whose
  // record was asked for as many entries ago.
  if (k < entries_.size() && (entries_[k] & 1) == 0) __builtin_prefetch(&records_[entries_[k] >> 2]);
  if (k >= 4 && k - 4 < entries_.size() && (entries_[k - 4] & 1) == 0)
    __builtin_prefetch(records_[entries_[k - 4] >> 2].name.text);
}

void unmatched_list::add_record(size_t index, bool unchecked) {
  entries_.push_back(static_cast<uint64_t>(index) << 2 | (unchecked ? 2 : 0));
}

void unmatched_list::add_other(std::string_view name, bool directory) {
  others_.push_back(unmatched_entry{other_names_.emplace_back(name), 0, true, directory});
  entries_.push_back(((others_.size() - 1) << 2) | 1);
}

void unmatched_list::sort_by_name() {
  sort_in_name_order(std::span<uint64_t>(entries_), [this](uint64_t e) {
    return (e & 1) != 0 ? others_[e >> 2].name.data() : Name_from_Stored_Name(&records_[e >> 2].name);
  });
}

std::string absolute_path(std::string_view path, std::string_view cwd) {
  std::vector<std::string_view> parts;
  auto take = [&parts](std::string_view text) {
    for (size_t at = 0; at <= text.size();) {
      size_t slash = text.find('/', at);
      if (slash == std::string_view::npos) slash = text.size();
      std::string_view part = text.substr(at, slash - at);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      at = slash + 1;
    }
  };
  if (path.empty() || path.front() != '/') take(cwd);
  take(path);
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool at_or_below(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

void mark_sides(std::span<File_Info> records, const std::vector<uint32_t>* candidates) {
  std::vector<File_Info*> order;
  if (candidates == nullptr) {
    order.resize(records.size());
    for (size_t k = 0; k < records.size(); ++k) order[k] = &records[k];
  } else {
    for (uint32_t k : *candidates) order.push_back(&records[k]);
  }
  sort_by_identity(&order);
  const size_t n = order.size();
  std::vector<File_Info*> trees;  // the tree records of one identity
  std::vector<const File_Info*> asked;
  for (size_t lo = 0; lo < n;) {
    size_t hi = lo + 1;
    while (hi < n && same_identity(order[lo], order[hi])) ++hi;
    trees.clear();
    for (size_t k = lo; k < hi; ++k)
      if (order[k]->time == kTree) trees.push_back(order[k]);
    for (size_t k = lo; k < hi; ++k)
      if (order[k]->time == kPlace && !trees.empty()) order[k]->time = kPlaceInTree;
    // Among the names of a tree's file, one repeated is one name, as in
    // kinscan's pairing.
    if (trees.size() >= 2) {
      asked.assign(trees.begin(), trees.end());
      const std::vector<bool> repeat = repeated_records(asked);
      for (size_t k = 0; k < trees.size(); ++k)
        if (repeat[k]) trees[k]->time = kRepeat;
    }
    lo = hi;
  }
}

void sort_by_size(std::span<File_Info> records) {
  std::sort(records.begin(), records.end(), [](const File_Info& a, const File_Info& b) {
    if (a.size != b.size) return a.size < b.size;
    return a.time < b.time;
  });
}

namespace {

const File_Info* first_tree_file(std::span<const File_Info> size) {
  for (const File_Info& r : size)
    if (r.time == kTree) return &r;
  return nullptr;
}

// Whether the files of one size meet: a file of a tree and another file
// that may be its copy have it; with places given any file of a place
// (none is a tree's file, and places sort after the trees within a size);
// without, a second file of the trees.
bool size_meets(std::span<const File_Info> size, bool places_given) {
  const File_Info* tree_file = nullptr;
  for (const File_Info& r : size) {
    if (r.time == kTree && tree_file == nullptr) tree_file = &r;
    if (tree_file == nullptr) continue;
    if (places_given ? r.time == kPlace : (r.time == kTree && !same_identity(tree_file, &r))) return true;
  }
  return false;
}

// How many files plan_reads compares: those of a tree or that may be
// copies, of the sizes that meet.
size_t compared_count(std::span<File_Info> records, bool places_given) {
  size_t count = 0;
  for (size_t lo = 0, hi; lo < records.size(); lo = hi) {
    hi = lo + 1;
    while (hi < records.size() && records[hi].size == records[lo].size) ++hi;
    if (!size_meets(records.subspan(lo, hi - lo), places_given)) continue;
    for (size_t k = lo; k < hi; ++k) count += records[k].time == kTree || may_be_copy(&records[k], places_given);
  }
  return count;
}

}  // namespace

read_plan plan_reads(std::span<File_Info> records, bool places_given, const catalogue_keys& catalogues) {
  const size_t n = records.size();
  read_plan plan;
  plan.by_fingerprint.assign(n, false);
  plan.compared.reserve(compared_count(records, places_given));
  for (size_t lo = 0; lo < n;) {
    size_t hi = lo + 1;
    while (hi < n && records[hi].size == records[lo].size) ++hi;
    const File_Info* tree_file = first_tree_file(records.subspan(lo, hi - lo));
    const bool meets = size_meets(records.subspan(lo, hi - lo), places_given);
    if (tree_file != nullptr) {
      const size_t first_compared = plan.compared.size();
      for (size_t k = lo; meets && k < hi; ++k) {
        if (records[k].time == kTree || may_be_copy(&records[k], places_given))
          plan.compared.push_back(static_cast<uint32_t>(k));
      }
      // Files of one size beyond a few are fingerprinted first: comparing
      // them all with each other reads every one, and most differ.  So are
      // those whose heads the walk read, all but one at most: that one
      // head costs no more than the comparison's first read.
      size_t unread = 0;
      for (size_t c = first_compared; c < plan.compared.size(); ++c) unread += records[plan.compared[c]].hash == 0;
      if (plan.compared.size() - first_compared > kFewOfASize ||
          (plan.compared.size() > first_compared && unread <= 1)) {
        for (size_t c = first_compared; c < plan.compared.size(); ++c) plan.by_fingerprint[plan.compared[c]] = true;
      }
      const bool catalogued = catalogues.sizes.count(records[lo].size) != 0;
      // Heads the walk read ahead are there already.
      for (size_t k = lo; k < hi; ++k) {
        if (records[k].hash == 0 && ((records[k].time == kTree && catalogued) || plan.by_fingerprint[k]))
          plan.heads.push_back(&records[k]);
      }
    }
    lo = hi;
  }
  // In the order of their inodes, which is near the order of their places
  // on most disks.
  sort_by_identity(&plan.heads);
  return plan;
}

namespace {

// The key of compared file k (its index in the records) within its size:
// its fingerprint where the files of its size are compared by fingerprint,
// else 0.
uint32_t group_key(const read_plan& plan, const File_Info* records, uint32_t k) {
  return plan.by_fingerprint[k] ? records[k].hash : 0;
}

}  // namespace

size_t group_end(const read_plan& plan, const File_Info* records, size_t lo) {
  const std::vector<uint32_t>& c = plan.compared;
  size_t hi = lo + 1;
  while (hi < c.size() && records[c[hi]].size == records[c[lo]].size &&
         group_key(plan, records, c[hi]) == group_key(plan, records, c[lo]))
    ++hi;
  return hi;
}

void form_groups(read_plan& plan, const File_Info* records) {
  std::vector<uint32_t>& compared = plan.compared;
  // plan_reads gives the files by size, each size's in the order of the
  // records: only a size compared by fingerprint needs sorting, by
  // fingerprint and then that order.
  for (size_t lo = 0, hi; lo < compared.size(); lo = hi) {
    hi = lo + 1;
    while (hi < compared.size() && records[compared[hi]].size == records[compared[lo]].size) ++hi;
    if (!plan.by_fingerprint[compared[lo]]) continue;
    std::sort(compared.begin() + static_cast<long>(lo), compared.begin() + static_cast<long>(hi),
              [&](uint32_t a, uint32_t b) {
                uint32_t ka = group_key(plan, records, a), kb = group_key(plan, records, b);
                if (ka != kb) return ka < kb;
                return a < b;
              });
  }
  // A file alone with its fingerprint needs no comparing (nor asking for).
  size_t kept = 0;
  for (size_t lo = 0, hi; lo < compared.size(); lo = hi) {
    hi = group_end(plan, records, lo);
    if (hi - lo < 2) continue;
    for (size_t k = lo; k < hi; ++k) compared[kept++] = compared[k];
  }
  compared.resize(kept);
  release_spare_capacity(compared);
}

void answer_class(std::span<File_Info* const> cls, bool places_given, const File_Info* records,
                  std::vector<check_answer>& answers, class_numbers* scratch) {
  class_numbers own;
  if (scratch == nullptr) scratch = &own;
  // Which members are one file, across mounts too: a place's name of a
  // tree's file, seen through a view, is a file of the tree.  A pair that
  // cannot be told is one file: never a copy on a guess.
  std::vector<uint32_t>& numbers = scratch->numbers;
  number_files(cls, &numbers, [](File_Info* a, File_Info* b, int error) {
    const std::string other = line_form(Name_from_Stored_Name(&b->name));
    say(Name_from_Stored_Name(&a->name),
        ("could not tell whether " + other + " is another file or this one seen twice: " + std::strerror(error) +
         "; not taken as its copy")
            .c_str());
  });
  std::vector<uint32_t>& tree_files = scratch->tree_files;
  tree_files.clear();
  for (size_t k = 0; k < cls.size(); ++k)
    if (cls[k]->time == kTree) tree_files.push_back(numbers[k]);
  std::sort(tree_files.begin(), tree_files.end());
  // The copies' files: the first, and whether there is another.
  uint32_t first_copy = 0;
  size_t copies = 0;
  for (size_t k = 0; k < cls.size() && copies < 2; ++k) {
    if (!may_be_copy(cls[k], places_given)) continue;
    // A tree's file, through another mount, is no copy.
    if (places_given && std::binary_search(tree_files.begin(), tree_files.end(), numbers[k])) continue;
    if (copies == 0) {
      first_copy = numbers[k];
      copies = 1;
    } else if (numbers[k] != first_copy) {
      copies = 2;
    }
  }
  for (size_t k = 0; k < cls.size(); ++k) {
    if (cls[k]->time != kTree) continue;
    // A copy is another file: one of the copies' files but its own.
    const bool other = copies == 2 || (copies == 1 && first_copy != numbers[k]);
    if (other) answers[static_cast<size_t>(cls[k] - records)] = kProven;
  }
}

std::vector<bool> later_names(std::span<const File_Info> records) {
  const size_t n = records.size();
  std::vector<bool> later(n, false);
  std::vector<std::pair<file_id, size_t>> ids;  // of the tree records of one size
  flat_table<number_pair, uint32_t, number_pair_hash> seen({~0ull, ~0ull});
  for (size_t lo = 0, hi; lo < n; lo = hi) {
    hi = lo + 1;
    while (hi < n && records[hi].size == records[lo].size) ++hi;
    ids.clear();
    for (size_t k = lo; k < hi; ++k) {
      if (records[k].time != kTree) continue;
      const file_id id = record_identity(&records[k]);
      if (id.known) ids.emplace_back(id, k);
    }
    if (ids.size() < 2) continue;
    if (ids.size() <= kFewOfASize) {
      for (size_t x = 1; x < ids.size(); ++x)
        for (size_t y = 0; y < x && !later[ids[x].second]; ++y)
          later[ids[x].second] = same_file(ids[x].first, ids[y].first);
      continue;
    }
    seen.clear();
    for (const auto& [id, k] : ids) {
      bool added;
      seen.insert({id.dev, id.ino}, 0, &added);
      later[k] = !added;
    }
  }
  return later;
}

size_t list_answers(std::span<File_Info> records, const std::vector<check_answer>& answers,
                    const std::vector<bool>& counted, bool unverified, unmatched_list* list, check_counts* counts,
                    const std::function<File_Info*(size_t)>& keep) {
  const size_t n = records.size();
  auto listed_answer = [unverified](check_answer a) {
    return a == kUnknown || a == kFailed || (unverified && a == kByFingerprint);
  };
  // The records listed are moved to the front (records[k] is read before
  // anything is written over it), each marked in its time: 1 for
  // "unchecked", else 0.
  size_t kept = 0;
  for (size_t k = 0; k < n; ++k) {
    const File_Info& r = records[k];
    if (r.time != kTree) continue;
    if (counted[k]) {
      // another name of a file counted
    } else if (answers[k] == kFailed) {
      ++counts->unchecked;
    } else {
      ++counts->checked;
      counts->checked_bytes += r.size;
      if (answers[k] == kByFingerprint) ++counts->by_fingerprint;
      if (answers[k] == kUnknown) {
        ++counts->without_copy;
        counts->without_copy_bytes += r.size;
      }
    }
    if (listed_answer(answers[k])) {
      records[kept] = r;
      records[kept++].time = answers[k] == kFailed ? 1 : 0;
    }
  }
  // The rest may go before the listing takes its room.
  const File_Info* listed = keep ? keep(kept) : records.data();
  list->reserve(kept);
  for (size_t k = 0; k < kept; ++k) list->add_record(k, listed[k].time == 1);
  list->set_records(listed);
  return kept;
}

namespace {

// Step: the heads of plan.heads read, in their order; a tree file whose
// size and fingerprint a catalogue record has has a probable copy.
void read_planned_heads(read_plan& plan, File_Info* records, const catalogue_keys& catalogues,
                        std::vector<check_answer>& answers) {
  read_heads(plan.heads.data(), plan.heads.size(), [&](File_Info* r, const head_result& result) {
    if (result.hash != 0) {
      r->hash = result.hash;
      return;
    }
    // Descriptors run out is no answer about this file, nor any other.
    if (out_of_descriptors(result.error)) out_of_descriptors_end(Name_from_Stored_Name(&r->name));
    say(Name_from_Stored_Name(&r->name), std::strerror(result.error));
    if (r->time == kTree) answers[static_cast<size_t>(r - records)] = kFailed;
    if (r->time == kPlace) r->time = kPlaceInTree;  // no copy of anything
  });
  // Every tree file whose head is known, read now or by the walk.
  if (catalogues.keys.empty()) return;
  for (size_t k = 0; k < answers.size(); ++k) {
    const File_Info* r = &records[k];
    if (r->time == kTree && r->hash != 0 && catalogues.keys.count({r->size, r->hash})) answers[k] = kByFingerprint;
  }
}

// Step: the groups of plan.compared split into classes of equal content,
// the files of the groups to come asked for a window ahead.
void compare_groups(const read_plan& plan, File_Info* records, bool places_given, std::vector<check_answer>& answers) {
  const std::vector<uint32_t>& compared = plan.compared;
  const bool counting = progress_on();
  if (counting) {
    uint64_t total = 0;
    for (size_t lo = 0; lo < compared.size(); lo = group_end(plan, records, lo))
      total += records[compared[lo]].size * (group_end(plan, records, lo) - lo);
    progress_comparing(total);
  }
  asked_files asked;
  size_t asked_up_to = 0;
  content_comparer comparer([&asked](const File_Info* r) { return asked.open(r); });
  std::vector<File_Info*> members;
  // Made once: a function made for each group would be allocated anew.
  class_numbers scratch;
  const content_class_fn equal = [&](std::span<File_Info* const> cls) {
    answer_class(cls, places_given, records, answers, &scratch);
  };
  const unreadable_fn unreadable = [&](File_Info* r, int error) {
    if (out_of_descriptors(error)) out_of_descriptors_end(Name_from_Stored_Name(&r->name));
    say(Name_from_Stored_Name(&r->name), std::strerror(error));
    if (r->time == kTree) answers[static_cast<size_t>(r - records)] = kFailed;
  };
  for (size_t lo = 0; lo < compared.size();) {
    size_t hi = group_end(plan, records, lo);
    for (; asked_up_to < compared.size() && asked_up_to < hi + kAskAhead; ++asked_up_to) {
      // The records a few asks on, and the names of nearer ones, are
      // fetched from memory meanwhile.
      if (asked_up_to + 16 < compared.size()) __builtin_prefetch(&records[compared[asked_up_to + 16]]);
      if (asked_up_to + 8 < compared.size()) {
        const Stored_Name& name = records[compared[asked_up_to + 8]].name;
        __builtin_prefetch(name.text);
        __builtin_prefetch(stored_tail(&name));  // the identity, behind the name
      }
      asked.ask_for(asked_up_to, &records[compared[asked_up_to]]);
    }
    members.clear();
    bool any_tree = false, any_copy = false;
    for (size_t k = lo; k < hi; ++k) {
      File_Info* r = &records[compared[k]];
      if (r->time == kTree && answers[static_cast<size_t>(r - records)] == kFailed) continue;  // its head failed
      if (r->time != kTree && !may_be_copy(r, places_given)) continue;  // a file of a place that failed
      members.push_back(r);
      any_tree |= r->time == kTree;
      any_copy |= may_be_copy(r, places_given);
    }
    if (any_tree && any_copy && members.size() >= 2) comparer.split(members, equal, unreadable);
    asked.let_go_before(hi);
    if (counting) progress_group_done(records[compared[lo]].size * (hi - lo));
    lo = hi;
  }
}

}  // namespace

int find_unmatched(const check_request& request, unmatched_list* list, check_counts* counts) {
  catalogue_keys catalogues;
  std::vector<std::string> place_trees;
  if (int stopped = take_places(request, &catalogues, &place_trees); stopped != 0) return stopped;

  Ext_Array_Discard(&_file_list);
  // Without places every size that two files share is compared, and its
  // heads sort it first (as kinscan reads them); with places, only sizes
  // that many files share are fingerprinted.
  std::vector<uint32_t> may_share;
  bool all_may_share;
  {
    // The walk's tables go with it.
    side_walk walk(list, counts, request.places_given ? kFewOfASize + 1 : 2);
    walk.walk(request.trees, kTree);
    walk.walk(place_trees, kPlace);
    all_may_share = walk.may_share() == nullptr;
    if (!all_may_share) may_share = *walk.may_share();
  }
  Ext_Array_Minimize(&_file_list);  // the records stay to the end: no room to spare
  std::span<File_Info> records(_file_list._ea_array, static_cast<size_t>(_file_list._ea_first_free));
  mark_sides(records, all_may_share ? nullptr : &may_share);
  sort_by_size(records);

  read_plan plan = plan_reads(records, request.places_given, catalogues);
  std::vector<check_answer> answers(records.size(), kUnknown);
  read_planned_heads(plan, records.data(), catalogues, answers);
  form_groups(plan, records.data());
  compare_groups(plan, records.data(), request.places_given, answers);

  // The working lists go before the listing grows.
  plan = read_plan{};
  // Only a file of several names, or one walked twice, has later names.
  const std::vector<bool> later =
      all_may_share || !may_share.empty() ? later_names(records) : std::vector<bool>(records.size(), false);
  // Only the records listed are kept, moved to the front.
  list_answers(records, answers, later, request.list_unverified, list, counts, [](size_t kept) {
    _file_list._ea_first_free = static_cast<int>(kept);
    Ext_Array_Minimize(&_file_list);
    return _file_list._ea_array;
  });
  return 0;
}

}  // namespace kin
