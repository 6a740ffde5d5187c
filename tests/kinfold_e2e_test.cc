// kinfold end to end: the real program on real trees, standard output,
// standard error and the exit status checked exactly, and the tree checked
// afterwards: which names are gone, which are names of one file, and that
// every content the tree held is still there.  The tables run on the test
// directory's file system and, as root, on a tmpfs too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/scratch.h"

namespace kin_test {
namespace {

// Environment entries that preload FOLD_FAULT_SHIM and hand it its rules in KINFOLD_FAULTS, a
// variable apart from the KIN_FAULTS of tests/io_fault_shim.cc; the rules below also use calls
// that library does not list, such as lease, exchange and dedupe. AddressSanitizer stops a program
// when another library is loaded ahead of its runtime, so that check is turned off. The setting is
// appended, so options already in ASAN_OPTIONS stay in force.
std::vector<std::string> fold_faults(const std::string& rules) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  return {std::string("LD_PRELOAD=") + FOLD_FAULT_SHIM, "KINFOLD_FAULTS=" + rules, "ASAN_OPTIONS=" + asan_options};
}

// Puts the program's path before the arguments and runs it to its end. A test that must act while
// kinfold is still working uses held_run() instead.
Result kinfold(const std::vector<std::string>& args, const Options& options = {}) {
  std::vector<std::string> argv = {KINFOLD_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

// What a name in the tree is: its file (inode), content, times and mode.
struct Seen {
  // Two names with equal inode numbers on one file system are one file. The device is not
  // recorded, so the number alone does not tell files of different mounts apart.
  ino_t ino = 0;
  std::string content;
  // The change time is kept because it cannot be set back by hand: a link made and dropped again,
  // a rename or a chmod shows in it even when content and modification time look the same. That
  // makes a comparison of whole snapshots very strict, and a case whose action is begun and then
  // undone cannot ask for it.
  long long mtime_ns = 0, ctime_ns = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  // Compares all six fields. Comparing two snapshot maps uses this for the values and the names
  // for the keys, so a field added here at once tightens every whole-tree comparison.
  bool operator==(const Seen&) const = default;
};

// Nanoseconds since the epoch in one number. For kOld this is 1000000000 * 1000000000 = 10^18,
// which still fits a signed 64-bit value (about 9.2 * 10^18).
long long ns(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// Every name below `root` (relative), directories with a trailing '/'.
void snapshot_into(const std::string& root, const std::string& rel, std::map<std::string, Seen>* out) {
  // A directory that cannot be opened adds nothing and reports nothing, so a missing tree gives an
  // empty snapshot rather than a failure.
  DIR* d = opendir((root + "/" + rel).c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // The names are gathered and the directory closed before any of them is visited, so the
  // recursion holds one open directory at a time, however deep the tree is.
  closedir(d);
  for (const std::string& n : names) {
    // The top level has an empty rel; without this case its names would begin with a slash and
    // would not match the expected ones, such as t/a.
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat records a symbolic link as itself, so a link to a directory is not walked and a link
    // to a file does not count as a copy of its content. A name that vanished since the listing is
    // left out.
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    Seen s{st.st_ino, "", ns(st.st_mtim), ns(st.st_ctim), st.st_mode, st.st_uid};
    // Only regular files have their bytes read; for directories and links the content stays empty,
    // and a change to them shows in their inode, mode or times.
    if (S_ISREG(st.st_mode)) s.content = read_file(root + "/" + r);
    if (S_ISDIR(st.st_mode)) {
      (*out)[r + "/"] = s;
      // The map key of a directory ends in a slash, but the recursion gets the name without it,
      // since the join above adds one.
      snapshot_into(root, r, out);
    } else {
      (*out)[r] = s;
    }
  }
}

// The root itself has no entry, only what lies below it. A file added directly in the root
// therefore shows as a new name and not as a changed directory time.
std::map<std::string, Seen> snapshot(const std::string& root) {
  std::map<std::string, Seen> out;
  snapshot_into(root, "", &out);
  return out;
}

// The contents of the regular files of a snapshot.
std::set<std::string> contents(const std::map<std::string, Seen>& s) {
  // A set, so copies collapse: a tree with t/a and t/b both holding the same bytes gives one
  // element, and still gives that element after one of them is removed. This is what lets a
  // correct fold pass the loss check.
  std::set<std::string> out;
  for (const auto& [name, seen] : s)
    if (S_ISREG(seen.mode)) out.insert(seen.content);
  return out;
}

// The checks every run must pass: no content lost, no hidden name left.
void expect_no_loss(const std::map<std::string, Seen>& before, const std::map<std::string, Seen>& after) {
  // The check goes one way: each content from before must still be found, while new contents are
  // allowed. It does not say under which name a content survives; check_after() looks at that.
  const std::set<std::string> now = contents(after);
  for (const std::string& c : contents(before)) {
    EXPECT_EQ(now.count(c), 1u) << "lost: " << c;
  }
  for (const auto& [name, seen] : after) {
    // The search covers the whole relative path, so a hidden directory fails as well as a hidden
    // file. Tests that expect leftovers to stay compare snapshots directly instead of coming
    // through here.
    EXPECT_EQ(name.find(".kinfold."), std::string::npos) << name;
  }
}

// The second line of each usage error in the table, after the line that says what was wrong.
const std::string kTry = "Try 'kinfold --help' for more information.\n";
const std::string kDry =
    "kinfold: dry run: nothing was changed; to act, run again with --apply, or write the plan with --plan FILE, "
    "review it, and act on it with --apply --plan FILE\n";

// The last line of a run that got as far as looking for copies. With (true, 1, 1, "0", "4.1 kB")
// it reads "kinfold: sets: 1; files changed: 1; skipped: 0; freed: 4.1 kB"; with false it reads
// "files to change: 1" and "at most 4.1 kB to free". The skipped part is text because a count
// above zero is followed by its reasons in brackets, each with its own count.
std::string summary(bool apply, int sets, int changed, const std::string& skipped, const std::string& bytes) {
  return "kinfold: sets: " + std::to_string(sets) + "; files " + (apply ? "changed: " : "to change: ") +
         std::to_string(changed) + "; skipped: " + skipped + (apply ? "; freed: " : "; at most ") + bytes +
         (apply ? "\n" : " to free\n");
}

// One row of the table. A field left out keeps its default, and for out, err and status that
// default is an expectation too: no output, no message, status 0. The rows use designated
// initializers, which must follow the order of declaration, so moving a field here breaks the rows
// that name it.
struct FoldCase {
  const char* name = "";
  std::vector<TreeEntry> tree = {};
  std::vector<std::pair<std::string, std::string>> links = {};  // {existing, new name}, after the tree
  // Runs after the tree and links are made and before the first snapshot, so what it changes
  // counts as the starting state.
  std::function<void(const std::string& root)> setup = {};
  std::vector<std::string> args = {};
  // Rules for fold_faults(); when empty, the program runs without the preloaded library.
  std::string faults = "";
  std::string out = "";
  std::string err = "";
  int status = 0;
  // Afterwards: names that are gone, and pairs of names of one file.
  std::vector<std::string> gone = {};
  // Each pair must exist and share an inode after the run.
  std::vector<std::pair<std::string, std::string>> one_file = {};
  bool unchanged = false;  // every name, file, content, time and mode as before (directories too)
};

// Gives 0 for a missing name. Two missing names would therefore compare equal, so a check that two
// names are one file must also rule out 0.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Judges the tree after a run against the snapshot taken before it. The checks for lost content
// and hidden names apply to each case; the rest depends on which fields the case fills in.
void check_after(const FoldCase& c, const std::string& root, const std::map<std::string, Seen>& before) {
  std::map<std::string, Seen> after = snapshot(root);
  expect_no_loss(before, after);
  if (c.unchanged) {
    EXPECT_TRUE(before == after) << "the tree changed";
  }
  for (const std::string& g : c.gone) {
    EXPECT_EQ(after.count(g), 0u) << g << " is still there";
  }
  for (const auto& [a, b] : c.one_file) {
    // Without this, a pair in which both names had disappeared would pass the next check as 0 ==
    // 0.
    EXPECT_NE(inode_of(root + "/" + a), 0u) << a;
    EXPECT_EQ(inode_of(root + "/" + a), inode_of(root + "/" + b)) << a << " and " << b << " are not one file";
  }
  // Every name that stays and is not gone holds the content it held.
  for (const auto& [name, seen] : before) {
    // Names that are gone are passed over here, because the gone list and the loss check deal with
    // them. A linked duplicate does come here: its inode is new, but its bytes must be the ones it
    // had.
    if (S_ISREG(seen.mode) && after.count(name) == 1) {
      EXPECT_EQ(after[name].content, seen.content) << name;
    }
  }
}

// Builds one case, runs it and compares everything. Each case gets a directory of its own name
// below base, so the names in the table must be unique and usable as file names.
void run_case(const FoldCase& c, const std::string& base) {
  std::string shown;
  for (const std::string& a : c.args) shown += " " + a;
  SCOPED_TRACE(std::string(c.name) + ": kinfold" + shown + (c.faults.empty() ? "" : " with " + c.faults));
  std::string root = base + "/" + c.name;
  build_tree(root, c.tree);
  for (const auto& [from, to] : c.links) ASSERT_EQ(link((root + "/" + from).c_str(), (root + "/" + to).c_str()), 0);
  if (c.setup) c.setup(root);
  // Taken after links and setup, because both move change times; taken earlier, a case marked
  // unchanged would fail through its own preparation.
  std::map<std::string, Seen> before = snapshot(root);
  // Running inside the root keeps the trees in the arguments relative, so the expected output can
  // say t/a whatever the temporary directory is called.
  Options o{.cwd = root};
  if (!c.faults.empty()) o.env = fold_faults(c.faults);
  Result r = kinfold(c.args, o);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  check_after(c, root, before);
}

// A file system of its own for a test: a tmpfs, mounted while the object
// lives (root only).
class ScopedTmpfs {
 public:
  // Makes the mount point and tries to mount on it. A failure is not reported here: the caller has
  // to ask mounted() before using the directory, which otherwise lies on the file system below.
  explicit ScopedTmpfs(const std::string& where) : where_(where) {
    make_dirs(where);
    mounted_ = mount("kinfold-test", where.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~ScopedTmpfs() {
    // A lazy unmount takes the tree out of view even if something still holds a file in it, so the
    // directory can be removed afterwards.
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// Modification times in seconds. Where files of one tree are alike, the one with kOld is the one
// expected to be kept.
const long long kOld = 1000000000, kNew = 1100000000;

// The expected lines show how the kept file is chosen: --keep-in and --only-in first, then the
// order of the trees, then the oldest modification time, then the name. In
// earlier_tree_before_older_file x/a is kept although y/a is older, because x is given first; in
// link_keeps_the_first_by_name_among_equals the times tie and t/a wins over t/b.
std::vector<FoldCase> table_cases() {
  const std::string same = "same bytes\n";
  // The summary of the commonest outcome, one set with one file changed. The content is only 11
  // bytes, but the amount follows the space a file takes up: 4096 bytes print as 4.1 kB, and two
  // such files as 8.2 kB.
  const std::string S = summary(true, 1, 1, "0", "4.1 kB");
  // In null_ended_entries the length 17 is spelled out because a plain literal would end at its
  // first null: 7 bytes for the action, 4 for t/b and 6 for the name with the line end, nulls
  // included. A fault rule with an empty path, such as "link,,1,EIO", hits the first such call on
  // whatever file. Cases that fail after a name was already moved or linked do not ask for
  // unchanged, since undoing that step still moves change times.
  return {
      {.name = "dry_run_changes_nothing",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}, {"t/c", "other\n"}},
       .args = {"--remove", "t"},
       .out = "remove\tt/b\tt/a\n",
       .err = summary(false, 1, 1, "0", "4.1 kB") + kDry,
       .unchanged = true},
      {.name = "dry_run_link_changes_nothing",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--link", "t"},
       .out = "link\tt/b\tt/a\n",
       .err = summary(false, 1, 1, "0", "4.1 kB") + kDry,
       .unchanged = true},
      {.name = "remove_keeps_the_oldest",
       .tree = {{"t/a", same, kNew}, {"t/b", same, kOld}, {"t/c", same, kNew}},
       .args = {"--remove", "--apply", "t"},
       .out = "remove\tt/a\tt/b\nremove\tt/c\tt/b\n",
       .err = summary(true, 1, 2, "0", "8.2 kB"),
       .gone = {"t/a", "t/c"}},
      {.name = "link_keeps_the_first_by_name_among_equals",
       .tree = {{"t/b", same, kOld}, {"t/a", same, kOld}},
       .args = {"--link", "--apply", "t"},
       .out = "link\tt/b\tt/a\n",
       .err = S,
       .one_file = {{"t/a", "t/b"}}},
      {.name = "earlier_tree_before_older_file",
       .tree = {{"x/a", same, kNew}, {"y/a", same, kOld}},
       .args = {"--remove", "--apply", "x", "y"},
       .out = "remove\ty/a\tx/a\n",
       .err = S,
       .gone = {"y/a"}},
      {.name = "options_anywhere_and_later_tree_kept_by_keep_in",
       .tree = {{"x/a", same, kOld}, {"y/a", same, kNew}, {"keep", "", -1, -1, "y"}},
       .args = {"x", "--remove", "y", "--keep-in", "keep", "--apply"},
       .out = "remove\tx/a\ty/a\n",
       .err = S,
       .gone = {"x/a"}},
      {.name = "only_in_through_a_link",
       .tree = {{"t/a/f", same, kOld}, {"t/b/f", same, kNew}, {"t/c/f", same, kNew}, {"only", "", -1, -1, "t/c"}},
       .args = {"--remove", "--apply", "--only-in", "only", "t"},
       .out = "remove\tt/c/f\tt/a/f\n",
       .err = S,
       .gone = {"t/c/f"}},
      {.name = "keep_in_files_are_never_changed",
       .tree = {{"t/k/1", same, kNew}, {"t/k/2", same, kNew}, {"t/o", same, kOld}},
       .args = {"--remove", "--apply", "--keep-in", "t/k", "t"},
       .out = "remove\tt/o\tt/k/1\n",
       .err = S,
       .gone = {"t/o"}},
      {.name = "names_of_one_file_are_never_acted_on",
       .tree = {{"t/a", same}},
       .links = {{"t/a", "t/b"}},
       .args = {"--remove", "--apply", "t", "t"},
       .err = summary(true, 0, 0, "0", "0 B"),
       .unchanged = true},
      {.name = "empty_files_are_never_acted_on",
       .tree = {{"t/a", ""}, {"t/b", ""}},
       .args = {"--remove", "--apply", "t"},
       .err = summary(true, 0, 0, "0", "0 B"),
       .unchanged = true},
      {.name = "a_file_with_another_name_frees_nothing",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}, {"outside/"}},
       .links = {{"t/b", "outside/b"}},
       .args = {"--remove", "--apply", "t"},
       .out = "remove\tt/b\tt/a\n",
       .err = summary(true, 1, 1, "0", "0 B"),
       .gone = {"t/b"}},
      {.name = "names_with_line_ends_and_dashes",
       .tree = {{"-t/-a\nb", same, kOld}, {"-t/--c", same, kNew}, {"-t/'q", same, kNew}},
       .args = {"--remove", "--apply", "--", "-t"},
       .out = "remove\t-t/'q\t'-t/-a'$'\\n''b'\nremove\t-t/--c\t'-t/-a'$'\\n''b'\n",
       .err = summary(true, 1, 2, "0", "8.2 kB"),
       .gone = {"-t/--c", "-t/'q"}},
      {.name = "null_ended_entries",
       .tree = {{"t/a\nx", same, kOld}, {"t/b", same, kNew}},
       .args = {"-0", "--remove", "t"},
       .out = std::string("remove\0t/b\0t/a\nx\0", 17),
       .err = summary(false, 1, 1, "0", "4.1 kB") + kDry,
       .unchanged = true},
      {.name = "a_symlinked_tree_is_followed_links_inside_are_not",
       .tree = {{"real/a", same, kOld}, {"real/b", same, kNew}, {"t", "", -1, -1, "real"}, {"real/l", "", -1, -1, "a"}},
       .args = {"--remove", "--apply", "t"},
       .out = "remove\tt/b\tt/a\n",
       .err = S,
       .gone = {"real/b"}},
      {.name = "owners_differ",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .setup = [](const std::string& root) { ASSERT_EQ(chown((root + "/t/b").c_str(), 65534, 65534), 0); },
       .args = {"--link", "--apply", "t"},
       .err = "kinfold: skipped t/b: its owner or group differs from the kept file's\n" +
              summary(true, 1, 0, "1 (its owner or group differs from the kept file's: 1)", "0 B"),
       .status = 1,
       .unchanged = true},
      {.name = "modes_differ",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew, 0600}},
       .args = {"--link", "--apply", "t"},
       .err = "kinfold: skipped t/b: its mode differs from the kept file's\n" +
              summary(true, 1, 0, "1 (its mode differs from the kept file's: 1)", "0 B"),
       .status = 1,
       .unchanged = true},
      {.name = "attributes_differ",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .setup =
           [](const std::string& root) {
             // Only t/b gets the attribute, so the two files differ in nothing but that and their
             // times. The error text is shown because some file systems refuse user attributes.
             ASSERT_EQ(setxattr((root + "/t/b").c_str(), "user.kinfold", "1", 1, 0), 0) << strerror(errno);
           },
       .args = {"--link", "--apply", "t"},
       .err = "kinfold: skipped t/b: its ACL or extended attributes differ from the kept file's\n" +
              summary(true, 1, 0, "1 (its ACL or extended attributes differ from the kept file's: 1)", "0 B"),
       .status = 1,
       .unchanged = true},
      {.name = "a_link_that_fails",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--link", "--apply", "t"},
       .faults = "link,,1,EIO",
       .err = "kinfold: skipped t/b: no link to the kept file could be made: Input/output error\n" +
              summary(true, 1, 0, "1 (no link to the kept file could be made: Input/output error: 1)", "0 B"),
       .status = 1,
       .unchanged = true},
      {.name = "exdev",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--link", "--apply", "t"},
       .faults = "link,,1,EXDEV",
       .err = "kinfold: skipped t/b: no link to the kept file could be made: Invalid cross-device link\n" +
              summary(true, 1, 0, "1 (no link to the kept file could be made: Invalid cross-device link: 1)", "0 B"),
       .status = 1,
       .unchanged = true},
      {.name = "an_exchange_that_fails",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--link", "--apply", "t"},
       .faults = "exchange,,1,EINVAL",
       .err = "kinfold: skipped t/b: the exchange of names was refused: Invalid argument\n" +
              summary(true, 1, 0, "1 (the exchange of names was refused: Invalid argument: 1)", "0 B"),
       .status = 1},
      {.name = "an_unlink_that_fails_after_the_exchange",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--link", "--apply", "t"},
       .faults = "unlink,,1,EIO",
       .err = "kinfold: skipped t/b: it could not be removed: Input/output error\n" +
              summary(true, 1, 0, "1 (it could not be removed: Input/output error: 1)", "0 B"),
       .status = 1},
      {.name = "a_rename_that_fails",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--remove", "--apply", "t"},
       .faults = "rename,,1,EPERM",
       .err = "kinfold: skipped t/b: it could not be renamed: Operation not permitted\n" +
              summary(true, 1, 0, "1 (it could not be renamed: Operation not permitted: 1)", "0 B"),
       .status = 1,
       .unchanged = true},
      {.name = "a_remove_that_fails_is_renamed_back",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--remove", "--apply", "t"},
       .faults = "unlink,,1,EIO",
       .err = "kinfold: skipped t/b: it could not be removed: Input/output error\n" +
              summary(true, 1, 0, "1 (it could not be removed: Input/output error: 1)", "0 B"),
       .status = 1},
      {.name = "emlink_keeps_the_next_file_for_the_rest",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kOld + 1}, {"t/c", same, kOld + 2}},
       .args = {"--link", "--apply", "t"},
       .faults = "link,,1,EMLINK",
       .out = "link\tt/c\tt/b\n",
       .err = "kinfold: t/a has as many links as it may have: t/b is kept for the rest of its set\n" + S,
       .one_file = {{"t/b", "t/c"}}},
      {.name = "a_lease_refused_skips",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--remove", "--apply", "t"},
       .faults = "lease,t/b,1,EAGAIN",
       .err = "kinfold: skipped t/b: it is open for writing elsewhere\n" +
              summary(true, 1, 0, "1 (it is open for writing elsewhere: 1)", "0 B"),
       .status = 1,
       .unchanged = true},
      {.name = "a_kept_file_that_fails_leaves_the_set_alone",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}, {"t/c", same, kNew}},
       .args = {"--remove", "--apply", "t"},
       .faults = "lease,t/a,1,EAGAIN",
       .err = "kinfold: set of t/a left alone: the kept file t/a: it is open for writing elsewhere\n"
              "kinfold: skipped t/b: its kept file failed a check\n"
              "kinfold: skipped t/c: its kept file failed a check\n" +
              summary(true, 1, 0, "2 (its kept file failed a check: 2)", "0 B"),
       .status = 1,
       .unchanged = true},
      {.name = "sigint_during_a_link_finishes_it",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}, {"t/c", same, kNew}},
       .args = {"--link", "--apply", "t"},
       .faults = "link,,1,SIGINT",
       .status = 128 + SIGINT,
       .one_file = {{"t/a", "t/b"}}},
      {.name = "sigint_during_an_exchange_finishes_it",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--link", "--apply", "t"},
       .faults = "exchange,,1,SIGINT",
       .status = 128 + SIGINT,
       .one_file = {{"t/a", "t/b"}}},
      {.name = "sigterm_during_an_unlink_finishes_it",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--remove", "--apply", "t"},
       .faults = "unlink,,1,SIGTERM",
       .status = 128 + SIGTERM,
       .gone = {"t/b"}},
      {.name = "sigint_during_a_failed_remove_undoes_it",
       .tree = {{"t/a", same, kOld}, {"t/b", same, kNew}},
       .args = {"--remove", "--apply", "t"},
       .faults = "rename,,1,SIGINT;unlink,,1,EIO",
       .status = 128 + SIGINT,
       .unchanged = false},
      {.name = "usage_no_action",
       .tree = {{"t/"}},
       .args = {"t"},
       .err = "kinfold: one of --clone, --link and --remove is needed\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "usage_two_actions",
       .tree = {{"t/"}},
       .args = {"--link", "--remove", "t"},
       .err = "kinfold: only one of --clone, --link and --remove may be given\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "usage_unknown",
       .tree = {{"t/"}},
       .args = {"--link", "-x", "t"},
       .err = "kinfold: unknown option '-x'\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "usage_unknown_long",
       .tree = {{"t/"}},
       .args = {"--link", "--lnk", "t"},
       .err = "kinfold: unknown option '--lnk'\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "usage_value_to_an_option_without",
       .tree = {{"t/"}},
       .args = {"--link", "--apply=yes", "t"},
       .err = "kinfold: option '--apply' takes no value\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "usage_value_to_null",
       .tree = {{"t/"}},
       .args = {"--link", "--null=1", "t"},
       .err = "kinfold: option '--null' takes no value\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "usage_plan_twice",
       .tree = {{"t/"}},
       .args = {"--link", "--plan", "a", "--plan=b", "t"},
       .err = "kinfold: --plan may be given once\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "usage_keep_in_needs_a_value",
       .tree = {{"t/"}},
       .args = {"--link", "t", "--keep-in"},
       .err = "kinfold: option '--keep-in' needs a value\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "usage_no_tree",
       .args = {"--link"},
       .err = "kinfold: no TREE to fold\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "usage_plan_needs_a_value",
       .tree = {{"t/"}},
       .args = {"--link", "t", "--plan"},
       .err = "kinfold: option '--plan' needs a value\n" + kTry,
       .status = 2,
       .unchanged = true},
      {.name = "a_tree_that_is_missing",
       .args = {"--link", "nothing"},
       .err = "kinfold: nothing: No such file or directory\n",
       .status = 2},
  };
}

