// Pairs of equal files and kinscan's report.
//
// Within a group of records of equal fingerprint and size, each walked
// record is paired with the next walked record of the group whose content is
// equal to its own and that is another file (two names of one file, the same
// device and inode, are never a pair).  Equal content is an equivalence, so
// this is the same as splitting the group's walked records into classes of
// equal content and pairing each member of a class with the next member in
// catalogue order that is another file; no member that is the file of the
// class's last member starts a pair.  A walked record that repeats an
// earlier one's name and file (a tree walked twice) is left out first.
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
#include "finder/doubles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/filelist.h"
#include "finder/progress.h"
#include "lib/fatal.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

struct message_pair {
  const char* text[2];
};
constexpr message_pair may_be_equal = {{"?=", "may be equal to"}};
constexpr message_pair is_equal = {{"=", "is equal to"}};
constexpr message_pair is_equal_times_names = {
    {"===", "is equal to and has the same modification time and base name as"}};
constexpr message_pair is_equal_times = {{"==", "is equal to and has the same modification time as"}};

constinit Ext_Array<File_Pair> _file_pair_array = ext_array_named<File_Pair>("my file_pair array");

constexpr size_t kClassMemory = 64u << 20;  // chunk memory for one class
size_t class_memory = kClassMemory;
constexpr size_t kMaxChunk = 1u << 20;
constexpr size_t kMinChunk = 4u << 10;
constexpr size_t kFirstChunk = 64u << 10;
constexpr size_t kTailProbe = 512;

// Chunk memory, kept from one group to the next.
struct free_deleter {
  void operator()(unsigned char* p) const { std::free(p); }
};
std::unique_ptr<unsigned char, free_deleter> arena;
size_t arena_size = 0;

bool is_walked(const File_Info* r) { return !is_database_record(r); }

bool same_group(const File_Info* a, const File_Info* b) { return a->hash == b->hash && a->size == b->size; }

void add_pair(File_Info* first, File_Info* second) {
  File_Pair* p = Ext_Array_Add(&_file_pair_array);
  p->first = first;
  p->second = second;
}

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
  static size_t budget = [] {
    struct rlimit rl;
    size_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<size_t>(rl.rlim_cur) : 1024;
    return std::min<size_t>(512, limit / 4);
  }();
  return budget;
}

// Move-only: a member holds its file open while the descriptor budget
// allows, and goes from part to part as the class splits.
struct Member {
  File_Info* record;
  unique_fd fd;    // none while not held open
  ssize_t count;   // bytes of the current chunk
  uint64_t digest; // hash of the current chunk
  unsigned char* chunk;
};

class class_splitter {
 public:
  // Splits the records (in catalogue order) into classes of equal content
  // and appends the pairs of each class.
  void run(const std::vector<File_Info*>& records) {
    std::vector<Member> members;
    members.reserve(records.size());
    for (File_Info* r : records) members.push_back(Member{r, unique_fd(), 0, 0, nullptr});
    split(std::move(members));
  }

 private:
  size_t open_count_ = 0;

  void close_member(Member& m) {
    if (m.fd.get() >= 0) {
      m.fd.reset();
      --open_count_;
    }
  }

  // Reads the member's chunk at `offset`; false when the file cannot be
  // opened or read, which makes it differ from everything.
  bool read_chunk(Member& m, size_t size, off_t offset) {
    unique_fd opened;  // for this chunk only, unless kept below
    if (m.fd.get() < 0) {
      // Only the file catalogued under the name: one reached through a link
      // that was put in since the walk may be its own partner.
      opened.reset(open_catalogued(m.record));
      if (opened.get() < 0 && out_of_descriptors(errno)) out_of_descriptors_end(Name_from_Stored_Name(&m.record->name));
      if (opened.get() < 0) return false;
    }
    m.count = read_fully(m.fd.get() >= 0 ? m.fd.get() : opened.get(), m.chunk, size, offset, m.record->size);
    if (opened.get() >= 0 && m.count > 0 && open_count_ < descriptor_budget()) {
      m.fd = std::move(opened);
      ++open_count_;
    }
    if (m.count < 0) {
      close_member(m);
      return false;
    }
    return true;
  }

