// The catalogue record, its file's identity and the fingerprint.
//
// The fingerprint h = h * 613 + s over the first bytes of a file is computed
// as a dot product of the signed bytes with the powers of 613 (mod 2^32):
// byte i of n contributes s_i * 613^(n-1-i).  That form has no loop-carried
// multiply, so the compiler vectorises it.
#include "catalogue/record.h"

#include <algorithm>
#include <array>

#include "lib/reopen.h"

namespace kin {

constinit Ext_Array<File_Info> _file_list = ext_array_named<File_Info>("file info list");

namespace {

// kPowers[k] = 613^(kFingerprintBytes-1-k) mod 2^32, so that the last of n
// bytes meets 1.
constexpr std::array<uint32_t, kFingerprintBytes> make_powers() {
  std::array<uint32_t, kFingerprintBytes> p{};
  uint32_t v = 1;
  for (int k = kFingerprintBytes - 1; k >= 0; --k) {
    p[k] = v;
    v *= 613u;
  }
  return p;
}
constexpr std::array<uint32_t, kFingerprintBytes> kPowers = make_powers();

// A walked record's tag is its file's device number; one that does not fit
// (0, or beyond 32 bits) is kept in the tail, after the inode number, and
// the tag says so.
constexpr uint32_t kWideDevice = 0xFFFFFFFF;

// Numbers in the tail: 7 bits a byte, low bits first, the high bit set on
// every byte but the last; at most 10 bytes for 64 bits.
size_t put_number(uint64_t v, unsigned char* out) {
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) out[n++] = static_cast<unsigned char>(v | 0x80);
  out[n++] = static_cast<unsigned char>(v);
  return n;
}

const unsigned char* get_number(const unsigned char* in, uint64_t* v) {
  uint64_t x = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    unsigned char byte = *in++;
    x |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  *v = x;
  return in;
}

static_assert(2 * 10 <= kNameTailBytes, "a tail must hold an inode number and a device number");

}  // namespace

__attribute__((target_clones("avx2", "default"))) uint32_t fingerprint(const unsigned char* bytes, size_t count) {
  if (count > kFingerprintBytes) count = kFingerprintBytes;
  const uint32_t* p = kPowers.data() + (kFingerprintBytes - count);
  uint32_t h = 0;
  for (size_t i = 0; i < count; ++i)
    h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i]))) * p[i];
  return h == 0 ? 1 : h;
}

uint32_t fingerprint_serial(const unsigned char* bytes, size_t count) {
  uint32_t h = 0;
  for (size_t i = 0; i < count; ++i)
    h = h * 613u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
  return h == 0 ? 1 : h;
}

Stored_Name stored_name_with_identity(const char* name, const struct stat* status) {
  const file_id id = file_identity(status);
  unsigned char tail[kNameTailBytes];
  size_t n = put_number(id.ino, tail);
  const uint32_t tag = id.dev != 0 && id.dev < kWideDevice ? static_cast<uint32_t>(id.dev) : kWideDevice;
  if (tag == kWideDevice) n += put_number(id.dev, tail + n);
  Stored_Name stored = stored_name_with_tail(name, tail, n);
  stored.tag = tag;
  return stored;
}

file_id record_identity(const File_Info* record) {
  const uint32_t tag = record->name.tag;
  if (tag == 0) return file_id{0, 0, false};
  file_id id{tag, 0, true};
  const unsigned char* rest = get_number(stored_tail(&record->name), &id.ino);
  if (tag == kWideDevice) get_number(rest, &id.dev);
  return id;
}

std::vector<bool> repeated_records(std::span<const File_Info* const> records) {
  const size_t n = records.size();
  std::vector<bool> repeat(n, false);
  // Repeats are neighbours in the order of identity, then name, then the
  // order given; only records that keep an identity can repeat.
  struct keyed {
    file_id id;
    size_t index;
  };
  std::vector<keyed> order;
  order.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    file_id id = record_identity(records[k]);
    if (id.known) order.push_back(keyed{id, k});
  }
  std::sort(order.begin(), order.end(), [records](const keyed& a, const keyed& b) {
    if (a.id.dev != b.id.dev) return a.id.dev < b.id.dev;
    if (a.id.ino != b.id.ino) return a.id.ino < b.id.ino;
    if (int c = Compare_Names(&records[a.index]->name, &records[b.index]->name); c != 0) return c < 0;
    return a.index < b.index;
  });
  for (size_t k = 1; k < order.size(); ++k) {
    const keyed& a = order[k - 1];
    const keyed& b = order[k];
    repeat[b.index] = same_file(a.id, b.id) && Compare_Names(&records[a.index]->name, &records[b.index]->name) == 0;
  }
  return repeat;
}

int open_catalogued(const File_Info* record) {
  return reopen_walked(Name_from_Stored_Name(&record->name), record_identity(record));
}

}  // namespace kin
