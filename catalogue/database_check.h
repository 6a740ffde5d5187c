// The checks before a catalogue is written, and the one message that says
// it was not: ">>>> Data base `NAME': not written: WHY".  Each check gives
// 0 when the file may be written, else the reason: an error number of the
// kernel's, of lib/replace.h (kUnnamed, kReplaced) or one of these.
#pragma once

#include <string>

#include "lib/replace.h"

namespace kin {

inline constexpr int kNotCatalogue = -3;  // a regular file that no version of the catalogue begins like
inline constexpr int kWholeNames = -4;    // a catalogue of whole names, read to be written back with base names
inline constexpr int kNotARecord = -5;    // a line that was not read as a record, or cannot be written back
inline constexpr int kBaseNames = -6;     // a catalogue of base names, to be replaced by whole names

// The message for `err` (a reason other than 0) about the database `name`,
// with `line` for kNotARecord, on standard error; 0, for the caller's
// result.
int not_written(const char* name, int err, long line = 0);

// Whether the reading of `name` in this run found a reason to keep it (a
// read error, not a catalogue, a line that is not a record or a record
// that could not be written back as whole names or base names, a catalogue
// of whole names for base names).  For kNotARecord, *line is the first
// such line.
int check_reading(const char* name, bool whole_names, long* line);

// Whether the regular file `path` may be replaced: a catalogue of some
// version, empty or white space (else kNotCatalogue), writable for this
// user as it is, and, to be replaced by `whole_names`, no catalogue of
// base names (kBaseNames: records, and none with a separator).
int check_regular(const std::string& path, bool whole_names);

// The file that the name must still lead to when the new one replaces it:
// the one this run read (base names: the reading of `name`) or holds.  0
// when it may be replaced, else kReplaced.  A file read must be the one
// found; none read, none found.
int check_unchanged(const char* name, const write_target& t, bool whole_names);

}  // namespace kin
