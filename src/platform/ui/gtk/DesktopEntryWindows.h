#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace portico::platform {

// What ties the process's windows to the desktop entry that launches the application, so that a
// desktop shell shows them under that entry (its name, its icon, its launcher): the entry's id
// (`desktopId`, the entry's file name without ".desktop") is the program name GLib and GTK
// report, both parts of every window's WM_CLASS on X11 (the entry's StartupWMClass) and the
// windows' application id under Wayland; every window's icon is the application's picture, so
// that it shows whether or not the entry's icon is installed in the desktop's icon theme. Main
// thread.

// Names the program after the entry `desktopId`, and the application (what sound settings and
// notifications show) `displayName`. Call before GtkShell::initializeToolkit(): GTK names the
// windows it makes as it starts after the program.
void nameProgramAfterDesktopEntry(const std::string& desktopId, const std::string& displayName);

// Makes the class part of every window's WM_CLASS `desktopId` too (GTK sets it as it starts, to
// the program name with its first letter upper-cased), and the picture in the PNG file `icon`
// every window's icon; an icon that cannot be read is logged and left out. Call once GTK has
// started, before the windows are made.
void useDesktopEntry(const std::string& desktopId,
                     const std::optional<std::filesystem::path>& icon);

}  // namespace portico::platform
