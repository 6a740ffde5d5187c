// kinfold's parts: the sets of equal files found under the trees and the
// file kept in each (fold/sets.cc), the plan's entries as text
// (fold/plan.cc), and the actions, each checked against the disk at the
// moment it is done (fold/act.cc).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/unique_fd.h"

namespace kin {

enum class fold_mode { kNone, kClone, kLink, kRemove };

// The action's word in a plan entry ("clone", "link", "remove").
const char* mode_word(fold_mode mode);

// A TREE operand: its text, the name the walk gives it (one trailing '/'
// dropped), and its directory, opened as the walk followed it.
struct fold_tree {
  std::string operand;
  std::string walked;
  unique_fd fd;
};

// Two statuses of one file on one mount: device and inode.  It checks that
// a name still leads to the file seen; whether two members of a set are one
// file, also through two mounts (a bind mount, FUSE, an overlay), is their
// `file` number, which number_files gives.
bool one_file(const struct stat& a, const struct stat& b);

// A file of a set, as seen before its bytes were compared.
struct fold_member {
  size_t tree = 0;          // the operand it lies under
  std::string name;         // as the walk named it
  std::string rel;          // below the tree's directory
  struct stat status {};    // taken before the comparison
  bool frozen = false;      // read-only mount or snapshot, immutable, append-only: never kept, never changed
  bool keep_in = false;     // under a --keep-in folder: never changed
  bool may_change = false;  // under an --only-in folder (or no --only-in given), not frozen, not kept-in
  uint32_t file = 0;        // within its set: one number for the names of one file, through any mount
};

// Whether two members of one set are names of one file.
inline bool same_file(const fold_member& a, const fold_member& b) { return a.file == b.file; }

// The members of one class of equal content that are more than one file,
// in keep order: the first that is not frozen is the kept file.
struct fold_set {
  std::vector<fold_member> members;
};

// What the run was asked.
struct fold_request {
  fold_mode mode = fold_mode::kNone;
  bool apply = false;
  bool null_ended = false;
  std::string plan;  // --plan FILE, or empty
  std::vector<std::string> keep_in, only_in, trees;
};

// Walks the trees (opened in *trees), compares, and fills *sets: classes
// of equal content of two or more files, members in keep order.  Names
// under a tree that begin with the hidden prefix go to *leftovers instead.
// 0, or 2 after a message (a folder that cannot be opened).
struct fold_counts;
int find_fold_sets(const fold_request& request, std::vector<fold_tree>* trees, std::vector<fold_set>* sets,
                   std::vector<fold_member>* leftovers, fold_counts* counts);

// Opens `path` below the directory `dir_fd` without following any link
// and without leaving it (openat2 with RESOLVE_NO_SYMLINKS and
// RESOLVE_BENEATH); close-on-exec.  -1 with errno.
int open_beneath(int dir_fd, const std::string& path, int flags);
// Opens the directory that holds `rel` below the tree (as open_beneath,
// O_PATH) and sets *base to the last part of `rel`.  -1 with errno.
int open_parent(int tree_fd, const std::string& rel, std::string* base);
// The kernel's text for an error number.
std::string error_text(int err);
// Tells the status line a message follows, then prints "kinfold: " and
// `text` on standard error.
void say(const std::string& text);

// The hidden names of actions in progress: the prefix, one letter for the
// action ('r' a name removed, 'l' a link made), '.', and the base name.
inline constexpr std::string_view kHiddenPrefix = ".kinfold.";
// The hidden name for `base` (empty when it would be too long for a name).
std::string hidden_name(char kind, std::string_view base);
// Whether a base name is a hidden one; its kind and the base it stands for.
bool parse_hidden_name(std::string_view hidden, char* kind, std::string* base);

// One entry of a plan.
struct plan_entry {
  fold_mode mode = fold_mode::kNone;
  std::string changed;
  std::string kept;
  auto operator<=>(const plan_entry&) const = default;
};

// The entry as written: the action, the file changed and the kept file,
// separated by tabs, names as kinless writes them, and a line end; with
// `null_ended`, the names as they are and each field ended by a NUL.
std::string format_entry(const plan_entry& entry, bool null_ended);

// Reads the entries of a plan's text (written by format_entry, either
// form).  False with *error (a message) at the first line that is not an
// entry.
bool parse_plan(std::string_view text, bool null_ended, std::vector<plan_entry>* entries, std::string* error);

// Reads a name as line_form wrote it (quoted as the shell reads it, or as
// it is); false when the text is no such form.
bool parse_line_form(std::string_view text, std::string* name);

// What came of the run, for the summary.
struct fold_counts {
  uint64_t sets = 0;
  uint64_t changed = 0;
  uint64_t freed = 0;
  std::map<std::string, uint64_t> skipped;  // by reason
  uint64_t skipped_total() const;
};

}  // namespace kin
