// Writing a catalogue database.
//
// Every line is formatted by hand into the line_output's 1 MiB buffer.  A
// regular file is never written in place: the lines go to a new file in
// its directory (lib/replace), which is synced and renamed over the old one
// only when everything went out, so a failure or a kill part-way leaves the
// old database whole.  The run holds the old file (database_lock) from
// before its reading to after the rename, so runs on one catalogue take
// turns.
//
// Within a run of records of equal fingerprint and size, each written
// record suppresses the following records whose base name (whole name, in a
// catalogue of whole names) equals the text just written, up to the first
// record suppressed before.  Done literally that costs quadratic time in a
// large run of distinct names (thousands of equal small files), so large
// runs go through an index of the base names that gives the same result in
// O(n log n).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/database_check.h"
#include "catalogue/database_format.h"
#include "catalogue/database_lock.h"
#include "catalogue/database_read.h"
#include "catalogue/filelist.h"
#include "catalogue/settings.h"
#include "lib/replace.h"
#include "lib/shell_quote.h"
#include "lib/storename.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

// ---------------------------------------------------------------- records

// Writes one record unless its text cannot be read back (saying so); true
// when written.
bool write_record(line_output* out, const File_Info* p, const char* text) {
  size_t len = std::strlen(text);
  switch (trouble_of(text, len)) {
    case text_trouble::kNone:
      out->record(p->size, p->hash, text, len);
      return true;
    case text_trouble::kLineEnd:
      std::fprintf(stderr, "file name with line end not written to data base: %s\n",
                   line_name(Name_from_Stored_Name(&p->name)).c_str());
      return false;
    case text_trouble::kBlank:
      std::fprintf(stderr, "file name of white space only not written to data base: %s\n",
                   line_name(Name_from_Stored_Name(&p->name)).c_str());
      return false;
  }
  return false;
}

// The text written for a record.  It is also what a later record of the run
// is matched by: with whole names the whole name, so that a bare operand
// "f" does not drop the record of "d/f" from a catalogue of whole names,
// only a second record of "f" itself.
const char* text_of(const File_Info* p, bool whole_names) {
  return whole_names ? Name_from_Stored_Name(&p->name) : Base_Name(&p->name);
}

// Runs up to this length take the plain look-ahead, longer ones the index.
// Both pay where they are used (kinscan -b on a catalogue alone, tmpfs,
// warm, mean of 10): 200,000 records with a fifth in runs of two take
// 56 ms this way and 71 ms with the index everywhere (its three vectors a
// run); one run of 20,000 names takes 33 ms with the index and 4.2 s with
// the look-ahead, which is quadratic.  Runs of exactly 16 cost about the
// same both ways (69 ms indexed, 75 ms plain, for 200,000 records); at 64
// the index wins (77 against 117 ms).
constexpr int kSmallRun = 16;

// A run of records with one fingerprint (not 0) and one size, done as
// described: each written record suppresses the later ones of the run with
// its text as key, stopping at a record suppressed before.
void write_small_run(line_output* out, File_Info* run, int count, bool whole_names) {
  for (int k = 0; k < count; ++k) {
    if (run[k].hash == 0) continue;
    const char* text = text_of(&run[k], whole_names);
    if (!write_record(out, &run[k], text)) continue;
    for (int j = k + 1; j < count && run[j].hash != 0; ++j)
      if (std::strcmp(text_of(&run[j], whole_names), text) == 0) run[j].hash = 0;
  }
}

// The same result for a large run.  The positions of the run sorted by key
// (then position) put each key's records together in order; a cursor per
// key remembers how far its suppressions have gone.  The records suppressed
// but not yet passed are kept on a stack with the nearest on top: a
// look-ahead from k ends there, and every record it suppresses lies before
// it, so pushing them farthest first keeps the stack in order.
void write_large_run(line_output* out, File_Info* run, int count, bool whole_names) {
  std::vector<int> order(static_cast<size_t>(count));
  std::vector<const char*> base(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    order[i] = i;
    base[i] = text_of(&run[i], whole_names);
  }
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    int c = std::strcmp(base[a], base[b]);
    return c != 0 ? c < 0 : a < b;
  });
  // cursor[s] is the next unvisited slot of the name whose slots start at s.
  std::vector<int> cursor(static_cast<size_t>(count));
  for (int s = 0; s < count; ++s) cursor[s] = s;
  std::vector<int> pending;  // suppressed positions ahead, nearest last
  std::vector<int> found;
  for (int k = 0; k < count; ++k) {
    if (!pending.empty() && pending.back() == k) pending.pop_back();
    if (run[k].hash == 0) continue;
    const char* text = text_of(&run[k], whole_names);
    if (!write_record(out, &run[k], text)) continue;
    int limit = pending.empty() ? count : pending.back();
    auto first = std::lower_bound(order.begin(), order.end(), text,
                                  [&](int a, const char* t) { return std::strcmp(base[a], t) < 0; });
    if (first == order.end() || std::strcmp(base[*first], text) != 0) continue;
    int s = static_cast<int>(first - order.begin());
    int c = cursor[s];
    while (c < count && order[c] <= k && std::strcmp(base[order[c]], text) == 0) ++c;
    found.clear();
    while (c < count && order[c] < limit && std::strcmp(base[order[c]], text) == 0) {
      run[order[c]].hash = 0;
      found.push_back(order[c]);
      ++c;
    }
    cursor[s] = c;
    pending.insert(pending.end(), found.rbegin(), found.rend());
  }
}

