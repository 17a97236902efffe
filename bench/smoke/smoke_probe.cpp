// The cases the smoke run of a benchmark program (cmake/BenchSmoke.cmake) is tested with, in a
// program with the main() every benchmark program has: one that runs through, one that stops with
// an error, one that stops with an error in its second run only, and one that fixes its own
// repetitions and reports only their aggregates.

#include <benchmark/benchmark.h>

#include "bench/BenchCommandLine.h"

namespace {

void fine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}

void fails(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("broken on purpose");
}

// Of its runs (repetitions), only the second stops with an error: Google Benchmark's aggregates
// of the others hide it.
void failsSecondRun(benchmark::State& state) {
  static int runs = 0;
  bool fail = ++runs == 2;
  for (auto _ : state) {
    if (fail) state.SkipWithError("second run broken on purpose");
  }
}

}  // namespace

BENCHMARK(fine);
BENCHMARK(fails)->Iterations(1);
BENCHMARK(failsSecondRun)->Name("fails_second_run")->Iterations(1);
BENCHMARK(failsSecondRun)
    ->Name("repeats_itself")
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) { return portico::bench::benchMain(argc, argv); }
