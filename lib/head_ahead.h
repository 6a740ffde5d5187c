// What a walk's read-ahead does for a regular file that is not empty,
// before the walk gets there: the rule is the walk's caller's, who knows
// which heads it will need.
#pragma once

#include <sys/stat.h>

namespace kin {

enum class head_ahead : unsigned char {
  kRead,  // open it and read its head
  kOpen,  // open it and close it again: only whether it opens is wanted
  kNone,  // neither
};

// Asked in walk order (as far ahead as the read-ahead runs, and perhaps
// twice for one file when it starts again) for each regular non-empty
// file, with its status.  A wrong guess costs only time: what the walk
// was not given ahead, it reads or opens by itself.
using head_ahead_rule = head_ahead (*)(const struct stat* status);

}  // namespace kin