  // Pairs each member with the next one in catalogue order that is another
  // file, except the members that are the file of the last member: no line
  // begins with a name of that file, so deleting the first file of every
  // line keeps it, also where names of one file and its copies alternate
  // (a tree named as itself and through a link).  Each member was opened
  // and found to be the file its record names, so the records' identities
  // are the files'.  From the end, the next other file of a member is the
  // one after it when that is another file, else the one of the member
  // after it: a class of many names of few files costs one pass.
  void emit(std::vector<Member>& cls) {
    std::sort(cls.begin(), cls.end(), [](const Member& a, const Member& b) { return a.record < b.record; });
    const size_t n = cls.size();
    const file_id kept = record_identity(cls[n - 1].record);
    file_id later = kept;
    size_t next_other = n;  // none yet
    for (size_t k = n - 1; k-- > 0;) {
      const file_id id = record_identity(cls[k].record);
      if (!same_file(id, later)) next_other = k + 1;
      if (next_other < n && !same_file(id, kept)) add_pair(cls[k].record, cls[next_other].record);
      later = id;
    }
    for (Member& m : cls) close_member(m);
  }

  // Reads the chunk [offset, offset + size) of every member of cls and
  // returns the members that could be read, split by their chunks.
  std::vector<std::vector<Member>> read_and_partition(std::vector<Member>& cls, size_t size, off_t offset) {
    if (size * cls.size() > class_memory) return read_and_partition_in_batches(cls, size, offset);
    reserve_arena(size * cls.size());
    std::vector<Member> readable;
    readable.reserve(cls.size());
    for (size_t k = 0; k < cls.size(); ++k) {
      cls[k].chunk = arena.get() + k * size;
      if (read_chunk(cls[k], size, offset)) readable.push_back(std::move(cls[k]));
    }
    progress_compared(static_cast<uint64_t>(size) * readable.size());
    return partition(readable);
  }

