// Run settings for the unit-test binary, at kinscan's initial values.
#include "catalogue/settings.h"

namespace kin {
int b_flag = 0;
int B_flag = 0;
int l_flag = 0;
int v_flag = 0;
const char* sort_preference = "tdla";
const char* data_base_name = "kinscan.db";
}  // namespace kin
