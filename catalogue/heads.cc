// Heads read after the walk.
//
// The files are opened a window ahead of the one being read, and each open
// file's head is asked for at once (POSIX_FADV_WILLNEED), so that the disk
// has a window of reads to serve while the heads are read one by one, in
// order.  The walk's status queries have already brought the files' inodes
// in, so the opens themselves wait for nothing.  Where descriptors run out
// the window shrinks to what is open, and a file is opened when its turn
// comes.  Names of one file are opened and read once, through the first of
// them.
#include "catalogue/heads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/block.h"
#include "lib/fatal.h"
#include "lib/flat_table.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

constexpr size_t kWindow = 64;

head_pread_fn head_pread = ::pread;

// An opened (or failed) file of the window.
struct ahead {
  unique_fd fd;
  int error = 0;  // of the open, when fd is not open
  bool tried = false;
};

void open_ahead(File_Info* record, ahead* slot) {
  slot->tried = true;
  slot->fd.reset(open_catalogued(record));
  if (slot->fd.get() < 0) {
    slot->error = errno;
    return;
  }
  // As much as a comparison reads first: most files whose heads are read
  // here are compared next.
  (void)::posix_fadvise(slot->fd.get(), 0, kFirstCompareBytes, POSIX_FADV_WILLNEED);
}

// For each record, the first one given of its file (itself, for a record
// whose file is the first of its names given or has no identity).
std::vector<size_t> first_of_file(File_Info* const* records, size_t count) {
  flat_table<number_pair, size_t, number_pair_hash> first_by_file({~0ull, ~0ull});
  std::vector<size_t> first(count);
  for (size_t i = 0; i < count; ++i) {
    const file_id id = record_identity(records[i]);
    bool added;
    first[i] = id.known ? first_by_file.insert({id.dev, id.ino}, i, &added) : i;
  }
  return first;
}

// Whether every record has its identity and they come in its order
// (device, then inode), so that the names of a file are side by side.
bool in_identity_order(File_Info* const* records, size_t count) {
  file_id before{0, 0, false};
  for (size_t i = 0; i < count; ++i) {
    const file_id id = record_identity(records[i]);
    if (!id.known) return false;
    if (i > 0 && (id.dev != before.dev ? id.dev < before.dev : id.ino < before.ino)) return false;
    before = id;
  }
  return true;
}

}  // namespace

void set_head_pread(head_pread_fn read) { head_pread = read == nullptr ? ::pread : read; }

void read_heads(File_Info* const* records, size_t count,
                const std::function<void(File_Info* record, const head_result& result)>& done) {
  alignas(64) static unsigned char buf[kFingerprintBytes];
  // Names of one file are read once, by the first of them; the others take
  // its result.  Records in the order of their identities (as kinless
  // gives hundreds of thousands of them) have the names of a file side by
  // side and need no table; any other order takes one of every record.
  const bool side_by_side = in_identity_order(records, count);
  const std::vector<size_t> first = side_by_side ? std::vector<size_t>() : first_of_file(records, count);
  std::vector<head_result> results(side_by_side ? 0 : count);
  auto later_name = [&](size_t i) {
    if (!side_by_side) return first[i] != i;
    return i > 0 && same_file(record_identity(records[i - 1]), record_identity(records[i]));
  };
  head_result previous{0, 0, false};  // of the record before, side by side
  std::vector<ahead> window(std::min(count, kWindow));
  size_t next_open = 0;  // the first record not opened yet
  bool room = true;      // false once descriptors ran out
  for (size_t i = 0; i < count; ++i) {
    if (later_name(i)) {
      done(records[i], side_by_side ? previous : results[first[i]]);
      continue;
    }
    ahead& slot = window[i % window.size()];
    if (!slot.tried) open_ahead(records[i], &slot);
    if (next_open <= i) next_open = i + 1;
    // Keep the window full ahead of this one, while descriptors last.
    for (; room && next_open < count && next_open < i + window.size(); ++next_open) {
      if (later_name(next_open)) continue;
      ahead& later = window[next_open % window.size()];
      open_ahead(records[next_open], &later);
      if (later.fd.get() < 0 && out_of_descriptors(later.error)) {
        later = ahead{};  // opened again in its turn
        room = false;
        break;
      }
    }
    head_result result{0, 0, false};
    // A file that could not be had for want of descriptors is tried again
    // now that this one's turn has come.
    if (slot.fd.get() < 0 && out_of_descriptors(slot.error)) open_ahead(records[i], &slot);
    if (slot.fd.get() < 0) {
      result.error = slot.error;
    } else {
      result.opened = true;
      ssize_t n;
      do {
        n = head_pread(slot.fd.get(), buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        result.error = errno;
      } else {
        result.hash = fingerprint(buf, static_cast<size_t>(n));
      }
    }
    slot = ahead{};  // closes it
    room = true;
    if (side_by_side)
      previous = result;
    else
      results[i] = result;
    done(records[i], result);
  }
}

}  // namespace kin
