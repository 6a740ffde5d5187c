// The run settings that the catalogue reads, defined here once for every
// program that links it, with kinscan's initial values: kinscan's option
// scan sets them, kinpair changes only the sort letters at its start.  Each
// is an inline variable, so the catalogue library carries its own
// definitions and no program has to supply them.
//
// Who reads what: registration reads l_flag, Sort_File_List the sort
// letters, and only the documented entry points of the database
// (Read_Data_Base's callers, Write_Data_Base, check_data_base,
// lock_data_base) read b_flag, B_flag and data_base_name; everything below
// them takes what it needs as parameters.
#pragma once

namespace kin {

inline constinit int b_flag = 0;                             // use a database
inline constinit int B_flag = 0;                             // catalogue only; database of whole names
inline constinit int l_flag = 0;                             // do not enter subdirectories
inline constinit const char* sort_preference = "tdla";       // sort letters for one group
inline constinit const char* data_base_name = "kinscan.db";  // database file

}  // namespace kin
