/*
 * Does the size arithmetic and allocator calls behind the array templates, which pass their
 * storage untyped with an item size. Both growth and trimming go through resize, whose realloc
 * moves items as raw bytes.
 */
#include "lib/extarray.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/fatal.h"

namespace kin::ext_array_detail {

bool resize(void** storage, int item_size, long long new_length) {
  if (item_size <= 0 || new_length <= 0) return false;
  size_t bytes;
  // A product may fit size_t yet exceed PTRDIFF_MAX, where pointer differences within the block
  // would no longer be representable.
  if (__builtin_mul_overflow(static_cast<size_t>(new_length), static_cast<size_t>(item_size), &bytes) ||
      bytes > PTRDIFF_MAX)
    return false;
  void* moved = std::realloc(*storage, bytes);
  // The old block is still allocated here, and *storage still points to it.
  if (moved == nullptr) return false;
  *storage = moved;
  return true;
}

void release(void* storage) { std::free(storage); }

void out_of_memory(const char* name) { out_of_memory_end(name); }

void print(const void* storage, int item_size, int length, int first_free, const char* mem_error, const char* caption) {
  std::printf("\nExt_Array dump: %s\n", caption);
  std::printf("_ea_array = 0%llo\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(storage)));
  std::printf("_ea_item_size = %d\n", item_size);
  std::printf("_ea_length = %d\n", length);
  std::printf("_ea_first_free = %d\n", first_free);
  std::printf("_ea_mem_error = \"%s\"\n", mem_error != nullptr ? mem_error : "<NULL>");
}

}  // namespace kin::ext_array_detail