  static void reserve_arena(size_t bytes) {
    if (arena_size < bytes) {
      arena_size = bytes;
      // Page-aligned: the kernel copies into an aligned buffer several
      // times faster.
      arena.reset(static_cast<unsigned char*>(std::aligned_alloc(4096, (arena_size + 4095) & ~size_t{4095})));
      if (arena == nullptr) out_of_memory_end("comparison buffers");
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
  std::vector<std::vector<Member>> read_and_partition_in_batches(std::vector<Member>& cls, size_t size,
                                                                 off_t offset) {
    const size_t slots = std::max<size_t>(1, class_memory / 2 / size);
    reserve_arena(2 * slots * size);
    unsigned char* kept = arena.get();
    unsigned char* batch = arena.get() + slots * size;
    std::vector<std::vector<Member>> parts;
    std::unordered_multimap<uint64_t, size_t> part_by_digest;
    std::vector<Member> unplaced;
    uint64_t readable = 0;
    for (size_t from = 0; from < cls.size(); from += slots) {
      size_t to = std::min(cls.size(), from + slots);
      for (size_t k = from; k < to; ++k) {
        Member& m = cls[k];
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
          const Member& rep = parts[it->second].front();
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
    progress_compared(static_cast<uint64_t>(size) * readable);
    std::sort(unplaced.begin(), unplaced.end(), [](const Member& a, const Member& b) {
      if (a.count != b.count) return a.count < b.count;
      return a.digest < b.digest;
    });
    for (size_t k = 0; k < unplaced.size();) {
      size_t end = k + 1;
      while (end < unplaced.size() && unplaced[end].count == unplaced[k].count &&
             unplaced[end].digest == unplaced[k].digest)
        ++end;
      std::vector<Member> alike(std::make_move_iterator(unplaced.begin() + static_cast<long>(k)),
                                std::make_move_iterator(unplaced.begin() + static_cast<long>(end)));
      if (alike.size() == 1) {
        parts.push_back(std::move(alike));
      } else {
        for (std::vector<Member>& part : read_and_partition(alike, size, offset))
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

  void split(std::vector<Member> start) {
    struct Pending {
      std::vector<Member> members;
      off_t offset;
      size_t chunk;  // the chunk size this class reads next, before limits
    };
    std::vector<Pending> work;
    const uint64_t size = start.empty() ? 0 : start.front().record->size;
    // Files that share their first bytes often differ at their end: a look
    // at the last bytes splits such a class before its whole length is
    // read.  Only for three and more members, so that two copies are read
    // no more than comparing them directly would.  Not where the first
    // round reads whole files anyway, one call each: a look at their end
    // would only add a call per member.
    if (start.size() >= 3 && size >= 4 * kTailProbe && size + 1 > chunk_for(kFirstChunk, start.size())) {
      for (std::vector<Member>& part : read_and_partition(start, kTailProbe, static_cast<off_t>(size - kTailProbe))) {
        if (part.size() < 2) {
          for (Member& m : part) close_member(m);
        } else {
          work.push_back(Pending{std::move(part), 0, kFirstChunk});
        }
      }
    } else {
      work.push_back(Pending{std::move(start), 0, kFirstChunk});
    }
    while (!work.empty()) {
      Pending job = std::move(work.back());
      work.pop_back();
      std::vector<Member>& cls = job.members;
      if (cls.size() < 2) {
        for (Member& m : cls) close_member(m);
        continue;
      }
      // Chunks grow while a class stays together, within a memory budget.
      // One byte more than the recorded size lets a file that still has
      // that size end within this round.
      size_t chunk = chunk_for(job.chunk, cls.size());
      uint64_t remaining = size - std::min<uint64_t>(size, static_cast<uint64_t>(job.offset));
      if (remaining > 0 && remaining + 1 < chunk) chunk = static_cast<size_t>(remaining + 1);
      for (std::vector<Member>& part : read_and_partition(cls, chunk, job.offset)) {
        if (part.size() < 2) {
          for (Member& m : part) close_member(m);
        } else if (static_cast<size_t>(part.front().count) < chunk) {
          // A short read of a regular file is its end: every member ended
          // here with the same bytes.
          emit(part);
        } else {
          off_t next = job.offset + part.front().count;
          // Chunk pointers belong to this round's arena; the next round
          // assigns fresh ones.
          work.push_back(Pending{std::move(part), next, std::min(2 * job.chunk, kMaxChunk)});
        }
      }
    }
  }

  // Splits members into runs of equal chunks (equal count and bytes).
  static std::vector<std::vector<Member>> partition(std::vector<Member>& members) {
    std::vector<std::vector<Member>> parts;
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
    for (Member& m : members) m.digest = chunk_digest(m.chunk, static_cast<size_t>(m.count));
    std::vector<size_t> order(members.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const Member& a = members[x];
      const Member& b = members[y];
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
        Member& m = members[order[x]];
        size_t p = first_part;
        for (; p < parts.size(); ++p) {
          const Member& rep = parts[p].front();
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

// Walked records are paired with the database records of their group by a
// scan of those records while walked x database records is at most this,
// beyond it through an index of their base names.  Measured with
// bench/pair_records (the pairing and report of 40,000 records in memory,
// medians of 5): groups of one walked and 64 database records take 0.58 ms
// scanned against 2.77 ms indexed (the index's map costs about 4 us a
// group), of one and 8 records 1.0 against 2.5 ms.  The scan is quadratic:
// groups of 64 walked and 64 database records take 52 ms scanned against
// 42 ms indexed, while at 32 x 32 the two are within noise (49 and 47 ms,
// some 40 ms of each the comparison's attempts to open the walked files).
constexpr ptrdiff_t kScanPairs = 1024;

// The walked records [lo, end) of a group, in catalogue order, without
// those that repeat an earlier one's name and file: the same file walked
// twice under one name (a tree named twice, or inside another operand).
std::vector<File_Info*> distinct_walked(File_Info* lo, File_Info* end) {
  const size_t n = static_cast<size_t>(end - lo);
  std::vector<File_Info*> walked;
  walked.reserve(n);
  if (n <= 2) {  // most groups
    walked.push_back(lo);
    if (n == 2 && !(same_file(record_identity(lo), record_identity(lo + 1)) &&
                    Compare_Names(&lo[0].name, &lo[1].name) == 0)) {
      walked.push_back(lo + 1);
    }
    return walked;
  }
  // Repeats are neighbours in the order of identity, then name, then
  // catalogue order; only records that keep an identity can repeat.
  struct keyed {
    file_id id;
    size_t index;
  };
  std::vector<keyed> order;
  order.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    file_id id = record_identity(lo + k);
    if (id.known) order.push_back(keyed{id, k});
  }
  std::sort(order.begin(), order.end(), [lo](const keyed& a, const keyed& b) {
    if (a.id.dev != b.id.dev) return a.id.dev < b.id.dev;
    if (a.id.ino != b.id.ino) return a.id.ino < b.id.ino;
    if (int c = Compare_Names(&lo[a.index].name, &lo[b.index].name); c != 0) return c < 0;
    return a.index < b.index;
  });
  std::vector<bool> repeat(n, false);
  for (size_t k = 1; k < order.size(); ++k) {
    const keyed& a = order[k - 1];
    const keyed& b = order[k];
    repeat[b.index] = same_file(a.id, b.id) && Compare_Names(&lo[a.index].name, &lo[b.index].name) == 0;
  }
  for (size_t k = 0; k < n; ++k)
    if (!repeat[k]) walked.push_back(lo + k);
  return walked;
}

// Pairs within one group [lo, hi) of the sorted catalogue.
void pair_group(File_Info* lo, File_Info* hi) {
  File_Info* walked_end = lo;
  while (walked_end < hi && is_walked(walked_end)) ++walked_end;
  if (walked_end == lo) return;
  const std::vector<File_Info*> walked = distinct_walked(lo, walked_end);
  if (walked.size() >= 2) {
    class_splitter splitter;
    splitter.run(walked);
  }
  if (walked_end == hi) return;
  // Each walked record and the first database record with its base name.
  if (static_cast<ptrdiff_t>(walked.size()) * (hi - walked_end) <= kScanPairs) {
    for (File_Info* a : walked) {
      const char* base = Base_Name(&a->name);
      for (File_Info* d = walked_end; d < hi; ++d) {
        if (std::strcmp(base, Base_Name(&d->name)) == 0) {
          add_pair(a, d);
          break;
        }
      }
    }
    return;
  }
  std::unordered_map<std::string_view, File_Info*> first_by_base;
  for (File_Info* d = hi; d-- > walked_end;) first_by_base[Base_Name(&d->name)] = d;
  for (File_Info* a : walked) {
    auto it = first_by_base.find(Base_Name(&a->name));
    if (it != first_by_base.end()) add_pair(a, it->second);
  }
}

const message_pair& relation(const File_Pair& p) {
  if (!is_walked(p.second)) return may_be_equal;
  if (p.first->time != p.second->time) return is_equal;
  if (std::strcmp(Base_Name(&p.first->name), Base_Name(&p.second->name)) == 0) return is_equal_times_names;
  return is_equal_times;
}

// A pair and a key that orders it by its first record's name in most
// comparisons: the ranks of eight bytes of the name past the prefix that
// all first names share.
struct keyed_pair {
  uint64_t key;
  size_t index;
};

// The pairs in the order of their first records' names, pairs of one first
// name in the order of their second records' names, and pairs of the same
// two names in catalogue order of the second record (a walked record before
// a database record), so that a report is the same from run to run.  Keys
// that differ decide as the first names would; equal keys fall back to the
// names.
std::vector<keyed_pair> sorted_for_report(const File_Pair* pairs, size_t m) {
  const char* head = Name_from_Stored_Name(&pairs[0].first->name);
  size_t shared = std::strlen(head);
  for (size_t k = 1; k < m && shared > 0; ++k) {
    const char* name = Name_from_Stored_Name(&pairs[k].first->name);
    size_t i = 0;
    while (i < shared && name[i] == head[i]) ++i;
    shared = i;
  }
  const auto& ranks = name_byte_ranks();
  std::vector<keyed_pair> order(m);
  for (size_t k = 0; k < m; ++k) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(Name_from_Stored_Name(&pairs[k].first->name));
    uint64_t key = 0;
    bool ended = false;
    for (size_t i = 0; i < 8; ++i) {
      if (!ended && p[shared + i] == 0) ended = true;
      key = key << 8 | (ended ? 0u : ranks[p[shared + i]]);
    }
    order[k] = keyed_pair{key, k};
  }
  std::sort(order.begin(), order.end(), [pairs](const keyed_pair& a, const keyed_pair& b) {
    if (a.key != b.key) return a.key < b.key;
    const File_Pair& x = pairs[a.index];
    const File_Pair& y = pairs[b.index];
    if (int c = Compare_Names(&x.first->name, &y.first->name); c != 0) return c < 0;
    if (int c = Compare_Names(&x.second->name, &y.second->name); c != 0) return c < 0;
    return x.second < y.second;
  });
  return order;
}

}  // namespace

void set_compare_pread(pread_fn read) { compare_pread = read == nullptr ? ::pread : read; }

void set_compare_digest(digest_fn digest) { chunk_digest = digest == nullptr ? xxh3 : digest; }

void set_class_memory(size_t bytes) { class_memory = bytes == 0 ? kClassMemory : bytes; }

void Produce_Doubles() {
  _file_pair_array._ea_first_free = 0;  // a second call starts afresh
  File_Info* records = _file_list._ea_array;
  int n = _file_list._ea_first_free;
  // For the status line, when it is kept: the bytes of the walked files of
  // the groups that are compared, and each group's share once it is done.
  const bool counting = progress_on();
  auto group_end = [&](int i) {
    int j = i + 1;
    while (j < n && same_group(&records[i], &records[j])) ++j;
    return j;
  };
  auto compared_bytes = [&](int i, int j) {
    int walked = 0;
    while (i + walked < j && is_walked(&records[i + walked])) ++walked;
    return walked >= 2 ? records[i].size * static_cast<uint64_t>(walked) : 0;
  };
  if (counting) {
    uint64_t total = 0;
    for (int i = 0; i < n;) {
      int j = group_end(i);
      total += compared_bytes(i, j);
      i = j;
    }
    progress_comparing(total);
  }
  for (int i = 0; i < n;) {
    int j = group_end(i);
    uint64_t bytes = counting ? compared_bytes(i, j) : 0;
    if (j - i >= 2) pair_group(records + i, records + j);
    if (counting) progress_group_done(bytes);
    i = j;
  }
  // The status line goes before the first line of the report.
  progress_done();

  File_Pair* pairs = _file_pair_array._ea_array;
  int m = _file_pair_array._ea_first_free;
  if (m == 0) return;
  std::vector<keyed_pair> order = sorted_for_report(pairs, static_cast<size_t>(m));
  for (const keyed_pair& o : order) {
    const File_Pair& pair = pairs[o.index];
    const char* text = relation(pair).text[v_flag];
    const char* first = Name_from_Stored_Name(&pair.first->name);
    const char* second = Name_from_Stored_Name(&pair.second->name);
    if (v_flag == 0)
      std::printf("%s %s %s\n", first, text, second);
    else
      std::printf("File %s\n%s\nfile %s\n\n", first, text, second);
  }
}

}  // namespace kin
