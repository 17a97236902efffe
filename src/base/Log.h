#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace portico::base {

// Writes one line in the platform's log shape, "<date> <process>[<pid>] <message>", to stderr
// (date as "YYYY-MM-DD hh:mm:ss.mmm", local time). Control characters in `message` are escaped as
// logField() escapes them, so one call always writes exactly one line, and a message longer than
// kLogLineLimit characters is cut there (outside text in it should already be cut by logField()).
// The first kLogRepeatLimit copies of a message are written however far apart they come; after
// that a copy is dropped while it comes less than a minute after the copy before it, and one line
// per minute counts the copies not written (see LogFloodLimiter). Thread-safe.
void log(std::string_view message);

// Writes `message` as log() does, but bounds it together with every other message of `kind` (a
// fixed text naming them, such as "ERROR whitelist rejection"), as log() bounds the copies of one
// message: for lines whose text others choose (an address a page asks for), which would otherwise
// pass unbounded, each text being new. Thread-safe.
void log(std::string_view message, std::string_view kind);

// The characters logField() keeps of one field.
inline constexpr size_t kLogFieldLimit = 256;

// The characters log() keeps of one message: room for a few cut fields and the words around them.
inline constexpr size_t kLogLineLimit = 2048;

// The copies of one message written before the rest are only counted.
inline constexpr size_t kLogRepeatLimit = 10;

// Decides which lines a stream of log messages becomes, so that a page repeating one failing call
// thousands of times fills neither the log nor the disk. Per message text: the first
// kLogRepeatLimit copies pass; later copies are counted, and at most once a minute a line
// "Repeated N more times: <message>" reports the count. A message quiet for a minute starts
// afresh (its uncounted copies reported first). Messages given a kind are counted as one, under
// the kind: the first kLogRepeatLimit of them pass, and the count line names the kind. Remembers
// at most a fixed number of messages; beyond that new messages without a kind pass unlimited (the
// kinds, few and named by the program, are always counted). Not thread-safe (log() guards its
// one).
class LogFloodLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Returns the lines to write for `message` (as log() writes it: without control characters)
  // arriving at `now`, of `kind` when that is not empty, in order (possibly none).
  std::vector<std::string> admit(std::string_view message, Clock::time_point now,
                                 std::string_view kind = {});

  // Forgets every message and count.
  void reset();

 private:
  struct Entry {
    size_t written = 0;           // copies written in this run
    size_t counted = 0;           // copies not written since the last count line
    Clock::time_point lastSeen;   // the latest copy
    Clock::time_point lastCount;  // the latest count line (or the copy that filled the limit)
  };
  // Reports and forgets what has been quiet for a minute; runs at most once a second.
  void sweep(Clock::time_point now, std::vector<std::string>& out);

  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point lastSweep_;
};

// Text from outside (a page, a bundle, a command line: names, URLs, payloads, settings values)
// made fit for a log line: control characters escaped ("\n", "\r", "\t", others as "\x1b" or,
// for C1 controls, "\u009b"), bytes that are not UTF-8 as "\xff", and the text cut after
// `limit` characters with "…" appended.
std::string logField(std::string_view text, size_t limit = kLogFieldLimit);

// A URL made fit for a log line: its scheme, host (and port) and path only, as logField() makes
// outside text fit. The user name and password, the query and the fragment are left out, since
// they may carry secrets (tokens, passwords, reply keys). Text that is not a URL of the
// "scheme://" or "scheme:" form is cut at its first '?' or '#' likewise.
std::string logURL(std::string_view url);

// printf-style form of log().
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs a sink that receives every logged message (without the date/process prefix) in
// addition to stderr; pass an empty function to remove it. For tests that check exact log lines:
// installing or removing a sink also forgets the flood limit's counts, so each test starts afresh.
void setLogSink(std::function<void(std::string_view message)> sink);

}  // namespace portico::base
