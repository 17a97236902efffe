#pragma once

#include <functional>
#include <memory>

#include "app/CommandLine.h"
#include "platform/runloop/RunLoop.h"

namespace portico::app {

// The limit a smoke run (--screenshot, --exit-after-load) puts on its first page: `expired` runs
// once on `loop` when `limit` passes before pageLoaded() was called. pageLoaded() (and the
// destructor) cancel it for good, so a run that goes on after its first page (a picture without
// --exit-after-load) is never ended by it. Main thread only.
class FirstPageLimit {
 public:
  FirstPageLimit(platform::RunLoop& loop, platform::Duration limit, std::function<void()> expired);
  void pageLoaded() { timer_.reset(); }

 private:
  std::unique_ptr<platform::Timer> timer_;
};

// Runs the application as `options` ask and returns the process's exit status.
//
// With --open-url, the URL first goes to the running application of the bundle, through its
// incoming-URL socket; when that works the call ends at once (status 0). Otherwise this process
// becomes the application: it installs the Linux platform set, launches the AppDelegate, shows
// its window with GTK and runs the main loop until the window is closed, delivering the URL once
// the application is up. URLs opened by other applications reach the delegate's
// applicationOpenURL(). With --screenshot or --exit-after-load, the first page load ends the
// run (status 1 when it did not load within a minute, 2 when the start page failed). Status 2
// when the user's input cannot work (a start page that is neither a bundle file nor an http(s)
// address, a --push text that is not a JSON object, a --camera that is not a folder, a
// --ui-driver path that is taken by something other than a socket, a home or device profile that
// is refused, a home named in bytes that are not UTF-8, a TMPDIR that cannot hold temporary files
// when the home's own temporary folder cannot either), 1 when there is no display or the launch
// fails otherwise. A TMPDIR that cannot hold temporary files is replaced by the home's temporary
// folder, and a bundle whose folder's name is not UTF-8 is read through a link in the home (see
// LaunchPaths.h).
//
// A start that fails before the window shows writes why as one ERROR line in the log (stderr)
// and, when a display can be opened, also shows it in a modal dialog, returning (with the same
// status) once the dialog is closed or a signal asks the process to end. No dialog shows in a smoke
// run, nor when the environment variable PORTICO_START_FAILURE_DIALOG is "0" (scripts and tests
// that read the log). The windows, the dialog's too, are the desktop entry's the build makes from
// the bundle (see DesktopEntryWindows.h). Main thread, once.
int runPortico(const CommandLineOptions& options);

}  // namespace portico::app
