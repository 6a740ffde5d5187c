// Platform file names (16-bit UTF-16 units ending with a 0 unit), the two
// total conversions between them and UTF-8, and file access by such names.
// Conversion results live in module buffers that grow as needed and are
// overwritten by the next call of the same conversion.
#pragma once

#include <sys/stat.h>

#include <cstdio>

namespace kin {

using Fname = char16_t;

// UTF-8 to UTF-16; '?' for what cannot be converted.  Null gives null.
const Fname* str2Fname(const char* text);
// UTF-16 to UTF-8; '?' for what cannot be converted.  Null gives null.
const char* Fname2str(const Fname* name);

// Status of the named file, links followed.  0 on success, -1 with errno.
int Stat(const Fname* name, struct stat* status);
// Opens the named file as a stream; null on failure (errno set).
FILE* Fopen(const Fname* name, const char* mode);

// Opens a UTF-8 path for reading: read-only, no controlling terminal, no
// blocking, close-on-exec, no access-time update where allowed.  Works for
// paths longer than the kernel's path limit.  -1 with errno on failure.
int open_for_reading(const char* path);

// 1 when the UTF-8 text survives str2Fname and Fname2str unchanged, that is
// when it can be named in the system's texts.  Does not touch the buffers.
bool round_trips(const char* text, size_t length);

}  // namespace kin
