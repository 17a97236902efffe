#pragma once

// The main() of every benchmark program: Google Benchmark's flags with the program's own
// defaults, a run that reports every case's errors (also those of repetitions that
// aggregates-only reporting would leave out), and an exit status that says whether a case failed.

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portico::bench {

// Hands the runs of a program to the reporter that writes them (the console, a file), and notes
// every run that stopped with an error. It does the aggregates-only reporting itself: Google
// Benchmark's own leaves a repetition that stopped with an error out of the aggregates and out of
// the report, without a trace. Here a case's repetitions give way to their aggregates only when
// they ran through; one that stopped with an error is written as well.
class ErrorNotingReporter final : public benchmark::BenchmarkReporter {
 public:
  // `writer` is not owned and outlives this reporter; `failures`, when given, collects a
  // "case: message" line for every run that stopped with an error.
  ErrorNotingReporter(benchmark::BenchmarkReporter* writer, bool aggregatesOnly,
                      std::vector<std::string>* failures)
      : writer_(writer), aggregatesOnly_(aggregatesOnly), failures_(failures) {}

  bool ReportContext(const Context& context) override {
    // Google Benchmark points this reporter at the file it writes to.
    writer_->SetOutputStream(&GetOutputStream());
    writer_->SetErrorStream(&GetErrorStream());
    return writer_->ReportContext(context);
  }

  // Called with one case's repetitions, then (when Google Benchmark computed them: at least two
  // repetitions ran through) with their aggregates.
  void ReportRuns(const std::vector<Run>& runs) override {
    size_t ranThrough = 0;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) ++ranThrough;
    }
    std::vector<Run> written;
    for (const Run& run : runs) {
      if (run.error_occurred && failures_ != nullptr) {
        failures_->push_back(run.benchmark_name() + ": " + run.error_message);
      }
      bool aggregated = run.run_type == Run::RT_Iteration && run.repetitions > 1 && ranThrough >= 2;
      if (aggregatesOnly_ && aggregated && !run.error_occurred) continue;
      written.push_back(run);
    }
    if (!written.empty()) writer_->ReportRuns(written);
  }

  void Finalize() override { writer_->Finalize(); }

 private:
  benchmark::BenchmarkReporter* writer_;
  bool aggregatesOnly_;
  std::vector<std::string>* failures_;
};

class BenchCommandLine {
 public:
  // The flag of a smoke run (see smokeRun()), which cmake/BenchSmoke.cmake gives every program.
  static constexpr std::string_view kSmokeRun = "--portico_smoke_run";

  // `argv` with each of `defaults` (whole flags, "--benchmark_repetitions=5") put before the
  // command line's arguments, unless the command line gives that flag itself (of two defaults of
  // one flag, the later wins). Defaults given as flags rather than set per case keep the cases'
  // names as registered, and let a smoke run (one run of every case) turn them off.
  BenchCommandLine(int argc, char** argv, std::vector<std::string> defaults = {})
      : defaults_(std::move(defaults)), given_(argv + 1, argv + argc) {
    program_ = argv[0];
    if (size_t slash = program_.rfind('/'); slash != std::string::npos)
      program_.erase(0, slash + 1);
    std::vector<char*> all;
    for (std::string& flag : defaults_) {
      if (!given(std::string_view(flag).substr(0, flag.find('=')))) all.push_back(flag.data());
    }
    all.insert(all.end(), argv + 1, argv + argc);
    // Aggregates-only reporting is left to ErrorNotingReporter: Google Benchmark reports every
    // run to it.
    reportAggregatesOnly_ = truthy(std::getenv("BENCHMARK_REPORT_AGGREGATES_ONLY"), false);
    displayAggregatesOnly_ = truthy(std::getenv("BENCHMARK_DISPLAY_AGGREGATES_ONLY"), false);
    arguments_.push_back(argv[0]);
    for (char* argument : all) {
      if (const char* value = valueOf(argument, "--benchmark_report_aggregates_only")) {
        reportAggregatesOnly_ = truthy(value, true);
      } else if (const char* value = valueOf(argument, "--benchmark_display_aggregates_only")) {
        displayAggregatesOnly_ = truthy(value, true);
      } else if (std::string_view(argument) == kSmokeRun) {
        smokeRun_ = true;
      } else {
        arguments_.push_back(argument);
      }
    }
    arguments_.push_back(reportAllRuns_.data());
    arguments_.push_back(displayAllRuns_.data());
    // Read before Initialize() takes Google Benchmark's flags out of the arguments.
    out_ = lastValue("--benchmark_out", "BENCHMARK_OUT");
    outFormat_ = lastValue("--benchmark_out_format", "BENCHMARK_OUT_FORMAT");
  }
  BenchCommandLine(const BenchCommandLine&) = delete;
  BenchCommandLine& operator=(const BenchCommandLine&) = delete;

  // Whether the command line gives an argument starting with `flag` ("--benchmark_format", or
  // a whole "--benchmark_format=json").
  bool given(std::string_view flag) const {
    for (const char* argument : given_) {
      if (std::string_view(argument).substr(0, flag.size()) == flag) return true;
    }
    return false;
  }

