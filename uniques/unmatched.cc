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
#include "uniques/unmatched.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalogue/content_classes.h"
#include "catalogue/database.h"
#include "catalogue/filelist.h"
#include "catalogue/heads.h"
#include "finder/progress.h"
#include "lib/ForEachFile.h"
#include "lib/fatal.h"
#include "lib/flat_table.h"
#include "lib/fname.h"
#include "lib/shell_quote.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

// A record's side, kept in its time.
enum side : int32_t {
  kTree = 1,
  kPlace = 2,
  kPlaceInTree = 3,  // a file of a place that is also a file of a tree
  kRepeat = 4,       // a tree file walked again under the same name
};

// What is known of a record of a tree.
enum answer : unsigned char { kUnknown, kByFingerprint, kProven, kFailed };

struct walk_state {
  unmatched_list* list;
  check_counts* counts;
  side walking;
};
walk_state* state = nullptr;

void say(const char* name, const char* why) {
  note_registration(registration_event::kMessage);  // the status line goes first
  std::fprintf(stderr, "kinless: %s: %s\n", line_form(name).c_str(), why);
}

int collect(const Fname* fname, const char* error, const struct stat* status) {
  walk_state& w = *state;
  const char* name = Fname2str(fname);
  if (error != nullptr) {
    say(name, error);
    if (w.walking == kTree) {
      w.list->entries.push_back(unmatched_entry{w.list->other_names.emplace_back(name), 0, true});
      ++w.counts->unchecked;
    }
    return 0;
  }
  if (S_ISREG(status->st_mode)) {
    if (status->st_size > 0) {
      File_Info* r = Ext_Array_Add(&_file_list);
      r->name = stored_name_with_identity(name, status);
      r->size = static_cast<uint64_t>(status->st_size);
      r->time = w.walking;
      r->hash = 0;  // not read
      note_registration(registration_event::kFile);
    } else if (w.walking == kTree) {
      ++w.counts->empty;
    }
  } else if (!S_ISDIR(status->st_mode) && w.walking == kTree) {
    ++w.counts->not_regular;
  }
  return 1;
}

void walk(const std::vector<std::string>& operands, side walking) {
  std::vector<char*> names;
  for (const std::string& s : operands) names.push_back(const_cast<char*>(s.c_str()));
  state->walking = walking;
  walk_operands(static_cast<int>(names.size()), names.data(), collect);
}

// What the first word of the file at `path` says.
enum class first_word { kOther, kCatalogue, kOtherVersion };

first_word word_of(const std::string& path) {
  unique_fd fd(open_for_reading(path.c_str()));
  char word[9] = {};
  ssize_t n = fd.get() >= 0 ? ::read(fd.get(), word, 8) : -1;
  if (n < 4 || std::memcmp(word, "KNSC", 4) != 0) return first_word::kOther;
  size_t length = std::strlen(kDataBaseHeader);
  bool exact = static_cast<size_t>(n) > length && std::memcmp(word, kDataBaseHeader, length) == 0 &&
               (word[length] == '\n' || word[length] == '\r' || word[length] == ' ' || word[length] == '\t');
  return exact ? first_word::kCatalogue : first_word::kOtherVersion;
}

// The records of the catalogue at `path`, as sizes and fingerprints; 0, or
// 2 after a message.
int read_catalogue(const std::string& path, std::unordered_set<uint64_t>* sizes,
                   std::unordered_set<number_pair, number_pair_hash>* keys) {
  if (!Read_Data_Base(path.c_str())) {
    int err = read_data_base_error();
    say(path.c_str(), err != 0 ? std::strerror(err) : "a catalogue of another version");
    return 2;
  }
  for (int i = 0; i < _file_list._ea_first_free; ++i) {
    const File_Info& r = _file_list._ea_array[i];
    if (r.hash == 0) continue;
    sizes->insert(r.size);
    keys->emplace(r.size, r.hash);
  }
  Ext_Array_Discard(&_file_list);
  return 0;
}

bool same_identity(const File_Info* a, const File_Info* b) { return same_file(record_identity(a), record_identity(b)); }

