/*
 * Writes each line to the console first and then, if the file can be had, to the log file. write()
 * builds the message, adds stamp() and fileNamePart(), prints, and calls open(), which creates the
 * directory, trims the old log and writes the header. file_ is the shared state: once it is set,
 * open() returns at once, so the set-up is not repeated. Both outputs are flushed after each line.
 */
#include "sdk/koko_message/KokoApiLog.h"

#include <sys/time.h>

#include <cstdarg>
#include <ctime>
#include <system_error>
#include <vector>

namespace portico::sdk::koko_message {

namespace {

// Keeps what follows the last slash: "a/b/KokoApi.cpp" gives "KokoApi.cpp". A longer name is cut
// to 63 bytes. A null or empty path gives an empty string, which makes write() drop the line
// number too.
std::string fileNamePart(const char* path) {
  if (!path || !*path) return {};
  std::string_view whole(path);
  size_t slash = whole.rfind('/');
  std::string part(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
  if (part.size() >= 63) part.resize(63);
  return part;
}

std::string stamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::time_t seconds = now.tv_sec;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];  // a stamp takes 23 bytes
  std::snprintf(buffer, sizeof buffer, "%.4d-%.2d-%.2d:%.2d:%.2d:%.2d:%.3d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return buffer;
}

}  // namespace

KokoApiLog::KokoApiLog(std::filesystem::path documentsDirectory)
    : directory_(std::move(documentsDirectory)) {}

KokoApiLog::~KokoApiLog() {
  if (file_) std::fclose(file_);
}

// Must run before file_ is opened, because the log is replaced by path and an open stream would go
// on writing to the removed file.
void KokoApiLog::trim() {
  std::error_code error;
  const std::filesystem::path log = path();
  if (!std::filesystem::exists(log, error)) return;
  // The size is read as 64 bits, so a log past 2 GiB is cut as well.
  uint64_t size = std::filesystem::file_size(log, error);
  // When file_size fails it returns the largest value, which would pass for a huge log, so the
  // error is tested first.
  if (error || size <= kTrimAbove) return;
  const std::filesystem::path temp = directory_ / "KokoApiTemp.log";
  std::filesystem::remove(temp, error);
  // "e": the descriptors are closed on exec.
  std::FILE* in = std::fopen(log.c_str(), "rbe");
  std::FILE* out = std::fopen(temp.c_str(), "wbe");
  if (!in || !out) {
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    return;
  }
  // Cannot go below zero, as size is above kTrimAbove here. A log of 3145728 bytes is copied from
  // offset 2621440 on.
  if (fseeko(in, static_cast<off_t>(size - kKeepTail), SEEK_SET) == 0) {
    std::vector<char> chunk(16384);
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
      std::fwrite(chunk.data(), 1, n, out);
    }
  }
  std::fclose(in);
  std::fclose(out);
  if (std::filesystem::remove(log, error)) {
    std::filesystem::rename(temp, log, error);
  } else {
    std::filesystem::remove(temp, error);
  }
}

bool KokoApiLog::open() {
  if (file_) return true;
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  trim();
  // "e": the log, open for the life of the process, is closed on exec.
  file_ = std::fopen(path().c_str(), "a+e");
  if (!file_) return false;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];  // 19 bytes
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::fprintf(file_, "\n\n\n\n\n********** BEGIN LOG ON %s **********\n", when);
  std::fflush(file_);
  return true;
}

void KokoApiLog::write(const char* file, int line, const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up its va_list, so it works on a copy and leaves args
  // for the second pass.
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);

  std::string when = stamp();
  fileName_ = fileNamePart(file);
  std::string source =
      fileName_.empty() ? std::string() : fileName_ + ":" + std::to_string(line) + " ";
  std::string console = when + " -KokoAPI- " + source + message + "\n";
  std::fputs(console.c_str(), stdout);
  std::fflush(stdout);
  if (!open()) return;
  std::string text = when + "-KokoAPI- " + source + message + "\n";
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace portico::sdk::koko_message
