#include "fold/kinfold.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "finder/progress.h"
#include "fold/act.h"
#include "lib/fatal.h"
#include "lib/replace.h"
#include "lib/report.h"
#include "lib/shell_quote.h"

namespace kin {
namespace {

constexpr const char* kVersion = "kinfold (kinscan) 1.0.0\n";

constexpr const char* kUsage =
    "Usage: kinfold --clone|--link|--remove [OPTION]... TREE...\n"
    "Find the sets of equal files under the TREEs, keep one file of each set\n"
    "and fold the others into it.  Without --apply nothing is changed: the\n"
    "plan is printed, one entry a line (the action, the file to change and\n"
    "the kept file, separated by tabs).\n"
    "\n"
    "  --clone           make each other file share the kept file's extents\n"
    "                    (the kernel compares the bytes; names, owners, modes,\n"
    "                    times and attributes stay)\n"
    "  --link            make each other name a hard link to the kept file\n"
    "                    (same mount, owner, group, mode, ACL and attributes)\n"
    "  --remove          remove each other name\n"
    "  --apply           act, and print each entry once it is done\n"
    "  --plan FILE       without --apply: write the plan to FILE; with\n"
    "                    --apply: act on that plan's entries only\n"
    "  --keep-in DIR     keep files under DIR first; they are never changed\n"
    "  --only-in DIR     change only files under DIR\n"
    "  -0, --null        fields of entries as they are, each ended by a NUL\n"
    "      --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "The kept file: one under a --keep-in folder, else one under the earliest\n"
    "TREE, else the oldest, else the first by name.  Each file is checked again\n"
    "at the moment it is changed (the same file, unchanged since it was\n"
    "compared, and for --link and --remove its bytes compared again); one\n"
    "that fails a check is skipped with the reason.  A line that begins with '\n"
    "or \" is a name quoted for the shell.\n"
    "\n"
    "Exit status: 0 if every planned change was made (or planned), 1 if some\n"
    "file was skipped, 2 if trouble stopped the run.\n";

int usage_error(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "kinfold: %s\n", why.c_str());
  std::fputs("Try 'kinfold --help' for more information.\n", stderr);
  return 2;
}

// Reads the whole file; false with errno.
bool read_whole(const std::string& path, std::string* text) {
  unique_fd fd(open_without_waiting(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
  }
}

// Writes all of `text`; 0 or an error number.
int write_all(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    at += static_cast<size_t>(n);
  }
  return 0;
}

// Writes the plan to `path` through a new file that gets the name only when
// complete; 0 or an error number (kReplaced and kUnnamed included).
int write_plan(const std::string& path, const std::string& text) {
  write_target t;
  if (int err = find_target(path.c_str(), &t); err != 0) return err;
  if (t.kind == target_kind::kDirect) {
    unique_fd fd(open_without_waiting(t.path.empty() ? path.c_str() : t.path.c_str(), O_WRONLY));
    if (fd.get() < 0) return errno;
    if (int err = write_all(fd.get(), text); err != 0) return err;
    return fd.close() == 0 ? 0 : errno;
  }
  staged_file staged;
  if (int err = staged.create(t.path, t.kind == target_kind::kRegular ? (t.status.st_mode & 07777) : umask_mode());
      err != 0)
    return err;
  if (int err = write_all(staged.fd(), text); err != 0) return err;
  if (int err = staged.close(t.path); err != 0) return err;
  if (t.kind == target_kind::kNewFile) return staged.place_new(t.path);
  int kept = 0;
  return staged.place_over(t.path, t.status, nullptr, &kept);
}

std::string plan_error_text(int err) {
  if (err == kReplaced) return "the file was replaced while the plan was written";
  if (err == kUnnamed) return "it names an open file without a name";
  return error_text(err);
}

struct run_state {
  fold_request request;
  fold_counts counts;
  act_state acting;
  std::set<plan_entry> reviewed;  // --apply --plan: the entries that may be acted on
  std::set<plan_entry> met;       // of those, the ones found again
  uint64_t unreviewed = 0;        // changes found now that the plan did not hold
  std::string plan_text;          // a dry run's plan for --plan FILE
  uint64_t to_free = 0;           // a dry run's bytes that its changes would free at most
  bool trouble = false;
  bool stopped = false;  // standard output closed
};

void skip(run_state* run, const std::string& name, const std::string& reason) {
  say("skipped " + line_form(name) + ": " + reason);
  ++run->counts.skipped[reason];
}

// Prints an entry (a dry run's plan, or a change made); false when standard
// output is gone, which stops the run.
bool put_entry(run_state* run, const plan_entry& e) {
  std::string text = format_entry(e, run->request.null_ended);
  if (!run->request.apply && !run->request.plan.empty()) {
    run->plan_text += text;
    return true;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (run->request.apply && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    run->stopped = true;
    return false;
  }
  return true;
}

// The bytes a dry run's changes of one set would free at most: for --link
// and --remove the files all of whose names go, for --clone their sizes.
void count_to_free(run_state* run, const std::vector<const fold_member*>& planned) {
  for (size_t i = 0; i < planned.size(); ++i) {
    bool first = true;
    nlink_t names = 0;
    for (size_t j = 0; j < planned.size(); ++j) {
      if (!same_file(*planned[i], *planned[j])) continue;
      first &= j >= i;
      ++names;
    }
    if (!first) continue;
    if (run->request.mode == fold_mode::kClone)
      run->to_free += static_cast<uint64_t>(planned[i]->status.st_size);
    else if (names >= planned[i]->status.st_nlink)
      run->to_free += static_cast<uint64_t>(planned[i]->status.st_blocks) * 512;
  }
}

// Folds one set; false when the run must stop.
bool fold_set_members(run_state* run, fold_set* set) {
  const fold_mode mode = run->request.mode;
  size_t kept_at = 0;
  while (kept_at < set->members.size() && set->members[kept_at].frozen) ++kept_at;
  if (kept_at == set->members.size()) return true;  // nothing may be kept
  fold_member* kept = &set->members[kept_at];
  std::vector<const fold_member*> done;  // files changed (a file with several names is cloned once)
  std::vector<const fold_member*> planned;
  bool left_alone = false;
  std::string left_reason;
  for (size_t i = 0; i < set->members.size(); ++i) {
    fold_member& m = set->members[i];
    if (&m == kept || same_file(m, *kept) || !m.may_change) continue;
    // A name of a file met before through another mount shows a name
    // already acted on (or left): one file is changed once, through one
    // mount.  Hard links, other names on one mount, each go their way.
    bool seen_elsewhere = false;
    for (size_t j = 0; j < i; ++j)
      seen_elsewhere |= same_file(set->members[j], m) && set->members[j].status.st_dev != m.status.st_dev;
    if (seen_elsewhere) continue;
    if (mode == fold_mode::kClone) {
      // Sharing extents changes the file under every name: a file that has
      // a name under --keep-in, or one that may not be changed, stays.
      bool again = false, held = false;
      for (const fold_member* d : done) again |= same_file(*d, m);
      for (const fold_member& o : set->members) held |= same_file(o, m) && (o.keep_in || o.frozen);
      if (again || held) continue;
    }
    plan_entry e{mode, m.name, kept->name};
    if (!run->reviewed.empty() || (run->request.apply && !run->request.plan.empty())) {
      if (run->reviewed.count(e) == 0) {
        ++run->unreviewed;
        continue;
      }
      run->met.insert(e);
    }
    if (left_alone) {
      skip(run, m.name, left_reason);
      continue;
    }
    std::string reason;
    uint64_t freed = 0;
    act_result r = fold_one(mode, run->request.apply, &run->acting, kept, m, &reason, &freed);
    switch (r) {
      case act_result::kDone:
        if (!reason.empty()) say(line_form(m.name) + ": " + reason);
        ++run->counts.changed;
        run->counts.freed += freed;
        done.push_back(&m);
        planned.push_back(&m);
        if (!put_entry(run, e)) return false;
        break;
      case act_result::kSkipped:
        skip(run, m.name, reason);
        break;
      case act_result::kKeptFailed:
        say("set of " + line_form(kept->name) + " left alone: " + reason);
        left_alone = true;
        left_reason = "its kept file failed a check";
        skip(run, m.name, left_reason);
        break;
      case act_result::kTooManyLinks:
        if (!run->request.plan.empty()) {
          left_alone = true;
          left_reason = "the kept file has as many links as it may have";
          skip(run, m.name, left_reason);
        } else {
          // This file is kept for the rest of the set.
          say(line_form(kept->name) + " has as many links as it may have: " + line_form(m.name) +
              " is kept for the rest of its set");
          kept = &m;
        }
        break;
      case act_result::kTrouble:
        say(line_form(m.name) + ": " + reason);
        run->trouble = true;
        return false;
    }
  }
  if (!run->request.apply) count_to_free(run, planned);
  return true;
}

void print_summary(const run_state& run) {
  const fold_counts& c = run.counts;
  std::string line = "kinfold: sets: " + std::to_string(c.sets) + "; files " +
                     (run.request.apply ? "changed: " : "to change: ") + std::to_string(c.changed) +
                     "; skipped: " + std::to_string(c.skipped_total());
  if (!c.skipped.empty()) {
    line += " (";
    bool first = true;
    for (const auto& [reason, n] : c.skipped) {
      if (!first) line += "; ";
      first = false;
      line += reason + ": " + std::to_string(n);
    }
    line += ")";
  }
  if (run.request.apply)
    line += std::string("; freed: ") + decimal_size_text(c.freed).text;
  else
    line += std::string("; at most ") + decimal_size_text(run.to_free).text + " to free";
  line += "\n";
  std::fputs(line.c_str(), stderr);
  if (run.unreviewed > 0)
    std::fprintf(stderr, "kinfold: %llu changes found now are not in the plan and were not made\n",
                 static_cast<unsigned long long>(run.unreviewed));
  if (!run.request.apply) {
    std::fputs(run.request.plan.empty()
                   ? "kinfold: dry run: nothing was changed; to act, run again with --apply, or write the plan "
                     "with --plan FILE, review it, and act on it with --apply --plan FILE\n"
                   : "kinfold: dry run: nothing was changed; review the plan, then act on it with --apply --plan "
                     "FILE\n",
               stderr);
  }
}

}  // namespace

int scan_kinfold_options(int argc, char** argv, fold_request* request) {
  enum { kClone = 256, kLink, kRemove, kApply, kPlan, kKeepIn, kOnlyIn, kHelp, kVersionOption };
  static const struct option kLong[] = {
      {"clone", no_argument, nullptr, kClone},
      {"link", no_argument, nullptr, kLink},
      {"remove", no_argument, nullptr, kRemove},
      {"apply", no_argument, nullptr, kApply},
      {"plan", required_argument, nullptr, kPlan},
      {"keep-in", required_argument, nullptr, kKeepIn},
      {"only-in", required_argument, nullptr, kOnlyIn},
      {"null", no_argument, nullptr, '0'},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;
  opterr = 0;
  int c;
  auto set_mode = [&](fold_mode m) {
    if (request->mode != fold_mode::kNone && request->mode != m) return false;
    request->mode = m;
    return true;
  };
  while ((c = getopt_long(argc, argv, "-0", kLong, nullptr)) != -1) {
    switch (c) {
      case 1:
        request->trees.push_back(optarg);
        break;
      case '0':
        request->null_ended = true;
        break;
      case kClone:
      case kLink:
      case kRemove: {
        fold_mode m = c == kClone ? fold_mode::kClone : c == kLink ? fold_mode::kLink : fold_mode::kRemove;
        if (!set_mode(m)) return usage_error("only one of --clone, --link and --remove may be given");
        break;
      }
      case kApply:
        request->apply = true;
        break;
      case kPlan:
        if (!request->plan.empty()) return usage_error("--plan may be given once");
        if (optarg[0] == '\0') return usage_error("--plan needs a file name");
        request->plan = optarg;
        break;
      case kKeepIn:
        request->keep_in.push_back(optarg);
        break;
      case kOnlyIn:
        request->only_in.push_back(optarg);
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        return 1;
      case kVersionOption:
        std::fputs(kVersion, stdout);
        return 1;
      default: {
        // getopt has passed the argument at fault: an unknown option
        // (optopt 0 for a long one), a value missing, or a value given to
        // an option that takes none (optopt the option's).
        const char* passed = argv[optind - 1];
        const bool takes_value = optopt == kPlan || optopt == kKeepIn || optopt == kOnlyIn;
        if (takes_value) return usage_error("option '" + std::string(passed) + "' needs a value");
        if (optopt >= 256 || (optopt == '0' && std::strncmp(passed, "--", 2) == 0)) {
          std::string name(passed);
          return usage_error("option '" + name.substr(0, name.find('=')) + "' takes no value");
        }
        bool long_option = optopt == 0 || std::strncmp(passed, "--", 2) == 0;
        std::string what = long_option ? std::string(passed) : std::string("-") + static_cast<char>(optopt);
        return usage_error("unknown option '" + what + "'");
      }
    }
  }
  for (int i = optind; i < argc; ++i) request->trees.push_back(argv[i]);  // after "--"
  if (request->mode == fold_mode::kNone) return usage_error("one of --clone, --link and --remove is needed");
  if (request->trees.empty()) return usage_error("no TREE to fold");
  return 0;
}

int kinfold_main(int argc, char** argv) {
  set_fatal_status(2);
  install_new_handler();
  std::signal(SIGPIPE, SIG_IGN);
  // A read lease that another process breaks sends this; the lease's state
  // is asked instead.
  std::signal(SIGIO, SIG_IGN);
  run_state run;
  if (int scanned = scan_kinfold_options(argc, argv, &run.request); scanned != 0) {
    if (scanned == 1) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
    return scanned;
  }
  fold_request& request = run.request;

  // A plan to act on is read, whole, before anything else.
  if (request.apply && !request.plan.empty()) {
    std::string text, error;
    std::vector<plan_entry> entries;
    if (!read_whole(request.plan, &text)) {
      say("plan " + line_form(request.plan) + ": " + error_text(errno));
      return 2;
    }
    if (!parse_plan(text, request.null_ended, &entries, &error)) {
      say("plan " + line_form(request.plan) + ": " + error);
      return 2;
    }
    for (const plan_entry& e : entries) {
      if (e.mode != request.mode) {
        say("plan " + line_form(request.plan) + ": it is a plan to " + mode_word(e.mode) + ", not to " +
            mode_word(request.mode));
        return 2;
      }
      run.reviewed.insert(e);
    }
  }
  open_report();

  // Walk and compare; settle what a killed run left, and walk again if it
  // changed anything.
  std::vector<fold_tree> trees;
  std::vector<fold_set> sets;
  run.acting.trees = &trees;
  progress_start("kinfold", "walked");
  std::set<std::string> left_as_they_are;  // leftovers skipped (and counted) once
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<fold_member> leftovers;
    sets.clear();
    if (find_fold_sets(request, &trees, &sets, &leftovers, &run.counts) != 0) {
      progress_done();
      return 2;
    }
    bool settled = false;
    for (const fold_member& left : leftovers) {
      if (left_as_they_are.count(left.name) != 0) continue;
      std::string reason, done;
      if (settle_leftover(request.apply, &run.acting, left, &reason, &done) == act_result::kDone) {
        say(line_form(left.name) + ": left by an interrupted run: " + done);
        settled = true;
      } else {
        skip(&run, left.name, reason);
        left_as_they_are.insert(left.name);
      }
    }
    if (!settled) break;
  }
  progress_done();

  // Fold each set, in the order of the kept files' names.
  for (fold_set& set : sets) {
    ++run.counts.sets;
    if (!fold_set_members(&run, &set)) break;
  }
  for (const plan_entry& e : run.reviewed) {
    if (run.met.count(e) == 0 && !run.stopped && !run.trouble)
      skip(&run, e.changed, "its plan entry no longer holds (the files changed since the plan was made)");
  }

  bool trouble = run.trouble || run.stopped;
  if (!request.apply && !request.plan.empty()) {
    if (int err = write_plan(request.plan, run.plan_text); err != 0) {
      say("plan " + line_form(request.plan) + " not written: " + plan_error_text(err));
      trouble = true;
    }
  }
  trouble |= close_report("kinfold") != 0;
  print_summary(run);
  if (trouble) return 2;
  return run.counts.skipped_total() > 0 ? 1 : 0;
}

}  // namespace kin
