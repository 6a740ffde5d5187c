/*
 * Decides whether the catalogue may be replaced and words the refusal when it may not. The checks
 * give 0 or a reason, either an errno or one of the named codes, and not_written turns that reason
 * into one message on standard error. check_data_base tries the target itself, while check_reading
 * and check_unchanged rely on what an earlier reading or the lock recorded.
 */
#include "catalogue/database_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "catalogue/database.h"
#include "catalogue/database_format.h"
#include "catalogue/database_lock.h"
#include "catalogue/database_read.h"
#include "catalogue/settings.h"
#include "lib/shell_quote.h"
#include "lib/unique_fd.h"

namespace kin {

// Returns 0 so that a caller can pass it on as its own failure result. `line` matters for
// kNotARecord alone.
int not_written(const char* name, int err, long line) {
  // Declared outside the switch because `why` may point into it until the message is printed.
  char numbered[64];
  const char* why;
  switch (err) {
    case kUnnamed:
      why = "it is an open file without a name to replace";
      break;
    case kReplaced:
      why = "it was replaced by another file during the run";
      break;
    case kNotCatalogue:
      why = "it is not a catalogue";
      break;
    case kWholeNames:
      why = "it holds whole names (written with -B)";
      break;
    case kBaseNames:
      why = "it holds base names (written with -b)";
      break;
    case kNotARecord:
      std::snprintf(numbered, sizeof numbered, "line %ld is not a record", line);
      why = numbered;
      break;
    default:
      why = std::strerror(err);
  }
  std::fprintf(stderr, ">>>> Data base `%s': not written: %s\n", line_name(name).c_str(), why);
  return 0;
}

// Without a note for `name` there is no objection. `*line` is set only when kNotARecord is
// returned.
int check_reading(const char* name, bool whole_names, long* line) {
  const read_findings* r = reading_of(name);
  if (r == nullptr) return 0;
  if (r->error != 0) return r->error;
  if (r->not_catalogue) return kNotCatalogue;
  long lost = whole_names ? r->lost_whole_line : r->lost_base_line;
  // The earlier of the two lines is reported, 0 meaning none: cut_line 12 with lost 7 gives 7,
  // cut_line 12 with lost 0 gives 12.
  long first = r->cut_line != 0 && (lost == 0 || r->cut_line < lost) ? r->cut_line : lost;
  if (first != 0) {
    *line = first;
    return kNotARecord;
  }
  if (!whole_names && r->whole_names) return kWholeNames;
  return 0;
}

int check_regular(const std::string& path, bool whole_names) {
  {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    line_scanner::word_kind word;
    names_kind names = names_kind::kNoRecords;
    // The kind of names is asked for only when whole names are to be written, so `names` otherwise
    // stays kNoRecords and cannot cause a refusal below.
    if (int err = read_first_word(fd.get(), &word, whole_names ? &names : nullptr)) return err;
    if (word == line_scanner::word_kind::kNoCatalogue) return kNotCatalogue;
    // That is the catalogue of the -b runs that built it, not to be lost.
    if (names == names_kind::kBaseNames) return kBaseNames;
  }
  // Tests write permission by opening; without O_TRUNC the contents stay as they are.
  unique_fd probe(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (probe.get() < 0) return errno;
  return 0;
}

int check_unchanged(const char* name, const write_target& t, bool whole_names) {
  const read_findings* r = whole_names ? nullptr : reading_of(name);
  if (r != nullptr && r->error == 0 && (!r->existed || S_ISREG(r->status.st_mode))) {
    // A file that has appeared, vanished or changed its inode since the reading counts as
    // replaced.
    bool found = t.kind == target_kind::kRegular;
    if (r->existed != found || (found && !same_inode(r->status, t.status))) return kReplaced;
  }
  struct stat held;
  // Applies in both name modes, but a target that is no longer a regular file passes this test.
  if (held_file(&held) && t.kind == target_kind::kRegular && !same_inode(held, t.status)) return kReplaced;
  return 0;
}

int check_data_base() {
  if (!b_flag) return 1;
  const char* name = data_base_name;
  write_target t;
  if (int err = find_target(name, &t)) return not_written(name, err);
  // Returns before the directory probe, as no new file is needed beside such a target. AT_EACCESS
  // tests the effective ids, which an open would use too.
  if (t.kind == target_kind::kDirect) {
    // Written in place later: a device or pipe this user may not write
    // fails then as surely as now.
    if (::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return not_written(name, errno);
    return 1;
  }
  if (t.kind == target_kind::kRegular) {
    if (int err = check_regular(t.path, B_flag != 0)) return not_written(name, err);
  }
  // The directory must take a new file.
  staged_file probe;
  if (int err = probe.create(t.path, 0600)) return not_written(name, err);
  return 1;
}

}  // namespace kin