// Orders records by identity, then name: names of one file together, and
// a file walked twice under one name as neighbours.  Each identity is
// taken from its record once.
void sort_by_identity(std::vector<File_Info*>* records) {
  struct keyed {
    uint64_t dev, ino;
    File_Info* record;
  };
  std::vector<keyed> keys;
  keys.reserve(records->size());
  for (File_Info* r : *records) {
    const file_id id = record_identity(r);
    keys.push_back(keyed{id.dev, id.ino, r});
  }
  std::sort(keys.begin(), keys.end(), [](const keyed& a, const keyed& b) {
    if (a.dev != b.dev) return a.dev < b.dev;
    if (a.ino != b.ino) return a.ino < b.ino;
    return Compare_Names(&a.record->name, &b.record->name) < 0;
  });
  for (size_t k = 0; k < keys.size(); ++k) (*records)[k] = keys[k].record;
}

// Marks the files walked twice under one name, and the files of places
// that are also files of a tree.
void mark_sides(File_Info* records, size_t n) {
  std::vector<File_Info*> order(n);
  for (size_t k = 0; k < n; ++k) order[k] = &records[k];
  sort_by_identity(&order);
  for (size_t lo = 0; lo < n;) {
    size_t hi = lo + 1;
    while (hi < n && same_identity(order[lo], order[hi])) ++hi;
    bool in_tree = false;
    for (size_t k = lo; k < hi; ++k) in_tree |= order[k]->time == kTree;
    for (size_t k = lo; k < hi; ++k) {
      File_Info* r = order[k];
      if (r->time == kPlace && in_tree) r->time = kPlaceInTree;
      // Among the names of a tree's file, one repeated is one name.
      if (r->time == kTree && k > lo && order[k - 1]->time == kTree &&
          Compare_Names(&order[k - 1]->name, &r->name) == 0)
        r->time = kRepeat;
    }
    lo = hi;
  }
}

// How many files are asked for ahead of the comparing, and how much of each.
constexpr size_t kAskAhead = 64;
// The files of one size that are compared without fingerprints first.
constexpr size_t kFewOfASize = 4;
constexpr uint64_t kAskBytes = 1 << 20;

// The files asked for and still open, in the order asked (at most
// kAskAhead of them), each with its place in the list compared: the
// comparison takes their descriptors instead of opening them again.
struct asked_file {
  size_t at;
  const File_Info* record;
  unique_fd fd;
};
std::deque<asked_file> held;

// How many files are held open: a sixteenth of the descriptors a process
// may have, up to the window, so that a low limit leaves the comparison
// its own (it holds up to a quarter).
size_t held_limit() {
  static const size_t limit = std::min(kAskAhead, open_files_limit() / 16);
  return limit;
}

// Asks the kernel to read the first bytes of a record's file now, without
// waiting for them, and keeps the file open for the comparison while there
// is room.
void ask_for(size_t at, const File_Info* r) {
  unique_fd fd(open_catalogued(r));
  if (fd.get() < 0) return;  // the comparison's own open will say why
  (void)::posix_fadvise(fd.get(), 0, static_cast<off_t>(std::min(r->size, kAskBytes)), POSIX_FADV_WILLNEED);
  if (held.size() < held_limit()) held.push_back(asked_file{at, r, std::move(fd)});
}

// The comparison's open: a held descriptor once, else a file opened anew;
// where descriptors ran out, the held ones are given back first.
int open_asked(const File_Info* r) {
  for (asked_file& h : held) {
    if (h.record == r && h.fd.get() >= 0) return h.fd.release();
  }
  int fd = open_catalogued(r);
  if (fd < 0 && out_of_descriptors(errno) && !held.empty()) {
    held.clear();
    fd = open_catalogued(r);
  }
  return fd;
}

// Closes the held files of the list compared before `end`.
void let_go_before(size_t end) {
  while (!held.empty() && held.front().at < end) held.pop_front();
}

}  // namespace

