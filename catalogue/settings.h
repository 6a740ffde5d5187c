// Run settings, defined by each program and read by the shared catalogue.
#pragma once

namespace kin {

extern int b_flag;                   // use a database
extern int B_flag;                   // catalogue only; database of whole names
extern int l_flag;                   // do not enter subdirectories
extern int v_flag;                   // verbose report (kinscan only)
extern const char* sort_preference;  // sort letters for one group
extern const char* data_base_name;   // database file

}  // namespace kin
