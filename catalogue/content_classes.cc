// Content classes of catalogued files.
//
// The classes are found by reading all members of a candidate class in step,
// one chunk at a time, and splitting the class by the chunks' bytes: each
// round reads each member's chunk once, members whose content differs
// separate at the first chunk that differs, and a class is final only when
// all its members have reached their end together with identical bytes.
// Some bytes are read twice: the last bytes that a class of three or more
// looks at first, and the chunks of members of a class read in batches that
// met no kept chunk and share a hash.  A chunk's hash only sorts the
// members into buckets; members stay together only after memcmp says their
// chunks are equal.  The chunks of one round take at most a fixed budget of
// memory: a class with more members than fit is read a batch at a time,
// each chunk compared with a kept chunk of every part found so far.
//
// Names of one file (the same device and inode) are read once: the first
// of them given is the member that is read (the next one, where that name
// no longer leads to the file), and the others follow it from part to
// part.  A part that is down to one file is final without further
// reads: a class of that file's names when it has several, else nothing.
// A class of several files is told only with the followers whose names
// still lead to the file, each opened once to see it.
#include "catalogue/content_classes.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "lib/block.h"
#include "lib/fatal.h"
#include "lib/flat_table.h"
#include "lib/one_file.h"
#include "lib/unique_fd.h"

