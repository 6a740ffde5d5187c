// The sets of equal files under the trees and the file kept in each.
//
// Each tree is walked and registered by the catalogue on its own, so that a
// record's place in _file_list tells its tree.  Records of one size and
// fingerprint are split into classes of equal content by the engine (for
// --clone they are the set as they are: the kernel compares); a class
// becomes a set when it holds two or more files (names of one file,
// number_files decides, also through other mounts, are never copies of
// each other).  Before the split
// each member's status is taken again through the tree's directory: that
// status is what every action checks the file against later, so a file
// changed during or after the comparison is never acted on.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>

#include "catalogue/content_classes.h"
#include "catalogue/filelist.h"
#include "finder/progress.h"
#include "fold/fold.h"
#include "lib/shell_quote.h"
#include "lib/storename.h"

namespace kin {

std::string error_text(int err) { return std::strerror(err); }

void say(const std::string& text) {
  note_registration(registration_event::kMessage);  // the status line goes first
  std::string line = "kinfold: " + text + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int open_beneath(int dir_fd, const std::string& path, int flags) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  return static_cast<int>(fd);
}

int open_parent(int tree_fd, const std::string& rel, std::string* base) {
  size_t slash = rel.rfind('/');
  *base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return open_beneath(tree_fd, slash == std::string::npos ? std::string(".") : rel.substr(0, slash),
                      O_PATH | O_DIRECTORY);
}

namespace {

struct dir_key {
  dev_t dev;
  ino_t ino;
  bool operator<(const dir_key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// What the folders above a directory say of the files in it.
struct dir_facts {
  bool keep_in = false;
  bool only_in = false;
  bool read_only_snapshot = false;
};

struct folder_rules {
  std::vector<dir_key> keep_in, only_in;
  std::map<dir_key, dir_facts> known;
};

bool listed(const std::vector<dir_key>& list, const dir_key& k) {
  return std::any_of(list.begin(), list.end(), [&](const dir_key& d) { return !(d < k) && !(k < d); });
}

// Whether the btrfs subvolume whose root is the directory `root` (O_PATH)
// is read-only.
bool read_only_subvolume(int root) {
  unique_fd fd(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  uint64_t flags = 0;
  return fd.get() >= 0 && ::ioctl(fd.get(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags) == 0 &&
         (flags & BTRFS_SUBVOL_RDONLY) != 0;
}

// The facts of the directory `dir` (O_PATH), going up through ".." as the
// kernel resolves it to the root.
dir_facts facts_of(int dir, folder_rules* rules) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return {};
  const dir_key start{st.st_dev, st.st_ino};
  if (auto it = rules->known.find(start); it != rules->known.end()) return it->second;
  dir_facts f;
  struct statfs sfs;
  bool btrfs = ::fstatfs(dir, &sfs) == 0 && sfs.f_type == BTRFS_SUPER_MAGIC;
  bool subvolume_found = !btrfs;
  unique_fd at(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat cur = st;
  for (int depth = 0; at.get() >= 0 && depth < 4096; ++depth) {
    dir_key k{cur.st_dev, cur.st_ino};
    f.keep_in |= listed(rules->keep_in, k);
    f.only_in |= listed(rules->only_in, k);
    // The root of a btrfs subvolume has inode 256.
    if (!subvolume_found && cur.st_dev == st.st_dev && cur.st_ino == 256) {
      subvolume_found = true;
      f.read_only_snapshot = read_only_subvolume(at.get());
    }
    unique_fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat ust;
    if (up.get() < 0 || ::fstat(up.get(), &ust) != 0) break;
    if (ust.st_dev == cur.st_dev && ust.st_ino == cur.st_ino) break;  // the root
    at = std::move(up);
    cur = ust;
  }
  rules->known.emplace(start, f);
  return f;
}

// Whether the file open at `fd` must never be changed or kept: on a
// read-only mount, immutable or append-only (a read-only snapshot is told
// by its directory).
bool frozen_file(int fd) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) return true;
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0) {
    const uint64_t frozen = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((sx.stx_attributes & sx.stx_attributes_mask & frozen) != 0) return true;
  }
  return false;
}

bool keep_order(const fold_member& a, const fold_member& b) {
  if (a.keep_in != b.keep_in) return a.keep_in;
  if (a.tree != b.tree) return a.tree < b.tree;
  if (a.status.st_mtim.tv_sec != b.status.st_mtim.tv_sec) return a.status.st_mtim.tv_sec < b.status.st_mtim.tv_sec;
  if (a.status.st_mtim.tv_nsec != b.status.st_mtim.tv_nsec) return a.status.st_mtim.tv_nsec < b.status.st_mtim.tv_nsec;
  return compare_name_texts(a.name.c_str(), b.name.c_str()) < 0;
}

int open_folders(const std::vector<std::string>& names, std::vector<dir_key>* keys) {
  for (const std::string& n : names) {
    unique_fd fd(::open(n.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      say(line_form(n) + ": " + error_text(errno));
      return 2;
    }
    keys->push_back(dir_key{st.st_dev, st.st_ino});
  }
  return 0;
}

void skip(fold_counts* counts, const std::string& name, const std::string& reason) {
  say("skipped " + line_form(name) + ": " + reason);
  ++counts->skipped[reason];
}

}  // namespace

int find_fold_sets(const fold_request& request, std::vector<fold_tree>* trees, std::vector<fold_set>* sets,
                   std::vector<fold_member>* leftovers, fold_counts* counts) {
  folder_rules rules;
  if (open_folders(request.keep_in, &rules.keep_in) != 0 || open_folders(request.only_in, &rules.only_in) != 0)
    return 2;
  trees->clear();
  for (const std::string& t : request.trees) {
    fold_tree tree;
    tree.operand = t;
    tree.walked = t;
    if (tree.walked.size() > 1 && tree.walked.back() == '/') tree.walked.pop_back();
    tree.fd.reset(::open(t.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (tree.fd.get() < 0) {
      say(line_form(t) + ": " + error_text(errno));
      return 2;
    }
    trees->push_back(std::move(tree));
  }

  // One walk a tree: the records [ends[k-1], ends[k]) are tree k's.
  Ext_Array_Discard(&_file_list);
  std::vector<size_t> ends;
  for (fold_tree& t : *trees) {
    std::string operand = t.operand;
    char* arg = operand.data();
    Register_All_Directories(1, &arg);
    ends.push_back(static_cast<size_t>(_file_list._ea_first_free));
  }

  // The member for each record, where its name lies below its tree.
  const size_t n = static_cast<size_t>(_file_list._ea_first_free);
  std::vector<fold_member> all(n);
  std::vector<bool> usable(n, false);
  for (size_t i = 0, k = 0; i < n; ++i) {
    while (k < ends.size() && i >= ends[k]) ++k;
    const fold_tree& t = (*trees)[k];
    std::string name = Name_from_Stored_Name(&_file_list._ea_array[i].name);
    std::string prefix = t.walked.back() == '/' ? t.walked : t.walked + "/";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    all[i].tree = k;
    all[i].rel = name.substr(prefix.size());
    all[i].name = std::move(name);
    std::string_view base = all[i].rel;
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
    char kind;
    std::string original;
    if (parse_hidden_name(base, &kind, &original)) {
      leftovers->push_back(all[i]);
      continue;
    }
    usable[i] = true;
  }

  std::sort(leftovers->begin(), leftovers->end(), [](const fold_member& a, const fold_member& b) {
    return compare_name_texts(a.name.c_str(), b.name.c_str()) < 0;
  });

  // Records by size and fingerprint; a group of two or more may hold copies.
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i)
    if (usable[i]) order.push_back(i);
  const File_Info* records = _file_list._ea_array;
  std::stable_sort(order.begin(), order.end(), [records](size_t a, size_t b) {
    if (records[a].size != records[b].size) return records[a].size < records[b].size;
    return records[a].hash < records[b].hash;
  });
  uint64_t total = 0;
  for (size_t lo = 0, hi; lo < order.size(); lo = hi) {
    hi = lo + 1;
    while (hi < order.size() && records[order[hi]].size == records[order[lo]].size &&
           records[order[hi]].hash == records[order[lo]].hash)
      ++hi;
    if (hi - lo >= 2) total += records[order[lo]].size * (hi - lo);
  }
  progress_comparing(total);

  for (size_t lo = 0, hi; lo < order.size(); lo = hi) {
    hi = lo + 1;
    while (hi < order.size() && records[order[hi]].size == records[order[lo]].size &&
           records[order[hi]].hash == records[order[lo]].hash)
      ++hi;
    if (hi - lo < 2) continue;
    const uint64_t group_bytes = records[order[lo]].size * (hi - lo);
    // The group's members, each once (a tree named twice walks a file
    // twice under one name), with their statuses taken now.
    std::vector<File_Info*> members;
    std::unordered_map<const File_Info*, size_t> member_of;
    for (size_t j = lo; j < hi; ++j) {
      size_t i = order[j];
      fold_member& m = all[i];
      unique_fd fd(open_beneath((*trees)[m.tree].fd.get(), m.rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
      const file_id id = record_identity(&_file_list._ea_array[i]);
      if (fd.get() < 0) {
        skip(counts, m.name, "could not be opened: " + error_text(errno));
        continue;
      }
      if (::fstat(fd.get(), &m.status) != 0 || !S_ISREG(m.status.st_mode) || !id.known || m.status.st_dev != id.dev ||
          m.status.st_ino != id.ino) {
        skip(counts, m.name, "replaced since it was walked");
        continue;
      }
      bool repeat = false;
      for (File_Info* r : members) {
        const fold_member& o = all[static_cast<size_t>(r - _file_list._ea_array)];
        repeat |= one_file(o.status, m.status) && o.name == m.name;
      }
      if (repeat) continue;
      m.frozen = frozen_file(fd.get());
      std::string base;
      unique_fd dir(open_parent((*trees)[m.tree].fd.get(), m.rel, &base));
      if (dir.get() >= 0) {
        dir_facts f = facts_of(dir.get(), &rules);
        m.frozen |= f.read_only_snapshot;
        m.keep_in = f.keep_in;
        m.may_change = !m.frozen && !m.keep_in && (rules.only_in.empty() || f.only_in);
      }
      member_of[&_file_list._ea_array[i]] = i;
      members.push_back(&_file_list._ea_array[i]);
    }
    std::sort(members.begin(), members.end(),
              [](const File_Info* a, const File_Info* b) { return Compare_Names(&a->name, &b->name) < 0; });
    // A set of two or more files (names of one file alone are none), in
    // keep order.
    auto add_set = [&](std::span<File_Info* const> cls) {
      // Which members are one file, across mounts too; a pair that cannot
      // be told is one file, and neither is changed for the other.
      std::vector<uint32_t> numbers;
      number_files(cls, &numbers, [&](File_Info* a, File_Info* b, int err) {
        say("could not tell whether " + line_form(all[member_of[a]].name) + " and " +
            line_form(all[member_of[b]].name) + " are two files or one seen twice: " + error_text(err) +
            "; taken as one");
      });
      fold_set set;
      for (size_t k = 0; k < cls.size(); ++k) {
        set.members.push_back(all[member_of[cls[k]]]);
        set.members.back().file = numbers[k];
      }
      bool several_files = false;
      for (const fold_member& m : set.members) several_files |= !same_file(m, set.members[0]);
      if (!several_files) return;
      std::sort(set.members.begin(), set.members.end(), keep_order);
      sets->push_back(std::move(set));
    };
    if (members.size() >= 2 && request.mode == fold_mode::kClone) {
      // The kernel compares the bytes as it shares extents: size and
      // fingerprint make the candidates.
      add_set(members);
    } else if (members.size() >= 2) {
      split_content_classes(members, add_set, [&](File_Info* r, int err) {
        skip(counts, all[member_of[r]].name, "could not be compared: " + error_text(err));
      });
    }
    progress_group_done(group_bytes);
  }
  // Sets in the order of their kept files' names, so that a plan reads the
  // same each time.
  std::sort(sets->begin(), sets->end(), [](const fold_set& a, const fold_set& b) {
    return compare_name_texts(a.members[0].name.c_str(), b.members[0].name.c_str()) < 0;
  });
  return 0;
}

}  // namespace kin
