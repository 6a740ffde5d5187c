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

// Appends the records that follow the header to _file_list, noting in `r`
// where reading stopped short and what could not be written back; 0, or
// the error number of a failed read.
int read_records(line_scanner* in, read_findings* r) {
  for (;;) {
    uint64_t size;
    uint32_t hash;
    long line;
    line_scanner::record_kind kind = in->record(&size, &hash, &line);
    if (kind == line_scanner::record_kind::kEnd) break;
    if (kind == line_scanner::record_kind::kNotRecord) {
      r->cut_line = line;
      break;
    }
    Stored_Name name = Stored_Name_from_String(in->name_text());
    // What would be written back: a record of fingerprint 0 never is.
    if (hash != 0) {
      note_unwritable(name, line, r);
      if (!r->whole_names && std::strpbrk(name.text, "/\\") != nullptr) r->whole_names = true;
    }
    File_Info* p = Ext_Array_Add(&_file_list);
    p->name = name;
    p->size = size;
    p->time = 0;
    p->hash = hash;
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

int Read_Data_Base(const char* path) {
  last_read_error = 0;
  read_findings* reading = fresh_reading(path);
  unique_fd fd(open_without_waiting(path, O_RDONLY));
  if (fd.get() < 0) {
    // A file that is there but cannot be read is no empty catalogue.
    if (errno != ENOENT) reading->error = errno;
    return 0;
  }
  reading->existed = ::fstat(fd.get(), &reading->status) == 0;
  auto in = std::make_unique<line_scanner>(fd.get());
  in->skip_space();
  line_scanner::word_kind word = in->header();
  int err = in->error();
  if (err == 0 && word != line_scanner::word_kind::kHeader) {
    std::fprintf(stderr, ">>>> Data base `%s': old version\n", line_name(path).c_str());
    reading->not_catalogue = word == line_scanner::word_kind::kNoCatalogue;
    return 0;
  }
  if (err == 0) err = read_records(in.get(), reading);
  if (err != 0) {
    last_read_error = reading->error = err;
    return 0;
  }
  return 1;
}

int read_data_base_error() { return last_read_error; }

}  // namespace kin
