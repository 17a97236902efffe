#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace portico::sdk::koko_message {

// The SDK's log: every line goes to standard output and to Documents/"KokoApi.log", stamped with
// the local time to the millisecond and named after the caller's source file and line:
//   console "2024-05-06:08:09:07:012 -KokoAPI- KokoApi.cpp:42 message"
//   file    "2024-05-06:08:09:07:012-KokoAPI- KokoApi.cpp:42 message"
// The file is opened at the first line (a log grown past 1 MiB is first cut to its last 512 KiB)
// and gets a "BEGIN LOG" header; a file that cannot be opened leaves the console alone, and the
// next line tries again. Main thread only.
class KokoApiLog {
 public:
  static constexpr uint64_t kTrimAbove = 1048576;
  static constexpr uint64_t kKeepTail = 524288;

  explicit KokoApiLog(std::filesystem::path documentsDirectory);
  ~KokoApiLog();
  KokoApiLog(const KokoApiLog&) = delete;
  KokoApiLog& operator=(const KokoApiLog&) = delete;

  // Writes one line; `file` is the caller's source path (may be null).
  void write(const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  std::filesystem::path path() const { return directory_ / "KokoApi.log"; }

 private:
  bool open();
  void trim();
  std::filesystem::path directory_;
  std::FILE* file_ = nullptr;
  std::string fileName_;  // the file-name part of the last caller's path
};

// Logs to the context's SDK log with this source file and line.
#define KOKO_API_LOG(log, ...) (log).write(__FILE__, __LINE__, __VA_ARGS__)

}  // namespace portico::sdk::koko_message