namespace kin {

struct free_deleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

// What a comparer keeps from one class to the next: how it opens a
// member, its chunk memory and its working lists.
struct content_comparer::scratch {
  member_opener open;
  std::unique_ptr<unsigned char, free_deleter> arena;
  size_t arena_size = 0;
  std::vector<file_id> few_ids;   // of the members, while they are few
  std::vector<size_t> positions;  // of a class's members, as told
};

namespace {

constexpr size_t kClassMemory = 64u << 20;  // chunk memory for one class
size_t class_memory = kClassMemory;
constexpr size_t kMaxChunk = 1u << 20;
constexpr size_t kMinChunk = 4u << 10;
constexpr size_t kFirstChunk = kFirstCompareBytes;
constexpr size_t kTailProbe = 512;
// Members of one file are found by comparing identities up to this many
// members, through a table beyond.
constexpr size_t kFewMembers = 16;

content_read_observer read_observer = nullptr;

pread_fn compare_pread = ::pread;

uint64_t xxh3(const void* bytes, size_t count) { return XXH3_64bits(bytes, count); }
digest_fn chunk_digest = xxh3;

// Reads up to `want` bytes at `offset`, going on after short reads; the
// count read, or -1 on an error.  A short count that reaches `end`, the
// size the walk recorded, is taken as the end of the file without another
// call to meet it: a regular file delivers what it holds up to its end.
// A short count before `end` may be an interrupted read or a file that
// shrank; only a read that returns nothing tells them apart.
ssize_t read_fully(int fd, unsigned char* buf, size_t want, off_t offset, uint64_t end) {
  size_t done = 0;
  while (done < want) {
    ssize_t n = compare_pread(fd, buf + done, want - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (done < want && static_cast<uint64_t>(offset) + done >= end) break;
  }
  return static_cast<ssize_t>(done);
}

// Open descriptors are held across chunks while there are few enough of
// them; beyond that budget a member's file is reopened for each chunk.
size_t descriptor_budget() {
  static const size_t budget = std::min<size_t>(512, open_files_limit() / 4);
  return budget;
}

// Move-only: a member holds its file open while the descriptor budget
// allows, and goes from part to part as the class splits, with the other
// names of its file.
struct class_member {
  File_Info* record;
  size_t position;  // among the members given
  unique_fd fd;     // none while not held open
  ssize_t count;    // bytes of the current chunk
  uint64_t digest;  // hash of the current chunk
  unsigned char* chunk;
  std::vector<size_t> other_names;  // positions of the other names of its file
};

class class_splitter {
 public:
  class_splitter(content_comparer::scratch& scratch, const content_class_fn& equal, const unreadable_fn& unreadable)
      : scratch_(scratch), equal_(equal), unreadable_(unreadable) {}

  void run(std::span<File_Info* const> records) {
    records_given_ = records;
    std::vector<class_member> members;
    members.reserve(records.size());
    std::vector<file_id>& ids = scratch_.few_ids;
    ids.clear();
    flat_table<number_pair, size_t, number_pair_hash> member_of_file({~0ull, ~0ull});
    for (size_t k = 0; k < records.size(); ++k) {
      const file_id id = record_identity(records[k]);
      if (id.known) {
        // Most classes have a few members: they are compared with each
        // other; many go through a table.
        size_t member = members.size();
        if (records.size() <= kFewMembers) {
          for (size_t m = 0; m < ids.size() && member == members.size(); ++m)
            if (same_file(ids[m], id)) member = m;
        } else {
          bool added;
          member = member_of_file.insert({id.dev, id.ino}, members.size(), &added);
        }
        if (member < members.size()) {
          members[member].other_names.push_back(k);
          continue;
        }
      }
      if (records.size() <= kFewMembers) ids.push_back(id);
      members.push_back(class_member{records[k], k, unique_fd(), 0, 0, nullptr, {}});
    }
    split(std::move(members));
  }

 private:
  content_comparer::scratch& scratch_;
  const content_class_fn& equal_;
  const unreadable_fn& unreadable_;
  size_t open_count_ = 0;
  std::span<File_Info* const> records_given_;
  std::vector<File_Info*> records_;  // of the class being told

  void close_member(class_member& m) {
    if (m.fd.get() >= 0) {
      m.fd.reset();
      --open_count_;
    }
  }

  // A member that cannot be read leaves its class, with the other names of
  // its file, and each is told.
  void unreadable(class_member& m, int error) {
    close_member(m);
    if (!unreadable_) return;
    unreadable_(m.record, error);
    for (size_t k : m.other_names) unreadable_(records_given_[k], error);
  }

  // Reads the member's chunk at `offset`; false when the file cannot be
  // opened or read (told to the caller), which takes it out of its class.
  bool read_chunk(class_member& m, size_t size, off_t offset) {
    unique_fd opened;  // for this chunk only, unless kept below
    if (m.fd.get() < 0) {
      // Only the file catalogued under the name: one reached through a link
      // that was put in since the walk may be its own partner.
      opened.reset(scratch_.open(m.record));
      if (opened.get() < 0 && out_of_descriptors(errno)) out_of_descriptors_end(Name_from_Stored_Name(&m.record->name));
      // A name that no longer leads to the file leaves the others to
      // read it.
      while (opened.get() < 0 && !m.other_names.empty()) {
        if (unreadable_) unreadable_(m.record, errno);
        m.position = m.other_names.front();
        m.record = records_given_[m.position];
        m.other_names.erase(m.other_names.begin());
        opened.reset(scratch_.open(m.record));
        if (opened.get() < 0 && out_of_descriptors(errno))
          out_of_descriptors_end(Name_from_Stored_Name(&m.record->name));
      }
      if (opened.get() < 0) {
        unreadable(m, errno);
        return false;
      }
    }
    m.count = read_fully(m.fd.get() >= 0 ? m.fd.get() : opened.get(), m.chunk, size, offset, m.record->size);
    if (m.count < 0) {
      unreadable(m, errno);
      return false;
    }
    if (opened.get() >= 0 && m.count > 0 && open_count_ < descriptor_budget()) {
      m.fd = std::move(opened);
      ++open_count_;
    }
    return true;
  }

  // Tells a final class (of one file's names, or of several files), its
  // members in the order given, and lets their files go.  Where it holds
  // several files, the other names of each are told only if they still
  // name it; the others are unreadable, as they would be when read.
  void emit(std::vector<class_member>& cls) {
    std::vector<size_t>& positions = scratch_.positions;
    positions.clear();
    for (class_member& m : cls) {
      close_member(m);
      positions.push_back(m.position);
      for (size_t k : m.other_names) {
        File_Info* name = records_given_[k];
        if (cls.size() >= 2) {
          unique_fd seen(open_catalogued(name));
          if (seen.get() < 0 && out_of_descriptors(errno)) out_of_descriptors_end(Name_from_Stored_Name(&name->name));
          if (seen.get() < 0) {
            if (unreadable_) unreadable_(name, errno);
            continue;
          }
        }
        positions.push_back(k);
      }
    }
    std::sort(positions.begin(), positions.end());
    records_.clear();
    for (size_t k : positions) records_.push_back(records_given_[k]);
    equal_(records_);
  }

  // Lets a part go that is down to one file; a file of several names
  // given makes it a class of them, without further reads.
  void settle_single(std::vector<class_member>& part) {
    if (part.size() == 1 && !part.front().other_names.empty()) {
      emit(part);
      return;
    }
    for (class_member& m : part) close_member(m);
  }

  // Reads the chunk [offset, offset + size) of every member of cls and
  // returns the members that could be read, split by their chunks.
  std::vector<std::vector<class_member>> read_and_partition(std::vector<class_member>& cls, size_t size, off_t offset) {
    if (size * cls.size() > class_memory) return read_and_partition_in_batches(cls, size, offset);
    reserve_arena(size * cls.size());
    std::vector<class_member> readable;
    readable.reserve(cls.size());
    for (size_t k = 0; k < cls.size(); ++k) {
      cls[k].chunk = scratch_.arena.get() + k * size;
      if (read_chunk(cls[k], size, offset)) readable.push_back(std::move(cls[k]));
    }
    if (read_observer != nullptr) read_observer(static_cast<uint64_t>(size) * readable.size());
    return partition(readable);
  }

  void reserve_arena(size_t bytes) {
    if (scratch_.arena_size < bytes) {
      scratch_.arena_size = bytes;
      // Page-aligned: the kernel copies into an aligned buffer several
      // times faster.
      scratch_.arena.reset(static_cast<unsigned char*>(std::aligned_alloc(4096, (bytes + 4095) & ~size_t{4095})));
      if (scratch_.arena == nullptr) out_of_memory_end("comparison buffers");
    }
  }

  // read_and_partition for a class whose chunks do not fit in the memory
  // budget at once.  Members are read a batch at a time and sorted into
  // parts by comparing each chunk with the kept chunk of each part's first
  // member (of the parts whose chunks hash alike).  Half the budget holds a
  // batch, half the kept chunks.  A member that meets no part when no room
  // for another kept chunk is left is only hashed: alone with its hash it
  // equals nothing; members that share one are read again, as a class of
  // their own, to compare their bytes.
  std::vector<std::vector<class_member>> read_and_partition_in_batches(std::vector<class_member>& cls, size_t size,
                                                                       off_t offset) {
    const size_t slots = std::max<size_t>(1, class_memory / 2 / size);
    reserve_arena(2 * slots * size);
    unsigned char* kept = scratch_.arena.get();
    unsigned char* batch = kept + slots * size;
    std::vector<std::vector<class_member>> parts;
    std::unordered_multimap<uint64_t, size_t> part_by_digest;
    std::vector<class_member> unplaced;
    uint64_t readable = 0;
    for (size_t from = 0; from < cls.size(); from += slots) {
      size_t to = std::min(cls.size(), from + slots);
      for (size_t k = from; k < to; ++k) {
        class_member& m = cls[k];
        m.chunk = batch + (k - from) * size;
        if (!read_chunk(m, size, offset)) continue;
        ++readable;
        const size_t count = static_cast<size_t>(m.count);
        // Most large classes are copies of one file.
        if (!parts.empty() && parts[0].front().count == m.count && std::memcmp(kept, m.chunk, count) == 0) {
          parts[0].push_back(std::move(m));
          continue;
        }
        m.digest = chunk_digest(m.chunk, count);
        bool placed = false;
        auto [lo, hi] = part_by_digest.equal_range(m.digest);
        for (auto it = lo; it != hi && !placed; ++it) {
          const class_member& rep = parts[it->second].front();
          if (rep.count == m.count && std::memcmp(rep.chunk, m.chunk, count) == 0) {
            parts[it->second].push_back(std::move(m));
            placed = true;
          }
        }
        if (placed) continue;
        if (parts.size() < slots) {
          // The part's first member keeps its chunk where the next batch
          // leaves it alone.
          unsigned char* kept_chunk = kept + parts.size() * size;
          std::memcpy(kept_chunk, m.chunk, count);
          m.chunk = kept_chunk;
          part_by_digest.emplace(m.digest, parts.size());
          parts.emplace_back();
          parts.back().push_back(std::move(m));
        } else {
          unplaced.push_back(std::move(m));
        }
      }
    }
    if (read_observer != nullptr) read_observer(static_cast<uint64_t>(size) * readable);
    std::sort(unplaced.begin(), unplaced.end(), [](const class_member& a, const class_member& b) {
      if (a.count != b.count) return a.count < b.count;
      return a.digest < b.digest;
    });
    for (size_t k = 0; k < unplaced.size();) {
      size_t end = k + 1;
      while (end < unplaced.size() && unplaced[end].count == unplaced[k].count &&
             unplaced[end].digest == unplaced[k].digest)
        ++end;
      std::vector<class_member> alike(std::make_move_iterator(unplaced.begin() + static_cast<long>(k)),
                                      std::make_move_iterator(unplaced.begin() + static_cast<long>(end)));
      if (alike.size() == 1) {
        parts.push_back(std::move(alike));
      } else {
        for (std::vector<class_member>& part : read_and_partition(alike, size, offset))
          parts.push_back(std::move(part));
      }
      k = end;
    }
    return parts;
  }

  // The chunk a class of `members` reads in a round where it would take
  // `wanted` bytes of each: within the class's memory budget and the
  // chunk limits.
  static size_t chunk_for(size_t wanted, size_t members) {
    return std::clamp(std::min(wanted, class_memory / members), kMinChunk, kMaxChunk);
  }

  void split(std::vector<class_member> start) {
    struct pending_class {
      std::vector<class_member> members;
      off_t offset;
      size_t chunk;  // the chunk size this class reads next, before limits
    };
    std::vector<pending_class> work;
    if (start.size() < 2) return settle_single(start);
    const uint64_t size = start.front().record->size;
    // Files that share their first bytes often differ at their end: a look
    // at the last bytes splits such a class before its whole length is
    // read.  Only for three and more members, so that two copies are read
    // no more than comparing them directly would.  Not where the first
    // round reads whole files anyway, one call each: a look at their end
    // would only add a call per member.
    if (start.size() >= 3 && size >= 4 * kTailProbe && size + 1 > chunk_for(kFirstChunk, start.size())) {
      for (std::vector<class_member>& part :
           read_and_partition(start, kTailProbe, static_cast<off_t>(size - kTailProbe))) {
        if (part.size() < 2) {
          settle_single(part);
        } else {
          work.push_back(pending_class{std::move(part), 0, kFirstChunk});
        }
      }
    } else {
      work.push_back(pending_class{std::move(start), 0, kFirstChunk});
    }
    while (!work.empty()) {
      pending_class job = std::move(work.back());
      work.pop_back();
      std::vector<class_member>& cls = job.members;
      if (cls.size() < 2) {
        settle_single(cls);
        continue;
      }
      // Chunks grow while a class stays together, within a memory budget.
      // One byte more than the recorded size lets a file that still has
      // that size end within this round.
      size_t chunk = chunk_for(job.chunk, cls.size());
      uint64_t remaining = size - std::min<uint64_t>(size, static_cast<uint64_t>(job.offset));
      if (remaining > 0 && remaining + 1 < chunk) chunk = static_cast<size_t>(remaining + 1);
      for (std::vector<class_member>& part : read_and_partition(cls, chunk, job.offset)) {
        if (part.size() < 2) {
          settle_single(part);
        } else if (static_cast<size_t>(part.front().count) < chunk) {
          // A short read of a regular file is its end: every member ended
          // here with the same bytes.
          emit(part);
        } else {
          off_t next = job.offset + part.front().count;
          // Chunk pointers belong to this round's arena; the next round
          // assigns fresh ones.
          work.push_back(pending_class{std::move(part), next, std::min(2 * job.chunk, kMaxChunk)});
        }
      }
    }
  }

  // Splits members into runs of equal chunks (equal count and bytes).
  static std::vector<std::vector<class_member>> partition(std::vector<class_member>& members) {
    std::vector<std::vector<class_member>> parts;
    // Most large classes are copies of one file: when every chunk equals the
    // first, one memcmp per member settles it without hashing.
    size_t same = 1;
    while (same < members.size() && members[same].count == members[0].count &&
           std::memcmp(members[same].chunk, members[0].chunk, static_cast<size_t>(members[0].count)) == 0)
      ++same;
    if (same == members.size()) {
      parts.push_back(std::move(members));
      return parts;
    }
    for (class_member& m : members) m.digest = chunk_digest(m.chunk, static_cast<size_t>(m.count));
    std::vector<size_t> order(members.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const class_member& a = members[x];
      const class_member& b = members[y];
      if (a.count != b.count) return a.count < b.count;
      if (a.digest != b.digest) return a.digest < b.digest;
      return x < y;
    });
    size_t k = 0;
    while (k < order.size()) {
      size_t end = k + 1;
      while (end < order.size() && members[order[end]].count == members[order[k]].count &&
             members[order[end]].digest == members[order[k]].digest)
        ++end;
      // Within equal digests, still compare the bytes.
      size_t first_part = parts.size();
      for (size_t x = k; x < end; ++x) {
        class_member& m = members[order[x]];
        size_t p = first_part;
        for (; p < parts.size(); ++p) {
          const class_member& rep = parts[p].front();
          if (std::memcmp(rep.chunk, m.chunk, static_cast<size_t>(m.count)) == 0) break;
        }
        if (p == parts.size()) parts.emplace_back();
        parts[p].push_back(std::move(m));
      }
      k = end;
    }
    return parts;
  }
};

// The files of a class as a forest over its members' distinct identities:
// each identity starts as a file of its own and is joined to another when
// the two are found to be one file.
class file_forest {
 public:
  size_t add(size_t member) {
    parent_.push_back(static_cast<uint32_t>(parent_.size()));
    member_.push_back(member);
    return parent_.size() - 1;
  }
  size_t root(size_t x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
  }
  void join(size_t x, size_t y) {
    x = root(x);
    y = root(y);
    if (x != y) parent_[std::max(x, y)] = static_cast<uint32_t>(std::min(x, y));
  }
  size_t member(size_t x) const { return member_[x]; }
  size_t size() const { return parent_.size(); }