  // Whether the command line asks for a smoke run (kSmokeRun): every case runs once, as a test
  // that the program works; a case that repeats itself must not then.
  bool smokeRun() const { return smokeRun_; }

  // The program's file name, for its messages.
  const std::string& program() const { return program_; }

  // Initialises Google Benchmark with the arguments. False, said on standard error, when an
  // argument is not Google Benchmark's.
  bool start() {
    int count = static_cast<int>(arguments_.size());
    arguments_.push_back(nullptr);
    benchmark::Initialize(&count, arguments_.data());
    return !benchmark::ReportUnrecognizedArguments(count, arguments_.data());
  }

  // Runs the cases the flags select and reports them as the flags ask. Returns the number of
  // runs (a case's repetitions each count) that stopped with an error, each named with its
  // message on standard error after the report. Call it once, after start().
  size_t run() {
    std::vector<std::string> failures;
    ErrorNotingReporter display(benchmark::CreateDefaultDisplayReporter(),
                                reportAggregatesOnly_ || displayAggregatesOnly_, &failures);
    std::unique_ptr<benchmark::BenchmarkReporter> fileWriter = makeFileWriter();
    std::unique_ptr<ErrorNotingReporter> file;
    if (fileWriter) {
      file =
          std::make_unique<ErrorNotingReporter>(fileWriter.get(), reportAggregatesOnly_, nullptr);
    }
    benchmark::RunSpecifiedBenchmarks(&display, file.get());
    if (!failures.empty()) {
      std::fprintf(stderr, "%s: %zu run(s) stopped with an error:\n", program_.c_str(),
                   failures.size());
      for (const std::string& failure : failures) std::fprintf(stderr, "  %s\n", failure.c_str());
    }
    return failures.size();
  }

 private:
  // The value of `argument` when it is `flag` ("" for the bare flag), else null.
  static const char* valueOf(const char* argument, std::string_view flag) {
    std::string_view a(argument);
    if (a.substr(0, flag.size()) != flag) return nullptr;
    if (a.size() == flag.size()) return argument + flag.size();
    return a[flag.size()] == '=' ? argument + flag.size() + 1 : nullptr;
  }

  // A boolean flag's value as Google Benchmark reads it: empty is true, "0", "f", "false", "n",
  // "no" and "off" (any case) are false. `absent` when there is no value at all.
  static bool truthy(const char* value, bool absent) {
    if (value == nullptr) return absent;
    std::string v(value);
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v.size() == 1)
      return std::isalnum(static_cast<unsigned char>(v[0])) && v != "0" && v != "f" && v != "n";
    return v != "false" && v != "no" && v != "off";
  }

  // The last value of `flag` among the arguments, else the environment's `variable`.
  std::string lastValue(std::string_view flag, const char* variable) const {
    const char* found = std::getenv(variable);
    for (const char* argument : arguments_) {
      std::string_view a(argument);
      if (a.size() > flag.size() && a.substr(0, flag.size()) == flag && a[flag.size()] == '=') {
        found = argument + flag.size() + 1;
      }
    }
    return found == nullptr ? std::string() : std::string(found);
  }

  // The reporter of --benchmark_out's format, null without --benchmark_out. Also null for a
  // format Google Benchmark writes without it: CSV (whose reporter is deprecated; the file then
  // holds every repetition) and a format it refuses itself.
  std::unique_ptr<benchmark::BenchmarkReporter> makeFileWriter() const {
    if (out_.empty()) return nullptr;
    if (outFormat_.empty() || outFormat_ == "json") {
      return std::make_unique<benchmark::JSONReporter>();
    }
    if (outFormat_ == "console") {
      return std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
    }
    return nullptr;
  }

  std::string program_;
  std::vector<std::string> defaults_;
  std::vector<char*> given_;
  std::vector<char*> arguments_;
  bool reportAggregatesOnly_ = false;
  bool displayAggregatesOnly_ = false;
  bool smokeRun_ = false;
  std::string out_;        // --benchmark_out
  std::string outFormat_;  // --benchmark_out_format
  std::string reportAllRuns_ = "--benchmark_report_aggregates_only=false";
  std::string displayAllRuns_ = "--benchmark_display_aggregates_only=false";
};

// False, said on standard error, when there is no display (the programs on GTK and WebKit need
// one).
inline bool hasDisplay(const std::string& program) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "%s needs a display; run it under xvfb-run.\n", program.c_str());
    return false;
  }
  return true;
}

// The whole main() of a program with nothing of its own to set up or end: 0 when every case
// ran without an error, 1 otherwise (or when an argument is not Google Benchmark's).
inline int benchMain(int argc, char** argv, std::vector<std::string> defaults = {}) {
  BenchCommandLine commandLine(argc, argv, std::move(defaults));
  if (!commandLine.start()) return 1;
  size_t failed = commandLine.run();
  benchmark::Shutdown();
  return failed == 0 ? 0 : 1;
}

}  // namespace portico::bench
