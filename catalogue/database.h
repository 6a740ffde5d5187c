// The catalogue database: "KNSC1.0", then one line per record with the
// size in decimal, TAB, the fingerprint in octal, TAB, the name.
#pragma once

namespace kin {

inline constexpr const char* kDataBaseHeader = "KNSC1.0";

// Appends the records of `path` to _file_list with time 0.  1 when the
// header is right; 0 when the file cannot be opened (silently) or its
// first word is not the header (with the "old version" message).
int Read_Data_Base(const char* path);

// With b_flag, writes _file_list to data_base_name (whole names with
// B_flag, else base names, leaving out repeated base names of a group) and
// replaces the old file only when everything was written.  1 on success or
// when nothing is to be written; 0 after the "not written" message.
int Write_Data_Base();

}  // namespace kin
