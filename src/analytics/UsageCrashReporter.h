#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace portico::analytics {

// The analytics agent's crash capture. While installed, an uncaught C++ exception
// (std::set_terminate) and the signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (handled on an
// alternate stack) write "CRASH: <what>" and "Stack Trace: <frames>" to stderr and the crash time,
// the description and the frames to the crash file, with async-signal-safe calls only; then the
// process ends by the original signal with its default action (SIGABRT for an exception). The next
// start reads the file with takeCrash(). Process-wide: one installation at a time; install and
// uninstall on the main thread.
class UsageCrashReporter {
 public:
  // What a crashed process left.
  struct Crash {
    int64_t unixSeconds = 0;  // when it crashed
    std::string text;         // the description ("std::runtime_error: boom", "SIGSEGV"), a line
                              // break and the stack frames, one per line
  };

  // Opens `file` (created empty, mode 0600) and installs the handlers, replacing an earlier
  // installation. Without a file the report still goes to stderr.
  static void install(const std::filesystem::path& file);
  // Restores the handlers that were in place before install() and closes the file.
  static void uninstall();
  static bool isInstalled();

  // The crash recorded in `file` by an earlier process, and removes the file; empty when there is
  // none (an empty or unreadable file).
  static std::optional<Crash> takeCrash(const std::filesystem::path& file);
};

}  // namespace portico::analytics
