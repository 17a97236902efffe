#pragma once

// The start of the main() of the application's benchmarks: Google Benchmark's flags with the
// program's own defaults, and the display they all need.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace portico::bench {

class BenchCommandLine {
 public:
  // `argv` with each of `defaults` (whole flags, "--benchmark_repetitions=5") put before the
  // command line's arguments, unless the command line gives that flag itself. Defaults given as
  // flags rather than set per case keep the cases' names as registered.
  BenchCommandLine(int argc, char** argv, std::vector<std::string> defaults)
      : defaults_(std::move(defaults)), given_(argv + 1, argv + argc) {
    arguments_.push_back(argv[0]);
    for (std::string& flag : defaults_) {
      if (!given(std::string_view(flag).substr(0, flag.find('=')))) {
        arguments_.push_back(flag.data());
      }
    }
    arguments_.insert(arguments_.end(), argv + 1, argv + argc);
  }

  // Whether the command line gives an argument starting with `flag` ("--benchmark_format", or
  // a whole "--benchmark_format=json").
  bool given(std::string_view flag) const {
    for (const char* argument : given_) {
      if (std::string_view(argument).substr(0, flag.size()) == flag) return true;
    }
    return false;
  }

  // Initialises Google Benchmark with the arguments and checks for a display. False, said on
  // standard error with `program`'s name, when an argument is not Google Benchmark's or there is
  // no display.
  bool start(const char* program) {
    int count = static_cast<int>(arguments_.size());
    arguments_.push_back(nullptr);
    benchmark::Initialize(&count, arguments_.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments_.data())) return false;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      std::fprintf(stderr, "%s needs a display; run it under xvfb-run.\n", program);
      return false;
    }
    return true;
  }

 private:
  std::vector<std::string> defaults_;
  std::vector<char*> given_;
  std::vector<char*> arguments_;
};

}  // namespace portico::bench
