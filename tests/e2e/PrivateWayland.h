#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runloop/RunLoop.h"

namespace portico::testing {

// A Wayland compositor of the test's own: weston, its socket in a runtime folder of the test's
// own. On its headless back end by default; given an X server's display (a PrivateXServer's
// name()), on its X11 back end in a window there, with the kiosk shell (every client's window
// fills the output): what the test gives that X window through XTest, weston gives its clients
// as Wayland input. ok() is false when weston (or the back end) is not installed or did not start.
class PrivateWaylandCompositor {
 public:
  // An environment: each variable, and its value (none: unset).
  using Environment = std::vector<std::pair<const char*, std::optional<std::string>>>;

  // The title of weston's window on the X server, and its size.
  static constexpr const char* kXWindowTitle = "Weston Compositor - screen0";
  static constexpr int kXWindowWidth = 800;
  static constexpr int kXWindowHeight = 600;

  PrivateWaylandCompositor(const std::filesystem::path& dir, platform::RunLoop& loop,
                           std::optional<std::string> xDisplay = std::nullopt);
  ~PrivateWaylandCompositor() { kill(); }
  PrivateWaylandCompositor(const PrivateWaylandCompositor&) = delete;
  PrivateWaylandCompositor& operator=(const PrivateWaylandCompositor&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return kSocket; }
  // What a program needs to show its windows on this compositor, whatever display the test
  // itself runs on.
  Environment environment() const;
  // Kills the compositor at once, as its crash does.
  void kill();

 private:
  inline static const std::string kSocket = "portico-wayland";
  std::filesystem::path runtime_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace portico::testing
