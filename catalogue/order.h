// The catalogue order: fingerprint, size, then within a group the walked
// records by the sort letters and the database records in reverse name
// order.
#pragma once

#include "catalogue/record.h"

namespace kin {

// Sorts _file_list: fingerprint, size, then the sort letters in a group
// (sort_preference, read once here and handed to the comparison).
void Sort_File_List();

// The catalogue order with the sort letters `letters`; -1, 0 or 1.
int file_info_compare(const File_Info* a, const File_Info* b, const char* letters);
// The same with the run's letters, sort_preference.
int file_info_compare(const File_Info* a, const File_Info* b);

}  // namespace kin
