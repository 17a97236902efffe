#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace portico::app {

// What `portico` was asked to do.
struct CommandLineOptions {
  // --bundle DIR: the application bundle; when absent, the one installed beside the program
  // (../share/portico/bundle), else the checkout's bundle/ folder.
  std::optional<std::filesystem::path> bundle;
  // --home DIR: the application's home folder; $PORTICO_HOME or the XDG data folder when absent.
  std::optional<std::filesystem::path> home;
  // --device-profile FILE: describe the device with this property-list profile (see
  // DeviceProfile) instead of the built-in phone.
  std::optional<std::filesystem::path> deviceProfile;
  // --camera auto|none|DEVICE|pipeline:DESCRIPTION|DIR: the desktop's first camera, no camera, a
  // named camera, a GStreamer pipeline's video, or the image files of a folder ("auto" when
  // absent).
  std::optional<std::filesystem::path> camera;
  // --open-url URL: hand the URL to the running application (starting one when none runs).
  std::optional<std::string> openURL;
  // --push JSON: launch as the user's tap on a push notification would, with the notification's
  // payload (a JSON object) in the launch options.
  std::optional<std::string> push;
  // --screenshot FILE: write a PNG picture of the page when the first page has loaded.
  std::optional<std::filesystem::path> screenshot;
  // --ui-driver PATH: serve the UI driver (screens, taps, sounds) on a Unix socket at PATH.
  std::optional<std::filesystem::path> uiDriver;
  // --exit-after-load: end the process when the first page has loaded (for smoke runs).
  bool exitAfterLoad = false;
  // --help: print the usage text and end.
  bool help = false;
  // --version: print the program's version and end.
  bool version = false;
};

// Reads the arguments after the program name. Options take their value as the next argument or
// after "=" ("--home=DIR"). Fails (with the problem as the error's description) on an unknown
// option, a missing or empty value or a stray argument. Thread-safe.
base::Result<CommandLineOptions> parseCommandLine(std::span<const std::string_view> arguments);

// The usage text printed for --help and after a command-line error: the options, then the
// environment variables the program reads.
std::string usageText();

// What --version prints: the program's name and version, one line.
std::string versionText();

}  // namespace portico::app