int find_unmatched(const check_request& request, unmatched_list* list, check_counts* counts) {
  walk_state walking{list, counts, kTree};
  std::unordered_set<uint64_t> catalogue_sizes;
  std::unordered_set<number_pair, number_pair_hash> catalogue_keys;
  // Operands that cannot be walked at all stop the run before anything.
  std::vector<std::string> place_trees;
  for (const std::string& name : request.trees) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return say(name.c_str(), std::strerror(errno)), 2;
  }
  for (const std::string& name : request.places) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return say(name.c_str(), std::strerror(errno)), 2;
    first_word word = S_ISREG(st.st_mode) ? word_of(name) : first_word::kOther;
    if (word == first_word::kOtherVersion) return say(name.c_str(), "a catalogue of another version"), 2;
    if (word == first_word::kCatalogue) {
      if (read_catalogue(name, &catalogue_sizes, &catalogue_keys) != 0) return 2;
    } else {
      place_trees.push_back(name);
    }
  }

  // Statuses only: nothing is opened during the walks.
  set_walk_read_ahead(false);
  Ext_Array_Discard(&_file_list);
  state = &walking;
  walk(request.trees, kTree);
  walk(place_trees, kPlace);
  state = nullptr;

  File_Info* records = _file_list._ea_array;
  const size_t n = static_cast<size_t>(_file_list._ea_first_free);
  mark_sides(records, n);
  // The records that may be copies of a file of a tree.
  const bool places_given = request.places_given;
  auto may_be_copy = [places_given](const File_Info* r) { return places_given ? r->time == kPlace : r->time == kTree; };
  std::sort(records, records + n, [](const File_Info& a, const File_Info& b) {
    if (a.size != b.size) return a.size < b.size;
    return a.time < b.time;
  });

  // The heads to read: where a size meets, or a catalogue has the size.
  std::vector<File_Info*> heads;     // fingerprints for the catalogues
  std::vector<File_Info*> compared;  // the files of sizes that meet
  auto index_of = [records](const File_Info* r) { return static_cast<size_t>(r - records); };
  std::vector<bool> by_fingerprint(n);  // compared only with files of their fingerprint
  for (size_t lo = 0; lo < n;) {
    size_t hi = lo + 1;
    while (hi < n && records[hi].size == records[lo].size) ++hi;
    // The size meets when a file of a tree and another file that may be
    // its copy have it: with places given any file of a place (none is a
    // tree's file, and places sort after the trees within a size);
    // without, a second file of the trees.
    const File_Info* tree_file = nullptr;
    bool meets = false;
    for (size_t k = lo; k < hi && !meets; ++k) {
      const File_Info* r = &records[k];
      if (r->time == kTree && tree_file == nullptr) tree_file = r;
      if (places_given)
        meets = tree_file != nullptr && r->time == kPlace;
      else
        meets = tree_file != nullptr && r->time == kTree && !same_identity(tree_file, r);
    }
    if (tree_file != nullptr) {
      const size_t first_compared = compared.size();
      for (size_t k = lo; meets && k < hi; ++k) {
        if (records[k].time == kTree || may_be_copy(&records[k])) compared.push_back(&records[k]);
      }
      // Files of one size beyond a few are fingerprinted first: comparing
      // them all with each other reads every one, and most differ.
      if (compared.size() - first_compared > kFewOfASize) {
        for (size_t c = first_compared; c < compared.size(); ++c) by_fingerprint[index_of(compared[c])] = true;
      }
      const bool catalogued = catalogue_sizes.count(records[lo].size) != 0;
      for (size_t k = lo; k < hi; ++k) {
        if ((records[k].time == kTree && catalogued) || by_fingerprint[k]) heads.push_back(&records[k]);
      }
    }
    lo = hi;
  }
  // In the order of their inodes, which is near the order of their places
  // on most disks.
  sort_by_identity(&heads);

  std::vector<answer> answers(n, kUnknown);
  read_heads(heads.data(), heads.size(), [&](File_Info* r, const head_result& result) {
    if (result.hash != 0) {
      r->hash = result.hash;
      return;
    }
    say(Name_from_Stored_Name(&r->name), std::strerror(result.error));
    if (r->time == kTree) answers[index_of(r)] = kFailed;
    if (r->time == kPlace) r->time = kPlaceInTree;  // no copy of anything
  });
  for (File_Info* r : heads) {
    if (r->time == kTree && r->hash != 0 && catalogue_keys.count({r->size, r->hash}))
      answers[index_of(r)] = kByFingerprint;
  }

  // Classes of equal content among the files of each size that meets, and
  // of each fingerprint where the files of a size were fingerprinted (0
  // where not).
  auto key = [&](const File_Info* r) { return by_fingerprint[index_of(r)] ? r->hash : 0; };
  std::sort(compared.begin(), compared.end(), [&](const File_Info* a, const File_Info* b) {
    if (a->size != b->size) return a->size < b->size;
    if (key(a) != key(b)) return key(a) < key(b);
    return a < b;  // the order of the records, as sorted above
  });
  auto group_end = [&](size_t lo) {
    size_t hi = lo + 1;
    while (hi < compared.size() && compared[hi]->size == compared[lo]->size && key(compared[hi]) == key(compared[lo]))
      ++hi;
    return hi;
  };
  // A file alone with its fingerprint needs no comparing (nor asking for).
  size_t kept = 0;
  for (size_t lo = 0, hi; lo < compared.size(); lo = hi) {
    hi = group_end(lo);
    if (hi - lo < 2) continue;
    for (size_t k = lo; k < hi; ++k) compared[kept++] = compared[k];
  }
  compared.resize(kept);
  const bool counting = progress_on();
  if (counting) {
    uint64_t total = 0;
    for (size_t lo = 0; lo < compared.size(); lo = group_end(lo)) total += compared[lo]->size * (group_end(lo) - lo);
    progress_comparing(total);
  }
  // The files of the groups to come are asked for ahead of their turn, a
  // window of them at once, so that a cold disk serves many reads at a time.
  size_t asked = 0;
  set_member_open(open_asked);
  for (size_t lo = 0; lo < compared.size();) {
    size_t hi = group_end(lo);
    for (; asked < compared.size() && asked < hi + kAskAhead; ++asked) ask_for(asked, compared[asked]);
    {
      std::vector<File_Info*> members;
      bool any_tree = false, any_copy = false;
      for (size_t k = lo; k < hi; ++k) {
        File_Info* r = compared[k];
        if (r->time == kTree && answers[index_of(r)] == kFailed) continue;  // its head could not be read
        if (r->time != kTree && !may_be_copy(r)) continue;  // a file of a place that failed
        members.push_back(r);
        any_tree |= r->time == kTree;
        any_copy |= may_be_copy(r);
      }
      if (any_tree && any_copy && members.size() >= 2) {
        split_content_classes(
            members,
            [&](std::span<File_Info* const> cls) {
              // A file of a tree has a copy when the class holds another
              // file that may be one; names of one file are not copies.
              const File_Info* first_copy = nullptr;
              const File_Info* other_copy = nullptr;  // of another file than first_copy
              for (File_Info* c : cls) {
                if (!may_be_copy(c)) continue;
                if (first_copy == nullptr)
                  first_copy = c;
                else if (other_copy == nullptr && !same_identity(c, first_copy))
                  other_copy = c;
              }
              if (first_copy == nullptr) return;
              for (File_Info* t : cls) {
                if (t->time != kTree) continue;
                if (!same_identity(t, first_copy) || other_copy != nullptr) answers[index_of(t)] = kProven;
              }
            },
            [&](File_Info* r, int error) {
              say(Name_from_Stored_Name(&r->name), std::strerror(error));
              if (r->time == kTree) answers[index_of(r)] = kFailed;
            });
      }
    }
    let_go_before(hi);
    if (counting) progress_group_done(compared[lo]->size * (hi - lo));
    lo = hi;
  }
  set_member_open(nullptr);
  held.clear();

  // The working lists go before the listing grows.
  std::vector<File_Info*>().swap(compared);
  std::vector<File_Info*>().swap(heads);
  std::vector<bool>().swap(by_fingerprint);
  size_t listed = 0;
  for (size_t k = 0; k < n; ++k)
    listed += records[k].time == kTree && (answers[k] == kUnknown || answers[k] == kFailed);
  list->entries.reserve(list->entries.size() + listed);
  for (size_t k = 0; k < n; ++k) {
    const File_Info& r = records[k];
    if (r.time != kTree) continue;
    const char* name = Name_from_Stored_Name(&r.name);
    if (answers[k] == kFailed) {
      list->entries.push_back(unmatched_entry{name, r.size, true});
      ++counts->unchecked;
      continue;
    }
    ++counts->checked;
    counts->checked_bytes += r.size;
    if (answers[k] == kByFingerprint) ++counts->by_fingerprint;
    if (answers[k] == kUnknown) {
      list->entries.push_back(unmatched_entry{name, r.size, false});
      ++counts->without_copy;
      counts->without_copy_bytes += r.size;
    }
  }
  return 0;
}

}  // namespace kin
