#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/AppRouter.h"

namespace portico::platform {

// The command that opens `url` with the arguments of a desktop entry's Exec line: "%u" and "%U"
// become the URL (one argument, whatever it holds), "%%" a percent sign, and every other field
// code is dropped (an argument that held nothing else disappears). When the line names neither
// "%u" nor "%U", the URL is added as the last argument. Thread-safe.
std::vector<std::string> commandForURL(const std::vector<std::string>& exec, std::string_view url);

// The applications the desktop knows (GIO's registry of desktop entries in XDG_DATA_HOME and
// XDG_DATA_DIRS), ready for AppRouter::installApp(). Each URL scheme goes to the application
// the desktop opens it with — GIO's default handler for "x-scheme-handler/<scheme>", so the
// user's choices in mimeapps.list hold — and no other. An application is listed when it is the
// handler of some scheme or names a bundle identifier in its "X-Portico-BundleIdentifier" key
// (so asking whether it is installed finds it even when another application handles its
// schemes). The bundle identifier is that key's value, else the desktop-entry id without
// ".desktop"; of two entries naming one identifier, the first GIO lists holds. Web schemes (http,
// https), which stay with the desktop opener, and `ignoredSchemes` (this application's own) are
// left out.
//
// Each application opens a URL by starting commandForURL() of its Exec line (split as GIO splits
// it) directly, never through a shell. `exitObserver`, when set, receives each started program's
// wait status on a reaping thread (for tests). Main thread.
std::vector<InstalledApp> gioApplications(const std::vector<std::string>& ignoredSchemes = {},
                                          std::function<void(int waitStatus)> exitObserver = {});

}  // namespace portico::platform
