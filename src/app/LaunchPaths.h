#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace portico::app {

// The paths a launch is given (the home, the bundle's folder, TMPDIR) made fit for the web view.
// File names are bytes, and the application's own code takes any; WebKit takes the folders it
// writes its data in and the files it opens only by names in UTF-8 (it aborts on a data folder
// named otherwise, and fails to open a file: URL whose escaped bytes are not UTF-8). Main thread,
// during the launch.

// Why `home` cannot be the application's home although Linux allows the name, as the text of a
// refusal naming it; nothing when it can. A home whose name is not UTF-8 cannot hold WebKit's
// data, and no link outside it may stand in for it: everything the application keeps stays in
// the home. A home so long that its longest SQLite store (WebKit's IndexedDB database of the
// bundle's pages) would pass SQLite's limit on a path is refused naming its length and the
// longest home allowed: every store in it (the pages' cookies among them) would otherwise fail
// to open while the application runs.
std::optional<std::string> unusableHome(const std::filesystem::path& home);

// The link in the home through which a bundle whose folder's name is not UTF-8 is reached.
inline constexpr const char* kBundleLinkName = "Library/Bundle";

// The path the launch reads the bundle at `bundle` through: `bundle` made absolute when its name
// is UTF-8, else the link kBundleLinkName in `home` (a home whose name is UTF-8), made or pointed
// anew at `bundle`. Fails with a text naming the bundle and the link when the link cannot be made
// (its name is taken by something other than a link, the home cannot be written).
base::Result<std::filesystem::path> bundleReachableByWebView(const std::filesystem::path& bundle,
                                                             const std::filesystem::path& home);

// Why `folder` (the value of TMPDIR, or "/tmp" when it is unset or empty) cannot hold temporary
// files: not absolute, missing, not a folder, not writable, or a file made there cannot be
// written (a full disk, a kernel file system); nothing when it can. The file tried is removed.
std::optional<std::string> unusableTemporaryFolder(std::string_view folder);

// Makes sure temporary files of the process and of WebKit's processes (which inherit the
// environment) land in a usable folder: when TMPDIR (or /tmp) cannot hold them, TMPDIR is set to
// `homeTemporary` (the home's own temporary folder, which exists), with a line in the log naming
// the TMPDIR that was refused and why. Fails naming TMPDIR when `homeTemporary` cannot hold them
// either. Sets the environment: call it at start (see prepareEnvironment() in Launcher.cpp),
// before GLib reads the temporary folder and before WebKit starts a process.
base::Status useUsableTemporaryFolder(const std::filesystem::path& homeTemporary);

}  // namespace portico::app
