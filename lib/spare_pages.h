// Giving back the memory of a list's unused room without moving the list.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace kin {

// Tells the kernel that the whole pages of v's capacity beyond its size
// are not needed: they stop counting as resident at once, and come back
// as zeros if the vector grows into them again (unused capacity holds
// nothing).  Unlike shrink_to_fit it copies nothing and needs no second
// list while it works.
template <class T>
void release_spare_capacity(std::vector<T>& v) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(v.data() + v.size()) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(v.data() + v.capacity()) & ~(page - 1);
  if (v.data() != nullptr && from < to) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace kin
