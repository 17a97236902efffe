#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace portico::base {

// Writes one line in the platform's log shape, "<date> <process>[<pid>] <message>", to stderr
// (date as "YYYY-MM-DD hh:mm:ss.mmm", local time). Thread-safe.
void log(std::string_view message);

// printf-style form of log().
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs a sink that receives every logged message (without the date/process prefix) in
// addition to stderr; pass an empty function to remove it. For tests that check exact log lines.
void setLogSink(std::function<void(std::string_view message)> sink);

}  // namespace portico::base
