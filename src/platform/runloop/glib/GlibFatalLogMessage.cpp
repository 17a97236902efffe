#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/runloop/FatalLogMessage.h"

namespace portico::platform {
namespace {

// The captured message and its length; the length is published after the bytes, so that a
// reader that sees it sees them (unless a newer message is being written over them).
char capturedText[kFatalLogMessageLimit];
std::atomic<size_t> capturedLength{0};
static_assert(std::atomic<size_t>::is_always_lock_free, "read from signal handlers");
// Serializes writers; never taken by readers.
std::mutex captureMutex;
// The levels GLib made fatal for every domain when capturing began, besides G_LOG_LEVEL_ERROR.
std::atomic<int> alwaysFatalLevels{0};

void append(char* text, size_t& length, std::string_view part) {
  for (char c : part) {
    if (length >= kFatalLogMessageLimit) return;
    text[length++] = (c == '\n' || c == '\r') ? ' ' : c;
  }
}

std::string_view fieldText(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<size_t>(field.length));
}

// GLib's old g_log() API reaches the writer through its default handler, which takes the fatal
// flag off (it has handled it itself): a message of a level GLib makes fatal counts as fatal.
bool isFatal(GLogLevelFlags level) {
  return (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0 ||
         (level & alwaysFatalLevels.load() & G_LOG_LEVEL_MASK) != 0;
}

GLogWriterOutput writeMessage(GLogLevelFlags level, const GLogField* fields, gsize count,
                              gpointer data) noexcept {
  if (isFatal(level)) {
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = fieldText(fields[i]);
      if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = fieldText(fields[i]);
    }
    std::lock_guard<std::mutex> lock(captureMutex);
    capturedLength.store(0);
    size_t length = 0;
    if (!domain.empty()) {
      append(capturedText, length, domain);
      append(capturedText, length, ": ");
    }
    append(capturedText, length, message);
    capturedLength.store(length, std::memory_order_release);
  }
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace

void captureFatalLogMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Read GLib's always-fatal levels by setting them and putting them back at once.
    GLogLevelFlags levels = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
    g_log_set_always_fatal(levels);
    alwaysFatalLevels = static_cast<int>(levels);
    g_log_set_writer_func(&writeMessage, nullptr, nullptr);
  });
}

size_t lastFatalLogMessage(char* buffer, size_t size) {
  if (size == 0) return 0;
  size_t length = std::min(capturedLength.load(std::memory_order_acquire), size - 1);
  std::memcpy(buffer, capturedText, length);
  buffer[length] = '\0';
  return length;
}

}  // namespace portico::platform
