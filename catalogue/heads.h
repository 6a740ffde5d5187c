// The heads of catalogued files, read after the walk: for records whose
// fingerprint the walk did not take (it needed none then), read in one
// pass with the reads overlapped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "catalogue/filelist.h"

namespace kin {

// What reading one record's head found: the fingerprint of its first bytes
// (never 0), or 0 with the error number of the open (`opened` false) or of
// the read (`opened` true).
struct head_result {
  uint32_t hash;
  int error;
  bool opened;
};

// Opens each record's file the way the comparison does (open_catalogued:
// the file the walk catalogued, reached as the walk reached it), reads up
// to its first 10240 bytes in one read and calls `done` for each record,
// in the order given.  A window of files is opened ahead with the kernel
// asked to fetch their heads, so that a cold disk serves many at once.
// Records that are names of one file (record_identity tells) are read
// once, through the first of them given; the others take its result.
void read_heads(File_Info* const* records, size_t count,
                const std::function<void(File_Info* record, const head_result& result)>& done);

// The read that read_heads uses (pread unless a test fails reads); null
// restores it.
using head_pread_fn = ssize_t (*)(int fd, void* buf, size_t count, off_t offset);
void set_head_pread(head_pread_fn read);

}  // namespace kin
