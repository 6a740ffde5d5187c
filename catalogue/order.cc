/*
 * Ranks catalogue records: the sort and both comparison forms settle on the first key that
 * differs, so records equal in fingerprint and size end up side by side.
 */
#include "catalogue/order.h"

#include <algorithm>

#include "catalogue/settings.h"

namespace kin {
namespace {

// Where Compare_Names gives -1 for "a" against "b", this gives 1, so "b" sorts first.
int reverse_name_order(const File_Info* a, const File_Info* b) { return -Compare_Names(&a->name, &b->name); }

}  // namespace

int file_info_compare(const File_Info* a, const File_Info* b, const char* letters) {
  if (a->hash != b->hash) return a->hash < b->hash ? -1 : 1;
  if (a->size != b->size) return a->size < b->size ? -1 : 1;
  // Settled before the letters are looked at, so the time 0 of a database record is never weighed
  // against a walked record's time.
  if (is_database_record(a) || is_database_record(b)) {
    if (is_database_record(a) && is_database_record(b)) return reverse_name_order(a, b);
    return is_database_record(a) ? 1 : -1;
  }
  for (const char* p = letters; *p != '\0'; ++p) {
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
        // Ends the walk: letters after 'a' have no effect, and only names that compare equal give
        // 0.
        return reverse_name_order(a, b);
      default:
        break;
    }
  }
  return reverse_name_order(a, b);
}

int file_info_compare(const File_Info* a, const File_Info* b) { return file_info_compare(a, b, sort_preference); }

void Sort_File_List() {
  File_Info* begin = _file_list._ea_array;
  if (begin == nullptr) return;
  const char* letters = sort_preference;
  std::sort(begin, begin + _file_list._ea_first_free, [letters](const File_Info& a, const File_Info& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.size != b.size) return a.size < b.size;
    return file_info_compare(&a, &b, letters) < 0;
  });
}

}  // namespace kin
