// kinpair's pairing of directories by shared content, and its report.
#pragma once

namespace kin {

// Sets time to `origin` on every record of _file_list whose time is 0.
// Records read from a database have time 0 until marked, so it is called
// after each Read_Data_Base, before the next.
void Mark_File_List(int origin);

// Pairs neighbouring records of equal fingerprint and size from different
// databases, sums the pairs per directory pair and prints them by total,
// equal totals in the name order of the first directory, then the second.
// Cuts every name in _file_list to its directory in place: the catalogue's
// names are not whole any more afterwards.
void Produce_Groups();

}  // namespace kin
