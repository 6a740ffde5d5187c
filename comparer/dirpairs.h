// kinpair's pairing of directories by shared content, and its report.
#pragma once

namespace kin {

// Sets time to `origin` on every record of _file_list whose time is 0.
void Mark_File_List(int origin);

// Pairs neighbouring records of equal fingerprint and size from different
// databases, sums the pairs per directory pair and prints them by total.
void Produce_Groups();

}  // namespace kin
