// The name store exactly as the programs build it, with one addition for
// the fuzz targets: a way to release it between inputs.  The addition sits
// in the same translation unit so that it reaches the store's private
// state; the programs' own code is untouched.
#include "lib/storename.cc"

namespace kin {

void fuzz_release_name_store() {
  while (last_block != nullptr) {
    name_block* block = last_block;
    last_block = block->previous;
    std::free(block);
  }
  name_buf = nullptr;
  buf_left = 0;
}

}  // namespace kin
