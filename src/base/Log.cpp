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

constexpr auto kQuietPeriod = std::chrono::minutes(1);
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Distinct messages the flood limit remembers at once.
constexpr size_t kTrackedMessages = 512;

// The log is the process's (its standard error), so its sink and flood limit are too. They are
// never destroyed: a thread left behind (a library call that returns late) may still log while
// the process exits.
// Guards sink() and floodLimiter(), and keeps whole lines apart on stderr.
std::mutex& sinkMutex() {
  static auto* m = new std::mutex();
  return *m;
}
LogFloodLimiter& floodLimiter() {
  static auto* limiter = new LogFloodLimiter();
  return *limiter;
}
std::function<void(std::string_view)>& sink() {
  static auto* s = new std::function<void(std::string_view)>();
  return *s;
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

// Messages of a kind are counted under the kind's text behind this mark, which no message's text
// holds (log() escapes control characters), so a kind never shares its count with a message.
constexpr char kKindMark = '\n';

// The line counting `count` copies not written of the messages kept under `key`.
std::string countLine(size_t count, std::string_view key) {
  if (!key.empty() && key.front() == kKindMark) key.remove_prefix(1);
  return "Repeated " + std::to_string(count) + " more times: " + logField(key);
}

bool isSchemeCharacter(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

const char* processName() {
  return program_invocation_short_name ? program_invocation_short_name : "portico";
}

}  // namespace

std::vector<std::string> LogFloodLimiter::admit(std::string_view message, Clock::time_point now,
                                                std::string_view kind) {
  std::vector<std::string> out;
  if (now - lastSweep_ >= kSweepInterval) sweep(now, out);
  const std::string key = kind.empty() ? std::string(message) : kKindMark + std::string(kind);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (kind.empty() && entries_.size() >= kTrackedMessages) {
      out.emplace_back(message);
      return out;
    }
    found = entries_.emplace(key, Entry{}).first;
  }
  Entry& entry = found->second;
  if (entry.written > 0 && now - entry.lastSeen >= kQuietPeriod) {
    if (entry.counted > 0) out.push_back(countLine(entry.counted, key));
    entry = Entry{};
  }
  entry.lastSeen = now;
  if (entry.written < kLogRepeatLimit) {
    out.emplace_back(message);
    if (++entry.written == kLogRepeatLimit) entry.lastCount = now;
    return out;
  }
  ++entry.counted;
  if (now - entry.lastCount >= kQuietPeriod) {
    out.push_back(countLine(entry.counted, key));
    entry.counted = 0;
    entry.lastCount = now;
  }
  return out;
}

void LogFloodLimiter::sweep(Clock::time_point now, std::vector<std::string>& out) {
  lastSweep_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.lastSeen < kQuietPeriod) {
      ++it;
      continue;
    }
    if (it->second.counted > 0) out.push_back(countLine(it->second.counted, it->first));
    it = entries_.erase(it);
  }
}

void LogFloodLimiter::reset() {
  entries_.clear();
  lastSweep_ = {};
}

void log(std::string_view message) { log(message, {}); }

void log(std::string_view message, std::string_view kind) {
  std::string text;
  if (appendEscaped(text, message, kLogLineLimit)) text += "\xE2\x80\xA6";  // …
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  const std::string prefix = std::string(date) + "." +
                             std::to_string(1000 + tv.tv_usec / 1000).substr(1) + " " +
                             processName() + "[" + std::to_string(getpid()) + "] ";
  std::lock_guard<std::mutex> lock(sinkMutex());
  for (const std::string& admitted :
       floodLimiter().admit(text, LogFloodLimiter::Clock::now(), kind)) {
    std::string line = prefix + admitted + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (sink()) sink()(admitted);
  }
}

std::string logField(std::string_view text, size_t limit) {
  std::string out;
  if (appendEscaped(out, text, limit)) out += "\xE2\x80\xA6";  // …
  return out;
}

std::string logURL(std::string_view url) {
  size_t colon = 0;
  while (colon < url.size() && isSchemeCharacter(url[colon], colon == 0)) ++colon;
  if (colon == 0 || colon == url.size() || url[colon] != ':') {
    return logField(url.substr(0, url.find_first_of("?#")));
  }
  std::string kept(url.substr(0, colon + 1));
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.rfind("//", 0) == 0) {
    // WebKit reads a backslash as a slash in web addresses, so one may end the authority too.
    size_t end = rest.find_first_of("/\\", 2);
    std::string_view authority = rest.substr(2, end == std::string_view::npos ? end : end - 2);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    kept += "//";
    kept += authority;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  kept += rest;
  return logField(kept);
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
  floodLimiter().reset();
}

}  // namespace portico::base
