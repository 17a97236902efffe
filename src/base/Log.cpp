#include "base/Log.h"

#include <errno.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/Hex.h"
#include "base/Text.h"

namespace portico::base {
namespace {

// The log goes to the process's standard error (or the one sink set for the process): lines from
// every thread are written whole under this lock.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// Appends `text` with its control characters and stray bytes escaped; stops after `limit`
// characters (true when it stopped before the end).
bool appendEscaped(std::string& out, std::string_view text, size_t limit) {
  size_t characters = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (characters == limit) return true;
    ++characters;
    size_t length = text::utf8SequenceLength(text, i);
    auto byte = static_cast<uint8_t>(text[i]);
    if (length == 0) {
      out += "\\x";
      appendHex(out, byte);
      ++i;
      continue;
    }
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      appendHex(out, byte);
    } else if (byte == 0xC2 && static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
      // A C1 control (U+0080 to U+009F), which some terminals obey as escapes.
      out += "\\u00";
      appendHex(out, static_cast<uint8_t>(text[i + 1]));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return false;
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
  size_t prefix = line.size();
  appendEscaped(line, message, SIZE_MAX);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(sinkMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (sink()) sink()(std::string_view(line).substr(prefix, line.size() - prefix - 1));
}

std::string logField(std::string_view text, size_t limit) {
  std::string out;
  if (appendEscaped(out, text, limit)) out += "\xE2\x80\xA6";  // …
  return out;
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