// All cases share one temporary directory, each in its own subdirectory, so one that fails does
// not disturb the tree of the next.
TEST(Kinfold, CasesOnTheTestFileSystem) {
  ScopedTempDir dir;
  for (const FoldCase& c : table_cases()) run_case(c, dir.path());
}

TEST(Kinfold, CasesOnTmpfs) {
  if (!running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScopedTempDir dir;
  // Declared after dir and so destroyed before it: the tmpfs is unmounted first, and then the
  // temporary directory can be deleted.
  ScopedTmpfs fs(dir / "fs");
  if (!fs.mounted()) GTEST_SKIP() << "no tmpfs: " << strerror(errno);
  for (const FoldCase& c : table_cases()) {
    if (std::string(c.name) == "attributes_differ") continue;  // tmpfs keeps no user attributes before 6.6
    run_case(c, dir / "fs");
  }
}

TEST(Kinfold, VersionAndHelp) {
  Result v = kinfold({"--version"});
  EXPECT_EQ(v.out, "kinfold (kinscan) 1.0.0\n");
  EXPECT_EQ(v.status, 0);
  Result h = kinfold({"--help"});
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix without pinning down the rest of the help text.
  EXPECT_EQ(h.out.rfind("Usage: kinfold --clone|--link|--remove [OPTION]... TREE...\n", 0), 0u);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.status, 0);
  // Help that could not be written must count as trouble and not end with status 0.
  Result closed = kinfold({"--help"}, {.out = Sink::full_device});
  EXPECT_EQ(closed.status, 2);
}

