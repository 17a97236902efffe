#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/Result.h"

namespace portico::platform {

// Error domain of openers that fail to start; the code is the POSIX error number.
inline constexpr const char* kURLOpenerErrorDomain = "PorticoURLOpenerErrorDomain";

// Starts `argv` (argv[0] is looked up in PATH when it holds no '/') directly, never through a
// shell, and returns without waiting for it; a background thread reaps the process and then calls
// `exitObserver` (when set) with its wait status. Fails, with a kURLOpenerErrorDomain error whose
// code is the POSIX error number, when the program cannot be started or `argv` is empty.
// Thread-safe.
base::Status spawnDetached(const std::vector<std::string>& argv,
                           std::function<void(int waitStatus)> exitObserver = {});

// Hands a web address to the desktop (the user's browser), outside the application.
class ExternalURLOpener {
 public:
  virtual ~ExternalURLOpener() = default;
  // Starts opening `url` and returns without waiting for the result. Fails when the opener
  // cannot be started. Main thread.
  virtual base::Status openExternal(const std::string& url) = 0;
};

// Opens URLs by running a program (by default `xdg-open`) with the URL as its last argument. The
// program is started directly (never through a shell), so the URL is one argument whatever
// characters it holds. The call does not wait for the program; a background thread reaps it.
// Thread-safe.
class ProcessURLOpener final : public ExternalURLOpener {
 public:
  // `command` is the program and its leading arguments; the program is looked up in PATH when it
  // holds no '/'. Empty means {"xdg-open"}.
  explicit ProcessURLOpener(std::vector<std::string> command = {});

  // Called on the reaping thread with the program's wait status when it ends (for tests and
  // diagnostics). Must be thread-safe. Set before the first openExternal().
  void setExitObserver(std::function<void(int waitStatus)> observer);

  base::Status openExternal(const std::string& url) override;

 private:
  std::vector<std::string> command_;
  std::function<void(int)> exitObserver_;
};

}  // namespace portico::platform
