// Growable contiguous array of fixed-size items, appended one at a time.
// Arrays are defined statically with a name and no storage; they grow to
// 64 slots on the first append and double when full.  Running out of memory
// ends the process with a message naming the array.
#pragma once

#include <cstddef>

namespace kin {

template <class T>
struct Ext_Array {
  T* _ea_array = nullptr;               // storage for _ea_length items, or null
  int _ea_item_size = sizeof(T);        // bytes per item
  int _ea_length = 0;                   // slots held (capacity)
  int _ea_first_free = 0;               // items in use
  const char* _ea_mem_error = nullptr;  // name for the out-of-memory message
};

// Makes an empty array without storage whose memory errors name `name`.
template <class T>
constexpr Ext_Array<T> ext_array_named(const char* name) {
  Ext_Array<T> a;
  a._ea_mem_error = name;
  return a;
}

namespace ext_array_detail {
// Resizes *storage to new_length items of item_size bytes.  Returns false,
// leaving *storage as it was, when the byte size cannot be represented or
// the allocator fails.
bool resize(void** storage, int item_size, long long new_length);
// Releases storage (null is fine).
void release(void* storage);
// Writes the out-of-memory line for `name` and ends the process (status 1)
// through out_of_memory_end (lib/fatal.h), which removes a registered
// temporary file.  For the templates of this header; other code calls
// out_of_memory_end itself.
[[noreturn]] void out_of_memory(const char* name);
}  // namespace ext_array_detail

// The out-of-line part of appending: provides storage when there is none or
// when it is full, then takes the next slot.  A null name makes a failed
// allocation return null with the array unchanged; otherwise it is fatal.
template <class T>
T* _ext_array_extend(Ext_Array<T>* a) {
  if (a->_ea_first_free >= a->_ea_length) {
    // An array without slots has no storage either: realloc starts it.
    long long want = a->_ea_length == 0 ? 64 : 2LL * a->_ea_length;
    void* storage = a->_ea_array;
    if (want > 0x7fffffff || !ext_array_detail::resize(&storage, a->_ea_item_size, want)) {
      if (a->_ea_mem_error != nullptr) ext_array_detail::out_of_memory(a->_ea_mem_error);
      return nullptr;
    }
    if (a->_ea_length == 0) a->_ea_first_free = 0;
    a->_ea_array = static_cast<T*>(storage);
    a->_ea_length = static_cast<int>(want);
  }
  return &a->_ea_array[a->_ea_first_free++];
}

// Appends one item and returns its slot (contents undefined until filled).
template <class T>
inline T* Ext_Array_Add(Ext_Array<T>* a) {
  if (a->_ea_first_free < a->_ea_length) [[likely]]
    return &a->_ea_array[a->_ea_first_free++];
  return _ext_array_extend(a);
}

// Shrinks the storage to exactly the items in use (none: no storage).
template <class T>
void Ext_Array_Minimize(Ext_Array<T>* a) {
  if (a->_ea_first_free == 0) {
    ext_array_detail::release(a->_ea_array);
    a->_ea_array = nullptr;
    a->_ea_length = 0;
    return;
  }
  void* storage = a->_ea_array;
  if (ext_array_detail::resize(&storage, a->_ea_item_size, a->_ea_first_free)) a->_ea_array = static_cast<T*>(storage);
  a->_ea_length = a->_ea_first_free;
}

// Releases the storage and empties the array; its name and item size stay.
template <class T>
void Ext_Array_Discard(Ext_Array<T>* a) {
  ext_array_detail::release(a->_ea_array);
  a->_ea_array = nullptr;
  a->_ea_length = 0;
  a->_ea_first_free = 0;
}

namespace ext_array_detail {
void print(const void* storage, int item_size, int length, int first_free, const char* mem_error, const char* caption);
}

// Diagnostic dump of the array record on standard output.
template <class T>
void db_print_extarray(const Ext_Array<T>* a, const char* caption) {
  ext_array_detail::print(a->_ea_array, a->_ea_item_size, a->_ea_length, a->_ea_first_free, a->_ea_mem_error, caption);
}

}  // namespace kin