// Runs kinfold held at a fault rule's SIGSTOP, calls `meanwhile`, lets it
// go on and returns what it did.
Result held_run(const std::vector<std::string>& args, const std::string& root, const std::string& rules,
                const std::function<void()>& meanwhile) {
  std::vector<std::string> argv = {KINFOLD_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // Started as a Child and not through run(), because the test needs the process id while the
  // program is still going.
  Child child(argv, {.cwd = root, .env = fold_faults(rules)});
  // Polls for up to 2000 * 5 ms = 10 s, and leaves as soon as the process is seen to be stopped.
  for (int i = 0; i < 2000 && !stopped(child.pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A check that lets the function go on: it returns a value, so a fatal assertion cannot be used,
  // and the child still has to be continued and collected.
  EXPECT_TRUE(stopped(child.pid())) << "never held";
  meanwhile();
  // A stopped process cannot run to its exit, so this must come before finish().
  kill(child.pid(), SIGCONT);
  return child.finish();
}

// The hardest change to notice: the new bytes have the same length and the modification time is
// put back, so size and time both say that nothing happened.
TEST(Kinfold, AFileChangedAfterItsComparisonWithSameSizeAndTimeIsSkipped) {
  for (const char* mode : {"--remove", "--link"}) {
    SCOPED_TRACE(mode);
    ScopedTempDir dir;
    build_tree(dir.path(), {{"t/a", "same bytes\n", kOld}, {"t/b", "same bytes\n", kNew}});
    // The run is held at its lease on t/b, when the files have been compared but t/b has not yet
    // been acted on.
    Result r = held_run({mode, "--apply", "t"}, dir.path(), "lease,t/b,1,SIGSTOP", [&] {
      // Again 11 bytes, so the size stays equal.
      write_file(dir / "t/b", "SAME BYTES\n");
      // Puts back the time that the write moved. The change time cannot be put back this way and
      // stays as a trace of the write.
      set_mtime(dir / "t/b", kNew);
    });
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kinfold: skipped t/b: it changed since it was compared\n" +
                         summary(true, 1, 0, "1 (it changed since it was compared: 1)", "0 B"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "t/b"), "SAME BYTES\n");
    EXPECT_EQ(read_file(dir / "t/a"), "same bytes\n");
  }
}

// The replacement holds the very same bytes, so a check of content alone would let it pass; what
// differs is that the name now leads to another file.
TEST(Kinfold, AFileReplacedByAnotherIsSkipped) {
  ScopedTempDir dir;
  build_tree(dir.path(), {{"t/a", "same bytes\n", kOld}, {"t/b", "same bytes\n", kNew}, {"new", "same bytes\n"}});
  Result r = held_run({"--remove", "--apply", "t"}, dir.path(), "lease,t/a,1,SIGSTOP",
                      [&] { ASSERT_EQ(rename((dir / "new").c_str(), (dir / "t/b").c_str()), 0); });
  EXPECT_EQ(r.out, "");
  // The file compared lost its name to the new one: its change time moved.
  EXPECT_EQ(r.err, "kinfold: skipped t/b: it changed since it was compared\n" +
                       summary(true, 1, 0, "1 (it changed since it was compared: 1)", "0 B"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "t/b"), "same bytes\n");
  // The exact listing also shows that no hidden name was left behind by the skipped action.
  EXPECT_EQ(list_dir(dir / "t"), (std::vector<std::string>{"a", "b"}));
}

TEST(Kinfold, AFolderReplacedByALinkIsNotFollowed) {
  ScopedTempDir dir;
  // Two sets: held at the first one's action, the second one's folder is
  // replaced by a link to a folder outside the tree that holds a copy.
  build_tree(dir.path(), {{"t/1a", "one\n", kOld},
                          {"t/1b", "one\n", kNew},
                          {"t/2a", "two\n", kOld},
                          {"t/d/2b", "two\n", kNew},
                          {"elsewhere/2b", "two\n", kNew}});
  Result r = held_run({"--remove", "--apply", "t"}, dir.path(), "lease,t/1a,1,SIGSTOP", [&] {
    ASSERT_EQ(rename((dir / "t/d").c_str(), (dir / "moved").c_str()), 0);
    // A relative target is resolved from the folder the link lies in, here t, so it leads to
    // elsewhere directly below the root. Following it would find a 2b with the right bytes in a
    // place the run was not given.
    ASSERT_EQ(symlink("../elsewhere", (dir / "t/d").c_str()), 0);
  });
  // The set being worked on at the time is still finished; only the set with the replaced folder
  // is skipped, hence 2 sets, 1 change and 1 skip.
  EXPECT_EQ(r.out, "remove\tt/1b\tt/1a\n");
  EXPECT_EQ(r.err, "kinfold: skipped t/d/2b: its folder is now reached through a symbolic link\n" +
                       summary(true, 2, 1, "1 (its folder is now reached through a symbolic link: 1)", "4.1 kB"));
  EXPECT_EQ(r.status, 1);
  // Both files that could be mistaken for t/d/2b survive: the one the link leads to and the
  // original in its moved folder.
  EXPECT_EQ(read_file(dir / "elsewhere/2b"), "two\n");
  EXPECT_EQ(read_file(dir / "moved/2b"), "two\n");
}

TEST(Kinfold, AFileOpenForWritingIsSkipped) {
  ScopedTempDir dir;
  build_tree(dir.path(), {{"t/a", "same bytes\n", kOld}, {"t/b", "same bytes\n", kNew}});
  // Held open for the whole run. Linux grants no read lease on a file that someone has open for
  // writing, so this brings about for real what the table imitates with an EAGAIN fault.
  kin::unique_fd writer(open((dir / "t/b").c_str(), O_WRONLY));
  ASSERT_GE(writer.get(), 0);
  Result r = kinfold({"--link", "--apply", "t"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, "kinfold: skipped t/b: it is open for writing elsewhere\n" +
                       summary(true, 1, 0, "1 (it is open for writing elsewhere: 1)", "0 B"));
  EXPECT_EQ(r.status, 1);
  // Different inodes show that no link was made, in spite of equal bytes.
  EXPECT_NE(inode_of(dir / "t/a"), inode_of(dir / "t/b"));
}

// Run as an ordinary user: a copy that someone else owns takes no lease
// from this user, and one in a folder this user may not write cannot be
// renamed; both are skipped and stay.
TEST(Kinfold, FilesOfOthersAreSkippedForAnOrdinaryUser) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to make files of another user";
  ScopedTempDir dir;
  build_tree(dir.path(), {{"t/a", "same bytes\n", kOld}, {"t/theirs", "same bytes\n", kNew},
                          {"t/ro/b", "same bytes\n", kNew}});
  // What is left out matters as much as what is given. t/theirs stays with root while its folder t
  // is handed over, so only the lease can stop that file. t/ro stays with root while t/ro/b is
  // handed over, so the lease is possible and the rename is what fails.
  for (const char* p : {"t", "t/a", "t/ro/b"}) give_to_unprivileged(dir / p);
  auto before = snapshot(dir.path());
  Result r = kinfold({"--remove", "--apply", "t"}, {.cwd = dir.path(), .as_unprivileged = true});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kinfold: skipped t/ro/b: it could not be renamed: Permission denied\n"
            "kinfold: skipped t/theirs: no read lease could be held on it: Permission denied\n" +
                summary(true, 1, 0,
                        "2 (it could not be renamed: Permission denied: 1; no read lease could be held on it: "
                        "Permission denied: 1)",
                        "0 B"));
  EXPECT_EQ(r.status, 1);
  // The comparison includes change times, so neither file was renamed even for a moment.
  EXPECT_TRUE(snapshot(dir.path()) == before);
}

// Sets or clears an inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL); false
// where the file system has none.
bool set_inode_flag(const std::string& path, int flag, bool on) {
  // Reading is enough for both requests below, and an immutable file could not be opened for
  // writing when its flag is to be cleared.
  kin::unique_fd fd(open(path.c_str(), O_RDONLY));
  int flags = 0;
  // The present flags are read first and only one bit is altered, because the set request replaces
  // the whole word and would otherwise drop flags the file system has put there.
  if (fd.get() < 0 || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | flag) : (flags & ~flag);
  return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST(Kinfold, ImmutableAndAppendOnlyFilesAreNeverKeptNorChanged) {
  if (!running_as_root()) GTEST_SKIP() << "inode flags need root";
  for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    for (const char* mode : {"--remove", "--link"}) {
      SCOPED_TRACE(std::string(mode) + (flag == FS_IMMUTABLE_FL ? " immutable" : " append-only"));
      ScopedTempDir dir;
      // t/a is the oldest and would normally be kept, and t/d would normally be changed; both get
      // the flag. That leaves t/b as the next oldest to keep and t/c as the one file to act on.
      build_tree(dir.path(), {{"t/a", "same\n", kOld}, {"t/b", "same\n", kOld + 1}, {"t/c", "same\n", kNew},
                              {"t/d", "same\n", kNew}});
      if (!set_inode_flag(dir / "t/a", flag, true) || !set_inode_flag(dir / "t/d", flag, true))
        GTEST_SKIP() << "no inode flags here";
      // Taken with the flags already set, since setting one moves the change time.
      auto before = snapshot(dir.path());
      Result r = kinfold({mode, "--apply", "t"}, {.cwd = dir.path()});
      auto after = snapshot(dir.path());
      // Cleared only after the second snapshot, for the same reason, and before the checks, so
      // that the temporary directory can be deleted whatever they find.
      set_inode_flag(dir / "t/a", flag, false);
      set_inode_flag(dir / "t/d", flag, false);
      // The oldest is passed over for keeping, and neither flagged file changes.
      EXPECT_EQ(r.out, std::string(mode).substr(2) + "\tt/c\tt/b\n");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(after["t/a"] == before["t/a"]);
      EXPECT_TRUE(after["t/d"] == before["t/d"]);
    }
  }
}

// There are two sets, so a run that ignored the failed output would remove two files. Status 2
// with one change in the summary shows that it stopped in between.
TEST(Kinfold, AClosedOutputStopsTheRun) {
  ScopedTempDir dir;
  build_tree(dir.path(), {{"t/a", "one\n", kOld}, {"t/b", "one\n", kNew}, {"t/c", "two\n", kOld}, {"t/d", "two\n", kNew}});
  Result r = kinfold({"--remove", "--apply", "t"}, {.cwd = dir.path(), .out = Sink::closed_pipe});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, summary(true, 1, 1, "0", "4.1 kB"));
  // The first action was done; the run stopped before the second.
  EXPECT_EQ(list_dir(dir / "t").size(), 3u);
}

