#pragma once

// The main() of a benchmark program whose cases take tens of milliseconds or more per iteration.

#include <benchmark/benchmark.h>

#include <vector>

namespace portico::bench {

// Runs the registered cases warm, five times each, and reports the aggregates only (mean,
// median, spread): the median of the five is the figure to read. Half a second of warm-up first
// takes the one-time costs (the first touch of buffers, lazily loaded codecs, cold files) out of
// the figures, which a single cold iteration would otherwise be made of. These are defaults given
// as flags, so the case names stay as registered and any flag on the command line wins.
inline int warmMedianMain(int argc, char** argv) {
  static char warmUp[] = "--benchmark_min_warmup_time=0.5";
  static char repetitions[] = "--benchmark_repetitions=5";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  std::vector<char*> arguments{argv[0], warmUp, repetitions, aggregates};
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace portico::bench
