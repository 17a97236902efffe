#pragma once

#include <cstddef>

namespace portico::platform {

// The last fatal message the process's libraries logged through GLib's logging (g_error(), and
// g_critical() or g_warning() where GLib makes those fatal: G_DEBUG=fatal-criticals or
// fatal-warnings, g_log_set_always_fatal()). GLib ends the process right after such a message,
// by SIGTRAP (or SIGABRT), so a crash report made for that signal can say why.
//
// captureFatalLogMessages() installs the process's GLib log writer, once per process (GLib allows
// one writer, installed by the program, never by a library): it copies each fatal message, as
// "<domain>: <message>" with line breaks made spaces and cut to kFatalLogMessageLimit bytes, into
// a buffer of its own, then hands every message to GLib's default writer as before. Later calls
// do nothing. Thread-safe.
void captureFatalLogMessages();

// The bytes of the last captured message kept.
inline constexpr size_t kFatalLogMessageLimit = 1024;

// Copies the last captured message into `buffer` (at most `size` - 1 bytes and a NUL) and returns
// the bytes copied; 0, with an empty text, when nothing fatal was logged. Async-signal-safe: for
// a crash handler. A message being captured by another thread at that moment may come out mixed.
size_t lastFatalLogMessage(char* buffer, size_t size);

}  // namespace portico::platform