 private:
  std::vector<uint32_t> parent_;
  std::vector<size_t> member_;  // the first member of each identity
};

// Opens two members and tells whether they are one file (without
// `probe`, only where no probe is needed); one, with `untold` told, when
// that cannot be told.
bool members_one_file(File_Info* a, File_Info* b, const untold_fn& untold, bool probe) {
  unique_fd fa(open_catalogued(a));
  if (fa.get() < 0 && out_of_descriptors(errno)) out_of_descriptors_end(Name_from_Stored_Name(&a->name));
  unique_fd fb(fa.get() >= 0 ? open_catalogued(b) : -1);
  if (fa.get() >= 0 && fb.get() < 0 && out_of_descriptors(errno))
    out_of_descriptors_end(Name_from_Stored_Name(&b->name));
  one_file_answer answer =
      fb.get() >= 0 ? tell_one_file(fa.get(), fb.get(), probe) : one_file_answer{true, one_file_rule::kFailed, errno};
  if (answer.rule == one_file_rule::kFailed && untold) untold(a, b, answer.error);
  return answer.one;
}

// Whether the members' known identities all lie on one device, as they do
// in most classes: device and inode then tell which are one file.
bool on_one_device(std::span<File_Info* const> members) {
  bool seen = false;
  uint64_t dev = 0;
  for (File_Info* r : members) {
    const file_id id = record_identity(r);
    if (!id.known) continue;
    if (seen && id.dev != dev) return false;
    seen = true;
    dev = id.dev;
  }
  return true;
}

// number_files for members on one device: one number for each identity, in
// the order of first members; a member without an identity is a file of
// its own.
void number_by_identity(std::span<File_Info* const> members, std::vector<uint32_t>* numbers) {
  const size_t n = members.size();
  numbers->resize(n);
  uint32_t next = 0;
  if (n <= kFewMembers) {
    file_id ids[kFewMembers];
    uint32_t numbered[kFewMembers];
    size_t known = 0;
    for (size_t k = 0; k < n; ++k) {
      const file_id id = record_identity(members[k]);
      size_t x = 0;
      while (x < known && !same_file(ids[x], id)) ++x;
      if (x == known) {
        ids[known] = id;
        numbered[known++] = next++;
      }
      (*numbers)[k] = numbered[x];
    }
    return;
  }
  flat_table<number_pair, uint32_t, number_pair_hash> by_identity({~0ull, ~0ull});
  for (size_t k = 0; k < n; ++k) {
    const file_id id = record_identity(members[k]);
    if (!id.known) {
      (*numbers)[k] = next++;
      continue;
    }
    bool added;
    uint32_t& number = by_identity.insert({id.dev, id.ino}, next, &added);
    if (added) ++next;
    (*numbers)[k] = number;
  }
}

}  // namespace

void number_files(std::span<File_Info* const> members, std::vector<uint32_t>* numbers, const untold_fn& untold) {
  const size_t n = members.size();
  if (on_one_device(members)) {
    number_by_identity(members, numbers);
    return;
  }
  file_forest forest;
  std::vector<file_id> ids;              // of the identities, in the forest's order
  std::vector<uint32_t> identity_of(n);  // each member's
  flat_table<number_pair, uint32_t, number_pair_hash> by_identity({~0ull, ~0ull});
  for (size_t k = 0; k < n; ++k) {
    const file_id id = record_identity(members[k]);
    size_t found = forest.size();
    if (id.known) {
      if (n <= kFewMembers) {
        for (size_t x = 0; x < ids.size() && found == forest.size(); ++x)
          if (same_file(ids[x], id)) found = x;
      } else {
        bool added;
        found = by_identity.insert({id.dev, id.ino}, static_cast<uint32_t>(forest.size()), &added);
      }
    }
    if (found == forest.size()) {
      forest.add(k);
      ids.push_back(id);
    }
    identity_of[k] = static_cast<uint32_t>(found);
  }
  // The identities by device, devices in the order first met.
  std::vector<std::pair<uint64_t, std::vector<size_t>>> by_device;
  for (size_t x = 0; x < ids.size(); ++x) {
    if (!ids[x].known) continue;
    size_t d = 0;
    while (d < by_device.size() && by_device[d].first != ids[x].dev) ++d;
    if (d == by_device.size()) by_device.emplace_back(ids[x].dev, std::vector<size_t>{});
    by_device[d].second.push_back(x);
  }
  auto ask = [&](size_t x, size_t y, bool probe) {
    if (forest.root(x) != forest.root(y) &&
        members_one_file(members[forest.member(x)], members[forest.member(y)], untold, probe))
      forest.join(x, y);
  };
  for (size_t g = 0; g < by_device.size(); ++g) {
    for (size_t h = g + 1; h < by_device.size(); ++h) {
      const std::vector<size_t>& on_g = by_device[g].second;
      const std::vector<size_t>& on_h = by_device[h].second;
      device_pair pair = devices_tell(by_device[g].first, by_device[h].first);
      if (pair == device_pair::kUnknown) {
        // Telling a file of each learns the two devices; where a call
        // failed, every pair is asked.
        ask(on_g.front(), on_h.front(), false);
        pair = devices_tell(by_device[g].first, by_device[h].first);
        if (pair == device_pair::kUnknown) pair = device_pair::kAskFiles;
      }
      if (pair == device_pair::kTwoFiles) continue;
      if (pair == device_pair::kByInode) {
        std::unordered_map<uint64_t, size_t> by_inode;
        for (size_t x : on_g) by_inode.emplace(ids[x].ino, x);
        for (size_t y : on_h)
          if (auto it = by_inode.find(ids[y].ino); it != by_inode.end()) forest.join(it->second, y);
        continue;
      }
      // Each file of h is at most one file of g, whose files are all
      // other files (one device, other inodes), and the other way round.
      // Most views show their files' status: the probe, which reads, is
      // only for the files that no status matched.
      std::vector<bool> matched_g(on_g.size(), false);
      auto match = [&](size_t y, bool probe) -> bool {
        for (size_t k = 0; k < on_g.size(); ++k) {
          if (!matched_g[k]) ask(on_g[k], y, probe);
          if (forest.root(on_g[k]) == forest.root(y)) {
            matched_g[k] = true;
            return true;
          }
        }
        return false;
      };
      std::vector<size_t> unmatched;
      for (size_t y : on_h)
        if (!match(y, false)) unmatched.push_back(y);
      for (size_t y : unmatched) match(y, true);
    }
  }
  // Numbers in the order of the files' first members.
  std::vector<uint32_t> number_of_root(forest.size(), ~0u);
  uint32_t next = 0;
  numbers->resize(n);
  for (size_t k = 0; k < n; ++k) {
    uint32_t& number = number_of_root[forest.root(identity_of[k])];
    if (number == ~0u) number = next++;
    (*numbers)[k] = number;
  }
}

content_comparer::content_comparer(member_opener open) : scratch_(std::make_unique<scratch>()) {
  scratch_->open = open ? std::move(open) : member_opener(open_catalogued);
}

content_comparer::~content_comparer() = default;

void content_comparer::split(std::span<File_Info* const> members, const content_class_fn& equal,
                             const unreadable_fn& unreadable) {
  if (members.size() < 2) return;
  class_splitter splitter(*scratch_, equal, unreadable);
  splitter.run(members);
}

void split_content_classes(std::span<File_Info* const> members, const content_class_fn& equal,
                           const unreadable_fn& unreadable) {
  content_comparer().split(members, equal, unreadable);
}

void set_content_read_observer(content_read_observer observer) { read_observer = observer; }

void set_compare_pread(pread_fn read) { compare_pread = read == nullptr ? ::pread : read; }

void set_compare_digest(digest_fn digest) { chunk_digest = digest == nullptr ? xxh3 : digest; }

void set_class_memory(size_t bytes) { class_memory = bytes == 0 ? kClassMemory : bytes; }

}  // namespace kin
