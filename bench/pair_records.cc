// Times kinscan's pairing of walked records with the database records of
// their group (the ?= lines of a run with -b), on groups of 2 to 64
// database records, in the process: the catalogue is made up in memory and
// sorted once, and each iteration runs the pairing and the report (written
// to /dev/null).  See bench/README.md; built and run by bench/pair_records.
//
// Shapes, each with about 40,000 records in all:
//   one_walked/D   one walked file and D database records, its base name
//                  the last of them in catalogue order (every record is
//                  looked at);
//   as_many/D      D walked records and D database records with their base
//                  names.  The walked records name no file: the comparison
//                  tries each once and pairs none of them with another, the
//                  same cost whichever way the records are paired.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "catalogue/filelist.h"
#include "finder/doubles.h"
#include "lib/storename.h"

namespace {

constexpr int kRecords = 40000;

void add(const std::string& name, int32_t time, uint32_t hash) {
  *kin::Ext_Array_Add(&kin::_file_list) = kin::File_Info{kin::Stored_Name_from_String(name.c_str()), 16, time, hash};
}

// A sorted catalogue of groups of `walked` walked and `records` database
// records, about kRecords in all.
void make_catalogue(int walked, int records) {
  kin::Ext_Array_Discard(&kin::_file_list);
  const int groups = kRecords / (walked + records);
  for (int g = 0; g < groups; ++g) {
    const uint32_t hash = static_cast<uint32_t>(g + 1);
    const std::string group = std::to_string(g);
    for (int k = 0; k < walked; ++k) {
      // A lone walked record's base name "0-..." sorts before the "r..." of
      // the other records: in reverse name order its partner comes last.
      std::string base = walked == 1 ? "0-" + group : "w" + std::to_string(k) + "-" + group;
      std::string name = "/nonexistent/" + base;
      add(name, 1000, hash);
      if (walked > 1 || k == 0) add(base, 0, hash);
    }
    for (int j = walked == 1 ? 1 : walked; j < records; ++j) add("r" + std::to_string(j) + "-" + group, 0, hash);
  }
  kin::Sort_File_List();
}

void run(benchmark::State& state, int walked, int records) {
  make_catalogue(walked, records);
  for (auto _ : state) kin::Produce_Doubles();
  state.SetItemsProcessed(state.iterations() * kin::_file_list._ea_first_free);
}

void one_walked(benchmark::State& state) { run(state, 1, static_cast<int>(state.range(0))); }
void as_many(benchmark::State& state) { run(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(0))); }

BENCHMARK(one_walked)->DenseRange(2, 10, 2)->Arg(12)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(as_many)->DenseRange(2, 10, 2)->Arg(12)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The reports go to /dev/null, the figures to standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
