#pragma once

#include <string>

namespace portico::platform {

// Shows why the application could not start to the person at the desktop: a modal error dialog
// titled `title` that says `headline` and, below it, `message`, with a Close button. Returns once
// the dialog is closed: by its button, Escape, the window manager's close, SIGTERM or SIGINT.
// Nothing else of the main loop's work should be pending: the dialog turns the main loop (GLib's
// default context) until it closes. Needs GTK started (GtkShell::initializeToolkit()). Main thread.
void showStartFailure(const std::string& title, const std::string& headline,
                      const std::string& message);

}  // namespace portico::platform