// Each case kills a run at a chosen call, looks at what is left, and lets a dry run and then a
// real run deal with it.
TEST(Kinfold, LeftoversOfAKilledRunAreFinishedOrUndone) {
  const struct {
    const char* mode;
    const char* kill_at;
    const char* out;  // of the run after
  } cases[] = {
      // The new link is dropped, then the duplicate is linked.
      {"--link", "exchange", "link\tt/b\tt/a\n"},
      // The exchange was made: the duplicate, under the hidden name, goes.
      {"--link", "unlink", ""},
      // The duplicate gets its name back, then is removed.
      {"--remove", "unlink", "remove\tt/b\tt/a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " killed at " + c.kill_at);
    ScopedTempDir dir;
    build_tree(dir.path(), {{"t/a", "same bytes\n", kOld}, {"t/b", "same bytes\n", kNew}});
    auto before = snapshot(dir.path());
    // SIGKILL cannot be caught, so the program gets no chance to tidy up. The empty path makes the
    // first call of that kind the place where it dies.
    Result killed = kinfold({c.mode, "--apply", "t"}, {.cwd = dir.path(), .env = fold_faults(std::string(c.kill_at) + ",,1,SIGKILL")});
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    std::vector<std::string> left = list_dir(dir / "t");
    // When linking, the hidden name stands beside a and b, which makes three names. When removing,
    // b itself was renamed to the hidden name, which leaves two.
    ASSERT_EQ(left.size(), std::string(c.mode) == "--remove" ? 2u : 3u);
    // A dry run says what is left and changes nothing.
    auto killed_state = snapshot(dir.path());
    // The letter tells the action, r for remove and l for link, and the end is the name it belongs
    // to: .kinfold.r.b or .kinfold.l.b.
    std::string hidden = std::string(".kinfold.") + (std::string(c.mode) == "--remove" ? "r" : "l") + ".b";
    Result dry = kinfold({c.mode, "t"}, {.cwd = dir.path()});
    EXPECT_EQ(dry.status, 1);
    EXPECT_NE(dry.err.find("skipped t/" + hidden + ": left by an interrupted run"), std::string::npos) << dry.err;
    EXPECT_TRUE(snapshot(dir.path()) == killed_state);
    Result again = kinfold({c.mode, "--apply", "t"}, {.cwd = dir.path()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, c.out);
    // Measured against the tree before the killed run, so it covers both runs together, and it
    // also fails if the hidden name is still there.
    expect_no_loss(before, snapshot(dir.path()));
    if (std::string(c.mode) == "--link") {
      EXPECT_EQ(inode_of(dir / "t/a"), inode_of(dir / "t/b"));
    } else {
      EXPECT_EQ(list_dir(dir / "t"), std::vector<std::string>{"a"});
    }
  }
}

// Hidden names that cannot be settled safely stay as they are, said so.
TEST(Kinfold, LeftoversThatCannotBeSettledStay) {
  const struct {
    const char* name;
    std::vector<TreeEntry> tree;
    const char* why;
  } cases[] = {
      {"a link beside a file of other bytes",
       {{"t/x", "mine\n"}, {"t/.kinfold.l.x", "other\n"}},
       "left as it is: its bytes differ from x's"},
      {"a removed name whose name is taken again",
       {{"t/x", "new\n"}, {"t/.kinfold.r.x", "old\n"}},
       "left as it is: x exists again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    build_tree(dir.path(), c.tree);
    auto before = snapshot(dir.path());
    // One tree serves all three modes, which works because none of them may change it; a change by
    // one would show in its own comparison.
    for (const char* mode : {"--link", "--remove", "--clone"}) {
      Result r = kinfold({mode, "--apply", "t"}, {.cwd = dir.path()});
      // The hidden name is the second entry in both trees, an order that cases added here must
      // keep.
      std::string hidden = c.tree[1].path;
      EXPECT_EQ(r.err, "kinfold: skipped " + hidden + ": " + c.why + "\n" +
                           summary(true, 0, 0, "1 (" + std::string(c.why) + ": 1)", "0 B"));
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(snapshot(dir.path()) == before);
    }
  }
  // One settled beside one left: the walk after the settling counts the
  // one left once.
  ScopedTempDir dir;
  // z does not exist, so .kinfold.r.z can be given its name back, while .kinfold.l.x differs from
  // x and has to stay. Settling z leads to another walk of the tree, and the skip count of 1 shows
  // that the file left over is not counted again.
  build_tree(dir.path(), {{"t/x", "mine\n"}, {"t/.kinfold.l.x", "other\n"}, {"t/.kinfold.r.z", "zed\n"}});
  Result r = kinfold({"--remove", "--apply", "t"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, "kinfold: skipped t/.kinfold.l.x: left as it is: its bytes differ from x's\n"
                   "kinfold: t/.kinfold.r.z: left by an interrupted run: put back as z\n" +
                       summary(true, 0, 0, "1 (left as it is: its bytes differ from x's: 1)", "0 B"));
  EXPECT_EQ(read_file(dir / "t/z"), "zed\n");
}

TEST(Kinfold, APlanIsReplayedOnlyWhereItStillHolds) {
  ScopedTempDir dir;
  build_tree(dir.path(), {{"t/a", "one\n", kOld}, {"t/b", "one\n", kNew}, {"t/c", "two\n", kOld}, {"t/d", "two\n", kNew}});
  Result dry = kinfold({"--remove", "--plan", "p", "t"}, {.cwd = dir.path()});
  // With --plan the actions go to the file and not to standard output.
  EXPECT_EQ(dry.out, "");
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(read_file(dir / "p"), "remove\tt/b\tt/a\nremove\tt/d\tt/c\n");
  // After the review the tree changes: d is another file now, and a new copy appears.
  write_file(dir / "t/d", "TWO\n");
  // A third copy of the content of t/a, made newer than t/b so that t/a is still the one to keep.
  // It is a valid change that the plan does not know, so it is only reported.
  write_file(dir / "t/e", "one\n");
  set_mtime(dir / "t/e", kNew + 5);
  Result r = kinfold({"--remove", "--apply", "--plan", "p", "t"}, {.cwd = dir.path()});
  // Of the two planned lines only the first still holds: t/b is removed, while t/d no longer
  // equals t/c and is skipped.
  EXPECT_EQ(r.out, "remove\tt/b\tt/a\n");
  EXPECT_EQ(r.err,
            "kinfold: skipped t/d: its plan entry no longer holds (the files changed since the plan was made)\n" +
                summary(true, 1, 1, "1 (its plan entry no longer holds (the files changed since the plan was made): 1)",
                        "4.1 kB") +
                "kinfold: 1 changes found now are not in the plan and were not made\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(list_dir(dir / "t"), (std::vector<std::string>{"a", "c", "d", "e"}));
  // A plan of another action, or one that is not a plan, is trouble.
  Result other = kinfold({"--link", "--apply", "--plan", "p", "t"}, {.cwd = dir.path()});
  // The action in the plan has to agree with the one on the command line, or the whole run is
  // refused with status 2.
  EXPECT_EQ(other.err, "kinfold: plan p: it is a plan to remove, not to link\n");
  EXPECT_EQ(other.status, 2);
  // The fields are separated by spaces instead of tabs, so the line cannot be read as an action
  // and two names.
  write_file(dir / "q", "remove t/e t/a\n");
  Result bad = kinfold({"--remove", "--apply", "--plan", "q", "t"}, {.cwd = dir.path()});
  EXPECT_EQ(bad.err, "kinfold: plan q: line 1 is not an action and two names, separated by tabs\n");
  EXPECT_EQ(bad.status, 2);
  Result missing = kinfold({"--remove", "--apply", "--plan", "none", "t"}, {.cwd = dir.path()});
  EXPECT_EQ(missing.err, "kinfold: plan none: No such file or directory\n");
  EXPECT_EQ(missing.status, 2);
  // The same names as after the replay: none of the three refused runs touched the tree.
  EXPECT_EQ(list_dir(dir / "t"), (std::vector<std::string>{"a", "c", "d", "e"}));
}

// Three ways to fail: the device opens but takes no data, the folder does not exist, and the name
// is a directory.
TEST(Kinfold, APlanThatCannotBeWrittenIsTrouble) {
  const struct {
    const char* plan;
    const char* why;
  } cases[] = {
      {"/dev/full", "No space left on device"},
      {"missing/p", "No such file or directory"},
      {"t", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    ScopedTempDir dir;
    build_tree(dir.path(), {{"t/a", "one\n", kOld}, {"t/b", "one\n", kNew}});
    auto before = snapshot(dir.path());
    Result r = kinfold({"--remove", "--plan", c.plan, "t"}, {.cwd = dir.path()});
    EXPECT_EQ(r.out, "");
    // The failure is told first, and the summary of the dry run still follows; status 2 is what
    // tells a script that there is no plan to use.
    EXPECT_EQ(r.err, std::string("kinfold: plan ") + c.plan + " not written: " + c.why + "\n" +
                         summary(false, 1, 1, "0", "4.1 kB") +
                         "kinfold: dry run: nothing was changed; review the plan, then act on it with --apply --plan "
                         "FILE\n");
    EXPECT_EQ(r.status, 2);
    // The plan names are relative to this directory, so the comparison also shows that no folder
    // or partial plan was created in it.
    EXPECT_TRUE(snapshot(dir.path()) == before);
  }
}

TEST(Kinfold, APlanWithOddNamesReadsBack) {
  for (bool null_ended : {false, true}) {
    SCOPED_TRACE(null_ended ? "-0" : "lines");
    ScopedTempDir dir;
    // The kept name holds a tab and a line end, the two characters that separate fields and
    // entries in the line form. The others bring a quote, a space, a dollar sign, a leading dash
    // and a control byte.
    build_tree(dir.path(), {{"t/a\tb\nc", "one\n", kOld}, {"t/'x $y", "one\n", kNew}, {"t/-z\x01", "one\n", kNew}});
    // Both runs get the same form, since the plan is written by one and read by the other.
    std::vector<std::string> opt = null_ended ? std::vector<std::string>{"-0"} : std::vector<std::string>{};
    std::vector<std::string> dry_args = opt, apply_args = opt;
    dry_args.insert(dry_args.end(), {"--link", "--plan", "p", "t"});
    apply_args.insert(apply_args.end(), {"--link", "--apply", "--plan", "p", "t"});
    EXPECT_EQ(kinfold(dry_args, {.cwd = dir.path()}).status, 0);
    Result r = kinfold(apply_args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The second run prints exactly the bytes of the plan, so each name came through writing and
    // reading unharmed and each entry was carried out.
    EXPECT_EQ(r.out, read_file(dir / "p"));
    EXPECT_EQ(inode_of(dir / "t/a\tb\nc"), inode_of(dir / "t/'x $y"));
    EXPECT_EQ(inode_of(dir / "t/a\tb\nc"), inode_of(dir / "t/-z\x01"));
  }
}

// Views of a tree through a mount: a bind mount shows the same files (one
// device and inode), bindfs shows them through FUSE under another device.
// Neither is ever a copy to remove or link: the names of one file through
// two mounts make no set at all.
TEST(Kinfold, ViewsOfATreeAreNeverCopies) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  ScopedTempDir dir;
  build_tree(dir.path(), {{"t/real/a", "only copy\n", kOld}, {"t/view/"}, {"t/fuse/"}});
  // From here on t/real/a and t/view/a are the same file, and t/view/a going away would take the
  // only copy with it.
  ASSERT_EQ(mount((dir / "t/real").c_str(), (dir / "t/view").c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string where;
    // The object is declared after dir and so is destroyed first. If the view were still mounted
    // when the temporary directory is deleted, the deletion would reach the real files through it.
    ~Unmount() { umount2(where.c_str(), MNT_DETACH); }
  } bind{dir / "t/view"};
  for (const char* mode : {"--remove", "--link", "--clone"}) {
    SCOPED_TRACE(mode);
    Result r = kinfold({mode, "--apply", "t"}, {.cwd = dir.path()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, summary(true, 0, 0, "0", "0 B"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "t/real/a"), "only copy\n");
  }
  // The bind part above has already been checked by now; only the FUSE part is skipped where its
  // tools or device are missing.
  if (system("command -v bindfs >/dev/null 2>&1") != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "no bindfs or /dev/fuse";
  std::string cmd = "bindfs '" + (dir / "t/real") + "' '" + (dir / "t/fuse") + "' 2>/dev/null";
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "bindfs could not mount";
  struct FuseUnmount {
    std::string where;
    // Destroyed before the bind view, in reverse order of creation, and likewise before the
    // directory is deleted.
    ~FuseUnmount() { umount2(where.c_str(), MNT_DETACH); }
  } fuse{dir / "t/fuse"};
  // Either order of the trees: the view first, or the real files first.
  for (const std::vector<std::string>& trees :
       {std::vector<std::string>{"t/fuse", "t/real"}, std::vector<std::string>{"t/real", "t/fuse"}}) {
    for (const char* mode : {"--remove", "--link", "--clone"}) {
      SCOPED_TRACE(std::string(mode) + " " + trees[0]);
      std::vector<std::string> args = {mode, "--apply", trees[0], trees[1]};
      Result r = kinfold(args, {.cwd = dir.path()});
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, summary(true, 0, 0, "0", "0 B"));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(dir / "t/real/a"), "only copy\n");
      // Reading the file back proves that its content is there; the listing adds that no second or
      // hidden name appeared beside it.
      EXPECT_EQ(list_dir(dir / "t/real"), std::vector<std::string>{"a"});
    }
  }
  // A real copy in the tree is acted on once, through one mount: the
  // first tree's.  Through bindfs the safe rename is refused (FUSE takes no
  // RENAME_NOREPLACE): skipped, with its reason, and the view's other name
  // of it is not tried again.  Through the real tree it goes.
  write_file(dir / "t/real/b", "only copy\n");
  // Newer than t/real/a, so b is the duplicate in whichever view the pair is found.
  set_mtime(dir / "t/real/b", kOld + 10);
  Result r = kinfold({"--remove", "--apply", "t/fuse", "t/real"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("kinfold: skipped t/fuse/b: it could not be renamed: "), std::string::npos) << r.err;
  // The same file under its other name must not turn up in the messages, or it would have been
  // tried twice.
  EXPECT_EQ(r.err.find("t/real/b"), std::string::npos) << r.err;
  EXPECT_EQ(list_dir(dir / "t/real"), (std::vector<std::string>{"a", "b"}));
  // With the real tree first, the same copy is renamed and removed through the real file system
  // and the run succeeds.
  r = kinfold({"--remove", "--apply", "t/real", "t/fuse"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "remove\tt/real/b\tt/real/a\n");
  EXPECT_EQ(list_dir(dir / "t/real"), std::vector<std::string>{"a"});
  EXPECT_EQ(read_file(dir / "t/real/a"), "only copy\n");
}

}  // namespace
}  // namespace kin_test

namespace kin_test {
namespace {

// A file system on a loop image, mounted while the object lives.
class ScopedLoopFs {
 public:
  // Makes an image file, formats it and mounts it. The constructor does not fail: when a step does
  // not work, mounted() stays false and why() gives a reason to print.
  ScopedLoopFs(const std::string& dir, const std::string& mkfs) : image_(dir + "/image"), where_(dir + "/fs") {
    make_dirs(where_);
    // The command up to its first space is the program to look for: "mkfs.btrfs -q -f" gives
    // mkfs.btrfs.
    std::string tool = mkfs.substr(0, mkfs.find(' '));
    if (system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = tool + " is missing";
      return;
    }
    // Each step needs the one before it, and the chain stops at the first that fails, so nothing
    // is mounted from an image that was not formatted.
    if (truncate_image() && system((mkfs + " '" + image_ + "' >/dev/null 2>&1").c_str()) == 0 &&
        system(("mount -o loop '" + image_ + "' '" + where_ + "' 2>/dev/null").c_str()) == 0) {
      mounted_ = true;
    } else if (why_.empty()) {
      why_ = "no loop device could be mounted";
    }
  }
  // A plain unmount is tried first; the lazy one is the fallback for a file system that is still
  // busy.
  ~ScopedLoopFs() {
    // A loop mount detaches its device when it is unmounted.
    if (mounted_) umount2(where_.c_str(), 0) == 0 || umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return where_; }

 private:
  bool truncate_image() {
    kin::unique_fd fd(open(image_.c_str(), O_CREAT | O_WRONLY, 0600));
    // 320 * 2^20 = 335544320 bytes. Extending the file this way writes no data, so the image takes
    // up room only as the file system on it is filled.
    return fd.get() >= 0 && ftruncate(fd.get(), 320LL << 20) == 0;
  }
  std::string image_, where_, why_;
  bool mounted_ = false;
};

// The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes in each
// run. Different seeds give files of one size with different content, as the clone test needs for
// the file that must stay unshared.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Whether filefrag -v shows every extent of the file as shared.
bool extents_shared(const std::string& path) {
  // grep counts the output lines with the word shared, and one such line is enough for true. If
  // filefrag is missing or fails, the count is 0 and the answer is false.
  std::string cmd = "filefrag -v '" + path + "' 2>/dev/null | grep -c shared";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  int n = 0;
  bool read = fscanf(p, "%d", &n) == 1;
  pclose(p);
  return read && n > 0;
}

TEST(KinfoldClone, SharesExtentsAndKeepsEverythingElse) {
  if (!running_as_root()) GTEST_SKIP() << "loop devices need root";
  for (const char* mkfs : {"mkfs.btrfs -q -f", "mkfs.xfs -q -f -m reflink=1"}) {
    SCOPED_TRACE(mkfs);
    ScopedTempDir dir;
    ScopedLoopFs fs(dir.path(), mkfs);
    if (!fs.mounted()) {
      std::printf("skipped %s: %s\n", mkfs, fs.why().c_str());
      // Goes on to the next file system; GTEST_SKIP would leave the whole test and drop the one
      // after it.
      continue;
    }
    const std::string root = fs.path();
    // Two copies of 3000000 bytes beside the kept file make the 6.0 MB of the summaries below. The
    // bytes of d differ, so it belongs to no set.
    const std::string a = random_bytes(3000000, 1), d = random_bytes(3000000, 2);
    // Each copy written on its own: nothing shared yet.
    build_tree(root, {{"t/a", a, kOld}, {"t/b", a, kNew, 0600}, {"t/c", a, kNew}, {"t/d", d, kOld}});
    // Another owner, on top of mode 0600 above, would make --link skip t/b. Cloning leaves each
    // file its own inode, so neither may get in its way.
    ASSERT_EQ(chown((root + "/t/b").c_str(), 65534, 65534), 0);
    // Writes the data out, so that the files have real extents on disk before filefrag and kinfold
    // look at them.
    sync();
    // Checked first, because files that shared extents from the start would let the later checks
    // pass without any work done.
    ASSERT_FALSE(extents_shared(root + "/t/b"));
    auto before = snapshot(root);
    Result dry = kinfold({"--clone", "t"}, {.cwd = root});
    EXPECT_EQ(dry.out, "clone\tt/b\tt/a\nclone\tt/c\tt/a\n");
    EXPECT_EQ(dry.err, summary(false, 1, 2, "0", "6.0 MB") + kDry);
    EXPECT_TRUE(snapshot(root) == before);
    Result r = kinfold({"--clone", "--apply", "t"}, {.cwd = root});
    EXPECT_EQ(r.out, "clone\tt/b\tt/a\nclone\tt/c\tt/a\n");
    EXPECT_EQ(r.err, summary(true, 1, 2, "0", "6.0 MB"));
    EXPECT_EQ(r.status, 0);
    // Names, inodes, contents, owners, modes and times as they were.
    EXPECT_TRUE(snapshot(root) == before);
    EXPECT_TRUE(extents_shared(root + "/t/b"));
    EXPECT_TRUE(extents_shared(root + "/t/c"));
    EXPECT_FALSE(extents_shared(root + "/t/d"));
    // Once shared, a second run frees nothing more.
    Result again = kinfold({"--clone", "--apply", "t"}, {.cwd = root});
    // Both files are still counted as changed, but 0 B is freed: the amount tells what was gained
    // and not what was asked for.
    EXPECT_EQ(again.err, summary(true, 1, 2, "0", "0 B"));
    // A file system that refuses: said once, each file skipped.
    Result refused = kinfold({"--clone", "--apply", "t"}, {.cwd = root, .env = fold_faults("dedupe,t/b,1,EOPNOTSUPP")});
    // The fault hits only t/b, so t/c is still handled, which gives 1 changed and 1 skipped.
    EXPECT_EQ(refused.err, "kinfold: the file system of t/b cannot share extents (no deduplication there)\n"
                           "kinfold: skipped t/b: its file system cannot share extents\n" +
                               summary(true, 1, 1, "1 (its file system cannot share extents: 1)", "0 B"));
    EXPECT_EQ(refused.status, 1);
    Result busy = kinfold({"--clone", "--apply", "t"}, {.cwd = root, .env = fold_faults("dedupe,t/c,1,ETXTBSY")});
    EXPECT_EQ(busy.err, "kinfold: skipped t/c: the kernel refused to share its extents: Text file busy\n" +
                            summary(true, 1, 1, "1 (the kernel refused to share its extents: Text file busy: 1)", "0 B"));
    EXPECT_EQ(busy.status, 1);
    // Candidates are files of one size and first bytes; the kernel's
    // comparison tells the ones that differ later, and shares nothing.
    std::string e2 = a;
    // Flips one bit of the last byte, index 2999999 of 3000000, so size and beginning stay equal.
    // The message expected below still says byte 0, so that number is not the place of the
    // difference.
    e2[2999999] ^= 1;
    build_tree(root, {{"u/e1", a, kOld}, {"u/e2", e2, kNew}});
    Result differ = kinfold({"--clone", "--apply", "u"}, {.cwd = root});
    EXPECT_EQ(differ.out, "");
    EXPECT_EQ(differ.err, "kinfold: skipped u/e2: its bytes differ from the kept file's from byte 0\n" +
                              summary(true, 1, 0, "1 (its bytes differ from the kept file's from byte 0: 1)", "0 B"));
    EXPECT_EQ(differ.status, 1);
    EXPECT_EQ(read_file(root + "/u/e2"), e2);
    EXPECT_FALSE(extents_shared(root + "/u/e2"));
  }
}

TEST(KinfoldClone, AReadOnlySnapshotIsNeverChangedNorKept) {
  if (!running_as_root()) GTEST_SKIP() << "loop devices need root";
  ScopedTempDir dir;
  ScopedLoopFs fs(dir.path(), "mkfs.btrfs -q -f");
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const std::string root = fs.path();
  ASSERT_EQ(system(("btrfs subvolume create '" + root + "/vol' >/dev/null").c_str()), 0);
  const std::string a = random_bytes(200000, 3);
  build_tree(root, {{"vol/a", a, kNew}, {"vol/b", a, kNew + 1}});
  ASSERT_EQ(system(("btrfs subvolume snapshot -r '" + root + "/vol' '" + root + "/snap' >/dev/null").c_str()), 0);
  // The snapshot's files are the oldest and under the first tree.
  set_mtime(root + "/vol/a", kNew + 2);
  // The snapshot keeps the times kNew and kNew + 1, while the files in vol now have kNew + 2 and
  // kNew + 3. Age and the order of the trees both favour the snapshot, so keeping vol/a shows that
  // it was passed over because it is read-only.
  set_mtime(root + "/vol/b", kNew + 3);
  auto before = snapshot(root + "/snap");
  // The order matters: cloning leaves vol/a and vol/b in place, so removing still finds a pair.
  // The other way round, cloning would have nothing left to work on.
  for (const char* mode : {"--clone", "--remove"}) {
    SCOPED_TRACE(mode);
    Result r = kinfold({mode, "--apply", "snap", "vol"}, {.cwd = root});
    EXPECT_EQ(r.out, std::string(mode).substr(2) + "\tvol/b\tvol/a\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(snapshot(root + "/snap") == before);
  }
  // With vol/b removed, vol/a is the copy that must remain in the writable volume, even though the
  // snapshot holds the same bytes.
  EXPECT_EQ(read_file(root + "/vol/a"), a);
}

}  // namespace
}  // namespace kin_test

namespace kin_test {
namespace {

// Random trees of copies, hard links, symbolic links and (as root) a bind
// view, folded in every mode: afterwards every content the tree held is
// still there, no hidden name is left, and nothing under --keep-in changed
// (its names, files, contents, modification times and modes).
TEST(KinfoldProperty, NoContentIsLostAndKeepInStays) {
  // The two long entries have one length but different bytes, so equal size alone must not make
  // them copies. With only five contents, duplicates are frequent.
  const std::string pool[] = {"alpha\n", "beta\n", "gamma gamma\n", std::string(70000, 'x'), std::string(70000, 'y')};
  std::map<std::string, int> acted;  // runs that changed something, by mode
  for (unsigned seed = 0; seed < 24; ++seed) {
    for (const char* mode : {"--remove", "--link", "--clone"}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + mode);
      // Seeded anew for each mode, so the three modes meet the same tree and a failure can be
      // repeated from the seed in the trace.
      std::mt19937 gen(seed);
      ScopedTempDir dir;
      const std::string t = dir / "t";
      std::vector<TreeEntry> tree = {{"t/k/"}, {"t/d0/"}, {"t/d1/"}, {"t/d1/e/"}, {"t/view/"}};
      std::vector<std::string> files;
      // Between 4 and 13 files.
      const int n = 4 + static_cast<int>(gen() % 10);
      const char* dirs[] = {"t/k/", "t/d0/", "t/d1/", "t/d1/e/"};
      for (int i = 0; i < n; ++i) {
        std::string path = std::string(dirs[gen() % 4]) + "f" + std::to_string(i);
        int mode_bits = gen() % 5 == 0 ? 0600 : -1;
        // Three possible times make ties common, so the choice by name gets used too. About one
        // file in five has mode 0600, which brings in skips when linking.
        tree.push_back({path, pool[gen() % 5], kOld + static_cast<long long>(gen() % 3), mode_bits});
        files.push_back(path);
      }
      // The target is relative to t/d0: for files[0] = "t/k/f0" cutting two characters leaves
      // "k/f0", and the link reads "../k/f0".
      tree.push_back({"t/d0/link", "", -1, -1, "../" + files[0].substr(2)});
      tree.push_back({"t/d0/dirlink", "", -1, -1, "../d1"});
      build_tree(dir.path(), tree);
      for (int i = 0; i < 3; ++i) {
        const std::string& from = files[gen() % files.size()];
        // The letter h keeps these names apart from the f names, so link() does not meet an
        // existing one.
        std::string to = std::string(dirs[gen() % 4]) + "h" + std::to_string(i);
        ASSERT_EQ(link((dir / from).c_str(), (dir / to).c_str()), 0);
      }
      bool bound = running_as_root() &&
                   mount((dir / "t/d1").c_str(), (dir / "t/view").c_str(), nullptr, MS_BIND, nullptr) == 0;
      struct Unmount {
        bool on;
        std::string where;
        ~Unmount() {
          // Only a mount that was made is undone, and before dir is destroyed, so that deleting
          // the tree does not go through the view.
          if (on) umount2(where.c_str(), MNT_DETACH);
        }
      } unmount{bound, dir / "t/view"};
      std::vector<std::string> args = {mode, "--apply", "--keep-in", "t/k"};
      if (gen() % 3 == 0) args.insert(args.end(), {"--only-in", "t/d1"});
      args.push_back("t");
      // Then t/d1 is reached twice, once inside t and once by itself, and its files must not be
      // taken for copies of themselves.
      if (gen() % 2 == 0) args.push_back("t/d1");  // a tree inside another
      auto before = snapshot(dir.path());
      auto kept_before = snapshot(dir / "t/k");
      Result r = kinfold(args, {.cwd = dir.path()});
      // Status 1 is allowed, since random modes and refused clones lead to skips; anything else is
      // trouble.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
      // Counts the runs that printed at least one action, for the check after the loops.
      acted[mode] += r.out.empty() ? 0 : 1;
      auto after = snapshot(dir.path());
      expect_no_loss(before, after);
      auto kept_after = snapshot(dir / "t/k");
      ASSERT_EQ(kept_before.size(), kept_after.size());
      for (const auto& [name, seen] : kept_before) {
        ASSERT_EQ(kept_after.count(name), 1u) << name;
        const Seen& now = kept_after[name];
        // The change time is not compared here, because linking a duplicate to a kept file adds a
        // name to that file and moves it. Inode, content and mode must be the same.
        EXPECT_EQ(now.ino, seen.ino) << name;
        EXPECT_EQ(now.content, seen.content) << name;
        EXPECT_EQ(now.mode, seen.mode) << name;
        if (!S_ISDIR(seen.mode)) {
          EXPECT_EQ(now.mtime_ns, seen.mtime_ns) << name;
        }
      }
      // A second run finds nothing more to do, or only what it skipped.
      Result again = kinfold({mode, "--keep-in", "t/k", "t"}, {.cwd = dir.path()});
      EXPECT_TRUE(again.status == 0 || again.status == 1) << again.err;
    }
  }
  // The trees hold copies to fold (no clones on a file system without them).
  EXPECT_GT(acted["--remove"], 12);
  // More than half of the 24 seeds must have led to an action. Otherwise the property could hold
  // merely because nothing was ever folded.
  EXPECT_GT(acted["--link"], 12);
}

}  // namespace
}  // namespace kin_test

namespace kin_test {
namespace {

// The candidates, one a line, that kinfold's bash completion offers for the
// last of `words` in `cwd`.
Result complete_kinfold(const std::vector<std::string>& words, const std::string& cwd) {
  // The path of the completion script comes in as $0 and the words as "$@". For the words --link
  // and --k this gives COMP_WORDS=(kinfold --link --k) and COMP_CWORD=2, the index of the last
  // word, as bash would set them. Status 3 means that the script could not be loaded or registered
  // something else, and the sorting makes the order of candidates predictable.
  std::vector<std::string> argv = {
      "/bin/bash", "--norc", "--noprofile", "-c",
      "source \"$0\" && [ \"$(complete -p kinfold)\" = 'complete -F _kinfold kinfold' ] || exit 3\n"
      "COMP_WORDS=(kinfold \"$@\"); COMP_CWORD=$#\n"
      "_kinfold; status=$?\n"
      "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n"
      "exit $status",
      KINFOLD_BASH_COMPLETION};
  argv.insert(argv.end(), words.begin(), words.end());
  // The directory matters because the file and folder candidates are relative names found in it.
  return run(argv, {.cwd = cwd});
}

TEST(KinfoldCompletion, OffersWhatEachPlaceTakes) {
  ScopedTempDir root;
  // All three names begin with d but only two are folders, so a place that takes trees can be told
  // from one that takes any file, as --plan does.
  build_tree(root.path(), {{"dir_a/"}, {"dir_b/"}, {"dplan", "x\n"}});
  const struct {
    std::vector<std::string> words;
    const char* candidates;
  } cases[] = {
      {{"--rem"}, "--remove\n"},
      {{"--link", "--k"}, "--keep-in\n"},
      {{"--only-in", "d"}, "dir_a\ndir_b\n"},
      {{"--plan", "d"}, "dir_a\ndir_b\ndplan\n"},
      {{"--clone", "d"}, "dir_a\ndir_b\n"},
      {{"--", "-"}, ""},
  };
  // In the last case the dash comes after "--" and so is the start of a name, not an option; no
  // entry here begins with a dash, so nothing is offered.
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += " [" + w + "]";
    SCOPED_TRACE(line);
    Result r = complete_kinfold(c.words, root.path());
    EXPECT_EQ(r.out, c.candidates);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace kin_test
