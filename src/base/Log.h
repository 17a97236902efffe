#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace portico::base {

// Writes one line in the platform's log shape, "<date> <process>[<pid>] <message>", to stderr
// (date as "YYYY-MM-DD hh:mm:ss.mmm", local time). Control characters in `message` are escaped as
// logField() escapes them, so one call always writes exactly one line. Thread-safe.
void log(std::string_view message);

// The characters logField() keeps of one field.
inline constexpr size_t kLogFieldLimit = 256;

// Text from outside (a page, a bundle, a command line: names, URLs, payloads, settings values)
// made fit for a log line: control characters escaped ("\n", "\r", "\t", others as "\x1b" or,
// for C1 controls, "\u009b"), bytes that are not UTF-8 as "\xff", and the text cut after
// `limit` characters with "…" appended.
std::string logField(std::string_view text, size_t limit = kLogFieldLimit);

// printf-style form of log().
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs a sink that receives every logged message (without the date/process prefix) in
// addition to stderr; pass an empty function to remove it. For tests that check exact log lines.
void setLogSink(std::function<void(std::string_view message)> sink);

}  // namespace portico::base
