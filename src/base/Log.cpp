#include "base/Log.h"

#include <errno.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace portico::base {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

const char* processName() {
  return program_invocation_short_name ? program_invocation_short_name : "portico";
}

}  // namespace

void log(std::string_view message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(date) + "." + std::to_string(1000 + tv.tv_usec / 1000).substr(1) +
                     " " + processName() + "[" + std::to_string(getpid()) + "] ";
  line.append(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(sinkMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (sink()) sink()(message);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  log(text);
}

void setLogSink(std::function<void(std::string_view message)> s) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace portico::base
