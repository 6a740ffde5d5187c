// Opening a walked file again, later in the run, the way its walk reached
// it: the operand it lies below followed if that is a link, no link below
// it followed, and the file opened the one the walk met.
#pragma once

#include <cstddef>

#include "lib/ForEachFile.h"
#include "lib/file_id.h"

struct open_how;  // <linux/openat2.h>

namespace kin {

// The operand list is this module's state, kept for the run: walk_operands
// appends each operand it walks (as the walk names it, and whether it was
// a link) to those of earlier calls, the later of two equal texts
// counting; reopen_walked reads it, from the end of that call on, and
// keeps directories of operands open for that until the next
// walk_operands begins.  It is process-wide because the documented
// functions that compare walked files (Produce_Doubles, the content
// classes' opens) take no context.

// Walks each of the `count` operands in order with `visitor`, noting it
// in the operand list first.
void walk_operands(int count, char** names, walk_visitor& visitor);

// Opens the walked file `name` for reading, the way the walk reached it:
// the operand the name lies below is followed if it is a link, but no link
// below it is, and the file opened must be `expected` when that is known
// (its device and inode).  -1 with errno otherwise (ELOOP for a link,
// ESTALE for another file).  A name below no operand of this run is
// opened as it is, refusing only a link as its last part.
int reopen_walked(const char* name, const file_id& expected);

// Resolving a name below its operand goes by openat2 without links, or one
// step per directory where the kernel lacks it (learnt once, kept for the
// process).  Tests force the steps.
void set_open_by_steps(bool on);
// The openat2 system call (tests make it fail); null restores it.
using openat2_fn = long (*)(int dir_fd, const char* path, struct open_how* how, size_t size);
void set_openat2(openat2_fn call);

}  // namespace kin
