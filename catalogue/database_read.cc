// Reading a catalogue database.
//
// The file goes through the line_scanner's 1 MiB window, so a database of
// millions of records costs a few dozen system calls, one reused name
// buffer and no allocation per record.  Anything that does not fit the
// record syntax (no digit, a number too large for its field, a name too
// long for the name store, the end of the file) ends the reading and keeps
// what came before.  The reader also notes what makes the file one that
// must not be replaced: a read error, a first word that is no catalogue's,
// a line that is not a record, a record whose name could not be written
// back.
#include "catalogue/database_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/database_format.h"
#include "catalogue/filelist.h"
#include "lib/extarray.h"
#include "lib/replace.h"
#include "lib/shell_quote.h"
#include "lib/storename.h"
#include "lib/unique_fd.h"

namespace kin {
namespace {

std::vector<read_findings> readings;
int last_read_error = 0;

read_findings* fresh_reading(const char* path) {
  for (read_findings& r : readings)
    if (r.path == path) return &(r = read_findings{path});
  readings.push_back(read_findings{path});
  return &readings.back();
}

// Notes a record read, on line `line`, whose text the writer would have to
// leave out.
void note_unwritable(const Stored_Name& name, long line, read_findings* r) {
  auto lost = [line](long* first) {
    if (*first == 0) *first = line;
  };
  if (name.length == 0) {
    lost(&r->lost_base_line);
    lost(&r->lost_whole_line);
    return;
  }
  char last = name.text[name.length - 1];
  if (last == '\r') {
    lost(&r->lost_base_line);
    lost(&r->lost_whole_line);
  } else if (is_space(static_cast<unsigned char>(last)) || last == '/' || last == '\\') {
    const char* base = Base_Name(&name);
    if (trouble_of(base, std::strlen(base)) != text_trouble::kNone) lost(&r->lost_base_line);
  }
}

// Hands each record that follows the header to `each`, and notes in
// `found` the line where reading stopped short; 0, or the error number of
// a failed read.
int read_records(line_scanner* in, const catalogue_record_fn& each, catalogue_reading* found) {
  for (;;) {
    uint64_t size;
    uint32_t hash;
    long line;
    line_scanner::record_kind kind = in->record(&size, &hash, &line);
    if (kind == line_scanner::record_kind::kEnd) break;
    if (kind == line_scanner::record_kind::kNotRecord) {
      found->cut_line = line;
      break;
    }
    each(size, hash, in->name_text(), line);
  }
  return in->error();
}

}  // namespace

const read_findings* reading_of(const char* path) {
  for (const read_findings& r : readings)
    if (r.path == path) return &r;
  return nullptr;
}

void forget_reading(const char* path) {
  std::erase_if(readings, [path](const read_findings& r) { return r.path == path; });
}

catalogue_reading read_catalogue(const char* path, const catalogue_record_fn& each) {
  catalogue_reading found;
  unique_fd fd(open_without_waiting(path, O_RDONLY));
  if (fd.get() < 0) {
    found.kind = errno == ENOENT ? catalogue_kind::kMissing : catalogue_kind::kFailed;
    found.error = errno == ENOENT ? 0 : errno;
    return found;
  }
  found.opened = true;
  found.existed = ::fstat(fd.get(), &found.status) == 0;
  auto in = std::make_unique<line_scanner>(fd.get());
  in->skip_space();
  line_scanner::word_kind word = in->header();
  int err = in->error();
  if (err == 0 && word != line_scanner::word_kind::kHeader) {
    found.kind = word == line_scanner::word_kind::kOtherCatalogue ? catalogue_kind::kOtherVersion
                 : word == line_scanner::word_kind::kNone         ? catalogue_kind::kEmpty
                                                                  : catalogue_kind::kNotCatalogue;
    return found;
  }
  if (err == 0) err = read_records(in.get(), each, &found);
  found.kind = err == 0 ? catalogue_kind::kCatalogue : catalogue_kind::kFailed;
  found.error = err;
  return found;
}

int Read_Data_Base(const char* path) {
  last_read_error = 0;
  read_findings* reading = fresh_reading(path);
  const catalogue_reading found =
      read_catalogue(path, [reading](uint64_t size, uint32_t hash, const char* text, long line) {
        Stored_Name name = Stored_Name_from_String(text);
        // What would be written back: a record of fingerprint 0 never is.
        if (hash != 0) {
          note_unwritable(name, line, reading);
          if (!reading->whole_names && std::strpbrk(name.text, "/\\") != nullptr) reading->whole_names = true;
        }
        File_Info* p = Ext_Array_Add(&_file_list);
        p->name = name;
        p->size = size;
        p->time = 0;
        p->hash = hash;
      });
  reading->existed = found.existed;
  reading->status = found.status;
  reading->cut_line = found.cut_line;
  switch (found.kind) {
    case catalogue_kind::kCatalogue:
      return 1;
    case catalogue_kind::kMissing:
      return 0;
    case catalogue_kind::kOtherVersion:
    case catalogue_kind::kNotCatalogue:
    case catalogue_kind::kEmpty:
      std::fprintf(stderr, ">>>> Data base `%s': old version\n", line_name(path).c_str());
      reading->not_catalogue = found.kind == catalogue_kind::kNotCatalogue;
      return 0;
    case catalogue_kind::kFailed:
      // A file that is there but cannot be read is no empty catalogue.
      reading->error = found.error;
      if (found.opened) last_read_error = found.error;
      return 0;
  }
  return 0;
}

int read_data_base_error() { return last_read_error; }

}  // namespace kin