void write_records(line_output* out, bool whole_names) {
  File_Info* list = _file_list._ea_array;
  int count = _file_list._ea_first_free;
  int i = 0;
  while (i < count) {
    if (list[i].hash == 0) {
      ++i;
      continue;
    }
    int end = i + 1;
    while (end < count && list[end].hash == list[i].hash && list[end].size == list[i].size) ++end;
    if (end - i <= kSmallRun)
      write_small_run(out, list + i, end - i, whole_names);
    else
      write_large_run(out, list + i, end - i, whole_names);
    i = end;
  }
}

// Header and records; 0 on success, else the error number.
int write_all(int fd, bool whole_names) {
  line_output out(fd);
  out.header();
  write_records(&out, whole_names);
  out.flush();
  return out.err;
}

// --------------------------------------------------------------- the file

// What a write that succeeded, or failed for a numbered line, leaves to say.
struct write_outcome {
  long line = 0;       // with kNotARecord: the line
  std::string backup;  // the old file's name one step back
  int kept = 0;        // why the old file could not be kept there, 0 when it was
};

// A device or FIFO, written as it is.  What the name opens must still be
// no regular file, which would be written in place.
int write_direct(const char* name, bool whole_names) {
  unique_fd fd(open_without_waiting(name, O_WRONLY));
  if (fd.get() < 0) return errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) return kReplaced;
  if (int err = write_all(fd.get(), whole_names)) return err;
  if (fd.close() != 0) return errno;
  return 0;
}

int write_replacing(const char* name, write_target t, bool whole_names, write_outcome* outcome) {
  if (t.kind == target_kind::kRegular) {
    if (int err = check_regular(t.path, whole_names)) return err;
  }
  mode_t mode = t.kind == target_kind::kRegular ? t.status.st_mode & 07777 : umask_mode();
  staged_file file;
  if (int err = file.create(t.path, mode)) return err;
  int err = 0;
  if (t.kind == target_kind::kRegular && (t.status.st_uid != ::geteuid() || t.status.st_gid != ::getegid())) {
    // Keep the owner where allowed, at least the group.
    if (::fchown(file.fd(), t.status.st_uid, t.status.st_gid) != 0)
      (void)!::fchown(file.fd(), static_cast<uid_t>(-1), t.status.st_gid);
  }
  if (::fchmod(file.fd(), mode) != 0) err = errno;
  if (err == 0) err = write_all(file.fd(), whole_names);
  if (err == 0 && ::fsync(file.fd()) != 0) err = errno;
  if (err == 0) err = file.close(t.path);
  if (err == 0 && t.kind == target_kind::kNewFile) {
    err = file.place_new(t.path);
    if (err == EEXIST && whole_names) {
      // Another run made the file meanwhile: replace it as a catalogue
      // found in place, once it is ours.  With -b its records were never
      // read, so it is not replaced.
      hold_data_base(name, false);
      if ((err = find_target(name, &t)) != 0) return err;
      if (t.kind != target_kind::kRegular) return EEXIST;
      if ((err = check_regular(t.path, whole_names)) != 0) return err;
    } else if (err == EEXIST) {
      err = kReplaced;
    }
  }
  if (err == 0 && t.kind == target_kind::kRegular) {
    if ((err = check_unchanged(name, t, whole_names)) != 0) return err;
    // The placeholder of this run is no catalogue of the user's.
    struct stat own;
    bool placeholder = held_placeholder(&own) && same_inode(own, t.status);
    outcome->backup = backup_name(t.path);
    err = file.place_over(t.path, t.status, placeholder ? nullptr : &outcome->backup, &outcome->kept);
  }
  if (err != 0) return err;
  sync_directory(t.path);
  return 0;
}

// What reading found, then the file held (taken now where the run holds
// none), then where the name leads: each may refuse the write.
int write_catalogue(const char* name, bool whole_names, write_outcome* outcome) {
  if (int err = check_reading(name, whole_names, &outcome->line)) return err;
  struct stat held;
  if (!held_file(&held)) hold_data_base(name, false);
  write_target t;
  int err = find_target(name, &t);
  if (err == 0) err = check_unchanged(name, t, whole_names);
  if (err != 0) return err;
  if (t.kind == target_kind::kDirect) return write_direct(name, whole_names);
  return write_replacing(name, t, whole_names, outcome);
}

}  // namespace

int Write_Data_Base() {
  if (!b_flag) return 1;
  const char* name = data_base_name;
  write_outcome outcome;
  int err = write_catalogue(name, B_flag != 0, &outcome);
  if (err != 0) not_written(name, err, outcome.line);
  if (err == 0 && outcome.kept != 0)
    std::fprintf(stderr, ">>>> Data base `%s': written, but the old one not kept as `%s': %s\n",
                 line_name(name).c_str(), line_name(outcome.backup.c_str()).c_str(), std::strerror(outcome.kept));
  release_data_base(err == 0);
  // What the reading found held for this write-back only.
  forget_reading(name);
  return err == 0 ? 1 : 0;
}

}  // namespace kin
