// Pairs of equal files in the sorted catalogue, and kinscan's report.
#pragma once

namespace kin {

// The verbose report (-v): 1 for a block of four lines a pair, 0 for one
// line.  Set by kinscan's option scan; the report reads it.
inline constinit int v_flag = 0;

// Pairs each walked record with the next walked record of its group whose
// content is equal and that is another file (not a name of its own file,
// also through another mount),
// unless it is a name of the last file of its class of equal content, and
// with the first database record of its group that has its base name, then
// prints the pairs sorted by the first record's name, then by the second's,
// then with a walked second record before a database record.  A walked
// record that repeats an earlier one's name and file is left out.
void Produce_Doubles();

}  // namespace kin
