// The database reader on arbitrary bytes, and the writer on what it read.
//
// Each input is a database file.  The records Read_Data_Base appends are
// checked against a plain reading of the same bytes done here, field by
// field on the whole buffer (the reader proper streams through a window and
// must come to the same result).  Then the catalogue is written back twice,
// with whole names and with base names, and the bytes written are checked
// against the record-by-record rule for repeated names (the writer takes a
// faster road through large runs of equal records), and read once more to
// see that every record written comes back as it went in.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/filelist.h"
#include "catalogue/settings.h"
#include "fuzz/fuzz_support.h"
#include "lib/extarray.h"
#include "lib/storename.h"

namespace {

using kin_fuzz::memory_file;
using kin_fuzz::named_file;

constexpr size_t kNameLimit = kin::kNameStoreBlock;  // a stored name is shorter

struct Rec {
  uint64_t size;
  uint32_t hash;
  std::string name;
};

bool space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bytes as the record syntax reads them: the header word, then size,
// octal fingerprint and the rest of the line as the name, each after white
// space, until a field does not fit.  False for a missing or wrong header.
bool plain_reading(std::string_view in, std::vector<Rec>* out) {
  size_t p = 0;
  auto skip = [&] {
    while (p < in.size() && space(static_cast<unsigned char>(in[p]))) ++p;
  };
  skip();
  size_t word = p;
  while (p < in.size() && !space(static_cast<unsigned char>(in[p]))) ++p;
  if (p == word) return false;
  // The word as a C string: a NUL byte ends it.
  std::string_view w = in.substr(word, p - word);
  w = w.substr(0, w.find('\0'));
  if (w != "KNSC1.0") return false;
  for (;;) {
    skip();
    if (p == in.size() || in[p] < '0' || in[p] > '9') break;
    unsigned __int128 size = 0;
    bool fits = true;
    while (p < in.size() && in[p] >= '0' && in[p] <= '9') {
      size = size * 10 + static_cast<unsigned>(in[p] - '0');
      if (size > UINT64_MAX) fits = false;
      ++p;
    }
    if (!fits) break;
    skip();
    if (p == in.size() || in[p] < '0' || in[p] > '7') break;
    uint64_t hash = 0;
    while (p < in.size() && in[p] >= '0' && in[p] <= '7') {
      hash = hash * 8 + static_cast<unsigned>(in[p] - '0');
      if (hash > UINT32_MAX) fits = false;
      ++p;
    }
    if (!fits) break;
    skip();
    if (p == in.size()) break;
    size_t end = in.find('\n', p);
    bool line_end = end != std::string_view::npos;
    if (!line_end) end = in.size();
    std::string_view name = in.substr(p, end - p);
    if (line_end && !name.empty() && name.back() == '\r') name.remove_suffix(1);
    if (name.size() >= kNameLimit) break;
    p = end;
    out->push_back(Rec{static_cast<uint64_t>(size), static_cast<uint32_t>(hash),
                       std::string(name.substr(0, name.find('\0')))});
  }
  return true;
}

std::vector<Rec> catalogue() {
  std::vector<Rec> out;
  for (int i = 0; i < kin::_file_list._ea_first_free; ++i) {
    const kin::File_Info& r = kin::_file_list._ea_array[i];
    out.push_back(Rec{r.size, r.hash, r.name.text});
  }
  return out;
}

void check_catalogue(const std::vector<Rec>& want) {
  FUZZ_CHECK(kin::_file_list._ea_first_free == static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    const kin::File_Info& r = kin::_file_list._ea_array[i];
    FUZZ_CHECK(r.time == 0);
    FUZZ_CHECK(r.size == want[i].size);
    FUZZ_CHECK(r.hash == want[i].hash);
    FUZZ_CHECK(r.name.text == want[i].name);
    FUZZ_CHECK(r.name.length == static_cast<int>(want[i].name.size()));
    int depth = 0;
    for (char c : want[i].name) depth += c == '/' || c == '\\';
    FUZZ_CHECK(r.name.depth == depth);
  }
}

std::string_view base_of(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? std::string_view(name) : std::string_view(name).substr(cut + 1);
}

// A text the reader could not give back is left out: a line end inside, a
// CR at its end, or nothing but white space.
bool writable(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return false;
  if (!text.empty() && text.back() == '\r') return false;
  for (char c : text)
    if (!space(static_cast<unsigned char>(c))) return true;
  return false;
}

std::string decimal(uint64_t v) { return std::to_string(v); }

std::string octal(uint32_t v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  return s;
}

// The database the writer must produce from `records` (in this order),
// done record by record, and the records it must read back as.
std::string expected_database(std::vector<Rec> records, bool whole_names, std::vector<Rec>* back) {
  std::string out = "KNSC1.0\n";
  for (size_t k = 0; k < records.size(); ++k) {
    const Rec& p = records[k];
    if (p.hash == 0) continue;
    std::string text(whole_names ? std::string_view(p.name) : base_of(p.name));
    if (!writable(text)) continue;
    out += decimal(p.size) + "\t" + octal(p.hash) + "\t" + text + "\n";
    size_t lead = 0;
    while (space(static_cast<unsigned char>(text[lead]))) ++lead;
    back->push_back(Rec{p.size, p.hash, text.substr(lead)});
    for (size_t j = k + 1; j < records.size() && records[j].hash == p.hash && records[j].size == p.size;
         ++j) {
      std::string_view key = whole_names ? std::string_view(records[j].name) : base_of(records[j].name);
      if (key == text) records[j].hash = 0;
    }
  }
  return out;
}

void load(const std::vector<Rec>& records) {
  kin::Ext_Array_Discard(&kin::_file_list);
  for (const Rec& r : records) {
    kin::File_Info* p = kin::Ext_Array_Add(&kin::_file_list);
    p->name = kin::Stored_Name_from_String(r.name.c_str());
    p->size = r.size;
    p->time = 0;
    p->hash = r.hash;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static memory_file input("kin-fuzz-db-in");
  // One file for each kind of names: the reader remembers a file whose
  // records could not be written back as the other kind, and the writer
  // keeps such a file rather than replace it.
  static named_file whole_output("whole.db");
  static named_file base_output("base.db");

  input.set(data, size);
  std::vector<Rec> want;
  bool header = plain_reading(std::string_view(reinterpret_cast<const char*>(data), size), &want);
  int result = kin::Read_Data_Base(input.path());
  FUZZ_CHECK(result == (header ? 1 : 0));
  if (!header) want.clear();
  check_catalogue(want);

  std::vector<Rec> read = catalogue();
  for (bool whole : {true, false}) {
    named_file& output = whole ? whole_output : base_output;
    // Whole names go to a new file: the last input's may hold only names
    // without a separator, a catalogue of base names to the writer, which
    // whole names never replace.
    if (whole) ::unlink(output.path());
    load(read);
    kin::b_flag = 1;
    kin::B_flag = whole ? 1 : 0;
    kin::data_base_name = output.path();
    FUZZ_CHECK(kin::Write_Data_Base() == 1);
    std::vector<Rec> back;
    std::string expected = expected_database(read, whole, &back);
    std::string written = output.get();
    FUZZ_CHECK(written == expected);

    kin::Ext_Array_Discard(&kin::_file_list);
    FUZZ_CHECK(kin::Read_Data_Base(output.path()) == 1);
    check_catalogue(back);
  }

  kin::Ext_Array_Discard(&kin::_file_list);
  kin::fuzz_release_name_store();
  return 0;
}
