// Registration of walked files and the catalogue order.
//
// The fingerprint h = h * 613 + s over the first bytes of a file is computed
// as a dot product of the signed bytes with the powers of 613 (mod 2^32):
// byte i of n contributes s_i * 613^(n-1-i).  That form has no loop-carried
// multiply, so the compiler vectorises it.
#include "catalogue/filelist.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/settings.h"
#include "lib/ForEachFile.h"

namespace kin {

constinit Ext_Array<File_Info> _file_list = Ext_Array_Named<File_Info>("file info list");

namespace {

// kPowers[k] = 613^(10239-k) mod 2^32, so that the last of n bytes meets 1.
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

Register_Observer observer = nullptr;

std::vector<std::string>& linked_operands() {
  static std::vector<std::string> names;
  return names;
}

// Fingerprint of the first bytes of the named file; 0 when it cannot be
// opened, 1 when it delivers nothing.
uint32_t hash_value(const Fname* name) {
  alignas(64) static unsigned char buf[kFingerprintBytes];
  const unsigned char* data = buf;
  long n = Read_Head(name, buf, sizeof buf, &data);
  if (n < 0) return 0;
  if (n == 0) return 1;
  return fingerprint(data, static_cast<size_t>(n));
}

bool is_database_record(const File_Info* r) { return r->time == 0; }

int reverse_name_order(const File_Info* a, const File_Info* b) { return -Compare_Names(&a->name, &b->name); }

}  // namespace

void set_register_observer(Register_Observer o) { observer = o; }

__attribute__((target_clones("avx2", "default"))) uint32_t fingerprint(const unsigned char* bytes,
                                                                         size_t count) {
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

int register_file(const Fname* name, const char* error, const struct stat* status) {
  if (error != nullptr) {
    if (observer != nullptr) observer(Register_Event::message);
    std::fprintf(stderr, "could not handle file %s: %s\n", Fname2str(name), error);
    return 0;
  }
  if ((status->st_mode & 0xF000) == 0x8000 && status->st_size > 0) {
    uint32_t h = hash_value(name);
    if (h == 0) {
      if (observer != nullptr) observer(Register_Event::message);
      std::fprintf(stderr, "could not open file %s\n", Fname2str(name));
    } else {
      File_Info* r = Ext_Array_Add(&_file_list);
      r->name = Stored_Name_from_String(Fname2str(name));
      r->size = static_cast<uint64_t>(status->st_size);
      r->time = static_cast<int32_t>(status->st_mtime);
      r->hash = h;
      if (observer != nullptr) observer(Register_Event::file);
    }
  }
  return l_flag ? 0 : 1;
}

int Register_All_Directories(int count, char** names) {
  static char current[] = ".";
  static char* current_only[] = {current};
  if (count == 0) {
    count = 1;
    names = current_only;
  }
  for (int i = 0; i < count; ++i) {
    struct stat status;
    if (lstat(names[i], &status) == 0 && S_ISLNK(status.st_mode)) linked_operands().emplace_back(names[i]);
    // A name that is not valid UTF-8 cannot be named in the catalogue's
    // texts; converting it would name another file.
    if (!round_trips(names[i], std::strlen(names[i])))
      register_file(str2Fname(names[i]), std::strerror(EILSEQ), nullptr);
    else
      ForEachFile(str2Fname(names[i]), register_file, nullptr);
  }
  Ext_Array_Minimize(&_file_list);
  return 1;
}

bool Is_Linked_Operand(const char* name) {
  for (const std::string& linked : linked_operands())
    if (linked == name) return true;
  return false;
}

int file_info_compare(const File_Info* a, const File_Info* b) {
  if (a->hash != b->hash) return a->hash < b->hash ? -1 : 1;
  if (a->size != b->size) return a->size < b->size ? -1 : 1;
  if (is_database_record(a) || is_database_record(b)) {
    if (is_database_record(a) && is_database_record(b)) return reverse_name_order(a, b);
    return is_database_record(a) ? 1 : -1;
  }
  for (const char* p = sort_preference; *p != '\0'; ++p) {
    switch (*p) {
      case 't':
        if (a->time != b->time) return a->time > b->time ? -1 : 1;
        break;
      case 'd':
        if (a->name.depth != b->name.depth) return a->name.depth > b->name.depth ? -1 : 1;
        break;
      case 'l':
        if (a->name.length != b->name.length) return a->name.length > b->name.length ? -1 : 1;
        break;
      case 'a':
        return reverse_name_order(a, b);
      default:
        break;
    }
  }
  return reverse_name_order(a, b);
}

void Sort_File_List() {
  File_Info* begin = _file_list._ea_array;
  if (begin == nullptr) return;
  std::sort(begin, begin + _file_list._ea_first_free, [](const File_Info& a, const File_Info& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.size != b.size) return a.size < b.size;
    return file_info_compare(&a, &b) < 0;
  });
}

}  // namespace kin
