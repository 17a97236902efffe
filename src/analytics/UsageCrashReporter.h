#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace portico::analytics {

// The analytics agent's crash capture. While installed, an uncaught C++ exception
// (std::set_terminate) and the signals SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP
// (handled on an alternate stack) write "CRASH: <what>" and "Stack Trace: <frames>" to stderr and
// the crash time, the description and the frames to the crash file, with async-signal-safe calls
// only. GLib ends a process by SIGTRAP (or SIGABRT) right after a fatal message (g_error() of
// GLib, GTK, WebKit, GIO or GStreamer): when a library logged one, a line "Fatal log message:
// <domain>: <message>" follows the description in both (see platform/runloop/FatalLogMessage.h;
// install() makes the program's GLib log writer capture them). Then the
// process ends by the original signal with its default action (SIGABRT for an exception), set
// explicitly, so that it ends even when a library installed its handlers over these and calls
// them from its own (JavaScriptCore does). The time and the description are written before the
// stack is walked: a walk that faults on a wrecked stack leaves them, and the fault ends the
// process at once by the first signal. One report per process: a thread that crashes while
// another writes one waits at most a second for it, then ends the process by its signal. The
// next start reads the file with takeCrash(). Process-wide: one installation at a time; install
// and uninstall on the main thread, before any library installs handlers of its own for these
// signals (the application installs it at launch, before a page runs; a library's handler in
// force at install() is replaced).
//
// A stack overflow faults in the guard page below the thread's stack, and the kernel can run a
// handler for that fault only on the thread's alternate signal stack: on a thread without one the
// process ends by SIGSEGV at once, with no report. Threads with one: the thread that installs the
// reporter (it gets one of the reporter's) and every thread the application starts itself (they
// run their body through base::startThread() or base::withAlternateSignalStack()). Threads without
// one are the threads libraries start: GLib's and GIO's (the GTask pool, GDBus, the resolver),
// WebKitGTK's and JavaScriptCore's in this process, GStreamer's streaming threads, libcurl's
// resolver, and the client threads of libsecret, PipeWire and PulseAudio. Every handler for these
// signals runs on the alternate stack: the reporter's own, and those libraries install with
// sigaction() while it is installed (JavaScriptCore installs its SIGSEGV and SIGBUS handlers over
// the reporter's when the process makes its first JavaScript machine, and calls the reporter's for
// the faults it does not take), which get SA_ONSTACK added and are otherwise left as they were set,
// so that each still sees its faults first.
class UsageCrashReporter {
 public:
  // The most of a crash file's text takeCrash() keeps: its end, where the stack is. A report
  // the reporter wrote is far smaller; a larger file is not one of its reports alone.
  static constexpr size_t kMaxTextBytes = size_t{256} << 10;

  // What a crashed process left.
  struct Crash {
    int64_t unixSeconds = 0;  // when it crashed
    std::string text;         // the description ("std::runtime_error: boom", "SIGSEGV"), a line
                              // break and the stack frames, one per line
    uint64_t leftOut = 0;     // bytes of the text before the part kept (see takeCrash)
  };

  // Opens `file` (created empty, mode 0600) and installs the handlers, replacing an earlier
  // installation. Without a file the report still goes to stderr.
  static void install(const std::filesystem::path& file);
  // Restores the handlers that were in place before install() where its own are still in force,
  // and closes the file. A handler installed over the reporter's stays; the reporter's, still
  // called from it, then reports to stderr only and ends the process as above.
  static void uninstall();
  static bool isInstalled();

  // The crash recorded in `file` by an earlier process, and removes the file; empty when there is
  // none (an empty or unreadable file, or something other than a regular file, which is removed
  // unread). Of a text longer than kMaxTextBytes only the last kMaxTextBytes bytes are read (from
  // the first whole UTF-8 character on), whatever the file's size.
  static std::optional<Crash> takeCrash(const std::filesystem::path& file);
};

}  // namespace portico::analytics
