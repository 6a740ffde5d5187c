#include "finder/progress.h"

namespace kin {

void Progress_Start() {}
void Progress_Compared(uint64_t) {}
void Progress_Done() {}

}  // namespace kin
