#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "platform/ipc/AppRouter.h"

namespace portico::platform {

// What URL routing needs of one application's desktop entry (the freedesktop.org desktop-entry
// format, group "Desktop Entry").
struct DesktopEntry {
  std::string type;                     // "Application" for applications
  std::vector<std::string> exec;        // the Exec line split into arguments, field codes kept
  std::vector<std::string> urlSchemes;  // from "x-scheme-handler/<scheme>" in MimeType, lower-cased
  std::string bundleIdentifier;         // X-Portico-BundleIdentifier; empty when absent
  bool hidden = false;                  // Hidden=true: the entry counts as deleted
};

// Error domain of desktop entries that cannot be read.
inline constexpr const char* kDesktopEntryErrorDomain = "PorticoDesktopEntryErrorDomain";

// Parses the text of a desktop entry file. Only the "Desktop Entry" group is read; comments,
// blank lines, other groups and localized keys ("Name[de]") are skipped, and the first of
// repeated keys holds. String values are unescaped (\s \n \t \r \\). Fails on text without that
// group, on a line that is neither a group header nor "Key=Value", and on an Exec line with an
// unterminated quote. Thread-safe.
base::Result<DesktopEntry> parseDesktopEntry(std::string_view text);

// Splits an (already unescaped) Exec value into arguments: blanks separate them, double quotes
// group blanks into one argument, and inside quotes a backslash takes the next character as it
// is. Fails on an unterminated quote. Thread-safe.
base::Result<std::vector<std::string>> splitExecLine(std::string_view exec);

// The command that opens `url` with an entry's `exec` arguments: "%u" and "%U" become the URL
// (one argument, whatever it holds), "%%" a percent sign, and every other field code is dropped
// (an argument that held nothing else disappears). When the line names neither "%u" nor "%U",
// the URL is added as the last argument. Thread-safe.
std::vector<std::string> commandForURL(const std::vector<std::string>& exec, std::string_view url);

// The folders searched for desktop entries, most important first: "applications" in
// `dataHome` (XDG_DATA_HOME; `home`/.local/share when empty), then in each folder of `dataDirs`
// (XDG_DATA_DIRS, separated by ':'; /usr/local/share and /usr/share when empty). Relative folders
// are ignored, as the base-directory rules ask. Thread-safe.
std::vector<std::filesystem::path> applicationDirectories(std::string_view dataHome,
                                                          std::string_view dataDirs,
                                                          std::string_view home);
// The same for this process's environment.
std::vector<std::filesystem::path> applicationDirectories();

// The applications whose desktop entries in `directories` handle URL schemes, ready for
// AppRouter::installApp(), in the order the router should prefer them. An entry's id is its path
// below its folder with '/' turned into '-'; an id found in an earlier folder hides the same id
// in later ones (a hidden entry hides it too). The bundle identifier is the entry's
// X-Portico-BundleIdentifier, else its id without ".desktop"; of two entries naming one
// identifier, the earlier holds. Web schemes (http, https), which stay with the desktop opener,
// and `ignoredSchemes` (this application's own) are left out. Unreadable or malformed files are
// skipped with a log line.
//
// Each application opens a URL by starting commandForURL() of its Exec line directly, never
// through a shell. `exitObserver`, when set, receives each started program's wait status on a
// reaping thread (for tests). Main thread (the router's).
std::vector<InstalledApp> desktopApplications(
    const std::vector<std::filesystem::path>& directories,
    const std::vector<std::string>& ignoredSchemes = {},
    std::function<void(int waitStatus)> exitObserver = {});

}  // namespace portico::platform
