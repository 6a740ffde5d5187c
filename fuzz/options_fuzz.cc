// kinscan's option scan on arbitrary argument lists.
//
// The input is split at NUL bytes into arguments, each copied into a buffer
// of exactly its size.  After the scan the run settings must say what the
// arguments before the first operand asked for: the flags of the letters
// given, the text after the last -b/-B that has one, the text after the last
// -S, each pointing into its argument; the index must be that of the first
// argument not beginning with '-', or -1 when a letter before it is not an
// option.  The settings are put back to their initial values for each input.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/settings.h"
#include "finder/doubles.h"
#include "finder/kinscan.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::unique_ptr<char[]>> held;
  auto hold = [&](const char* text, size_t n) {
    held.emplace_back(new char[n + 1]);
    std::memcpy(held.back().get(), text, n);
    held.back()[n] = '\0';
    return held.back().get();
  };
  std::vector<char*> argv{hold("kinscan", 7)};
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end) {
    const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    size_t n = nul != nullptr ? static_cast<size_t>(nul - p) : static_cast<size_t>(end - p);
    argv.push_back(hold(p, n));
    p += n + 1;
  }
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  static const char* const default_sort = kin::sort_preference;
  static const char* const default_name = kin::data_base_name;
  kin::b_flag = kin::B_flag = kin::l_flag = kin::v_flag = 0;
  kin::sort_preference = default_sort;
  kin::data_base_name = default_name;

  // What the arguments ask for.
  int first = argc;
  bool bad = false;
  int b = 0, B = 0, l = 0, v = 0;
  const char* sort = default_sort;
  const char* name = default_name;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      first = i;
      break;
    }
    char letter = a[1];
    if (letter == 'b' || letter == 'B') {
      b = 1;
      B |= letter == 'B';
      if (a[2] != '\0') name = a + 2;
    } else if (letter == 'S') {
      sort = a + 2;
    } else if (letter == 'l') {
      l = 1;
    } else if (letter == 'v') {
      v = 1;
    } else {
      bad = true;
      break;
    }
  }

  int result = kin::scan_options(argc, argv.data());
  if (bad) {
    FUZZ_CHECK(result == -1);
    return 0;
  }
  FUZZ_CHECK(result == first);
  FUZZ_CHECK(kin::b_flag == b && kin::B_flag == B && kin::l_flag == l && kin::v_flag == v);
  FUZZ_CHECK(kin::sort_preference == sort);
  FUZZ_CHECK(kin::data_base_name == name);
  FUZZ_CHECK(std::strlen(kin::data_base_name) > 0);
  return 0;
}
