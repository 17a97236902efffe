#pragma once

// The main() of a benchmark program whose cases take tens of milliseconds or more per iteration.

#include <string>
#include <vector>

#include "bench/BenchCommandLine.h"

namespace portico::bench {

// Runs the registered cases warm, five times each, and reports the aggregates only (mean,
// median, spread): the median of the five is the figure to read. Half a second of warm-up first
// takes the one-time costs (the first touch of buffers, lazily loaded codecs, cold files) out of
// the figures, which a single cold iteration would otherwise be made of. These are defaults given
// as flags, so the case names stay as registered and any flag on the command line wins; `more`
// are the program's own, after (and over) these. Returns main()'s status (see benchMain).
inline int warmMedianMain(int argc, char** argv, std::vector<std::string> more = {}) {
  std::vector<std::string> defaults{"--benchmark_min_warmup_time=0.5", "--benchmark_repetitions=5",
                                    "--benchmark_report_aggregates_only=true"};
  defaults.insert(defaults.end(), more.begin(), more.end());
  return benchMain(argc, argv, std::move(defaults));
}

}  // namespace portico::bench
